#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceClient.h"
#include "settings/Settings.h"

// Records what LoadSettings hands to the service client; a null CA file is "(null)".
static std::vector<std::wstring> g_serverHosts;
static std::vector<std::string> g_caFiles;
extern "C" void MXN_SetServerHost(const wchar_t* baseAddress) {
    g_serverHosts.push_back(baseAddress);
}
extern "C" void MXN_SetCaFile(const char* utf8Path) {
    g_caFiles.push_back(utf8Path ? utf8Path : "(null)");
}

namespace {

// Filled with what a load must replace.
AppSettings Stale() {
    AppSettings s;
    s.CaNames = {L"stale"};
    s.CaSettingsMap[L"stale"] = {};
    return s;
}

class LoadSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_serverHosts.clear();
        g_caFiles.clear();
        dir_ = std::filesystem::temp_directory_path() /
               ("valdrin-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    AppSettings Load(const std::string& body) {
        std::ofstream(dir_ / "valdrin.ini", std::ios::binary) << body;
        return LoadFile(dir_ / "valdrin.ini");
    }
    AppSettings LoadFile(const std::filesystem::path& path) {
        AppSettings s = Stale();
        EXPECT_TRUE(LoadSettingsFrom(path, s));
        return s;
    }

    std::filesystem::path dir_;
};

void ExpectRecord(const CaSettings& ca, const std::vector<std::wstring>& expected) {
    EXPECT_EQ((std::vector<std::wstring>{ca.Hash, ca.Keyname, ca.OID, ca.KeyPsw, ca.UKeyDLL}),
              expected);
}

void ExpectEveryDefault(const AppSettings& s) {
    EXPECT_EQ(s.CaNames, std::vector<std::wstring>{L"RUVA"});
    ASSERT_EQ(s.CaSettingsMap.size(), 1u);
    ExpectRecord(s.CaSettingsMap.at(L"RUVA"),
                 {L"MD5", L"EnterSafe ePass3003 CSP For RUVA v1.0", L"1.3.6.1.5.5.7.3.2", L"739258",
                  L"ZJCAePassP11v211.dll"});
    EXPECT_STREQ(s.ServerIp, kDefaultServerHost);
    EXPECT_EQ(s.ServerPort, 80);
    EXPECT_EQ(g_serverHosts,
              std::vector<std::wstring>{std::wstring(L"http://") + kDefaultServerHost + L":80"});
    EXPECT_FALSE(s.ServerTls);
    EXPECT_EQ(g_caFiles, std::vector<std::string>{"(null)"});
    EXPECT_EQ(s.ContactTips, kDefaultContactTips);
    EXPECT_EQ(s.HelpUrl, L"");
}

TEST_F(LoadSettingsTest, MissingFileGivesEveryDefault) {
    ExpectEveryDefault(LoadFile(dir_ / "absent.ini"));
}

TEST_F(LoadSettingsTest, FolderOrFifoNamedLikeTheFileGivesEveryDefault) {
    // A folder opens as a stream but fails on the first read.
    std::filesystem::create_directory(dir_ / "valdrin.ini");
    ExpectEveryDefault(LoadFile(dir_ / "valdrin.ini"));
    // A FIFO without a writer would block the open for good.
    g_serverHosts.clear();
    g_caFiles.clear();
    ASSERT_EQ(::mkfifo((dir_ / "fifo.ini").c_str(), 0600), 0);
    ExpectEveryDefault(LoadFile(dir_ / "fifo.ini"));
}

// Set in the copy of this test binary that runs as a user who may not read
// the valdrin.ini beside it.
constexpr char kUnreadableChildEnv[] = "VALDRIN_TEST_UNREADABLE_INI_CHILD";

// Not one of the defaults anywhere, so a file that was read shows.
constexpr char kNonDefaultIni[] =
    "[ValdrinData]\nCertSelect=Other\nServerIp=10.0.0.1\nServerPort=1234\n"
    "ContactTips=tips\nHelpUrl=https://help.example\n";

std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Runs argv with the child marker and XDG_CONFIG_HOME added to the
// environment; returns the exit status (-1 when it did not exit normally)
// and collects stdout and stderr.
int RunChild(const std::vector<std::string>& argv, const std::string& xdgConfigHome,
             std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string marker = std::string(kUnreadableChildEnv) + "=1";
    std::string xdg = "XDG_CONFIG_HOME=" + xdgConfigHome;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 16) != "XDG_CONFIG_HOME=") env.push_back(*e);
    env.push_back(marker.data());
    env.push_back(xdg.data());
    env.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through LoadSettings itself: valdrin.ini beside the executable, here a
// copy of this binary in a folder of its own. Root reads any file, so as
// root the copy runs as nobody (uid 65534); the folder lies under /tmp rather
// than TMPDIR so that nobody can reach it. The unreadable file still counts as
// the one found: the readable one in the user's folder is not taken instead.
TEST(LoadSettingsUnreadable, FileWithoutReadPermissionGivesEveryDefault) {
    if (std::getenv(kUnreadableChildEnv)) {
        const std::filesystem::path ini = ExecutableDirectory() / "valdrin.ini";
        ASSERT_TRUE(std::filesystem::is_regular_file(ini));
        ASSERT_NE(::access(ini.c_str(), R_OK), 0) << "this user can read " << ini;
        const std::string users =
            std::string(std::getenv("XDG_CONFIG_HOME")) + "/valdrin/valdrin.ini";
        ASSERT_EQ(::access(users.c_str(), R_OK), 0) << "this user cannot read " << users;
        AppSettings s = Stale();
        EXPECT_TRUE(LoadSettings(s));
        ExpectEveryDefault(s);
        return;
    }

    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        std::string setpriv = FindInPath("setpriv");
        if (setpriv.empty()) GTEST_SKIP() << "running as root and setpriv is missing";
        argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/valdrin-unreadable-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{pattern};
    const fs::path& dir = cleanup.dir;
    const auto world = static_cast<fs::perms>(0755);
    fs::permissions(dir, world);
    const fs::path exe = dir / "settings_tests";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    fs::permissions(exe, world);
    std::ofstream(dir / "valdrin.ini", std::ios::binary) << kNonDefaultIni;
    fs::permissions(dir / "valdrin.ini", fs::perms::none);
    fs::create_directories(dir / "config" / "valdrin");
    fs::permissions(dir / "config", world);
    fs::permissions(dir / "config" / "valdrin", world);
    std::ofstream(dir / "config" / "valdrin" / "valdrin.ini", std::ios::binary) << kNonDefaultIni;
    fs::permissions(dir / "config" / "valdrin" / "valdrin.ini", static_cast<fs::perms>(0644));

    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    argv.push_back(exe.string());
    argv.push_back(std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name());
    std::string output;
    EXPECT_EQ(RunChild(argv, (dir / "config").string(), output), 0) << output;
    // A filter that matched nothing would pass as well.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST_F(LoadSettingsTest, CertSelectLists) {
    struct Case {
        std::string value;
        std::vector<std::wstring> names;
        std::size_t records;
    };
    const Case cases[] = {
        {"A;;B", {L"A", L"", L"B"}, 3},
        {";", {L""}, 1},
        {"A;", {L"A"}, 1},
        {"", {}, 0},
        {"A;A", {L"A", L"A"}, 1},
        {"A; B", {L"A", L" B"}, 2},
        {"证书;RUVA", {L"证书", L"RUVA"}, 2},
    };
    for (const auto& c : cases) {
        AppSettings s = Load("[ValdrinData]\nCertSelect=" + c.value + "\n");
        EXPECT_EQ(s.CaNames, c.names) << c.value;
        EXPECT_EQ(s.CaSettingsMap.size(), c.records) << c.value;
    }
}

TEST_F(LoadSettingsTest, PerCaKeysDefaultsAndTheMarivexRule) {
    AppSettings s = Load(
        "[ValdrinData]\n"
        "CertSelect=RUVA;XMarivexY;xmarivexy;;\n"
        "Hash_RUVA=SHA256\n"
        "Keyname_RUVA=\"Valdrin Demo\"\n"
        "KeyPsw_RUVA=\n"
        "Hash_=SHA1\n"
        "UKeyDLL_XMarivexY=/usr/lib/softhsm/libsofthsm2.so\n");
    EXPECT_EQ(s.CaNames, (std::vector<std::wstring>{L"RUVA", L"XMarivexY", L"xmarivexy", L""}));
    ExpectRecord(s.CaSettingsMap.at(L"RUVA"),
                 {L"SHA256", L"Valdrin Demo", L"1.3.6.1.5.5.7.3.2", L"", L"ZJCAePassP11v211.dll"});
    ExpectRecord(s.CaSettingsMap.at(L"XMarivexY"),
                 {L"MD5", L"EnterSafe ePass3003 CSP v1.0", L"1.3.6.1.5.5.7.3.2", kMarivexDefaultPin,
                  L"/usr/lib/softhsm/libsofthsm2.so"});
    // Other letter case misses the Marivex defaults, yet finds the same keys:
    // key names compare case-insensitively.
    ExpectRecord(s.CaSettingsMap.at(L"xmarivexy"),
                 {L"MD5", L"EnterSafe ePass3003 CSP For RUVA v1.0", L"1.3.6.1.5.5.7.3.2", L"739258",
                  L"/usr/lib/softhsm/libsofthsm2.so"});
    EXPECT_EQ(s.CaSettingsMap.at(L"").Hash, L"SHA1");  // the bare stem "Hash_"
}

TEST_F(LoadSettingsTest, AddressLimitsAndOverlongValues) {
    std::string longHost(70, 'h');
    std::string longTips(5000, 't');
    AppSettings s =
        Load("[ValdrinData]\nServerIp=" + longHost + "\nServerPort=8443x\nContactTips=" + longTips +
             "\nHelpUrl=https://help.example/valdrin\nHash_RUVA=" + std::string(300, 'x') + "\n");
    EXPECT_EQ(std::wstring(s.ServerIp), std::wstring(63, L'h'));
    EXPECT_EQ(s.ServerPort, 8443);
    EXPECT_EQ(g_serverHosts.back(), L"http://" + std::wstring(63, L'h') + L":8443");
    EXPECT_EQ(s.ContactTips, std::wstring(1023, L't'));
    EXPECT_EQ(s.HelpUrl, L"https://help.example/valdrin");
    EXPECT_EQ(s.CaSettingsMap.at(L"RUVA").Hash, std::wstring(255, L'x'));

    s = Load("[ValdrinData]\nServerPort=not a number\n");
    EXPECT_EQ(s.ServerPort, 0);
    EXPECT_EQ(g_serverHosts.back(), std::wstring(L"http://") + kDefaultServerHost + L":0");
}

TEST_F(LoadSettingsTest, TlsFromThePrefixOrTheFlagAndTheCaFile) {
    const std::string folder = dir_.string();
    struct Case {
        std::string lines;
        std::wstring base;  // handed to MXN_SetServerHost
        std::string caFile;
        std::wstring serverIp;  // kept as written
    };
    const Case cases[] = {
        {"ServerIp=https://ca.example.org", L"https://ca.example.org:443", "(null)",
         L"https://ca.example.org"},
        {"ServerIp=HTTPS://ca.example.org/\nServerPort=8443", L"https://ca.example.org:8443",
         "(null)", L"HTTPS://ca.example.org/"},
        {"ServerIp=ca.example.org\nServerTls=1\nServerCaFile=/etc/valdrin/ca.pem",
         L"https://ca.example.org:443", "/etc/valdrin/ca.pem", L"ca.example.org"},
        // The prefix is not undone by the flag.
        {"ServerIp=https://10.0.0.1\nServerTls=0\nServerPort=9", L"https://10.0.0.1:9", "(null)",
         L"https://10.0.0.1"},
        {"ServerIp=10.0.0.1\nServerTls=0", L"http://10.0.0.1:80", "(null)", L"10.0.0.1"},
        // A relative CA file lies beside the settings file.
        {"ServerIp=https://127.0.0.1\nServerCaFile=\"证书/ca.pem\"", L"https://127.0.0.1:443",
         folder + "/证书/ca.pem", L"https://127.0.0.1"},
        {"ServerCaFile=", L"http://127.0.0.1:80", "(null)", L"127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        g_serverHosts.clear();
        g_caFiles.clear();
        AppSettings s = Load("[ValdrinData]\n" + c.lines + "\n");
        EXPECT_EQ(g_serverHosts, std::vector<std::wstring>{c.base});
        EXPECT_EQ(g_caFiles, std::vector<std::string>{c.caFile});
        EXPECT_EQ(s.ServerTls, c.base.starts_with(L"https:"));
        EXPECT_EQ(std::wstring(s.ServerIp), c.serverIp);
    }
    // Cut to 63 units with the prefix counted, like any ServerIp.
    Load("[ValdrinData]\nServerIp=https://" + std::string(70, 'h') + "\n");
    EXPECT_EQ(g_serverHosts.back(), L"https://" + std::wstring(63 - 8, L'h') + L":443");
}

TEST(SettingsFolders, ExecutableThenUserThenSystem) {
    namespace fs = std::filesystem;
    const fs::path exe = "/opt/valdrin/bin";
    struct Case {
        const char* xdgConfigHome;
        const char* home;
        const char* user;  // null: no user folder
    };
    const Case cases[] = {
        {"/x/cfg", "/home/u", "/x/cfg/valdrin"},
        {"/x/cfg", nullptr, "/x/cfg/valdrin"},
        {nullptr, "/home/u", "/home/u/.config/valdrin"},
        {"", "/home/u", "/home/u/.config/valdrin"},
        // Relative: not a valid base directory.
        {"cfg", "/home/u", "/home/u/.config/valdrin"},
        {nullptr, nullptr, nullptr},
        {"", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdgConfigHome ? c.xdgConfigHome : "(unset)") + " " +
                     (c.home ? c.home : "(unset)"));
        std::vector<fs::path> expected{exe};
        if (c.user) expected.emplace_back(c.user);
        expected.push_back(SystemSettingsFolder());
        EXPECT_EQ(SettingsFolders(exe, c.xdgConfigHome, c.home), expected);
    }
    EXPECT_TRUE(SystemSettingsFolder().is_absolute());
    EXPECT_EQ(SystemSettingsFolder().filename(), "valdrin");
}

TEST_F(LoadSettingsTest, FirstFolderWithASettingsFileWins) {
    namespace fs = std::filesystem;
    // What each of three folders holds under the name valdrin.ini:
    // '-' nothing, 'f' a file, 'd' a folder, 'l' a link to a missing file.
    struct Case {
        std::string entries;
        int winner;  // the folder whose valdrin.ini is returned
    };
    const Case cases[] = {
        {"fff", 0}, {"-ff", 1}, {"--f", 2}, {"---", 0}, {"d-f", 2}, {"l-f", 2}, {"dl-", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        fs::remove_all(dir_ / "case");
        std::vector<fs::path> folders;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const fs::path folder = dir_ / "case" / std::to_string(i);
            fs::create_directories(folder);
            const fs::path ini = folder / "valdrin.ini";
            switch (c.entries[i]) {
                case 'f':
                    std::ofstream(ini) << "[ValdrinData]\n";
                    break;
                case 'd':
                    fs::create_directory(ini);
                    break;
                case 'l':
                    fs::create_symlink(folder / "missing.ini", ini);
                    break;
            }
            folders.push_back(folder);
        }
        EXPECT_EQ(FindSettingsFile(folders), folders[c.winner] / "valdrin.ini");
    }
    EXPECT_EQ(FindSettingsFile({}), fs::path());
}

// The example shipped with the package lists the keys commented out with
// their defaults: as shipped and with every key taken in, it must give the
// tool's own defaults.
TEST_F(LoadSettingsTest, ExampleFileStatesTheDefaults) {
    std::ifstream in(VALDRIN_EXAMPLE_INI, std::ios::binary);
    ASSERT_TRUE(in) << VALDRIN_EXAMPLE_INI;
    std::string shipped, uncommented, line;
    std::vector<std::string> keys;
    while (std::getline(in, line)) {
        shipped += line + "\n";
        const std::size_t eq = line.find('=');
        const bool key =
            line.starts_with(";") && eq != std::string::npos && line.find_first_of(" ;", 1) > eq;
        if (key) keys.push_back(line.substr(1, eq - 1));
        uncommented += (key ? line.substr(1) : line) + "\n";
    }
    // Every key the tool reads, the per-CA ones for RUVA.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"ServerIp", "ServerPort", "ServerTls", "ServerCaFile",
                                        "CertSelect", "Hash_RUVA", "Keyname_RUVA", "OID_RUVA",
                                        "KeyPsw_RUVA", "UKeyDLL_RUVA", "ContactTips", "HelpUrl"}));
    for (const std::string& body : {shipped, uncommented}) {
        g_serverHosts.clear();
        g_caFiles.clear();
        ExpectEveryDefault(Load(body));
    }
}

TEST(SplitHead, CutsTheFirstItem) {
    struct Case {
        std::wstring list, separator, token, rest;
    };
    const Case cases[] = {
        {L"A;B;C", L";", L"A", L"B;C"},
        {L";B", L";", L"", L"B"},  // leading separator leaves the token as it was
        {L"A", L";", L"A", L""},
        {L"A;", L";", L"A", L""},
        {L"x||1&&&y||2", L"&&&", L"x||1", L"y||2"},
        {L"&&&", L"&&&", L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring token;
        EXPECT_EQ(SplitHead(c.list, token, c.separator), c.rest) << c.list;
        EXPECT_EQ(token, c.token) << c.list;
    }
    std::wstring kept = L"kept";
    SplitHead(L";B", kept, L";");
    EXPECT_EQ(kept, L"kept");
}

}  // namespace
