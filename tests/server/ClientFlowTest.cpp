// All nine requests through the real service client library against the
// service on loopback: the renewal, change, query and unlock chains and the
// rejections a real CA makes.
#include <json/json.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ServerFixture.h"
#include "ServiceClient.h"
#include "foundation/Base64.h"
#include "foundation/Rc4.h"

namespace servertest {
namespace {

struct Outcome {
    enum Kind { None, Answer, Timeout, NetworkError } kind = None;
    int code = 0;
    std::string text;
};

// Records every outcome the client delivers and lets the test wait for it.
class Recorder : public CHttpCurlHost {
public:
    ~Recorder() { DetachFromClient(); }
    void OnNotify(int32_t) override {}
    void OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void OnTimeout(int32_t, int32_t code) override { Push({Outcome::Timeout, code, {}}); }
    void OnNetworkError(int32_t error, const char* text, int32_t code) override {
        Push({Outcome::NetworkError, code, std::to_string(error) + " " + (text ? text : "")});
    }
    void OnResponse(const char* text, int32_t code) override {
        Push({Outcome::Answer, code, text ? text : ""});
    }

    Outcome Next() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(15), [&] { return !outcomes_.empty(); })) {
            return {};
        }
        Outcome o = outcomes_.front();
        outcomes_.pop_front();
        return o;
    }

private:
    void Push(Outcome o) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(o));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Outcome> outcomes_;
};

std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

class ClientFlowTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        MXN_SetServerHost(Wide(BaseUrl()).c_str());
        MXN_SetRequestTimeout(10000);
    }

    // Waits for the one outcome of the request just sent, which must be an
    // answer with `code`, and parses it.
    Json::Value Answer(int code) {
        Outcome o = recorder_.Next();
        EXPECT_EQ(o.kind, Outcome::Answer) << o.text;
        EXPECT_EQ(o.code, code);
        lastText_ = o.text;
        Json::Value v;
        Json::Reader().parse(o.text, v);
        return v;
    }
    static int Result(const Json::Value& v, int code) {
        return v.get(code <= 3 ? "retcode" : "errCode", -1).asInt();
    }

    Json::Value Defer(const std::string& cert, const std::string& proof, int flag = 0,
                      const char* signedText = "0") {
        MXN_GetDeferPrivilege(cert.c_str(), signedText, proof.c_str(), flag, &recorder_);
        return Answer(1);
    }
    Json::Value NewCert(const std::string& req) {
        MXN_CreatNewCert(Wide(req).c_str(), &recorder_);
        return Answer(2);
    }
    Json::Value UpdateCert(const std::string& cert) {
        MXN_UpdateCert(Wide(cert).c_str(), &recorder_);
        return Answer(3);
    }
    Json::Value Serial(int code, const std::string& serial) {
        auto f = code == 4   ? MXN_GetCertInfo
                 : code == 5 ? MXN_GetChangePermition
                 : code == 8 ? MXN_UnlockCert
                             : MXN_CompleteUnlock;
        f(Wide(serial).c_str(), &recorder_);
        return Answer(code);
    }
    Json::Value ChangeCert(const std::string& req) {
        MXN_ChangeCert(Wide(req).c_str(), &recorder_);
        return Answer(6);
    }
    Json::Value CompleteChange() {
        MXN_CompleteChange(&recorder_);
        return Answer(7);
    }

    // The issued pair must be for the request's key, the holder's subject,
    // issued by the service's CA, one for signing and one for encryption.
    void ExpectIssuedPair(const std::string& signB64, const std::string& encB64, EVP_PKEY* key,
                          const std::string& holderName) {
        auto name = NameOf(holderName);
        int i = 0;
        for (const auto& b64 : {signB64, encB64}) {
            vs::X509Ptr cert = vs::CertFromBase64(b64);
            ASSERT_TRUE(cert) << b64;
            EXPECT_TRUE(ca_->Issued(cert.get()));
            EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key), 1);
            EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), name.get()), 0);
            const uint32_t ku = X509_get_key_usage(cert.get());
            if (i++ == 0) {
                EXPECT_EQ(ku, uint32_t{KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION});
            } else {
                EXPECT_EQ(ku, uint32_t{KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT});
            }
            EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_CLIENT);
        }
    }

    Recorder recorder_;
    std::string lastText_;
};

std::pair<std::string, std::string> SplitPair(const std::string& text) {
    auto comma = text.find(',');
    if (comma == std::string::npos) return {"", text};
    return {text.substr(0, comma), text.substr(comma + 1)};
}

// Renewal with RSA and EC keys: grant with the account's extras, issue,
// confirm; afterwards the renewed certificate cannot be used again and the
// query shows the new one.
TEST_F(ClientFlowTest, RenewalChainIssuesConfirmsAndRetiresTheOldCertificate) {
    for (bool rsa : {true, false}) {
        SCOPED_TRACE(rsa ? "RSA" : "EC");
        const std::string login = rsa ? "wang" : "li";
        const std::string holderName = rsa ? "王小明" : "李华";
        Holder h = AddHolder(login, holderName, rsa);
        ASSERT_TRUE(store_->UpdateAccountExtras(login, 1, "续期成功,请重新登录", 1, "确认延期?"));

        Json::Value a = Defer(h.CertBase64(), h.ProofBase64());
        ASSERT_EQ(Result(a, 1), 0) << lastText_;
        EXPECT_EQ(a["isAlert"].asInt(), 1);
        EXPECT_EQ(a["successMsg"].asString(), "续期成功,请重新登录");
        EXPECT_EQ(a["tipShow"].asInt(), 1);
        EXPECT_EQ(a["tipMsg"].asString(), "确认延期?");

        vs::PkeyPtr newKey = NewKey(rsa);
        Json::Value issued = NewCert(MakeRequest(newKey.get(), NameOf(holderName).get()));
        ASSERT_EQ(Result(issued, 2), 0) << lastText_;
        auto [signB64, encB64] = SplitPair(issued["strResult"].asString());
        ExpectIssuedPair(signB64, encB64, newKey.get(), holderName);

        Json::Value done = UpdateCert(signB64);
        EXPECT_EQ(Result(done, 3), 0) << lastText_;
        // Sent again (its answer was lost): the same answer.
        EXPECT_EQ(Result(UpdateCert(signB64), 3), 0) << lastText_;

        // The renewed certificate is retired; the new one answers the query.
        Json::Value again = Defer(h.CertBase64(), h.ProofBase64());
        EXPECT_EQ(Result(again, 1), vs::kReplacedCert) << lastText_;
        const std::string newSerial = vs::SerialHex(vs::CertFromBase64(signB64).get());
        Json::Value info = Serial(4, newSerial);
        ASSERT_EQ(Result(info, 4), 0) << lastText_;
        EXPECT_EQ(info["loginName"].asString(), login);
        EXPECT_EQ(info["certCN"].asString(), holderName);
        EXPECT_EQ(info["certStartTime"].asString().size(), 19u);
        EXPECT_LT(info["certStartTime"].asString(), info["certEndTime"].asString());
        ASSERT_TRUE(info["userServs"].isArray());
        ASSERT_EQ(info["userServs"].size(), 1u);
        for (const char* m : {"prjName", "goodName", "servStartTime", "servEndTime"}) {
            EXPECT_TRUE(info["userServs"][0][m].isString()) << m;
        }
    }
}

// What a real CA refuses on the way to a renewal, each with its own code and
// a Chinese message; none of them issues anything.
TEST_F(ClientFlowTest, RenewalRejections) {
    Holder h = AddHolder("zhao", "赵六");
    Holder other = AddHolder("qian", "钱七");
    auto name = NameOf("赵六");

    // Before any grant in this session.
    vs::PkeyPtr newKey = NewKey(false);
    Json::Value early = NewCert(MakeRequest(newKey.get(), name.get()));
    EXPECT_EQ(Result(early, 2), vs::kNoRenewGrant);
    EXPECT_FALSE(early["strResult"].asString().empty());
    EXPECT_EQ(Result(UpdateCert(h.CertBase64()), 3), vs::kNothingToConfirm);

    // A CA with the very same name but another key.
    std::filesystem::path foreignDir = dir_ / "foreign";
    vs::Ca foreign(foreignDir);
    vs::IssuedCert forged =
        foreign.Issue(name.get(), h.key.get(), vs::CertUsage::Signing, 365, nullptr);
    // Ours, but never registered to an account.
    vs::IssuedCert stray =
        ca_->Issue(name.get(), h.key.get(), vs::CertUsage::Signing, 365, nullptr);

    struct Case {
        const char* what;
        std::string cert, proof;
        const char* signedText;
        int expected;
    } cases[] = {
        {"foreign CA", vs::EncodeBase64(forged.der), h.ProofBase64(), "0", vs::kForeignCert},
        {"unregistered", vs::EncodeBase64(stray.der), h.ProofBase64(), "0", vs::kUnknownCert},
        {"not a certificate", "QUJDRA==", h.ProofBase64(), "0", vs::kBadCert},
        {"signature by another key", h.CertBase64(), other.ProofBase64(), "0", vs::kBadSignature},
        {"signature over another text", h.CertBase64(), vs::EncodeBase64(Sign(h.key.get(), "1")),
         "0", vs::kBadSignature},
        {"signed text not 0", h.CertBase64(), h.ProofBase64(), "1", vs::kBadSignedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value a = Defer(c.cert, c.proof, 0, c.signedText);
        EXPECT_EQ(Result(a, 1), c.expected) << lastText_;
        EXPECT_FALSE(a["strResult"].asString().empty());
        // Still no grant: a request is refused.
        EXPECT_EQ(Result(NewCert(MakeRequest(newKey.get(), name.get())), 2), vs::kNoRenewGrant);
    }

    // With a grant: wrong subject, tampered request, garbage, then one good
    // request, then no second issuance on the same grant.
    ASSERT_EQ(Result(Defer(h.CertBase64(), h.ProofBase64()), 1), 0) << lastText_;
    EXPECT_EQ(Result(NewCert(MakeRequest(newKey.get(), NameOf("钱七").get())), 2),
              vs::kWrongSubject);
    std::string der = *vs::DecodeBase64Strict(MakeRequest(newKey.get(), name.get()));
    der[der.size() - 5] ^= 0x01;  // inside the signature
    EXPECT_EQ(Result(NewCert(vs::EncodeBase64(der)), 2), vs::kBadRequestSignature);
    EXPECT_EQ(Result(NewCert("这不是证书请求"), 2), vs::kBadRequest);
    Json::Value good = NewCert(MakeRequest(newKey.get(), name.get()));
    ASSERT_EQ(Result(good, 2), 0) << lastText_;
    EXPECT_EQ(Result(NewCert(MakeRequest(newKey.get(), name.get())), 2), vs::kGrantUsed);
    // Reporting a certificate that is not the issued one.
    EXPECT_EQ(Result(UpdateCert(other.CertBase64()), 3), vs::kNotIssuedCert);
}

// After certificates were issued but never confirmed, a deferral request
// with ReinstallFlag 1 gets the same certificates back (1010) and can then be
// confirmed; with flag 0 it gets a fresh grant.
TEST_F(ClientFlowTest, ReinstallFlagReturnsTheIssuedCertificates) {
    Holder h = AddHolder("sun", "孙八");
    ASSERT_EQ(Result(Defer(h.CertBase64(), h.ProofBase64()), 1), 0);
    vs::PkeyPtr newKey = NewKey(false);
    Json::Value issued = NewCert(MakeRequest(newKey.get(), NameOf("孙八").get()));
    ASSERT_EQ(Result(issued, 2), 0);

    Json::Value fresh = Defer(h.CertBase64(), h.ProofBase64(), 0);
    EXPECT_EQ(Result(fresh, 1), 0);
    Json::Value again = Defer(h.CertBase64(), h.ProofBase64(), 1);
    ASSERT_EQ(Result(again, 1), vs::kAlreadyIssued) << lastText_;
    EXPECT_EQ(again["strResult"].asString(), issued["strResult"].asString());
    auto [signB64, encB64] = SplitPair(again["strResult"].asString());
    EXPECT_EQ(Result(UpdateCert(signB64), 3), 0) << lastText_;
    // Confirmed: nothing left to reinstall, and the old certificate is retired.
    EXPECT_EQ(Result(Defer(h.CertBase64(), h.ProofBase64(), 1), 1), vs::kReplacedCert);
}

// A pair installed on the token whose report never reached the service: the
// next renewal presents the new certificate and signs with its key, which
// confirms the pair first, so that the pair it replaced is retired.
TEST_F(ClientFlowTest, UnreportedPairIsConfirmedWhenItsKeySigns) {
    Holder h = AddHolder("feng", "冯二");
    ASSERT_EQ(Result(Defer(h.CertBase64(), h.ProofBase64(), 0), 1), 0) << lastText_;
    vs::PkeyPtr newKey = NewKey(false);
    Json::Value issued = NewCert(MakeRequest(newKey.get(), NameOf("冯二").get()));
    ASSERT_EQ(Result(issued, 2), 0) << lastText_;
    auto [signB64, encB64] = SplitPair(issued["strResult"].asString());
    const std::string newSerial = vs::SerialHex(vs::CertFromBase64(signB64).get());
    ASSERT_EQ(store_->FindCert(newSerial)->state, vs::CertState::Pending);

    MXN_ResetSession();  // the report is lost with the program
    const std::string proof = vs::EncodeBase64(Sign(newKey.get(), "0"));
    EXPECT_EQ(Result(Defer(signB64, proof, 0), 1), 0) << lastText_;
    EXPECT_EQ(store_->FindCert(newSerial)->state, vs::CertState::Active);
    EXPECT_EQ(store_->FindCert(h.sign.serial)->state, vs::CertState::Replaced);
    EXPECT_EQ(Result(Defer(h.CertBase64(), h.ProofBase64(), 0), 1), vs::kReplacedCert);
}

// Change: permission by serial, issue (whole-object answer), complete; a
// repeated permission request while an issued change is not completed gets
// the same certificates as a JSON text in "msg" (1010).
TEST_F(ClientFlowTest, ChangeChainAndItsReinstall) {
    Holder h = AddHolder("zhou", "周九");
    vs::PkeyPtr newKey = NewKey(false);
    const std::string req = MakeRequest(newKey.get(), NameOf("周九").get());

    EXPECT_EQ(Result(ChangeCert(req), 6), vs::kNoChangeGrant);
    EXPECT_EQ(Result(CompleteChange(), 7), vs::kNothingToConfirm);
    // A renewal grant is not a change grant.
    ASSERT_EQ(Result(Defer(h.CertBase64(), h.ProofBase64()), 1), 0);
    EXPECT_EQ(Result(ChangeCert(req), 6), vs::kNoChangeGrant);

    EXPECT_EQ(Result(Serial(5, h.sign.serial), 5), 0) << lastText_;
    // Past the service's keep-alive time: the client must reconnect, and the
    // grant must survive in the session, not in the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    Json::Value issued = ChangeCert(req);
    ASSERT_EQ(Result(issued, 6), 0) << lastText_;
    ExpectIssuedPair(issued["signCert"].asString(), issued["enCryptCert"].asString(), newKey.get(),
                     "周九");

    Json::Value again = Serial(5, h.sign.serial);
    ASSERT_EQ(Result(again, 5), vs::kAlreadyIssued) << lastText_;
    Json::Value inner;
    ASSERT_TRUE(Json::Reader().parse(again["msg"].asString(), inner)) << again["msg"];
    EXPECT_EQ(inner["signCert"], issued["signCert"]);
    EXPECT_EQ(inner["enCryptCert"], issued["enCryptCert"]);

    EXPECT_EQ(Result(CompleteChange(), 7), 0) << lastText_;
    // Sent again (its answer was lost): the same answer, nothing changes.
    EXPECT_EQ(Result(CompleteChange(), 7), 0) << lastText_;
    EXPECT_EQ(Result(Serial(5, h.sign.serial), 5), vs::kReplacedCert);
    EXPECT_EQ(Result(Serial(5, "00AB"), 5), vs::kUnknownCert);
}

// Unlock: the SO PIN deciphers with today's date key to the recorded one; the
// new user PIN is six random digits; completion is recorded, repeatable, and
// refused where no unlock was asked for.
TEST_F(ClientFlowTest, UnlockSendsTheEncipheredSoPinAndRecordsCompletion) {
    Holder h = AddHolder("wu", "吴十");
    Holder idle = AddHolder("zheng", "郑一");

    EXPECT_EQ(Result(Serial(9, h.sign.serial), 9), vs::kNoPendingUnlock);
    Json::Value a = Serial(8, h.sign.serial);
    ASSERT_EQ(Result(a, 8), 0) << lastText_;
    const std::string enciphered = Base64DecodeString(a["soPin"].asString());
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const std::string key = UnlockDateKey(local);
    std::string soPin(enciphered.size(), '\0');
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(enciphered.data()),
             reinterpret_cast<unsigned char*>(soPin.data()), enciphered.size());
    EXPECT_EQ(soPin, h.soPin);
    EXPECT_NE(a["soPin"].asString(), vs::EncodeBase64(h.soPin));
    const std::string userPin = a["userPin"].asString();
    EXPECT_EQ(userPin.size(), 6u);
    EXPECT_EQ(userPin.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(Serial(8, h.sign.serial)["userPin"].asString(), "");

    EXPECT_EQ(Result(Serial(9, h.enc.serial), 9), 0) << lastText_;  // either serial names the token
    EXPECT_EQ(Result(Serial(9, h.sign.serial), 9), 0) << "a repeated report still succeeds";
    EXPECT_EQ(Result(Serial(9, idle.sign.serial), 9), vs::kNoPendingUnlock);
    EXPECT_EQ(Result(Serial(8, "DEADBEEF"), 8), vs::kUnknownCert);
}

}  // namespace
}  // namespace servertest
