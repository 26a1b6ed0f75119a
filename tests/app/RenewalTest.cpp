// The renewal up to the certificate request: the proof of the key (the
// certificate and a signature over "0") in the deferral request, the request
// generated on the key after a grant, every failure's line and the BusyState
// it leaves, and the whole chain to the service's confirmation.
#include <string>
#include <vector>

#include "ChainFixture.h"

namespace {

using fakes::FakeServiceClient;
using fakes::Outcome;

// Every test drives the renewal through Press with a script that queues the service's answers by
// operation code: 1 for the deferral, 2 for the certificate request, 3 for the report.
class RenewalTest : public ChainFixture {
protected:
    // Renew, granted and issued `sign` with the encryption certificate: the
    // operation waits for the answer to its report.
    void PressGrantedRenewal(const std::string& sign) {
        // Code 1 is granted with DeferralAnswer(0); code 2 answers retcode 0 with the signing
        // certificate's text, a comma, then kEncryption.
        Press(dlg().RenewButton, [&] {
            FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(0)));
            FakeServiceClient::Queue(2, Outcome::Answer(R"({"retcode":0,"strResult":")" + sign +
                                                        "," + kEncryption + "\"}"));
        });
    }
};

// A refusal of the deferral: its strResult becomes the log line and the chain stops before any
// certificate request.
const std::string kRefused = R"({"retcode":3,"strResult":"无权延期"})";

TEST_F(RenewalTest, NothingSelectedTouchesNeitherKeyNorService) {
    Open(L"");
    fakes::KeyStoreLog().Clear();
    MarkLog();
    // Renew enters the BusyState before it looks at the selection, and leaves it.
    dlg().ChangeMode = 1;
    dlg().StartRenewal();
    EXPECT_EQ(NewText(), Text({kSelectFirst}));
    EXPECT_EQ(ControlStates(), kIdle);
    EXPECT_EQ(dlg().ChangeMode, 0);
    // Change does not touch the controls at all.
    dlg().RenewButton->setEnabled(false);
    const QString states = ControlStates();
    MarkLog();
    dlg().StartChange();
    EXPECT_EQ(NewText(), Text({kSelectFirst}));
    EXPECT_EQ(ControlStates(), states);
    EXPECT_EQ(dlg().ChangeMode, 0);

    // Neither operation reached the key store or the service.
    EXPECT_TRUE(fakes::KeyStoreLog().Calls().empty());
    EXPECT_TRUE(FakeServiceClient::Requests().empty());
}

TEST_F(RenewalTest, LostCertificateRefreshesTheListAndSaysSoLast) {
    // The key no longer holds 0A1B; the list it gives now holds another one.
    fakes::KeyStore().certs.erase(L"0A1B");
    // The refresh will read this list, so the selection moves to 0C0D while the failure line still
    // names 0A1B.
    fakes::KeyStore().certLists[L"RUVA"] = L"李四||0C0D";
    Press(dlg().RenewButton);
    // The refresh clears the log with its own line; the failure follows it
    // and names the serial selected when Renew was pressed.
    EXPECT_EQ(dlg().StatusLog->toPlainText(),
              Text({kListReady, "证书存储区中不存在该证书(0A1B),请点击'刷新'重新获取证书列表"}));
    EXPECT_EQ(dlg().SelectedSerial, L"0C0D");
    // One list read by the refresh, no signature, and no request: the renewal stops before proving
    // the key.
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), 1u);
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_BareSignData"), 0u);
    EXPECT_EQ(ControlStates(), kIdle);
    EXPECT_TRUE(FakeServiceClient::Requests().empty());
}

struct FailureCase {
    const char* name;
    std::function<void()> script;
    QStringList lines;  // after the authorising line
    std::vector<int> requests;
    QStringList boxed;  // the lines the failure showed in boxes as well
};

TEST_F(RenewalTest, EachFailureEndsTheBusyStateWithItsLine) {
    // Queues a grant so that a case reaches the certificate request step.
    const auto granted = [] { FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(0))); };
    // Makes a script that grants the deferral and makes the key store's request generation return
    // `text`.
    const auto requestResult = [granted](std::wstring text) {
        return [granted, text] {
            granted();
            fakes::KeyStore().certRequestResult = text;
        };
    };
    // Four generation results the step refuses: not JSON, errCode not 0, errCode a text, resMsg a
    // number; each is written whole and shown in a box.
    const QString notJson = "密钥对生成失败";
    const QString failed = R"({"errCode":5,"resMsg":"TUlJQg=="})";
    const QString textCode = R"({"errCode":"x","resMsg":"TUlJQg=="})";
    const QString numberRequest = R"({"errCode":0,"resMsg":5})";
    const FailureCase cases[] = {
        {"signature empty", [] { fakes::KeyStore().signature.clear(); }, {kSignFailed}, {}, {}},
        {"signature length negative",
         [] { fakes::KeyStore().bareSignData = [](auto, auto, auto, auto, auto) { return -1; }; },
         {kSignFailed},
         {},
         {}},
        {"certificate length negative",
         [] { fakes::KeyStore().getUserCertBySerialNum = [](auto, auto, auto) { return -1; }; },
         {"获取证书数据异常:0"},
         {},
         {}},
        {"deferral request refused by the client",
         [] { FakeServiceClient::RefuseNext(1, -2); },
         {Refused(-2)},
         {1},
         {}},
        {"deferral refused by the service",
         [] { FakeServiceClient::Queue(1, Outcome::Answer(kRefused)); },
         {"无权延期"},
         {1},
         {}},
        {"no subject",
         [granted] {
             granted();
             // An empty subject fails the step; 0 follows the colon.
             fakes::KeyStore().certs[L"0A1B"].subject.clear();
         },
         {kRequesting, "获取证书主题失败:0"},
         {1},
         {"获取证书主题失败:0"}},
        // The key store's own result follows the colon.
        {"subject read fails",
         [granted] {
             granted();
             // The read's own result, -7, is what follows the colon.
             fakes::KeyStore().getUserCertSubject = [](auto, auto, auto) { return -7; };
         },
         {kRequesting, "获取证书主题失败:-7"},
         {1},
         {"获取证书主题失败:-7"}},
        {"request result not JSON",
         requestResult(notJson.toStdWString()),
         {kRequesting, notJson},
         {1},
         {notJson}},
        {"errCode not 0",
         requestResult(failed.toStdWString()),
         {kRequesting, failed},
         {1},
         {failed}},
        {"errCode a text",
         requestResult(textCode.toStdWString()),
         {kRequesting, textCode},
         {1},
         {textCode}},
        {"resMsg a number",
         requestResult(numberRequest.toStdWString()),
         {kRequesting, numberRequest},
         {1},
         {numberRequest}},
        {"certificate request refused by the client",
         [granted] {
             granted();
             // Refused after the grant, so both codes appear in the requests.
             FakeServiceClient::RefuseNext(2, -3);
         },
         {kRequesting, Refused(-3)},
         {1, 2},
         {}},
        {"certificate request refused by the service",
         [granted] {
             granted();
             FakeServiceClient::Queue(2,
                                      Outcome::Answer(R"({"retcode":4,"strResult":"签发失败"})"));
         },
         {kRequesting, "签发失败"},
         {1, 2},
         {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the key store to a fresh script, so one case's changes (a cleared signature,
        // replaced functions) do not carry over into the next.
        fakes::KeyStore() = fakes::KeyStoreScript();
        Script();
        Press(dlg().RenewButton, c.script);
        EXPECT_EQ(NewText(), Text(QStringList{kAuthorising} + c.lines));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(RequestCodes(), c.requests);
        EXPECT_EQ(BoxedTexts(), c.boxed);
        // No failure installs or deletes anything.
        EXPECT_TRUE(Writes().empty());
        // Nothing is left waiting on the client after any failure.
        EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
    }
}

struct WireCase {
    const char* name;
    std::vector<unsigned char> cert;
    std::vector<unsigned char> signature;
    // Put into ReinstallFlag and expected as the deferral request's fourth argument.
    int reinstall;
    std::vector<std::string> args;  // of the deferral request
};

TEST_F(RenewalTest, DeferralRequestCarriesTheCertificateASignatureOverZeroAndTheFlag) {
    // 8192 bytes, the capacity the certificate read asks for; their Base64 text takes ceil(8192 /
    // 3) = 2731 groups of 4 characters, which is 10924.
    std::vector<unsigned char> longest(8192);
    for (size_t k = 0; k < longest.size(); ++k) longest[k] = static_cast<unsigned char>(k * 7);
    const std::string longestText = Base64EncodeString(std::string(longest.begin(), longest.end()));
    ASSERT_EQ(longestText.size(), 10924u);
    const WireCase cases[] = {
        {"five bytes",
         {0x30, 0x03, 0x02, 0x01, 0x05},
         {0x30, 0x01, 0x00},
         0,
         {"MAMCAQU=", "0", "MAEA", "0"}},
        {"one byte, flag set", {0xFF}, {0x01}, 1, {"/w==", "0", "AQ==", "1"}},
        {"the whole capacity", longest, {0x30, 0x01, 0x00}, 0, {longestText, "0", "MAEA", "0"}},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::KeyStore().certs[L"0A1B"].der = c.cert;
        fakes::KeyStore().signature = c.signature;
        dlg().ReinstallFlag = c.reinstall;
        // Refused, so each case stops after the deferral request and the next case starts idle.
        Press(dlg().RenewButton, [] { FakeServiceClient::Queue(1, Outcome::Answer(kRefused)); });
        const auto requests = RequestsOf(1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].function, "MXN_GetDeferPrivilege");
        // In order: the certificate's Base64 text, "0", the signature's Base64 text, and the flag.
        EXPECT_EQ(requests[0].args, c.args);
        EXPECT_EQ(requests[0].host, dlg().Callback);

        const auto read = fakes::KeyStoreLog().CallsOf("CSP_GetUserCertBySerialNum");
        ASSERT_EQ(read.size(), 1u);
        // The read names the serial and asks for 8192 bytes, so the longest case fills the whole
        // buffer.
        EXPECT_EQ(read[0].args, (std::vector<std::string>{"0A1B", "8192"}));
        // The signed datum is the one character "0": its length is 1.
        const auto sign = fakes::KeyStoreLog().CallsOf("CSP_BareSignData");
        ASSERT_EQ(sign.size(), 1u);
        EXPECT_EQ(sign[0].args, (std::vector<std::string>{"0A1B", "0", "8192"}));
        EXPECT_EQ(NewText(), Text({kAuthorising, "无权延期"}));
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

TEST_F(RenewalTest, GrantedRenewalRunsToTheServicesConfirmation) {
    const std::string sign = CertificateText();
    PressGrantedRenewal(sign);
    // The chain is done except for the answer to its report (code 3).
    ASSERT_TRUE(ReportPending());
    EXPECT_EQ(NewText(), Text({kAuthorising, kRequesting, kSignInstalled, kEncInstalled, kReporting,
                               kRenewed}));
    // The success text is the one line of the install shown in a box.
    EXPECT_EQ(BoxedTexts(), QStringList{kRenewed});
    // Still busy: the controls stay off until the report is answered.
    EXPECT_EQ(ControlStates(), kBusy);

    const auto generate = fakes::KeyStoreLog().CallsOf("CSP_CreateCertRequest");
    ASSERT_EQ(generate.size(), 1u);
    // The subject is passed as "CN=" with the certificate's name, together with the hash, the
    // container and the last value the key store takes.
    EXPECT_EQ(generate[0].args,
              (std::vector<std::string>{"CN=张三", "SHA256", "Token RUVA", "1.2.3"}));
    const auto requests = FakeServiceClient::Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The certificate request carries the generation's resMsg, and the report carries the issued
    // signing certificate's text.
    EXPECT_EQ(requests[1].function, "MXN_CreatNewCert");
    EXPECT_EQ(requests[1].args, std::vector<std::string>{"TUlJQg=="});
    EXPECT_EQ(requests[2].function, "MXN_UpdateCert");
    EXPECT_EQ(requests[2].args, std::vector<std::string>{sign});
    for (const auto& r : requests) EXPECT_EQ(r.host, dlg().Callback);
    // In order: the new signing certificate is accepted, the encryption certificate is imported
    // with the CA's PIN, and then both old certificates, 0E0F and 0A1B, are deleted.
    EXPECT_EQ(Writes(),
              (std::vector<std::string>{"accept " + sign, "import pin-RUVA Token RUVA",
                                        "delete 0E0F Token RUVA", "delete 0A1B Token RUVA"}));

    AnswerReport(3, kUpdateConfirmed);
    EXPECT_EQ(NewText(), Text({kAuthorising, kRequesting, kSignInstalled, kEncInstalled, kReporting,
                               kRenewed, kUpdated}));
    EXPECT_EQ(ControlStates(), kIdle);
    // Success clears the reinstall flag.
    EXPECT_EQ(dlg().ReinstallFlag, 0);
}

TEST_F(RenewalTest, SuccessTextInABoxIsClosedBeforeTheReportLeaves) {
    // Were the report sent first, its answer could end the operation while
    // the box is still open, and the last line would come before the text.
    std::mutex mutex;
    std::vector<std::size_t> sentWhileShown;
    // Counts the requests made so far each time the success box is shown; 3 would mean the report
    // had already left.
    valdrin::MessageBox::SetAnswerer([&](const valdrin::MessageBox::Request& request) {
        std::lock_guard guard(mutex);
        if (request.text == kRenewed)
            sentWhileShown.push_back(FakeServiceClient::Requests().size());
        return valdrin::MessageBox::Ok;
    });
    const std::string sign = CertificateText();
    PressGrantedRenewal(sign);
    ASSERT_TRUE(ReportPending());
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(sentWhileShown, std::vector<std::size_t>{2});  // deferral and request only
    }
    AnswerReport(3, kUpdateConfirmed);
    // After the report's answer the order is: reporting line, success text, update confirmation.
    EXPECT_TRUE(NewText().endsWith(Text({kReporting, kRenewed, kUpdated})));
}

struct RequestCase {
    const char* name;
    std::wstring result;  // of the key store's request generation
    std::string sent;     // the request handed to the service
};

TEST_F(RenewalTest, RequestTextIsSentAsTheKeyStoreMadeIt) {
    const RequestCase cases[] = {
        {"errCode missing counts as 0", L"{\"resMsg\":\"UkVR\"}", "UkVR"},
        {"resMsg missing sends an empty request", L"{\"errCode\":0}", ""},
        {"long request whole", L"{\"errCode\":0,\"resMsg\":\"" + std::wstring(9000, L'Q') + L"\"}",
         std::string(9000, 'Q')},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes only what the generation returns; the service then refuses code 2 with
        // retcode 4 and "x", so the chain ends right after the request is sent.
        fakes::KeyStore().certRequestResult = c.result;
        Press(dlg().RenewButton, [] {
            FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(0)));
            FakeServiceClient::Queue(2, Outcome::Answer(R"({"retcode":4,"strResult":"x"})"));
        });
        const auto sent = RequestsOf(2);
        ASSERT_EQ(sent.size(), 1u);
        // The resMsg is sent unchanged, at its full 9000 characters in the long case, and as an
        // empty text when it is missing.
        EXPECT_EQ(sent[0].args, std::vector<std::string>{c.sent});
        EXPECT_EQ(NewText(), Text({kAuthorising, kRequesting, "x"}));
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

}  // namespace
