// The local help page: every line the StatusLog may show is explained on it,
// it needs nothing from the network, and the window finds it beside the
// executable or in the installed data folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "ValdrinDlg.h"

namespace {

// A text the user may see and the operation it belongs to. Formats are
// written as the code builds them, with a conversion wherever it fills
// something in.
struct ShownText {
    // Only used to name the operation in failure messages.
    const char* group;
    // A printf-style wide format. FixedParts splits it into the text pieces checked against the
    // help page.
    const wchar_t* format;
};

// The texts the page must explain. Every Chinese literal found in the sources must also fall
// inside one of these formats.
const ShownText kLogTexts[] = {
    // Certificate list, refresh and help.
    {"list", L"获取证书列表成功，请选择证书后继续其他操作."},
    {"list", L"获取证书列表失败，请确定已经插入KEY，或者KEY驱动正常"},
    {"list", L"所选证书所在KEY的用户PIN码已锁定，请点击\"解锁\"按钮解锁."},
    {"list", L"请选择签名证书!"},
    {"help", L"帮助地址:%ls"},
    // Renewal, and the request step it shares with the change.
    {"renewal", L"获取证书延期权限中,请稍候..."},
    {"renewal", L"启动证书延期线程失败!"},
    {"renewal", L"证书存储区中不存在该证书(%ls),请点击'刷新'重新获取证书列表"},
    {"renewal", L"使用KEY签名时发生错误"},
    {"renewal", L"获取证书数据异常:%d"},
    {"renewal", L"获取证书数据异常:0"},
    {"renewal", L"用户取消操作!"},
    {"renewal", L"新证书获取中,请稍候..."},
    {"renewal", L"获取证书主题失败:%d"},
    {"renewal", L"{\"errCode\":%d,\"resMsg\":\"%s\"}"},
    {"renewal", L"生成证书请求时发生异常!"},
    // Installing the issued certificates (renewal and change).
    {"install", L"签名证书导入成功!"},
    {"install", L"加密证书导入成功!"},
    {"install", L"用户证书信息更新到服务中心..."},
    {"install", L"用户证书信息更新到服务器中心成功!"},
    {"install", L"安装签名证书失败: %s (%08X)"},
    {"install", L"初始化COM组件CoInitializeEx调用失败:%08X, %08X"},
    {"install", L"调用CoCreateInstance失败:%08X, %08X"},
    {"install", L"Enroll Initialize 调用失败:%08X, %08X"},
    {"install", L"安装证书失败:%08X，你可以再次点击‘延期证书’尝试。"},
    {"install", L"签名证书安装失败失败（6）: %08X"},
    {"install", L"加密证书导入失败:%08X"},
    {"install", L"加密证书导入失败:%d"},
    {"install", L"证书安装失败:%s"},
    {"install", L"证书安装失败!"},
    {"install", L"启动证书安装线程失败!"},
    // Change.
    {"change", L"正在获取证书变更权限,请稍候..."},
    // Unlock.
    {"unlock", L"设备解锁中,请稍候..."},
    {"unlock", L"解锁信息更新中,请稍候..."},
    {"unlock", L"解锁成功,密码初始化为:%s"},
    {"unlock", L"管理员PIN码过长,已停止解锁!"},
    {"unlock", L"设置驱动失败! %s"},
    {"unlock", L"USB设备连接失败! %s"},
    {"unlock", L"管理员PIN码验证失败!"},
    {"unlock", L"解锁用户PIN码失败!"},
    {"unlock", L"USBKey会话关闭失败!"},
    {"unlock", L"USBKey应用程序退出失败!"},
    {"unlock", L"管理员PIN码已锁定,无法解锁!"},
    {"unlock", L"管理员PIN码仅剩最后一次尝试机会,为防止锁定已停止解锁!"},
    {"unlock", L"管理员PIN码为空,已停止解锁!"},
    {"unlock", L"无法读取USBKey状态,已停止解锁!"},
    {"unlock", L"其他错误:%d!"},
    // Query.
    {"query", L"获取证书服务信息中,请稍候..."},
    {"query", L"证书信息获取成功,详细信息如下:"},
    {"query", L"登录名:%s"},
    {"query", L"证书名称:%s"},
    {"query", L"证书开始时间:%s"},
    {"query", L"证书结束时间:%s"},
    {"query", L"服务信息列表:"},
    {"query", L"项目名称:%s"},
    {"query", L"服务名称:%s"},
    {"query", L"服务开始时间:%s"},
    {"query", L"服务结束时间:%s"},
    {"query", L"----------------------------"},
    // Transport and answer failures of every operation.
    {"network", L"网络连接发生错误：%d - %s"},
    {"network", L"网络连接发生错误：%d - 请求未能发出"},
    {"network", L"网络连接超时"},
    {"network", L"处理服务应答失败:%s"},
    {"network", L"处理服务应答失败!"},
    // The service client's reasons after "网络连接发生错误：%d - ".
    {"transport", L"HTTP %d %s"},
    {"transport", L"Answer larger than %zu bytes"},
    {"transport", L"Answer cut short: %zu of %ld bytes received"},
    {"transport", L"Answer cut short: the connection closed before the end of the answer"},
    {"transport", L"Answer cut short: the connection closed inside the header"},
    {"transport", L"Answer header line longer than %zu bytes"},
    {"transport", L"No server address set"},
    {"transport", L"服务器证书已过期 (%s)"},
    {"transport", L"服务器证书尚未生效 (%s)"},
    {"transport", L"服务器证书与服务器地址不符 (%s)"},
    {"transport", L"服务器证书的签发机构不受信任 (%s)"},
    {"transport", L"服务器证书已被吊销 (%s)"},
    {"transport", L"服务器证书验证失败 (%s)"},
    {"transport", L"无法读取CA证书文件 (%s)"},
    {"transport", L"与服务器建立TLS连接失败 (%s)"},
    // The key store's reasons, in its install line and request result.
    {"key store", L"参数无效"},
    {"key store", L"缓冲区太小"},
    {"key store", L"证书数据无法解析"},
    {"key store", L"KEY中没有与证书对应的私钥"},
    {"key store", L"没有找到证书"},
    {"key store", L"没有找到KEY"},
    {"key store", L"KEY密码错误"},
    {"key store", L"KEY写入需要另一个密码(管理员密码)"},
    {"key store", L"KEY密码已锁定"},
    {"key store", L"没有提供KEY密码"},
    {"key store", L"密码回调中不能调用证书库"},
    {"key store", L"KEY操作失败"},
    {"key store", L"%s: %s返回%s"},
    {"key store", L"KEY生成密钥失败"},
    {"key store", L"KEY无法为当前用户生成不可导出的RSA 2048密钥: %s"},
    {"key store", L"KEY生成的私钥可以导出%s"},
    {"key store", L"KEY无法确认私钥不可导出%s"},
    {"key store", L"KEY生成的密钥没有标识(CKA_ID)%s"},
    {"key store", L"%s, 已删除新生成的密钥"},
    {"key store", L"%s, 新生成的密钥未能删除"},
    {"key store", L"不支持的摘要算法: %s"},
    {"key store", L"用途OID无效: %s"},
    {"key store", L"证书主题无效"},
    {"key store", L"证书主题为空"},
    {"key store", L"KEY签名证书请求失败: %s"},
    {"key store", L"证书为空"},
    // The unlock driver's reasons after "设置驱动失败!" and "USB设备连接失败!".
    {"usb token", L"驱动库 %s: %s (%s: %s)"},
    {"usb token", L"未加载驱动库"},
    {"usb token", L"初始化失败"},
    {"usb token", L"无法读取USBKey状态"},
    {"usb token", L"USBKey报告管理员PIN码已锁定 (CKF_SO_PIN_LOCKED)"},
    {"usb token", L"USBKey报告管理员PIN码仅剩最后一次尝试 (CKF_SO_PIN_FINAL_TRY)"},
    {"usb token", L"管理员登录失败"},
    {"usb token", L"设置用户PIN码失败"},
    {"usb token", L"未指定驱动库"},
    {"usb token", L"无法加载驱动库 %s: %s"},
    {"usb token", L"%s 不是PKCS#11驱动库 (没有 C_GetFunctionList)"},
    {"usb token", L"不是可用的PKCS#11驱动库"},
    {"usb token", L"证书序列号为空"},
    {"usb token", L"读取设备列表失败"},
    {"usb token", L"无法读取USBKey"},
    {"usb token", L"驱动库 %s 没有找到任何USBKey"},
    {"usb token", L"驱动库 %s 的%d个USBKey中没有序列号为 %s 的证书"},
    {"usb token", L"未知的设备句柄 %u"},
    {"usb token", L"管理员PIN码为空"},
    {"usb token", L"无法打开会话"},
    {"usb token", L"关闭会话失败"},
    {"usb token", L"退出失败"},
};

// The PIN prompt and the locked-PIN box: not StatusLog lines, but what the
// page says about the PIN.
const ShownText kPinTexts[] = {
    {"pin", L"输入PIN码"},
    {"pin", L"请输入KEY「%s」(%s)的用户PIN码:"},
    {"pin", L"PIN码错误,请重新输入."},
    {"pin", L"PIN码剩余尝试次数不多."},
    {"pin", L"仅剩最后一次尝试机会,再次输错将锁定KEY!"},
    {"pin", L"KEY「%s」(%s)的用户PIN码已锁定，请点击\"解锁\"按钮解锁."},
};

// Chinese literals of the sources that are no StatusLog text.
const std::set<QString> kNotLogTexts = {
    QStringLiteral("提示"),  // the caption of the boxes
};

// Matches one printf conversion: flags, width, precision, length modifier and conversion letter,
// such as "%08X", "%ls" or "%zu". "%%" is not matched.
const QRegularExpression& Conversion() {
    static const QRegularExpression re(
        QStringLiteral(R"(%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t)?[diouxXcsSp])"));
    return re;
}

// The text around the conversions, trimmed, empty pieces left out.
QStringList FixedParts(const QString& format) {
    // For example, "%s: %s返回%s" splits into "", ": ", "返回" and "", and leaves ":" and "返回". A
    // format made only of conversions gives no parts and so checks nothing.
    QStringList parts;
    for (const QString& part : format.split(Conversion())) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    return parts;
}

// Decodes hexadecimal and decimal character references and six named entities, so the page text
// can be compared with plain literals. For example, "&quot;" in the page matches a quote in a
// format.
QString DecodeEntities(const QString& html) {
    static const QRegularExpression entity(
        QStringLiteral("&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);"));
    static const std::map<QString, QString> named = {{"amp", "&"},   {"lt", "<"},   {"gt", ">"},
                                                     {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    QString out;
    qsizetype last = 0;
    for (auto it = entity.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += html.mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        if (name.startsWith('#')) {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const char32_t code = name.mid(hex ? 2 : 1).toUInt(nullptr, hex ? 16 : 10);
            out += QString::fromUcs4(&code, 1);
        } else if (auto n = named.find(name); n != named.end()) {
            out += n->second;
        } else {
            // An unknown named entity is copied unchanged.
            out += m.captured(0);
        }
        // Text between matches is copied as it is, and the tail after the last match is appended
        // on return.
        last = m.capturedEnd();
    }
    return out + html.mid(last);
}

QString ReadUtf8(const QString& path) {
    QFile file(path);
    // An unreadable file gives an empty string, which the tests assert against.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString HelpPage() {
    // Read and decoded once per run, then shared by every check.
    static const QString page = DecodeEntities(ReadUtf8(QStringLiteral(VALDRIN_HELP_PAGE)));
    return page;
}

bool IsCjk(QChar c) {
    const char16_t u = c.unicode();
    // CJK punctuation, kana and ideographs in the first range; fullwidth forms such as "：" and "，"
    // in the second.
    return (u >= 0x3000 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF);
}

// Every wide string literal with a Chinese character in the window's and
// the operations' sources, unescaped.
std::set<QString> ChineseLiteralsOfSources() {
    // Matches L-prefixed literals on one line. A backslash pair counts as one character, so an
    // escaped quote does not end the match.
    static const QRegularExpression literal(QStringLiteral(R"re(L"((?:[^"\\\n]|\\.)*)")re"));
    std::set<QString> found;
    // Scans every .cpp and .h file under the app and service folders of VALDRIN_SOURCE_DIR,
    // including subfolders.
    for (const char* folder : {"app", "service"}) {
        QDirIterator files(QStringLiteral(VALDRIN_SOURCE_DIR "/") + folder,
                           {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString source = ReadUtf8(files.next());
            for (auto it = literal.globalMatch(source); it.hasNext();) {
                QString text = it.next().captured(1);
                // Only escaped quotes and backslashes are undone. Any other escape stays as
                // written.
                text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
                text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
                // Only literals containing a Chinese character are kept. The set drops duplicates
                // across files.
                if (std::any_of(text.begin(), text.end(), IsCjk)) found.insert(text);
            }
        }
    }
    return found;
}

QString FormatOf(const ShownText& t) {
    return QString::fromWCharArray(t.format);
}

TEST(HelpPage, ExplainsEveryTextTheUserMaySee) {
    const QString page = HelpPage();
    ASSERT_FALSE(page.isEmpty()) << "cannot read " << VALDRIN_HELP_PAGE;
    // Each fixed part must appear verbatim in the decoded page. The conversions are free, so "%d"
    // may show any number.
    auto check = [&](const ShownText& t) {
        for (const QString& part : FixedParts(FormatOf(t)))
            EXPECT_TRUE(page.contains(part))
                << t.group << ": \"" << part.toStdString() << "\" of \""
                << FormatOf(t).toStdString() << "\" is not on the help page";
    };
    for (const ShownText& t : kLogTexts) check(t);
    for (const ShownText& t : kPinTexts) check(t);
}

TEST(HelpPage, FixedPartsAreSplitAtEveryConversion) {
    EXPECT_EQ(FixedParts(QStringLiteral("网络连接发生错误：%d - %s")),
              (QStringList{"网络连接发生错误：", "-"}));
    EXPECT_EQ(FixedParts(QStringLiteral("初始化COM组件CoInitializeEx调用失败:%08X, %08X")),
              (QStringList{"初始化COM组件CoInitializeEx调用失败:", ","}));
    EXPECT_EQ(FixedParts(QStringLiteral("帮助地址:%ls")), (QStringList{"帮助地址:"}));
    EXPECT_EQ(FixedParts(QStringLiteral("未知的设备句柄 %u")), (QStringList{"未知的设备句柄"}));
    EXPECT_EQ(DecodeEntities(QStringLiteral("&quot;解锁&quot; &#x4E2D;&#25991; &amp;&lt;")),
              QStringLiteral("\"解锁\" 中文 &<"));
}

// A line added to the code without its entry here (and so on the page)
// fails: every Chinese literal of the window and the operations is part of
// a listed text.
TEST(HelpPage, ListsEveryChineseLiteralOfTheOperations) {
    const std::set<QString> literals = ChineseLiteralsOfSources();
    // The scan reads the sources at all: lines of the window and of an operation.
    ASSERT_TRUE(literals.count(QStringLiteral("获取证书列表成功，请选择证书后继续其他操作.")));
    ASSERT_TRUE(literals.count(QStringLiteral("启动证书延期线程失败!")));
    // Only kLogTexts is searched. Captions listed in kNotLogTexts are skipped.
    for (const QString& text : literals) {
        if (kNotLogTexts.count(text)) continue;
        // The literal is split the same way as the table's formats, so a literal such as a format
        // with "%d" matches its table entry part by part.
        for (const QString& part : FixedParts(text)) {
            const bool listed =
                std::any_of(std::begin(kLogTexts), std::end(kLogTexts),
                            [&](const ShownText& t) { return FormatOf(t).contains(part); });
            EXPECT_TRUE(listed) << "\"" << text.toStdString()
                                << "\" is written to the StatusLog but missing from this table "
                                   "(and perhaps from the help page)";
        }
    }
}

TEST(HelpPage, IsSelfContainedUtf8UnderTheWindowsTitle) {
    const QString raw = ReadUtf8(QStringLiteral(VALDRIN_HELP_PAGE));
    ASSERT_FALSE(raw.isEmpty());
    EXPECT_TRUE(raw.contains(QStringLiteral("<meta charset=\"utf-8\">")));
    // Links stay inside the page; nothing is fetched from elsewhere.
    static const QRegularExpression reference(
        QStringLiteral(R"re(\b(?:src|href|action|data)\s*=\s*"(?!#)([^"]*)")re"),
        QRegularExpression::CaseInsensitiveOption);
    // Reports the first offending attribute in full.
    const QRegularExpressionMatch outside = reference.match(raw);
    EXPECT_FALSE(outside.hasMatch()) << outside.captured(0).toStdString();
    // CSS could still fetch through url( or @import, so both are checked separately.
    EXPECT_FALSE(raw.contains(QStringLiteral("url("), Qt::CaseInsensitive));
    EXPECT_FALSE(raw.contains(QStringLiteral("@import"), Qt::CaseInsensitive));

    // The settings loader accepts anything. Only the window's title is read, and the page's title
    // must contain it.
    CValdrinDlg dlg([](AppSettings&) { return true; });
    static const QRegularExpression title(QStringLiteral("<title>([^<]*)</title>"));
    EXPECT_TRUE(title.match(raw).captured(1).contains(dlg.windowTitle()));
}

struct LookupCase {
    const char* name;
    bool beside;
    bool installed;
    bool expectInstalled;
};

TEST(HelpPage, LookedUpBesideTheExecutableThenInTheDataFolder) {
    const LookupCase cases[] = {
        {"both: beside wins", true, true, false},
        {"installed only", false, true, true},
        {"beside only", true, false, false},
        // Neither: the path beside the executable, which the failure line names.
        {"neither", false, false, false},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary root for each case, so no file from an earlier case is found.
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const std::filesystem::path exeDir = root.filePath("bin").toStdString();
        const std::filesystem::path dataDir = root.filePath("share/valdrin").toStdString();
        std::filesystem::create_directories(exeDir);
        // Both folders always exist, so only the presence of the page file differs between cases.
        std::filesystem::create_directories(dataDir);
        if (c.beside) std::ofstream(exeDir / "valdrinhelp.html") << "beside";
        if (c.installed) std::ofstream(dataDir / "valdrinhelp.html") << "installed";

        // The data folder is expected only when the page is missing beside the executable but
        // installed. When neither exists, the path beside the executable is returned.
        EXPECT_EQ(LocalHelpPage(exeDir, dataDir),
                  (c.expectInstalled ? dataDir : exeDir) / "valdrinhelp.html");
    }
    // A folder of that name beside the executable is no page.
    QTemporaryDir root;
    const std::filesystem::path exeDir = root.filePath("bin").toStdString();
    const std::filesystem::path dataDir = root.filePath("data").toStdString();
    // A folder named like the page sits beside the executable. The lookup must pass over it to the
    // installed file, so only a regular file counts.
    std::filesystem::create_directories(exeDir / "valdrinhelp.html");
    std::filesystem::create_directories(dataDir);
    std::ofstream(dataDir / "valdrinhelp.html") << "installed";
    EXPECT_EQ(LocalHelpPage(exeDir, dataDir), dataDir / "valdrinhelp.html");
}

TEST(HelpPage, TheBuildPutsThePageBesideTheExecutable) {
    const std::filesystem::path exeDir = QCoreApplication::applicationDirPath().toStdString();
    // An empty data folder means only the path beside the test executable can be returned, and it
    // must be a regular file with the same content as the source page.
    const std::filesystem::path page = LocalHelpPage(exeDir, {});
    ASSERT_TRUE(std::filesystem::is_regular_file(page)) << page;
    EXPECT_EQ(ReadUtf8(QString::fromStdString(page.string())),
              ReadUtf8(QStringLiteral(VALDRIN_HELP_PAGE)));
}

}  // namespace
