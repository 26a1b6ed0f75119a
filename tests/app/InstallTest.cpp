// Installing the issued pair with the real install thread: the signing
// certificate through the key store or the enrollment fallback, the
// encryption certificate, the old certificates deleted only once the new pair
// is on the key, the report, and the change chain that shares these steps.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ChainFixture.h"

namespace {

using fakes::FakeServiceClient;
using fakes::Outcome;
using valdrin::Enrollment;

const QString kRefusal = QStringLiteral("证书格式不支持");
const std::string kImport = "import pin-RUVA Token RUVA";
const std::string kDeleteOldKey = "delete 0E0F Token RUVA";
const std::string kDeleteOldSign = "delete 0A1B Token RUVA";

// The key store refuses every signing certificate.
void RefuseSignCert() {
    // The fake keeps its result as an int, hence the cast; with this fixed result every accept
    // call is refused, so the install moves on to the enrollment fallback.
    fakes::KeyStore().acceptPkcs7Result = static_cast<int>(CSP_E_BAD_DATA);
    fakes::KeyStore().acceptPkcs7Error = kRefusal.toStdWString();
}
// The key store refuses the service's text but takes the certificate the
// enrollment hands it.
void RefuseAllButPem() {
    // The whole accept hook is replaced so that the outcome depends on the text. A text starting
    // with the PEM header returns 0, and any other text gets the refusal and CSP_E_BAD_DATA. The
    // static array gives the error pointer storage that lives past the call.
    fakes::KeyStore().acceptPkcs7 = [](const wchar_t* text, wchar_t** error) {
        static wchar_t refusal[] = L"证书格式不支持";
        // The null check comes before the view is built, because std::wstring_view cannot be built
        // from a null pointer.
        if (text && std::wstring_view(text).starts_with(L"-----BEGIN CERTIFICATE-----")) return 0;
        if (error) *error = refusal;
        return static_cast<int>(CSP_E_BAD_DATA);
    };
}

// The shared fixture, with two helpers that every test here uses to drive one renewal and then
// close its report.
class InstallTest : public ChainFixture {
protected:
    // Renew, answered with the already issued `issued`: no certificate
    // request is made.
    void Reissue(const std::string& issued, const std::function<void()>& script = {}) {
        // The optional script runs inside the press before the deferral answer is queued, so its
        // key store faults are set up before the install starts. Code 1 is answered with
        // DeferralAnswer(1010, issued), and the cases expect no CSP_CreateCertRequest call after
        // it.
        Press(dlg().RenewButton, [&] {
            if (script) script();
            FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(1010, issued)));
        });
    }
    // The report went out with `sign`; its confirmation ends the operation.
    void ExpectReportedAndConfirm(const std::string& sign) {
        // The report, code 3, must still be unanswered here, with the controls busy while it
        // waits. It carries one argument, the signing text. MarkLog before the answer makes
        // NewText hold only the confirmation line.
        ASSERT_TRUE(ReportPending());
        EXPECT_EQ(ControlStates(), kBusy);
        const auto report = RequestsOf(3);
        ASSERT_EQ(report.size(), 1u);
        EXPECT_EQ(report[0].function, "MXN_UpdateCert");
        EXPECT_EQ(report[0].args, std::vector<std::string>{sign});
        MarkLog();
        AnswerReport(3, kUpdateConfirmed);
        EXPECT_EQ(NewText(), Text({kUpdated}));
    }
};

// One row of the install table. script sets faults before the answer, issued is the answer text,
// lines and boxed are the expected log and message boxes, writes is the key store write log,
// reported says whether code 3 goes out, and reinstall is the expected ReinstallFlag.
struct InstallCase {
    const char* name;
    std::function<void()> script;
    std::string issued;
    QStringList lines;  // after the authorising line
    QStringList boxed;
    std::vector<std::string> writes;
    bool reported;
    int reinstall;
};

TEST_F(InstallTest, IssuedPairIsInstalledOrTheFailureEndsTheOperation) {
    const std::string sign = CertificateText();
    // The issued layout is the signing text, a comma, then the encryption text; the first comma
    // splits them.
    const std::string pair = sign + "," + kEncryption;
    const std::string accept = "accept " + sign;
    // Builds a script that refuses the signing certificate in the key store and then makes the
    // enrollment fail at one step with one code. The fallback is therefore reached and ends at
    // that step.
    const auto enrollmentFails = [](Enrollment::Step step, uint32_t code) {
        return [step, code] {
            RefuseSignCert();
            Enrollment::Fail(step, code);
        };
    };
    // The retry line shown when the response install fails. %1 is filled with the code in hex, and
    // in the table those rows expect ReinstallFlag 1.
    const QString retry = QStringLiteral("安装证书失败:%1，你可以再次点击‘延期证书’尝试。");
    const QStringList done = {kSignInstalled, kEncInstalled, kReporting, kRenewed};
    const InstallCase cases[] = {
        {"installed",
         {},
         pair,
         done,
         {kRenewed},
         {accept, kImport, kDeleteOldKey, kDeleteOldSign},
         true,
         0},
        {"key store refuses, enrollment installs",
         RefuseAllButPem,
         pair,
         QStringList{kRefusal} + done,
         {kRefusal, kRenewed},
         {accept, "accept " + CertificatePem(), kImport, kDeleteOldKey, kDeleteOldSign},
         true,
         0},
        // Both installs failed: each has written its line, the thread an empty one.
        {"enrollment not initialised",
         enrollmentFails(Enrollment::Step::Initialise, 0x80010106),
         pair,
         {kRefusal, "初始化COM组件CoInitializeEx调用失败:80010106, 80010106", ""},
         {kRefusal, "初始化COM组件CoInitializeEx调用失败:80010106, 80010106", ""},
         {accept},
         false,
         0},
        {"enrollment object not created",
         enrollmentFails(Enrollment::Step::Create, 0x80040154),
         pair,
         {kRefusal, "调用CoCreateInstance失败:80040154, 80040154", ""},
         {kRefusal, "调用CoCreateInstance失败:80040154, 80040154", ""},
         {accept},
         false,
         0},
        {"enrollment not initialised for the user",
         enrollmentFails(Enrollment::Step::InitialiseForUser, 0x80070005),
         pair,
         {kRefusal, "Enroll Initialize 调用失败:80070005, 80070005", ""},
         {kRefusal, "Enroll Initialize 调用失败:80070005, 80070005", ""},
         {accept},
         false,
         0},
        {"response: not found",
         enrollmentFails(Enrollment::Step::InstallResponse, 0x80092004),
         pair,
         {kRefusal, retry.arg("80092004"), ""},
         {kRefusal, retry.arg("80092004"), ""},
         {accept},
         false,
         1},
        {"response: bad key set",
         enrollmentFails(Enrollment::Step::InstallResponse, 0x80090016),
         pair,
         {kRefusal, retry.arg("80090016"), ""},
         {kRefusal, retry.arg("80090016"), ""},
         {accept},
         false,
         1},
        {"response: other failure",
         enrollmentFails(Enrollment::Step::InstallResponse, 0x80070057),
         pair,
         {kRefusal, "签名证书安装失败失败（6）: 80070057", ""},
         {kRefusal, "签名证书安装失败失败（6）: 80070057", ""},
         {accept},
         false,
         0},
        // The enrollment reaches the key store, which finds no key for it anywhere.
        {"no token holds the key",
         [] {
             // Here the enrollment does reach the key store, as the second accept write with the
             // PEM text shows. Because of the CSP_E_NO_KEY refusal, the thread ends with the retry
             // line for 80092004 and sets the flag to 1.
             fakes::KeyStore().acceptPkcs7Result = static_cast<int>(CSP_E_NO_KEY);
             fakes::KeyStore().acceptPkcs7Error = L"KEY中没有与证书对应的私钥";
         },
         pair,
         {"KEY中没有与证书对应的私钥", retry.arg("80092004"), ""},
         {"KEY中没有与证书对应的私钥", retry.arg("80092004"), ""},
         {accept, "accept " + CertificatePem()},
         false,
         1},
        // Without a comma the whole answer is the encryption certificate.
        {"answer without a comma",
         RefuseSignCert,
         kEncryption,
         {kRefusal, "签名证书安装失败失败（6）: 80092002", ""},
         {kRefusal, "签名证书安装失败失败（6）: 80092002", ""},
         {"accept "},
         false,
         0},
        // A failed import deletes nothing: the old pair keeps working, and
        // the next renewal gets this pair again.
        {"encryption certificate refused",
         [] {
             // importResult 0 makes the encryption import fail, and lastError supplies the code in
             // the first failure line. The second line, ending in 1, is also expected, and no
             // delete follows.
             fakes::KeyStore().importResult = 0;
             fakes::KeyStore().lastError = CSP_E_BAD_DATA;
         },
         pair,
         {kSignInstalled, "加密证书导入失败:80090005", "加密证书导入失败:1"},
         {"加密证书导入失败:80090005", "加密证书导入失败:1"},
         {accept, kImport},
         false,
         1},
        // A text the service sent empty or broken would fail again with the
        // same pair: the flag stays 0, so the next renewal gets a new one.
        {"encryption certificate empty",
         {},
         sign + ",",
         {kSignInstalled, "加密证书导入失败:-1"},
         {"加密证书导入失败:-1"},
         {accept},
         false,
         0},
        {"encryption certificate length not a multiple of 4",
         {},
         sign + ",MAMCAQU",
         {kSignInstalled, "加密证书导入失败:9"},
         {"加密证书导入失败:9"},
         {accept},
         false,
         0},
    };
    // Each case starts from a fresh key store script, the fixture's default service script, no
    // enrollment faults and a zero ReinstallFlag. Otherwise a fault or a flag of 1 from one row
    // would leak into the next.
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::KeyStore() = fakes::KeyStoreScript();
        Script();
        Enrollment::ClearFaults();
        dlg().ReinstallFlag = 0;
        Reissue(c.issued, c.script);
        // The authorising line always comes first, so the rows list only what follows it.
        EXPECT_EQ(NewText(), Text(QStringList{kAuthorising} + c.lines));
        EXPECT_EQ(BoxedTexts(), c.boxed);
        EXPECT_EQ(Writes(), c.writes);
        EXPECT_EQ(dlg().ReinstallFlag, c.reinstall);
        // The grant's 1010 skips the certificate request.
        EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_CreateCertRequest"), 0u);
        // Only reported rows send code 3. The signing text they expect is everything before the
        // first comma; for pair that is sign. Unreported rows stop after code 1 with nothing left
        // queued.
        if (c.reported) {
            EXPECT_EQ(RequestCodes(), (std::vector<int>{1, 3}));
            ExpectReportedAndConfirm(c.issued.substr(0, c.issued.find(',')));
        } else {
            EXPECT_EQ(RequestCodes(), std::vector<int>{1});
            EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
        }
        // Every row, failed or not, must return the controls to idle.
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

// One buffer case: the two texts of the answer and the exact bytes the import call must receive,
// zeros included.
struct BufferCase {
    const char* name;
    std::string sign;
    std::string encryption;
    std::string bytes;  // what the key store must be handed
};

TEST_F(InstallTest, EncryptionCertificateGoesWithItsWholeBufferAndNoTextIsCut) {
    // The bytes follow k * 13 + 1, so they vary along the buffer, and a shifted or shortened copy
    // would not compare equal.
    std::string der(9000, '\0');
    for (size_t k = 0; k < der.size(); ++k) der[k] = static_cast<char>(k * 13 + 1);
    // A 20000 character signing text checks that accept receives the whole text uncut.
    const std::string longSign(20000, 'S');
    using namespace std::string_literals;
    // ((L + 3) / 4) * 3 + 1 bytes: the decoded certificate, then zeros.
    const BufferCase cases[] = {
        {"one byte in 4 characters", "S", "QQ==", "A\0\0\0"s},
        {"five bytes in 8 characters", "S", kEncryption, "\x30\x03\x02\x01\x05\0\0"s},
        {"no padding", "S", "MAMC", "\x30\x03\x02\0"s},
        {"past 8191 characters", longSign, Base64EncodeString(der), der + "\0"s},
    };
    // 9000 bytes encode to 12000 characters, so the formula gives 3000 * 3 + 1 = 9001 bytes, der
    // plus one zero. This assert keeps the case past the 8191 character mark. Other traces: QQ==
    // gives 1 * 3 + 1 = 4 bytes, A and three zeros; kEncryption's 8 characters give 2 * 3 + 1 = 7,
    // five bytes and two zeros.
    ASSERT_EQ(Base64EncodeString(der).size(), 12000u);
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reissue(c.sign + "," + c.encryption);
        const auto import = fakes::KeyStoreLog().CallsOf("CSP_ImportEncryptionCert");
        ASSERT_EQ(import.size(), 1u);
        // The length is checked on its own because the expected bytes end in zeros that a plain
        // text view would hide.
        EXPECT_EQ(import[0].args[0].size(), c.bytes.size());
        EXPECT_EQ(import[0].args[0], c.bytes);
        const auto accept = fakes::KeyStoreLog().CallsOf("CSP_acceptPKCS7");
        ASSERT_EQ(accept.size(), 1u);
        EXPECT_EQ(accept[0].args[0], c.sign);
        ExpectReportedAndConfirm(c.sign);
    }
}

// One CA case: the name the fixture opens, the encryption text, the expected lines, and whether
// the import and the report happen.
struct CaCase {
    const char* name;
    std::wstring ca;
    std::string encryption;
    QStringList lines;  // after the authorising line
    bool imported;
    bool reported;
};

// The rows show that Marivex is matched anywhere in the CA name and with exactly that case, since
// MARIVEX is not skipped. Only the empty text is skipped; a present one is imported.
TEST_F(InstallTest, OnlyAMarivexCaSkipsAnEmptyEncryptionCertificate) {
    const CaCase cases[] = {
        {"Marivex, empty: skipped",
         L"Marivex 根CA",
         "",
         {kSignInstalled, kReporting, kRenewed},
         false,
         true},
        {"Marivex inside the name",
         L"CA-Marivex-2",
         "",
         {kSignInstalled, kReporting, kRenewed},
         false,
         true},
        {"Marivex, present: imported",
         L"Marivex 根CA",
         kEncryption,
         {kSignInstalled, kEncInstalled, kReporting, kRenewed},
         true,
         true},
        {"another spelling: tried",
         L"MARIVEX",
         "",
         {kSignInstalled, "加密证书导入失败:-1"},
         false,
         false},
    };
    const std::string sign = CertificateText();
    for (const CaCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCa(c.ca);
        // The token and PIN in the write log are named after the CA, so the expected writes are
        // built from its UTF-8 form.
        const std::string ca = QString::fromStdWString(c.ca).toStdString();
        Reissue(sign + "," + c.encryption);
        EXPECT_EQ(NewText(), Text(QStringList{kAuthorising} + c.lines));
        // accept is always written. The import and the 0E0F delete come only with an import. The
        // 0A1B delete comes only when the install goes on to the report, and a skipped encryption
        // certificate still deletes it.
        std::vector<std::string> writes = {"accept " + sign};
        if (c.imported) {
            writes.push_back("import pin-" + ca + " Token " + ca);
            writes.push_back("delete 0E0F Token " + ca);
        }
        if (c.reported) writes.push_back("delete 0A1B Token " + ca);
        EXPECT_EQ(Writes(), writes);
        if (c.reported) ExpectReportedAndConfirm(sign);
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

TEST_F(InstallTest, FailedImportIsCompletedByTheNextRenewal) {
    const std::string sign = CertificateText();
    const std::string pair = sign + "," + kEncryption;
    Reissue(pair, [] {
        fakes::KeyStore().importResult = 0;
        fakes::KeyStore().lastError = CSP_E_TOKEN_FAILURE;
    });
    // The flag travels as the fourth argument of the deferral request, code 1. It is 0 here,
    // before the failed import sets it.
    EXPECT_EQ(RequestsOf(1).at(0).args.at(3), "0");
    EXPECT_EQ(NewText(), Text({kAuthorising, kSignInstalled, "加密证书导入失败:80090020",
                               "加密证书导入失败:1"}));
    EXPECT_EQ(Writes(), (std::vector<std::string>{"accept " + sign, kImport}));
    EXPECT_EQ(ControlStates(), kIdle);

    // The next deferral request asks for the pair again; the install completes
    // and only then do the old certificates go, the signing one last.
    Reissue(pair, [] {
        fakes::KeyStore().importResult = 1;
        fakes::KeyStore().lastError = 0;
    });
    // The second request carries 1, and this time the import succeeds, so both deletes follow it.
    EXPECT_EQ(RequestsOf(1).at(0).args.at(3), "1");
    EXPECT_EQ(NewText(), Text({kAuthorising, kSignInstalled, kEncInstalled, kReporting, kRenewed}));
    EXPECT_EQ(Writes(),
              (std::vector<std::string>{"accept " + sign, kImport, kDeleteOldKey, kDeleteOldSign}));
    ExpectReportedAndConfirm(sign);

    // Never cleared in this run.
    Press(dlg().RenewButton, [] {
        // A refused deferral after a good install still sends 1, so a successful install does not
        // reset the flag.
        FakeServiceClient::Queue(1, Outcome::Answer(R"({"retcode":3,"strResult":"无权延期"})"));
    });
    EXPECT_EQ(RequestsOf(1).at(0).args.at(3), "1");
}

TEST_F(InstallTest, ChangeThenRenewalUseTheirOwnRequestsLayoutsAndReports) {
    const std::string sign = CertificateText();
    const std::vector<std::string> writes = {"accept " + sign, kImport, kDeleteOldKey,
                                             kDeleteOldSign};
    // A change uses codes 5 and 6 for the permission and the pair. The pair comes as separate
    // signCert and enCryptCert fields, not in the comma layout.
    Press(dlg().ChangeButton, [&] {
        FakeServiceClient::Queue(5, Outcome::Answer(R"({"errCode":0,"msg":"准予变更"})"));
        FakeServiceClient::Queue(6, Outcome::Answer(R"({"errCode":0,"signCert":")" + sign +
                                                    R"(","enCryptCert":")" + kEncryption + "\"}"));
    });
    // ChangeMode 1 selects the change requests and report, and the renew press below resets it to
    // 0.
    EXPECT_EQ(dlg().ChangeMode, 1);
    // No renewal answer in this run: the success text is empty, in Append mode.
    EXPECT_EQ(NewText(),
              Text({kAskingChange, kRequesting, kSignInstalled, kEncInstalled, kReporting, ""}));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Writes(), writes);
    // The permission needs nothing from the key.
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetUserCertBySerialNum"), 0u);
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_BareSignData"), 0u);
    auto requests = FakeServiceClient::Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].function, "MXN_GetChangePermition");
    // The permission request carries only the serial that also appears in the 0A1B delete, and it
    // reads nothing from the key.
    EXPECT_EQ(requests[0].args, std::vector<std::string>{"0A1B"});
    EXPECT_EQ(requests[1].function, "MXN_ChangeCert");
    // The change request and the renewal request below both carry this same text.
    EXPECT_EQ(requests[1].args, std::vector<std::string>{"TUlJQg=="});
    EXPECT_EQ(requests[2].function, "MXN_CompleteChange");
    // The change report is code 7 and takes no arguments, unlike the renewal report, which takes
    // the signing text.
    EXPECT_TRUE(requests[2].args.empty());
    EXPECT_EQ(ControlStates(), kBusy);
    MarkLog();
    AnswerReport(7, R"({"errCode":0,"msg":"变更完成"})");
    // The msg field of the confirmation becomes the final log line.
    EXPECT_EQ(NewText(), Text({"变更完成"}));

    // Renew sets the mode back: its request and its comma layout.
    Press(dlg().RenewButton, [&] {
        // A deferral answer without 1010 makes the renewal send a certificate request, code 2,
        // whose answer uses the comma layout.
        FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(0)));
        FakeServiceClient::Queue(
            2, Outcome::Answer(R"({"retcode":0,"strResult":")" + sign + "," + kEncryption + "\"}"));
    });
    EXPECT_EQ(dlg().ChangeMode, 0);
    // The renewal expects the same four writes as the change, with the old certificates deleted
    // last.
    EXPECT_EQ(Writes(), writes);
    requests = FakeServiceClient::Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].function, "MXN_GetDeferPrivilege");
    EXPECT_EQ(requests[1].function, "MXN_CreatNewCert");
    EXPECT_EQ(requests[1].args, std::vector<std::string>{"TUlJQg=="});
    ExpectReportedAndConfirm(sign);
}

TEST_F(InstallTest, RequestRefusedByTheClientEndsTheBusyStateWithTheTransportLine) {
    const std::string sign = CertificateText();
    // The scripts build on each other: permitted answers code 5, and changed also answers code 6.
    // A refusal can then be placed at each later request.
    const auto permitted = [] {
        FakeServiceClient::Queue(5, Outcome::Answer(R"({"errCode":0,"msg":"准予变更"})"));
    };
    const auto changed = [&] {
        permitted();
        FakeServiceClient::Queue(6, Outcome::Answer(R"({"errCode":0,"signCert":")" + sign +
                                                    R"(","enCryptCert":")" + kEncryption + "\"}"));
    };
    const struct {
        const char* name;
        bool change;
        std::function<void()> script;
        QStringList lines;
        std::vector<int> requests;
    } cases[] = {
        {"change permission",
         true,
         [] { FakeServiceClient::RefuseNext(5, -1); },
         {kAskingChange, Refused(-1)},
         {5}},
        {"changed certificate",
         true,
         [&] {
             permitted();
             FakeServiceClient::RefuseNext(6, -2);
         },
         {kAskingChange, kRequesting, Refused(-2)},
         {5, 6}},
        {"change report",
         true,
         [&] {
             changed();
             // Refusing the change report still leaves the empty success line before the transport
             // line, because the report has already been announced.
             FakeServiceClient::RefuseNext(7, -3);
         },
         {kAskingChange, kRequesting, kSignInstalled, kEncInstalled, kReporting, "", Refused(-3)},
         {5, 6, 7}},
        {"renewal report",
         false,
         [&] {
             FakeServiceClient::Queue(
                 1, Outcome::Answer(DeferralAnswer(1010, sign + "," + kEncryption)));
             FakeServiceClient::RefuseNext(3, -4);
         },
         {kAuthorising, kSignInstalled, kEncInstalled, kReporting, kRenewed, Refused(-4)},
         {1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whichever request is refused, the press must end idle with nothing queued, and the log
        // ends with the Refused line for that request.
        Press(c.change ? dlg().ChangeButton : dlg().RenewButton, c.script);
        EXPECT_EQ(NewText(), Text(c.lines));
        EXPECT_EQ(RequestCodes(), c.requests);
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
    }
}

TEST_F(InstallTest, ChangeAnswerWithoutEncryptionCertificate) {
    const std::string sign = CertificateText();
    const struct {
        std::wstring ca;
        QStringList lines;  // after the request line
        bool reported;
    } cases[] = {
        {L"RUVA", {kSignInstalled, "加密证书导入失败:-1"}, false},
        {L"Marivex 根CA", {kSignInstalled, kReporting, ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromStdWString(c.ca).toStdString());
        OpenCa(c.ca);
        Press(dlg().ChangeButton, [&] {
            FakeServiceClient::Queue(5, Outcome::Answer(R"({"errCode":0,"msg":"准予变更"})"));
            FakeServiceClient::Queue(
                6, Outcome::Answer(R"({"errCode":0,"signCert":")" + sign + "\"}"));
        });
        EXPECT_EQ(NewText(), Text(QStringList{kAskingChange, kRequesting} + c.lines));
        EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_ImportEncryptionCert"), 0u);
        // CSP_DellSignCert runs once only when the install reaches the report, so the RUVA row
        // keeps the old signing certificate.
        EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_DellSignCert"), c.reported ? 1u : 0u);
        if (c.reported) {
            ASSERT_TRUE(ReportPending());
            EXPECT_EQ(RequestCodes(), (std::vector<int>{5, 6, 7}));
            // The change report must be answered here so that the case ends idle before the next
            // CA is opened.
            AnswerReport(7, R"({"errCode":0,"msg":"变更完成"})");
        }
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

}  // namespace
