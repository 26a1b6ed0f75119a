// The user PIN for the key store's logins, through the real window: the
// key store asks the window's callback from inside its call (as the fake
// tokens below do), the CA's PIN is offered once per token, a refused one
// makes the call run again with the user's from the PIN dialog, and a PIN a
// token took is offered to that token first for the rest of the run.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChainFixture.h"
#include "foundation/Rc4.h"

namespace {

using fakes::FakeServiceClient;
using fakes::Outcome;
using Offers = std::vector<std::optional<std::wstring>>;

const QString kWrongPin = QStringLiteral("PIN码错误,请重新输入.");
const QString kTokenName = QStringLiteral("KEY「Card A」(Model X)");
const std::string kRefused = R"({"retcode":3,"strResult":"无权延期"})";

// A token at login as the key store meets it: it asks the window's callback
// for the PIN, on the calling thread, and takes only its own. What it was
// offered is recorded in order.
class Token {
public:
    Token(CSP_TokenInfo info, std::wstring pin) : info_(info), pin_(std::move(pin)) {}

    // 0 when logged in; otherwise the error, also left as the thread's last.
    uint32_t Login() { return Check(fakes::AskPin(Info())); }
    // A call that is handed its PIN (the encryption import).
    uint32_t Take(const wchar_t* pin) {
        return Check(pin ? std::optional<std::wstring>(pin) : std::nullopt);
    }

    CSP_TokenInfo Info() const {
        std::lock_guard guard(mutex_);
        return info_;
    }
    void SetPin(std::wstring pin) {
        std::lock_guard guard(mutex_);
        pin_ = std::move(pin);
    }
    Offers TakeOffers() {
        std::lock_guard guard(mutex_);
        return std::exchange(offers_, {});
    }

private:
    uint32_t Check(const std::optional<std::wstring>& offered) {
        std::lock_guard guard(mutex_);
        offers_.push_back(offered);
        const uint32_t error = !offered ? CSP_E_NO_PIN : *offered != pin_ ? CSP_E_WRONG_PIN : 0;
        fakes::SetLastError(error);
        return error;
    }

    mutable std::mutex mutex_;
    CSP_TokenInfo info_;
    std::wstring pin_;
    Offers offers_;
};

// Key store calls that log in to `token`.
void SignOn(const std::shared_ptr<Token>& token) {
    fakes::KeyStore().bareSignData = [token](auto, auto, auto, unsigned char* signature,
                                             int capacity) {
        if (token->Login() != 0 || capacity < 1) return 0;
        signature[0] = 0x30;
        return 1;
    };
}
void RequestOn(const std::shared_ptr<Token>& token) {
    fakes::KeyStore().createCertRequest = [token](auto, wchar_t** result, auto, auto, auto) {
        // As the key store: its error value in errCode, the text valid until
        // the next call on this thread.
        static thread_local std::wstring text;
        const uint32_t error = token->Login();
        text = L"{\"errCode\":" + std::to_wstring(static_cast<int32_t>(error)) + L",\"resMsg\":\"" +
               (error ? L"" : L"UkVR") + L"\"}";
        *result = text.data();
        return 0;
    };
}
void ImportOn(const std::shared_ptr<Token>& token) {
    fakes::KeyStore().importEncryptionCert = [token](auto, auto, const wchar_t* pin, auto) {
        return token->Take(pin) == 0 ? 1 : 0;
    };
}

struct Prompt {
    valdrin::PinDialog::Request request;
    bool onUiThread;
};

class PinTest : public ChainFixture {
protected:
    void SetUp() override {
        ChainFixture::SetUp();
        valdrin::PinDialog::SetAnswerer([this](const valdrin::PinDialog::Request& request) {
            std::lock_guard guard(promptMutex_);
            prompts_.push_back({request, QThread::currentThread() == qApp->thread()});
            if (answers_.empty()) return std::optional<QString>();
            std::optional<QString> answer = answers_.front();
            answers_.pop_front();
            return answer;
        });
    }

    // A fresh window (nothing kept) whose CA PIN is `keyPsw`.
    void Fresh(const std::wstring& keyPsw) {
        OpenCa(L"RUVA");
        dlg().CurrentCaSettings.KeyPsw = keyPsw;
    }
    // What the user types into the next dialogs (nullopt: cancel; none left: cancel).
    void Type(const std::vector<std::optional<QString>>& answers) {
        std::lock_guard guard(promptMutex_);
        answers_.assign(answers.begin(), answers.end());
        prompts_.clear();
    }
    std::vector<Prompt> Prompts() {
        std::lock_guard guard(promptMutex_);
        return prompts_;
    }
    // The notices of the dialogs shown, each checked for what names the token.
    QStringList Notices() {
        QStringList notices;
        for (const Prompt& p : Prompts()) {
            EXPECT_EQ(p.request.caption, QStringLiteral("输入PIN码"));
            EXPECT_EQ(p.request.token, kTokenName);
            EXPECT_TRUE(p.onUiThread);
            notices << p.request.notice;
        }
        return notices;
    }
    // Renew with the deferral refused: the chain ends after the signature.
    void RenewRefused() {
        Press(dlg().RenewButton, [] { FakeServiceClient::Queue(1, Outcome::Answer(kRefused)); });
    }

    const std::shared_ptr<Token> cardA =
        std::make_shared<Token>(fakes::TokenInfo(L"Card A", L"Model X", L"SN-A"), L"2468");

private:
    std::mutex promptMutex_;
    std::vector<Prompt> prompts_;
    std::deque<std::optional<QString>> answers_;
};

struct SignCase {
    const char* name;
    std::wstring keyPsw;
    uint32_t flags;  // of the token's user PIN
    std::vector<std::optional<QString>> typed;
    Offers offered;
    QStringList notices;
    bool lockedBox;
    bool signedIt;
};

TEST_F(PinTest, SigningOffersTheCaPinAndAsksTheUserOnlyWhenNeeded) {
    const QString lockedBox =
        kTokenName + QStringLiteral("的用户PIN码已锁定，请点击\"解锁\"按钮解锁.");
    const SignCase cases[] = {
        {"CA PIN taken", L"2468", 0, {}, {L"2468"}, {}, false, true},
        {"CA PIN refused, typed PIN taken",
         L"1111",
         0,
         {"2468"},
         {L"1111", L"2468"},
         {kWrongPin},
         false,
         true},
        {"no CA PIN: asked at once", L"", 0, {"2468"}, {L"2468"}, {""}, false, true},
        {"typed wrong, then right",
         L"1111",
         0,
         {"0000", "2468"},
         {L"1111", L"0000", L"2468"},
         {kWrongPin, kWrongPin},
         false,
         true},
        {"few tries left",
         L"",
         CSP_PIN_COUNT_LOW,
         {"2468"},
         {L"2468"},
         {"PIN码剩余尝试次数不多."},
         false,
         true},
        {"final try",
         L"1111",
         CSP_PIN_FINAL_TRY,
         {"2468"},
         {L"1111", L"2468"},
         {kWrongPin + "仅剩最后一次尝试机会,再次输错将锁定KEY!"},
         false,
         true},
        // The token is not asked again once the user has cancelled.
        {"cancelled",
         L"1111",
         0,
         {std::nullopt},
         {L"1111", std::nullopt},
         {kWrongPin},
         false,
         false},
        // Each refusal spends one of the token's tries: the call stops trying.
        {"refused every time",
         L"1111",
         0,
         {"0", "1", "2", "3", "4"},
         {L"1111", L"0", L"1", L"2"},
         {kWrongPin, kWrongPin, kWrongPin},
         false,
         false},
        {"locked: pointed to the unlock",
         L"",
         CSP_PIN_LOCKED,
         {"2468"},
         {std::nullopt},
         {},
         true,
         false},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(c.keyPsw);
        auto token = std::make_shared<Token>(
            fakes::TokenInfo(L"Card A", L"Model X", L"SN-A", c.flags), L"2468");
        SignOn(token);
        Type(c.typed);
        RenewRefused();
        EXPECT_EQ(token->TakeOffers(), c.offered);
        EXPECT_EQ(Notices(), c.notices);
        EXPECT_EQ(BoxedTexts(), c.lockedBox ? QStringList{lockedBox} : QStringList());
        EXPECT_EQ(NewText(), Text({kAuthorising, c.signedIt ? "无权延期" : kSignFailed}));
        EXPECT_EQ(RequestCodes(), c.signedIt ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

TEST_F(PinTest, TokenRefusingALockedPinBeforeAskingPointsToTheUnlock) {
    // As the real key store: a locked PIN fails the login without a prompt.
    Fresh(L"2468");
    fakes::KeyStore().tokenInfo[kSerial] =
        fakes::TokenInfo(L"Card A", L"Model X", L"SN-A", CSP_PIN_LOCKED);
    fakes::KeyStore().bareSignData = [](auto, auto, auto, auto, auto) {
        fakes::SetLastError(CSP_E_PIN_LOCKED);
        return 0;
    };
    Type({"2468"});
    RenewRefused();
    EXPECT_TRUE(Prompts().empty());
    EXPECT_EQ(
        BoxedTexts(),
        QStringList{kTokenName + QStringLiteral("的用户PIN码已锁定，请点击\"解锁\"按钮解锁.")});
    EXPECT_EQ(NewText(), Text({kAuthorising, kSignFailed}));
    EXPECT_EQ(ControlStates(), kIdle);
}

TEST_F(PinTest, PinIsKeptPerTokenForTheRun) {
    Fresh(L"1111");
    SignOn(cardA);
    Type({"2468"});
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), (Offers{L"1111", L"2468"}));
    EXPECT_EQ(Notices(), QStringList{kWrongPin});

    // The next call on that token gets its PIN without a dialog.
    Type({});
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), Offers{L"2468"});
    EXPECT_TRUE(Prompts().empty());

    // Another token of the same kind (only its serial differs) is offered
    // the CA PIN, which it takes, and never the first token's.
    auto cardB = std::make_shared<Token>(fakes::TokenInfo(L"Card A", L"Model X", L"SN-B"), L"1111");
    SignOn(cardB);
    RenewRefused();
    EXPECT_EQ(cardB->TakeOffers(), Offers{L"1111"});
    EXPECT_TRUE(Prompts().empty());

    SignOn(cardA);
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), Offers{L"2468"});
    EXPECT_TRUE(Prompts().empty());

    // Changed elsewhere: the kept PIN is refused and forgotten, the CA PIN
    // is not offered again to a token that refused it, and the user is asked.
    cardA->SetPin(L"1357");
    Type({"1357"});
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), (Offers{L"2468", L"1357"}));
    EXPECT_EQ(Notices(), QStringList{kWrongPin});
    Type({});
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), Offers{L"1357"});
    EXPECT_TRUE(Prompts().empty());
    EXPECT_EQ(ControlStates(), kIdle);
}

TEST_F(PinTest, OneRenewalAsksOnceForAllItsLogins) {
    Fresh(L"1111");
    fakes::KeyStore().tokenInfo[L"0A1B"] = cardA->Info();
    SignOn(cardA);
    RequestOn(cardA);
    ImportOn(cardA);
    Type({"2468"});
    const std::string sign = CertificateText();
    Press(dlg().RenewButton, [&] {
        FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(0)));
        FakeServiceClient::Queue(
            2, Outcome::Answer(R"({"retcode":0,"strResult":")" + sign + "," + kEncryption + "\"}"));
    });
    // Signature (refused CA PIN, then the user's), request, encryption import.
    EXPECT_EQ(cardA->TakeOffers(), (Offers{L"1111", L"2468", L"2468", L"2468"}));
    EXPECT_EQ(Notices(), QStringList{kWrongPin});
    EXPECT_EQ(RequestsOf(2).at(0).args, std::vector<std::string>{"UkVR"});
    EXPECT_EQ(NewText(), Text({kAuthorising, kRequesting, kSignInstalled, kEncInstalled, kReporting,
                               kRenewed}));
    AnswerReport(3, kUpdateConfirmed);
    EXPECT_EQ(ControlStates(), kIdle);
}

TEST_F(PinTest, RefusedPinInTheRequestStepIsRetriedAndCancelEndsIt) {
    const QString noPin =
        QStringLiteral("{\"errCode\":%1,\"resMsg\":\"\"}").arg(static_cast<int32_t>(CSP_E_NO_PIN));
    const struct {
        const char* name;
        std::optional<QString> typed;
        Offers offered;
        QStringList lines;  // after the request line
        std::vector<int> requests;
        QStringList boxed;
    } cases[] = {
        {"typed PIN taken", "2468", {L"1111", L"2468"}, {"x"}, {1, 2}, {}},
        // The key store's whole result is the step's line, shown in a box.
        {"cancelled", std::nullopt, {L"1111", std::nullopt}, {noPin}, {1}, {noPin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(L"1111");
        RequestOn(cardA);
        Type({c.typed});
        Press(dlg().RenewButton, [] {
            FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(0)));
            FakeServiceClient::Queue(2, Outcome::Answer(R"({"retcode":4,"strResult":"x"})"));
        });
        EXPECT_EQ(cardA->TakeOffers(), c.offered);
        EXPECT_EQ(Notices(), QStringList{kWrongPin});
        EXPECT_EQ(NewText(), Text(QStringList{kAuthorising, kRequesting} + c.lines));
        EXPECT_EQ(RequestCodes(), c.requests);
        EXPECT_EQ(BoxedTexts(), c.boxed);
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

struct ImportCase {
    const char* name;
    bool tokenKnown;  // the key store names the old certificate's token
    std::wstring keyPsw;
    std::vector<std::optional<QString>> typed;
    Offers handed;  // the PINs the import was handed, in order
    QStringList notices;
    QStringList lines;  // after the signing certificate's line
};

TEST_F(PinTest, EncryptionImportGetsThePinOfTheOldCertificatesToken) {
    const QStringList imported = {kEncInstalled, kReporting, kRenewed};
    const auto refused = [](const char* error) {
        return QStringList{QStringLiteral("加密证书导入失败:") + error, "加密证书导入失败:1"};
    };
    const ImportCase cases[] = {
        {"token unknown: the CA PIN", false, L"2468", {}, {L"2468"}, {}, imported},
        // Without a token to name, nobody can be asked.
        {"token unknown, CA PIN refused",
         false,
         L"1111",
         {"2468"},
         {L"1111"},
         {},
         refused("8010006B")},
        {"token known: the CA PIN", true, L"2468", {}, {L"2468"}, {}, imported},
        {"CA PIN refused: the user's",
         true,
         L"1111",
         {"2468"},
         {L"1111", L"2468"},
         {kWrongPin},
         imported},
        {"no CA PIN: the user's", true, L"", {"2468"}, {L"2468"}, {""}, imported},
        {"cancelled", true, L"1111", {std::nullopt}, {L"1111"}, {kWrongPin}, refused("8010006E")},
    };
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(c.keyPsw);
        fakes::KeyStore().tokenInfo.clear();
        if (c.tokenKnown) fakes::KeyStore().tokenInfo[L"0A1B"] = cardA->Info();
        ImportOn(cardA);
        Type(c.typed);
        Press(dlg().RenewButton, [] {
            FakeServiceClient::Queue(1, Outcome::Answer(DeferralAnswer(1010, "S,MAMCAQU=")));
        });
        EXPECT_EQ(cardA->TakeOffers(), c.handed);
        EXPECT_EQ(Notices(), c.notices);
        EXPECT_EQ(NewText(), Text(QStringList{kAuthorising, kSignInstalled} + c.lines));
        const bool done = c.lines == imported;
        // The old certificates go only after the import.
        EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_DellSignCert"), done ? 2u : 0u);
        if (done) AnswerReport(3, kUpdateConfirmed);
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

// The administrator PIN as the service sends it for 5 December 2026, the
// fake clock's date.
std::string SoPin(const std::string& pin) {
    const std::string key = "2026125";
    std::string cipher(pin.size(), '\0');
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(pin.data()),
             reinterpret_cast<unsigned char*>(cipher.data()), pin.size());
    return Base64EncodeString(cipher);
}

TEST_F(PinTest, PinSetByAnUnlockIsOfferedFirst) {
    Fresh(L"1111");
    fakes::KeyStore().tokenInfo[L"0A1B"] = cardA->Info();
    SignOn(cardA);
    Type({"2468"});
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), (Offers{L"1111", L"2468"}));

    Press(dlg().UnlockButton, [this] {
        FakeServiceClient::Queue(8,
                                 Outcome::Answer(R"({"errCode":0,"soPin":")" + SoPin("12345678") +
                                                 R"(","userPin":"876543"})"));
        FakeServiceClient::Queue(9, Outcome::Answer(R"({"errCode":0,"msg":"解锁信息已更新"})"));
        cardA->SetPin(L"876543");
    });
    EXPECT_EQ(NewText(),
              Text({kUnlocking, kReportingUnlock, Unlocked("876543"), "解锁信息已更新"}));

    Type({});
    RenewRefused();
    EXPECT_EQ(cardA->TakeOffers(), Offers{L"876543"});
    EXPECT_TRUE(Prompts().empty());
    EXPECT_EQ(ControlStates(), kIdle);
}

}  // namespace
