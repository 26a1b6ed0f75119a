// The enrollment's steps and their faults, and InstallResponse against
// SoftHSM tokens made per test through the real key store.
#include "Enrollment.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "KeyStore.h"
#include "SoftHsm.h"

using valdrin::Enrollment;
using Step = Enrollment::Step;
using testsupport::X509Ptr;

namespace {

// One user PIN for every token, so the single PIN callback can log in to whichever token the key
// store picks.
const char* kUserPin = "739258";
// Key-usage text for TestCa::Issue; with it, each issued certificate is a signing certificate.
const char* kSigning = "critical,digitalSignature,nonRepudiation";

// The step itself; InstallResponse with a response that can never install.
uint32_t RunStep(Enrollment& e, Step step) {
    // Maps a step to its Enrollment call. The empty response lets InstallResponse report its fault
    // or its order error; otherwise it gives kBadEncoding, never success.
    switch (step) {
        case Step::Initialise:
            return e.Initialise();
        case Step::Create:
            return e.Create();
        case Step::InitialiseForUser:
            return e.InitialiseForUser();
        case Step::InstallResponse:
            return e.InstallResponse(L"");
    }
    // Reached only for a Step value outside the four cases; it counts as success.
    return 0;
}

// Runs the steps before `step`; the first failure.
uint32_t RunUpTo(Enrollment& e, Step step) {
    // InstallResponse is never run as a prerequisite. For Step::Create only Initialise runs; for
    // Step::Initialise nothing runs.
    for (Step s : {Step::Initialise, Step::Create, Step::InitialiseForUser}) {
        if (s == step) break;
        if (uint32_t code = RunStep(e, s)) return code;
    }
    return 0;
}

// Faults set with Enrollment::Fail belong to no instance and outlive it, so TearDown clears them
// to keep them out of the next test.
class EnrollmentTest : public ::testing::Test {
protected:
    void TearDown() override { Enrollment::ClearFaults(); }
};

TEST_F(EnrollmentTest, EachStepFailsWithItsFaultOnceAndCanBeRunAgain) {
    struct Case {
        Step step;
        uint32_t code;
        uint32_t retried;  // the next run, fault used up
    } cases[] = {
        {Step::Initialise, 0x80010106, 0},         // RPC_E_CHANGED_MODE
        {Step::Create, 0x80040154, 0},             // REGDB_E_CLASSNOTREG
        {Step::InitialiseForUser, 0x80070005, 0},  // E_ACCESSDENIED
        {Step::InstallResponse, Enrollment::kNotFound, Enrollment::kBadEncoding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        // Taken before the scope so the checks below are relative to any other live enrollments.
        const int initialised = Enrollment::InitialisedCount();
        {
            Enrollment::Fail(c.step, c.code);
            Enrollment e;
            ASSERT_EQ(RunUpTo(e, c.step), 0u) << "a fault of another step hit";
            EXPECT_EQ(RunStep(e, c.step), c.code);
            // A failed Initialise must not count its enrollment as initialised.
            if (c.step == Step::Initialise) {
                EXPECT_EQ(Enrollment::InitialisedCount(), initialised);
            }
            EXPECT_EQ(RunStep(e, c.step), c.retried)
                << "a failed run left the enrollment where it was";
            // By here Initialise has succeeded exactly once for e, either in RunUpTo or in the
            // retry, whichever step was faulted.
            EXPECT_EQ(Enrollment::InitialisedCount(), initialised + 1);
        }
        // Destroying e lowers the count again, so InitialisedCount counts live initialised
        // enrollments.
        EXPECT_EQ(Enrollment::InitialisedCount(), initialised);
    }
}

TEST_F(EnrollmentTest, FaultsLastTheirNumberOfRunsOrUntilCleared) {
    const uint32_t code = 0x80004005;
    // A fresh Enrollment per run shows that a fault's remaining runs are used up across instances,
    // not per instance.
    auto createResults = [](int runs) {
        std::vector<uint32_t> results;
        for (int k = 0; k < runs; ++k) {
            Enrollment e;
            EXPECT_EQ(e.Initialise(), 0u);
            results.push_back(e.Create());
        }
        return results;
    };
    // Count 2: the first two Create calls fail and the third succeeds. A count of -1 fails every
    // run until cleared.
    Enrollment::Fail(Step::Create, code, 2);
    EXPECT_EQ(createResults(3), (std::vector<uint32_t>{code, code, 0}));
    Enrollment::Fail(Step::Create, code, -1);
    EXPECT_EQ(createResults(4), std::vector<uint32_t>(4, code));
    Enrollment::ClearFaults();
    EXPECT_EQ(createResults(1), std::vector<uint32_t>{0});
    Enrollment::Fail(Step::Create, code, -1);
    // A code of 0 removes the pending fault, as a count of 0 does at the next Fail below.
    Enrollment::Fail(Step::Create, 0);
    EXPECT_EQ(createResults(1), std::vector<uint32_t>{0});
    Enrollment::Fail(Step::Create, code, 5);
    Enrollment::Fail(Step::Create, code, 0);
    EXPECT_EQ(createResults(1), std::vector<uint32_t>{0});
}

TEST_F(EnrollmentTest, FaultsAreSharedByAllThreads) {
    const uint32_t code = 0x80004005;
    // 4 threads × 25 runs = 100 Create calls, and exactly 3 may fail. The fault's counter must be
    // decremented once per failure across threads.
    Enrollment::Fail(Step::Create, code, 3);
    std::atomic<int> failed{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) {
                Enrollment e;
                if (e.Initialise() != 0) ++other;
                uint32_t result = e.Create();
                if (result == code)
                    ++failed;
                else if (result != 0)
                    ++other;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 3);
    EXPECT_EQ(other, 0);
    // Every enrollment was destroyed inside its loop, so none is left initialised.
    EXPECT_EQ(Enrollment::InitialisedCount(), 0);
}

TEST_F(EnrollmentTest, StepsOutOfOrderAreUnexpectedAndLeaveFaultsSet) {
    const Step steps[] = {Step::Initialise, Step::Create, Step::InitialiseForUser,
                          Step::InstallResponse};
    // done is how many steps ran in order before the step under test. Re-running a finished step
    // counts as out of order too, e.g. done = 2 then Initialise.
    for (int done = 0; done < 4; ++done) {
        for (Step step : steps) {
            const int index = static_cast<int>(step);
            const bool inOrder = index == done || (step == Step::InstallResponse && done == 3);
            SCOPED_TRACE(::testing::Message() << done << " steps done, then step " << index);
            Enrollment e;
            for (int k = 0; k < done; ++k) ASSERT_EQ(RunStep(e, steps[k]), 0u);
            Enrollment::Fail(step, 0x80004005);
            EXPECT_EQ(RunStep(e, step), inOrder ? 0x80004005 : Enrollment::kUnexpected);
            // A call out of order did not use the fault up.
            if (!inOrder) {
                // The out-of-order call did not consume the fault, so a second one is refused the
                // same way.
                EXPECT_EQ(RunStep(e, step), Enrollment::kUnexpected);
            }
            Enrollment fresh;
            // A fresh enrollment brought up to the step in order: it meets the fault only if the
            // out-of-order call left it unused.
            EXPECT_EQ(RunUpTo(fresh, step), 0u);
            // With the fault used up, InstallResponse still fails on RunStep's empty response.
            const uint32_t unfaulted = step == Step::InstallResponse ? Enrollment::kBadEncoding : 0;
            EXPECT_EQ(RunStep(fresh, step), inOrder ? unfaulted : 0x80004005)
                << "fault used once only";
            Enrollment::ClearFaults();
        }
    }
}

// --- InstallResponse through the key store, on two SoftHSM tokens ---

std::wstring Wide(const std::string& text) {
    // Widens byte by byte, so only single-byte text keeps its meaning.
    return std::wstring(text.begin(), text.end());
}

// Bytes as the response carries binary: one character per byte.
std::wstring Binary(const std::vector<unsigned char>& bytes) {
    // Each byte becomes one wide character in 0..255, the form InstallResponse takes for binary
    // DER.
    return std::wstring(bytes.begin(), bytes.end());
}

// Base64 in lines of 64 characters with CRLF, as mail and web forms wrap it.
std::wstring WrappedBase64(const std::vector<unsigned char>& bytes) {
    const std::string text = testsupport::Base64(bytes);
    std::string out;
    // A 100-character text becomes a 64-character line and a 36-character line, each ending in
    // CRLF, the last one included.
    for (size_t p = 0; p < text.size(); p += 64) out += text.substr(p, 64) + "\r\n";
    return Wide(out);
}

struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// A certificates-only SignedData holding these certificates.
Pkcs7Ptr Pkcs7(const std::vector<X509*>& certs) {
    // A signed type with empty data content and no signers: a certificates-only SignedData, as a
    // CA returns a chain.
    Pkcs7Ptr p7(PKCS7_new());
    PKCS7_set_type(p7.get(), NID_pkcs7_signed);
    PKCS7_content_new(p7.get(), NID_pkcs7_data);
    for (X509* c : certs) PKCS7_add_certificate(p7.get(), c);
    return p7;
}

std::vector<unsigned char> Pkcs7Der(const std::vector<X509*>& certs) {
    Pkcs7Ptr p7 = Pkcs7(certs);
    unsigned char* out = nullptr;
    // i2d_PKCS7 allocates out. A negative length on failure gives an empty vector through
    // std::max.
    int len = i2d_PKCS7(p7.get(), &out);
    std::vector<unsigned char> der(out, out + std::max(len, 0));
    OPENSSL_free(out);
    return der;
}

std::wstring Pkcs7Pem(const std::vector<X509*>& certs) {
    Pkcs7Ptr p7 = Pkcs7(certs);
    // PemOf takes a generic writer, hence the cast of the typed PKCS#7 writer.
    return Wide(
        testsupport::PemOf(reinterpret_cast<int (*)(BIO*, void*)>(PEM_write_bio_PKCS7), p7.get()));
}

class EnrollmentOnTokens : public EnrollmentTest {
protected:
    void SetUp() override {
        // Both tokens share the user PIN and differ only in label and SO PIN, so a test proves
        // which token was chosen only by where objects land.
        ASSERT_TRUE(hsm_.InitToken("alpha", "so-alpha-1", kUserPin));
        ASSERT_TRUE(hsm_.InitToken("beta", "so-beta-12", kUserPin));
        // The module afresh, for this test's token folder.
        CSP_SetModule(testsupport::kSoftHsmModule);
        CSP_SetPinCallback(&PinCallback, this);
        // The enrollment is brought through its first three steps, so each test here calls only
        // InstallResponse.
        ASSERT_EQ(RunUpTo(enrollment_, Step::InstallResponse), 0u);
    }
    void TearDown() override {
        CSP_SetPinCallback(nullptr, nullptr);
        CSP_SetModule(nullptr);
        EnrollmentTest::TearDown();
    }

    static int PinCallback(const CSP_TokenInfo*, wchar_t* pin, int capacity, void* context) {
        auto* self = static_cast<EnrollmentOnTokens*>(context);
        const std::wstring userPin = Wide(kUserPin);
        // refusePin_ lets a test make any login fail. The buffer must hold the terminator too: the
        // six-digit PIN needs a capacity of at least 7.
        if (self->refusePin_ || userPin.size() + 1 > static_cast<size_t>(capacity)) return 0;
        std::copy(userPin.c_str(), userPin.c_str() + userPin.size() + 1, pin);
        return 1;
    }

    // A key pair the key store generates on that token; its public key.
    testsupport::PkeyPtr KeyOn(const std::wstring& token) {
        wchar_t* result = nullptr;
        // An empty last argument asks for no extended key usage, unlike the signing requests in
        // the key store tests.
        CSP_CreateCertRequest(L"CN=Holder,O=Holders,C=CN", &result, L"SHA256", token.c_str(), L"");
        const std::wstring json = result ? result : L"";
        const std::wstring head = L"{\"errCode\":0,\"resMsg\":\"";
        // The response must begin with errCode 0 exactly, and the Base64 request runs from there
        // to the next quote.
        if (json.rfind(head, 0) != 0) {
            ADD_FAILURE() << "no key on the token";
            return nullptr;
        }
        const std::wstring b64 =
            json.substr(head.size(), json.find(L'"', head.size()) - head.size());
        std::vector<unsigned char> der =
            testsupport::FromBase64(std::string(b64.begin(), b64.end()));
        const unsigned char* p = der.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        // X509_REQ_get_pubkey returns its own reference, so the key outlives the request freed
        // below.
        testsupport::PkeyPtr key(req ? X509_REQ_get_pubkey(req) : nullptr);
        X509_REQ_free(req);
        return key;
    }

    X509Ptr Issue(EVP_PKEY* key, long serial) {
        // Every certificate has the same subject, so only its public key can tie it to a token.
        return ca_.Issue(key, "CN=Holder,O=Holders,C=CN", serial, kSigning);
    }

    static testsupport::TokenObjects Objects(const std::string& label) {
        return testsupport::ReadToken(testsupport::kSoftHsmModule, label, kUserPin);
    }

    static std::vector<std::string> Serials(const testsupport::TokenObjects& objects) {
        std::vector<std::string> serials;
        for (const auto& c : objects.certs) serials.push_back(c.serial);
        // Sorted so the comparison ignores the order the token reports. The expected serials are
        // pushed in ascending order already.
        std::sort(serials.begin(), serials.end());
        return serials;
    }

    testsupport::SoftHsm hsm_;
    testsupport::TestCa ca_{"Valdrin Test Root CA", "Valdrin"};
    Enrollment enrollment_;
    bool refusePin_ = false;
};

TEST_F(EnrollmentOnTokens, EachFormIsInstalledBesideItsKeyOnTheTokenHoldingIt) {
    testsupport::PkeyPtr key = KeyOn(L"beta");
    ASSERT_TRUE(key);
    struct Case {
        const char* form;
        long serial;
        std::function<std::wstring(X509*)> text;
    } cases[] = {
        {"PEM", 0x5A01, [](X509* c) { return Wide(testsupport::Pem(c)); }},
        {"Base64 of DER", 0x5A02, [](X509* c) { return WrappedBase64(testsupport::Der(c)); }},
        {"binary DER", 0x5A03, [](X509* c) { return Binary(testsupport::Der(c)); }},
        {"PKCS#7 PEM after its CA", 0x5A04,
         [this](X509* c) {
             return Pkcs7Pem({ca_.Cert(), c});
         }},
        {"PKCS#7 binary DER before its CA", 0x5A05,
         [this](X509* c) {
             return Binary(Pkcs7Der({c, ca_.Cert()}));
         }},
        {"PKCS#7 Base64", 0x5A06,
         [this](X509* c) {
             return WrappedBase64(Pkcs7Der({ca_.Cert(), c}));
         }},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        // A new serial per form on the same key, so each install adds a certificate instead of
        // meeting the previous one.
        X509Ptr cert = Issue(key.get(), c.serial);
        EXPECT_EQ(enrollment_.InstallResponse(c.text(cert.get())), 0u)
            << std::string(enrollment_.LastErrorText().begin(), enrollment_.LastErrorText().end());
        EXPECT_TRUE(enrollment_.LastErrorText().empty());
        unsigned char der[8192];
        char serial[16];
        // Formats the serial as the key store lists it: 0x5A01 becomes "5A01". The same text is
        // used to look it up and to compare token contents.
        std::snprintf(serial, sizeof serial, "%04lX", c.serial);
        expected.push_back(serial);
        // A zero or negative length gives an empty vector, which fails against the issued DER.
        int n = CSP_GetUserCertBySerialNum(Wide(serial).c_str(), der, sizeof der);
        EXPECT_EQ(std::vector<unsigned char>(der, der + std::max(n, 0)),
                  testsupport::Der(cert.get()));
    }
    // On beta with the key's CKA_ID; no CA certificate, nothing on alpha.
    testsupport::TokenObjects beta = Objects("beta");
    ASSERT_TRUE(beta.ok);
    ASSERT_EQ(beta.privateKeys.size(), 1u);
    EXPECT_EQ(Serials(beta), expected);
    // Each installed certificate carries the CKA_ID of the token's only private key.
    for (const auto& c : beta.certs) EXPECT_EQ(c.id, beta.privateKeys[0].id) << c.serial;
    EXPECT_TRUE(Objects("alpha").certs.empty());
}

TEST_F(EnrollmentOnTokens, EveryEndEntityOfAChainGoesToItsOwnKeysToken) {
    testsupport::PkeyPtr alphaKey = KeyOn(L"alpha"), betaKey = KeyOn(L"beta");
    ASSERT_TRUE(alphaKey && betaKey);
    X509Ptr alphaCert = Issue(alphaKey.get(), 0x0A01), betaCert = Issue(betaKey.get(), 0x0B01);
    // One response with the CA first and two end-entity certificates whose keys sit on different
    // tokens. The CA certificate is stored nowhere.
    EXPECT_EQ(enrollment_.InstallResponse(Pkcs7Pem({ca_.Cert(), betaCert.get(), alphaCert.get()})),
              0u);
    for (auto [label, serial] : {std::pair{"alpha", "0A01"}, std::pair{"beta", "0B01"}}) {
        SCOPED_TRACE(label);
        testsupport::TokenObjects objects = Objects(label);
        ASSERT_EQ(objects.certs.size(), 1u);
        ASSERT_EQ(objects.privateKeys.size(), 1u);
        EXPECT_EQ(objects.certs[0].serial, serial);
        EXPECT_EQ(objects.certs[0].id, objects.privateKeys[0].id);
    }
}

TEST_F(EnrollmentOnTokens, ACertificateWithoutItsKeyOnAnyTokenIsNotFound) {
    testsupport::PkeyPtr key = KeyOn(L"beta");
    testsupport::PkeyPtr stranger = testsupport::NewRsaKey(2048);
    ASSERT_TRUE(key && stranger);
    X509Ptr strangers = Issue(stranger.get(), 0x0D01);
    // The stranger's key exists on no token, so no token is chosen and nothing is written.
    EXPECT_EQ(enrollment_.InstallResponse(Wide(testsupport::Pem(strangers.get()))),
              Enrollment::kNotFound);
    EXPECT_NE(enrollment_.LastErrorText().find(L"80090016"), std::wstring::npos)
        << "the key store's own text";
    EXPECT_TRUE(Objects("alpha").certs.empty());
    EXPECT_TRUE(Objects("beta").certs.empty());

    // Beside a certificate whose key is there: that one is still installed.
    X509Ptr own = Issue(key.get(), 0x0D02);
    // A certificate without its key still makes the whole call report kNotFound, while the one
    // whose key is on beta is installed.
    EXPECT_EQ(
        enrollment_.InstallResponse(Binary(Pkcs7Der({strangers.get(), ca_.Cert(), own.get()}))),
        Enrollment::kNotFound);
    EXPECT_EQ(Serials(Objects("beta")), std::vector<std::string>{"0D02"});
    EXPECT_TRUE(Objects("alpha").certs.empty());

    // Codes of the key store other than a missing key pass unchanged: only a
    // login finds out whether a private key without its public half matches.
    refusePin_ = true;
    // With the PIN refused, the key store stops at login and its code is returned as it stands,
    // not folded into kNotFound.
    EXPECT_EQ(enrollment_.InstallResponse(WrappedBase64(testsupport::Der(strangers.get()))),
              CSP_E_NO_PIN);
    EXPECT_FALSE(enrollment_.LastErrorText().empty());
}

TEST_F(EnrollmentOnTokens, AFaultedInstallWritesNothing) {
    testsupport::PkeyPtr key = KeyOn(L"alpha");
    ASSERT_TRUE(key);
    X509Ptr cert = Issue(key.get(), 0x0F01);
    const std::wstring pem = Wide(testsupport::Pem(cert.get()));
    // A one-run fault: the first install fails before writing anything, and the unchanged retry
    // then succeeds.
    Enrollment::Fail(Step::InstallResponse, 0x80004005);
    EXPECT_EQ(enrollment_.InstallResponse(pem), 0x80004005u);
    EXPECT_TRUE(Objects("alpha").certs.empty());
    EXPECT_EQ(enrollment_.InstallResponse(pem), 0u);
    EXPECT_EQ(Serials(Objects("alpha")), std::vector<std::string>{"0F01"});
}

TEST_F(EnrollmentOnTokens, AResponseWithoutAnEndEntityCertificateNeverReachesTheKeyStore) {
    testsupport::PkeyPtr key = KeyOn(L"alpha");
    ASSERT_TRUE(key);
    X509Ptr cert = Issue(key.get(), 0x0E01);
    const std::vector<unsigned char> der = testsupport::Der(cert.get());
    const std::string b64 = testsupport::Base64(der);
    std::vector<unsigned char> trailing = der;
    trailing.push_back(0);
    std::wstring foreign = Wide(b64), nonLatin = Wide(b64);
    // Position 40 falls inside the Base64 text, so the damage is mid-certificate, not at an edge a
    // decoder might trim.
    foreign.insert(40, 1, L'!');
    nonLatin.insert(40, 1, L'证');
    struct Case {
        const char* what;
        std::wstring text;
    } cases[] = {
        {"empty", L""},
        {"garbage", L"not a certificate at all"},
        {"truncated Base64", Wide(b64.substr(0, b64.size() / 2))},
        {"Base64 with a foreign character", foreign},
        {"Base64 with a wide character", nonLatin},
        {"wide characters", L"证书"},
        {"DER with a trailing byte", Binary(trailing)},
        {"broken PEM", L"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        {"PEM without its end", L"-----BEGIN CERTIFICATE-----\n" + Wide(b64) + L"\n"},
        {"CA certificate alone", Wide(testsupport::Pem(ca_.Cert()))},
        {"PKCS#7 with the CA alone", Binary(Pkcs7Der({ca_.Cert()}))},
        {"PKCS#7 without certificates", WrappedBase64(Pkcs7Der({}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure the key store remembers until its next call.
        wchar_t subject[256];
        // Looking up a serial that no token holds sets the key store's last error to
        // CSP_E_NOT_FOUND. It stays so only if InstallResponse never calls the key store.
        ASSERT_EQ(CSP_GetUserCertSubject(L"7777", subject, 256), 0);
        ASSERT_EQ(CSP_GetLastError(), CSP_E_NOT_FOUND);
        EXPECT_EQ(enrollment_.InstallResponse(c.text), Enrollment::kBadEncoding);
        EXPECT_FALSE(enrollment_.LastErrorText().empty());
        EXPECT_EQ(CSP_GetLastError(), CSP_E_NOT_FOUND) << "the key store was called";
    }
    EXPECT_TRUE(Objects("alpha").certs.empty());
    // After every rejected text, the intact certificate still installs on the same enrollment, so
    // a rejection leaves its state unchanged.
    EXPECT_EQ(enrollment_.InstallResponse(Wide(b64)), 0u) << "the same enrollment goes on";
}

}  // namespace
