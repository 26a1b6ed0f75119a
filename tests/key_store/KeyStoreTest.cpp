// Key store against SoftHSM2 tokens made per test, reached through p11-kit's
// proxy module as in production, and against NSS's softoken (a database per
// test, the module chosen by path with its init string).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <optional>

#include "KeyStore.h"
#include "NssToken.h"
#include "SoftHsm.h"

using testsupport::Base64;
using testsupport::Der;
using testsupport::X509Ptr;

namespace {

const char* kUserPin = "739258";
const wchar_t* kRuva = L"RUVA";

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c);  // ASCII texts only
    return s;
}

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Member of a flat JSON object with a string value (enough for our texts).
std::string JsonString(const std::wstring& json, const std::string& key) {
    std::string s = Narrow(json);
    size_t p = s.find("\"" + key + "\":\"");
    if (p == std::string::npos) return "";
    p += key.size() + 4;
    return s.substr(p, s.find('"', p) - p);
}

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> v;
    for (size_t k = 0; k + 1 < hex.size(); k += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return v;
}

long JsonInt(const std::wstring& json, const std::string& key) {
    std::string s = Narrow(json);
    size_t p = s.find("\"" + key + "\":");
    if (p == std::string::npos) return -999;
    return std::strtol(s.c_str() + p + key.size() + 3, nullptr, 10);
}

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

enum class Tokens { SoftHsm, Nss };

void PrintTo(Tokens tokens, std::ostream* out) {
    *out << (tokens == Tokens::Nss ? "NSS softoken" : "SoftHSM");
}

class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (tokens_ == Tokens::Nss) {
            nss_.emplace(kUserPin);
            ASSERT_TRUE(nss_->Ok());
            CSP_SetModuleEx(testsupport::kNssModule, nss_->InitString().c_str());
        } else {
            ASSERT_TRUE(hsm_.InitToken("alpha", "so-alpha-1", kUserPin));
            // SoftHSM reads SOFTHSM2_CONF when initialised: make the library
            // load the module afresh for this test's private token folder.
            CSP_SetModule(nullptr);
        }
        CSP_SetPinCallback(&PinCallback, this);
    }
    void TearDown() override {
        for (const char* script :
             {"VALDRIN_TEST_IGNORE_EXTRACTABLE", "VALDRIN_TEST_FIXED_KEY_ID",
              "VALDRIN_TEST_KEYGEN_RV", "VALDRIN_TEST_LOGIN_RV", "VALDRIN_TEST_WRITE_RV"})
            unsetenv(script);
        CSP_SetPinCallback(nullptr, nullptr);
        CSP_SetModule(nullptr);
    }

    static int PinCallback(const CSP_TokenInfo* token, wchar_t* pin, int capacity, void* context) {
        auto* self = static_cast<KeyStoreTest*>(context);
        self->pinAsked_++;
        self->lastLabel_ = token->label;
        self->lastToken_ = *token;
        if (self->refusePin_) return 0;
        if (self->reenter_) self->reenterResult_ = CSP_GetMyCertList(kRuva, self->scratch_, 8192);
        if (self->pin_.size() + 1 > static_cast<size_t>(capacity)) return 0;
        std::wmemcpy(pin, self->pin_.c_str(), self->pin_.size() + 1);
        return 1;
    }

    // The test's token: its label, and the provider name the tests give. On
    // NSS that is the model, which both of its tokens share: only the
    // writable one can be meant.
    std::string Label() const { return nss_ ? testsupport::kNssUserToken : "alpha"; }
    std::wstring Provider() const { return Wide(nss_ ? testsupport::kNssModel : "alpha"); }
    // What the test's token holds, read by another process.
    testsupport::TokenObjects Objects() const {
        if (nss_)
            return testsupport::ReadToken(testsupport::kNssModule, Label(), kUserPin,
                                          nss_->InitString());
        return testsupport::ReadToken(testsupport::kSoftHsmModule, Label(), kUserPin);
    }

    // New key on the token through the library; the request it signed.
    ReqPtr Request(const std::wstring& subject, const wchar_t* hash = L"MD5",
                   const wchar_t* provider = nullptr, const wchar_t* oid = L"1.3.6.1.5.5.7.3.2") {
        std::wstring defaultProvider = Provider();
        if (!provider) provider = defaultProvider.c_str();
        wchar_t* result = nullptr;
        CSP_CreateCertRequest(subject.c_str(), &result, hash, provider, oid);
        if (!result) return nullptr;
        lastResult_ = result;
        if (JsonInt(lastResult_, "errCode") != 0) return nullptr;
        std::vector<unsigned char> der = testsupport::FromBase64(JsonString(result, "resMsg"));
        const unsigned char* p = der.data();
        return ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    }

    // Key on the token with a signing certificate installed through the
    // library; returns the signing certificate.
    X509Ptr Provision(const std::string& cn, long serial, const wchar_t* provider = nullptr) {
        ReqPtr req = Request(Wide("CN=" + cn + ",O=Holders,C=CN"), L"MD5", provider);
        if (!req) return nullptr;
        X509Ptr cert = ca_.Issue(X509_REQ_get0_pubkey(req.get()), "CN=" + cn + ",O=Holders,C=CN",
                                 serial, "critical,digitalSignature,nonRepudiation");
        wchar_t* error = nullptr;
        if (CSP_acceptPKCS7(Wide(Base64(Der(cert.get()))).c_str(), &error) != 0) return nullptr;
        return cert;
    }

    std::wstring List(const wchar_t* ca = kRuva) {
        std::vector<wchar_t> buf(65536, L'\0');
        if (CSP_GetMyCertList(ca, buf.data(), static_cast<int>(buf.size())) == 0) return L"";
        return buf.data();
    }

    // The serials of the list, sorted.
    std::vector<std::string> ListedSerials(const wchar_t* ca = kRuva) {
        std::vector<std::string> serials;
        std::string list = Narrow(List(ca));
        for (size_t p = 0; (p = list.find("||", p)) != std::string::npos; p += 2)
            serials.push_back(list.substr(p + 2, list.find("&&&", p) - p - 2));
        std::sort(serials.begin(), serials.end());
        return serials;
    }

    // A DER file of the certificate in the test's folder, for other tools.
    std::string DerFile(X509* cert, const std::string& name) {
        std::filesystem::path file = (nss_ ? nss_->Dir() : hsm_.Dir()) / (name + ".der");
        std::vector<unsigned char> der = Der(cert);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()),
                   static_cast<std::streamsize>(der.size()));
        return file.string();
    }

    // pkcs11-tool on a SoftHSM token, logged in as its user: another process.
    static int P11Tool(const std::string& label, std::vector<std::string> args) {
        std::vector<std::string> all = {"pkcs11-tool",   "--module", testsupport::kSoftHsmModule,
                                        "--token-label", label,      "--login",
                                        "--pin",         kUserPin};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunProgram(all);
    }

    Tokens tokens_ = Tokens::SoftHsm;
    testsupport::SoftHsm hsm_;
    std::optional<testsupport::NssToken> nss_;
    testsupport::TestCa ca_{"Valdrin RUVA Root CA", "RUVA"};
    std::wstring pin_ = Wide(kUserPin);
    std::atomic<int> pinAsked_{0};
    std::wstring lastLabel_;
    CSP_TokenInfo lastToken_{};
    bool refusePin_ = false;
    bool reenter_ = false;
    int reenterResult_ = -1;
    wchar_t scratch_[8192] = {};
    std::wstring lastResult_;
};

// The tests that hold on any conforming token, run on each module.
class KeyStoreOnEachModule : public KeyStoreTest, public ::testing::WithParamInterface<Tokens> {
protected:
    KeyStoreOnEachModule() { tokens_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modules, KeyStoreOnEachModule,
                         ::testing::Values(Tokens::SoftHsm, Tokens::Nss),
                         [](const ::testing::TestParamInfo<Tokens>& info) {
                             return info.param == Tokens::Nss ? "Nss" : "SoftHsm";
                         });

TEST_P(KeyStoreOnEachModule, WholeLifecycleOnOneToken) {
    EXPECT_EQ(CSP_GetMyCertList(kRuva, scratch_, 8192), 0) << "empty token lists nothing";

    // Request: generated on the token, signed with the new key, SHA-256
    // although MD5 was named, EKU = the OID.
    ReqPtr req = Request(L"CN=Holder One,O=Holders,C=CN");
    ASSERT_TRUE(req) << Narrow(lastResult_);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(lastLabel_, Wide(Label()));
    char subject[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/C=CN/O=Holders/CN=Holder One");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    int idx = X509v3_get_ext_by_NID(exts, NID_ext_key_usage, -1);
    ASSERT_GE(idx, 0);
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(X509v3_get_ext(exts, idx)));
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

    // Install the signing certificate next to its key (same CKA_ID).
    X509Ptr sign = ca_.Issue(pub, "CN=Holder One,O=Holders,C=CN", 0x5A01,
                             "critical,digitalSignature,nonRepudiation");
    wchar_t* error = nullptr;
    ASSERT_EQ(CSP_acceptPKCS7(Wide(Base64(Der(sign.get()))).c_str(), &error), 0)
        << (error ? Narrow(error) : "");
    auto objects = Objects();
    ASSERT_TRUE(objects.ok);
    ASSERT_EQ(objects.certs.size(), 1u);
    ASSERT_EQ(objects.privateKeys.size(), 1u);
    EXPECT_EQ(objects.certs[0].serial, "5A01");
    EXPECT_EQ(objects.certs[0].id, objects.privateKeys[0].id);
    if (nss_) {  // the module's own tool sees the same
        EXPECT_EQ(nss_->CertSerials(), std::vector<std::string>{"5A01"});
        std::vector<std::string> keyIds = nss_->KeyIds();
        ASSERT_EQ(keyIds.size(), 1u);
        EXPECT_EQ(FromHex(keyIds[0]), objects.certs[0].id);
    }

    // Listed: "holder (from - to)||SERIAL".
    std::wstring list = List();
    EXPECT_EQ(list.find(L"&&&"), std::wstring::npos);
    ASSERT_NE(list.find(L"||5A01"), std::wstring::npos) << Narrow(list);
    EXPECT_EQ(list.rfind(L"Holder One (", 0), 0u);
    EXPECT_EQ(list.substr(list.size() - 6), L"||5A01");

    // Read and sign "0" with the key: SHA-256 with RSA PKCS#1 v1.5.
    unsigned char der[16384] = {};
    int n = CSP_GetUserCertBySerialNum(L"5A01", der, 8192);
    EXPECT_EQ(std::vector<unsigned char>(der, der + n), Der(sign.get()));
    unsigned char sig[8192] = {};
    const unsigned char datum[] = "0";
    int sigLen = CSP_BareSignData(L"5a01", datum, 1, sig, 8192);
    ASSERT_GT(sigLen, 0) << std::hex << CSP_GetLastError();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig, static_cast<size_t>(sigLen), datum, 1), 1);
    EVP_MD_CTX_free(md);

    // Encryption certificate: DER followed by the zero bytes the caller's
    // Base64 buffer leaves; same key, not listed.
    X509Ptr enc = ca_.Issue(pub, "CN=Holder One,O=Holders,C=CN", 0x5A02,
                            "critical,keyEncipherment,dataEncipherment");
    std::vector<unsigned char> encDer = Der(enc.get());
    encDer.insert(encDer.end(), 3, 0);
    ASSERT_EQ(CSP_ImportEncryptionCert(encDer.data(), static_cast<int>(encDer.size()),
                                       Wide(kUserPin).c_str(), Provider().c_str()),
              1)
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(List().find(L"5A02"), std::wstring::npos);

    // Subject round trip; the encryption certificate answers for it.
    wchar_t subjectText[1024] = {};
    ASSERT_GT(CSP_GetUserCertSubject(L"5A01", subjectText, 1024), 0);
    EXPECT_STREQ(subjectText, L"CN=Holder One,O=Holders,C=CN");
    wchar_t serial[1024] = {};
    CSP_GetCertSerialBySubject(Provider().c_str(), subjectText, serial, 1024);
    EXPECT_STREQ(serial, L"5A02");
    if (nss_) {
        EXPECT_EQ(nss_->CertSerials(), (std::vector<std::string>{"5A01", "5A02"}));
    }

    // Delete the signing certificate: gone at once, key and the other
    // certificate stay.
    EXPECT_EQ(CSP_DellSignCert(L"5A01", Provider().c_str()), 1);
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"5A01", der, 8192), 0);
    EXPECT_EQ(CSP_GetMyCertList(kRuva, scratch_, 8192), 0);
    objects = Objects();
    ASSERT_EQ(objects.certs.size(), 1u);
    EXPECT_EQ(objects.certs[0].serial, "5A02");
    EXPECT_EQ(objects.privateKeys.size(), 1u);
    CSP_GetCertSerialBySubject(Provider().c_str(), subjectText, serial, 1024);
    EXPECT_STREQ(serial, L"5A02");
    if (nss_) {
        EXPECT_EQ(nss_->CertSerials(), std::vector<std::string>{"5A02"});
        EXPECT_EQ(nss_->KeyIds().size(), 1u);
    }
}

TEST_F(KeyStoreTest, RequestDigestFollowsHashNameAndUnicodeSubjectRoundTrips) {
    struct Case {
        const wchar_t* hash;
        int nid;  // 0: refused
    } cases[] = {
        {L"MD5", NID_sha256WithRSAEncryption},    {L"SHA1", NID_sha256WithRSAEncryption},
        {L"", NID_sha256WithRSAEncryption},       {L"sha-384", NID_sha384WithRSAEncryption},
        {L"SHA512", NID_sha512WithRSAEncryption}, {L"WHIRLPOOL", 0}};
    const std::wstring subject = L"CN=张三\\, 先生,O=测试 单位,C=CN";
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.hash));
        ReqPtr req = Request(subject, c.hash);
        if (c.nid == 0) {
            EXPECT_FALSE(req);
            EXPECT_NE(JsonInt(lastResult_, "errCode"), 0);
            continue;
        }
        ASSERT_TRUE(req);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.nid);
        EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
    }
    // Issue for the last request's subject and read the subject text back:
    // it must be the text the request was made from.
    ReqPtr req = Request(subject);
    ASSERT_TRUE(req);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x77);
    X509_set_subject_name(cert.get(), name);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.Cert()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req.get()));
    X509_sign(cert.get(), ca_.Key(), EVP_sha256());
    wchar_t* error = nullptr;
    ASSERT_EQ(CSP_acceptPKCS7(Wide(testsupport::Pem(cert.get())).c_str(), &error), 0);
    wchar_t text[1024] = {};
    ASSERT_GT(CSP_GetUserCertSubject(L"77", text, 1024), 0);
    EXPECT_EQ(std::wstring(text), subject);
    // The request for the same subject text carries the same name.
    ReqPtr again = Request(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(X509_NAME_cmp(X509_REQ_get_subject_name(again.get()), name), 0);
}

TEST_P(KeyStoreOnEachModule, AcceptsPemBase64AndPkcs7ChainInstallingOnlyTheLeaf) {
    ReqPtr req = Request(L"CN=Enc,O=Holders");
    ASSERT_TRUE(req);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    const char* usage = "critical,digitalSignature";
    X509Ptr pemCert = ca_.Issue(pub, "CN=Enc,O=Holders", 0x101, usage);
    X509Ptr b64Cert = ca_.Issue(pub, "CN=Enc,O=Holders", 0x102, usage);
    X509Ptr pemChainCert = ca_.Issue(pub, "CN=Enc,O=Holders", 0x103, usage);
    X509Ptr p7Cert = ca_.Issue(pub, "CN=Enc,O=Holders", 0x104, usage);

    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    PKCS7_content_new(p7, NID_pkcs7_data);
    PKCS7_add_certificate(p7, ca_.Cert());
    PKCS7_add_certificate(p7, p7Cert.get());
    const std::string p7Pem =
        testsupport::PemOf(reinterpret_cast<int (*)(BIO*, void*)>(PEM_write_bio_PKCS7), p7);
    PKCS7_free(p7);

    const std::wstring inputs[] = {
        Wide(testsupport::Pem(pemCert.get())), Wide(Base64(Der(b64Cert.get()))),
        // leaf after its CA, as a chain file lists them
        Wide(testsupport::Pem(ca_.Cert()) + testsupport::Pem(pemChainCert.get())), Wide(p7Pem)};
    for (const auto& input : inputs) {
        wchar_t* error = nullptr;
        EXPECT_EQ(CSP_acceptPKCS7(input.c_str(), &error), 0) << (error ? Narrow(error) : "");
    }
    auto objects = Objects();
    ASSERT_EQ(objects.privateKeys.size(), 1u);
    std::vector<std::string> serials;
    for (const auto& c : objects.certs) {
        serials.push_back(c.serial);
        EXPECT_EQ(c.id, objects.privateKeys[0].id);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"0101", "0102", "0103", "0104"}));
    if (nss_) {
        EXPECT_EQ(nss_->CertSerials(), serials) << "no CA certificate on the token";
    }
    // Installing the same certificate again adds no second object.
    wchar_t* error = nullptr;
    EXPECT_EQ(CSP_acceptPKCS7(inputs[0].c_str(), &error), 0);
    EXPECT_EQ(Objects().certs.size(), 4u);
}

TEST_F(KeyStoreTest, BadCertificateInputFailsWithTextAndChangesNothing) {
    X509Ptr sign = Provision("Holder Two", 0x2001);
    ASSERT_TRUE(sign);
    std::vector<unsigned char> der = Der(sign.get());
    std::string b64 = Base64(der);
    testsupport::PkeyPtr stranger = testsupport::NewRsaKey(2048);
    X509Ptr noKey = ca_.Issue(stranger.get(), "CN=Nobody", 0x2002, "digitalSignature");

    std::string emptyP7;
    {
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        unsigned char* out = nullptr;
        int len = i2d_PKCS7(p7, &out);
        emptyP7 = Base64(std::vector<unsigned char>(out, out + len));
        OPENSSL_free(out);
        PKCS7_free(p7);
    }
    struct Case {
        const char* what;
        std::wstring text;
        uint32_t code;
    } cases[] = {
        {"empty", L"", CSP_E_INVALID_ARG},
        {"garbage", L"not a certificate at all", CSP_E_BAD_DATA},
        {"truncated base64 DER", Wide(b64.substr(0, b64.size() / 2)), CSP_E_BAD_DATA},
        {"broken PEM", L"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         CSP_E_BAD_DATA},
        {"wide characters", L"证书", CSP_E_BAD_DATA},
        {"broken PKCS#7", L"-----BEGIN PKCS7-----\nMIIBAgYJKoZIhvcNAQcC\n-----END PKCS7-----\n",
         CSP_E_BAD_DATA},
        {"PKCS#7 without certificates", Wide(emptyP7), CSP_E_BAD_DATA},
        {"no key on any token", Wide(Base64(Der(noKey.get()))), CSP_E_NO_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wchar_t* error = nullptr;
        EXPECT_EQ(static_cast<uint32_t>(CSP_acceptPKCS7(c.text.c_str(), &error)), c.code);
        ASSERT_NE(error, nullptr);
        EXPECT_GT(std::wcslen(error), 0u);
        EXPECT_EQ(CSP_GetLastError(), c.code);
    }
    // Encryption import: the DER must be whole, followed by at most three zeros.
    std::vector<unsigned char> fourZeros = der, trailingJunk = der,
                               truncated(der.begin(), der.end() - 10);
    fourZeros.insert(fourZeros.end(), 4, 0);
    trailingJunk.push_back(1);
    for (auto* bytes : {&fourZeros, &trailingJunk, &truncated}) {
        EXPECT_EQ(CSP_ImportEncryptionCert(bytes->data(), static_cast<int>(bytes->size()),
                                           L"739258", L"alpha"),
                  0);
        EXPECT_EQ(CSP_GetLastError(), CSP_E_BAD_DATA);
    }
    EXPECT_EQ(CSP_ImportEncryptionCert(der.data(), static_cast<int>(der.size()), L"", L"alpha"), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_INVALID_ARG);
    auto objects = testsupport::ReadToken(testsupport::kSoftHsmModule, "alpha", kUserPin);
    EXPECT_EQ(objects.certs.size(), 1u);
    EXPECT_EQ(objects.privateKeys.size(), 1u);
}

TEST_P(KeyStoreOnEachModule, UnknownSerialsSmallBuffersAndPinFailures) {
    const std::wstring provider = Provider();
    X509Ptr sign = Provision("Holder Three", 0x3003);
    ASSERT_TRUE(sign);
    const unsigned char datum[] = "0";
    unsigned char bytes[16384];
    wchar_t text[1024];

    // Unknown and empty serials.
    for (const wchar_t* serial : {L"DEAD", L"", L"  "}) {
        EXPECT_EQ(CSP_GetUserCertSubject(serial, text, 1024), 0);
        EXPECT_EQ(CSP_GetUserCertBySerialNum(serial, bytes, 8192), 0);
        EXPECT_EQ(CSP_BareSignData(serial, datum, 1, bytes, 8192), 0);
    }
    EXPECT_EQ(CSP_GetLastError(), CSP_E_NOT_FOUND);

    // Too small: failure, and nothing written past the capacity.
    std::wstring subject = L"CN=Holder Three,O=Holders,C=CN";
    struct Small {
        const char* what;
        std::function<int(int)> call;
        int need;  // capacity that just fits
    } smalls[] = {
        {"list", [&](int cap) { return CSP_GetMyCertList(kRuva, text, cap); },
         static_cast<int>(List().size()) + 1},
        {"subject", [&](int cap) { return CSP_GetUserCertSubject(L"3003", text, cap); },
         static_cast<int>(subject.size()) + 1},
        {"serial by subject",
         [&](int cap) {
             return CSP_GetCertSerialBySubject(provider.c_str(), subject.c_str(), text, cap);
         },
         5},
        {"certificate", [&](int cap) { return CSP_GetUserCertBySerialNum(L"3003", bytes, cap); },
         static_cast<int>(Der(sign.get()).size())},
        {"signature", [&](int cap) { return CSP_BareSignData(L"3003", datum, 1, bytes, cap); },
         256},
    };
    for (const Small& s : smalls) {
        SCOPED_TRACE(s.what);
        std::memset(bytes, 0xAB, sizeof bytes);
        std::wmemset(text, L'#', 1024);
        EXPECT_EQ(s.call(s.need - 1), 0);
        EXPECT_EQ(CSP_GetLastError(), CSP_E_BUFFER_TOO_SMALL);
        EXPECT_EQ(bytes[s.need - 1], 0xAB);
        EXPECT_EQ(text[s.need - 1], L'#');
        EXPECT_GT(s.call(s.need), 0);
    }

    // Wrong PIN, refused PIN, no callback: no signature, the reason kept.
    pin_ = L"000000";
    EXPECT_EQ(CSP_BareSignData(L"3003", datum, 1, bytes, 8192), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_WRONG_PIN);
    std::vector<unsigned char> der = Der(sign.get());
    EXPECT_EQ(CSP_ImportEncryptionCert(der.data(), static_cast<int>(der.size()), L"000000",
                                       provider.c_str()),
              0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_WRONG_PIN);
    refusePin_ = true;
    EXPECT_EQ(CSP_BareSignData(L"3003", datum, 1, bytes, 8192), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_NO_PIN);
    CSP_SetPinCallback(nullptr, nullptr);
    wchar_t* result = nullptr;
    CSP_CreateCertRequest(subject.c_str(), &result, L"SHA256", provider.c_str(),
                          L"1.3.6.1.5.5.7.3.2");
    ASSERT_NE(result, nullptr);
    EXPECT_NE(JsonInt(result, "errCode"), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_NO_PIN);
    // The last error is per thread.
    uint32_t other = 1;
    std::thread([&] { other = CSP_GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
}

// A certificate whose CKA_ID is also the id of another key pair (written by
// another tool): the signature must still come from the certificate's own
// key, never from the other one with a success result.
TEST_F(KeyStoreTest, SignatureComesFromTheCertificatesOwnKeyDespiteASharedId) {
    ReqPtr req = Request(L"CN=Holder Shared,O=Holders,C=CN");
    ASSERT_TRUE(req);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    // The test helper stores certificates with CKA_ID 7E; a key pair with
    // that id is made beside them.
    ASSERT_EQ(testsupport::RunProgram({"pkcs11-tool", "--module", testsupport::kSoftHsmModule,
                                       "--token-label", "alpha", "--login", "--pin", kUserPin,
                                       "--keypairgen", "--key-type", "rsa:2048", "--id", "7e",
                                       "--label", "other"}),
              0);
    X509Ptr cert = ca_.Issue(pub, "CN=Holder Shared,O=Holders,C=CN", 0xE1, "digitalSignature");
    ASSERT_TRUE(testsupport::StoreCertificates(testsupport::kSoftHsmModule, "alpha", kUserPin,
                                               {cert.get()}));
    unsigned char sig[8192];
    const unsigned char datum[] = "0";
    int n = CSP_BareSignData(L"E1", datum, 1, sig, 8192);
    ASSERT_GT(n, 0) << std::hex << CSP_GetLastError();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig, static_cast<size_t>(n), datum, 1), 1);
    EVP_MD_CTX_free(md);
}

// Key objects on the token as pkcs11-tool reads them (logged in): each
// private key's label with its Access line, and the number of public keys.
struct TokenKeys {
    std::map<std::string, std::string> privateAccess;
    int publicKeys = 0;
};

TokenKeys ReadKeys() {
    std::string text;
    TokenKeys keys;
    if (testsupport::RunProgram(
            {"pkcs11-tool", "--module", testsupport::kSoftHsmModule, "--token-label", "alpha",
             "--login", "--pin", kUserPin, "--list-objects"},
            &text) != 0)
        return keys;
    std::istringstream lines(text);
    std::string line, label;
    bool inPrivate = false;
    auto value = [](const std::string& l) {
        size_t p = l.find_first_not_of(' ', l.find(':') + 1);
        return p == std::string::npos ? std::string() : l.substr(p);
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {  // an object's first line
            inPrivate = line.rfind("Private Key Object", 0) == 0;
            if (line.rfind("Public Key Object", 0) == 0) ++keys.publicKeys;
        }
        if (!inPrivate) continue;
        if (line.find("label:") != std::string::npos) label = value(line);
        if (line.find("Access:") != std::string::npos) keys.privateAccess[label] = value(line);
    }
    return keys;
}

// A new private key never leaves the token: sensitive and never extractable,
// also where the token makes keys extractable unless told otherwise; a token
// that makes it extractable anyway keeps no new key and the request fails.
TEST_F(KeyStoreTest, NewPrivateKeyIsSensitiveAndNeverExtractable) {
    ASSERT_TRUE(Request(L"CN=Holder Kept,O=Holders,C=CN")) << Narrow(lastResult_);
    CSP_SetModule(VALDRIN_SCRIPTED_TOKEN_MODULE);
    ASSERT_TRUE(Request(L"CN=Holder Kept,O=Holders,C=CN")) << Narrow(lastResult_);
    TokenKeys keys = ReadKeys();
    ASSERT_EQ(keys.privateAccess.size(), 2u);
    EXPECT_EQ(keys.publicKeys, 2);
    for (const auto& [label, access] : keys.privateAccess) {
        SCOPED_TRACE(label);
        EXPECT_EQ(access.rfind("sensitive,", 0), 0u) << access;
        EXPECT_NE(access.find("never extractable"), std::string::npos) << access;
    }

    setenv("VALDRIN_TEST_IGNORE_EXTRACTABLE", "1", 1);
    EXPECT_FALSE(Request(L"CN=Holder Refused,O=Holders,C=CN"));
    unsetenv("VALDRIN_TEST_IGNORE_EXTRACTABLE");
    EXPECT_EQ(JsonInt(lastResult_, "errCode"), static_cast<int32_t>(CSP_E_TOKEN_FAILURE));
    EXPECT_NE(lastResult_.find(L"私钥可以导出"), std::wstring::npos);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_TOKEN_FAILURE);
    // Only the refused pair is gone: the two earlier keys stay.
    TokenKeys after = ReadKeys();
    EXPECT_EQ(after.privateAccess, keys.privateAccess);
    EXPECT_EQ(after.publicKeys, 2);
}

// A refused PIN is tried once per call: each further try with the same PIN
// would only count down the token's retries towards a locked PIN.
TEST_F(KeyStoreTest, ARefusedPinIsNotTriedAgainWithinOneCall) {
    testsupport::PkeyPtr stranger = testsupport::NewRsaKey(2048);
    X509Ptr one = ca_.Issue(stranger.get(), "CN=One", 0xF001, "digitalSignature");
    X509Ptr two = ca_.Issue(stranger.get(), "CN=Two", 0xF002, "digitalSignature");
    // No public key object on the token: finding the key needs a login.
    std::wstring chain = Wide(testsupport::Pem(one.get()) + testsupport::Pem(two.get()));
    pin_ = L"000000";
    wchar_t* error = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(CSP_acceptPKCS7(chain.c_str(), &error)), CSP_E_WRONG_PIN);
    EXPECT_EQ(pinAsked_.load(), 1);
}

TEST_P(KeyStoreOnEachModule, DeleteTakesOnlyTheNamedCertificate) {
    X509Ptr a = Provision("Holder Four", 0x4004);
    X509Ptr b = Provision("Holder Five", 0x4005);
    ASSERT_TRUE(a && b);
    const std::wstring provider = Provider();
    EXPECT_EQ(CSP_DellSignCert(L"", provider.c_str()), 0);
    EXPECT_EQ(CSP_DellSignCert(L"FFFF", provider.c_str()), 0);
    auto objects = Objects();
    EXPECT_EQ(objects.certs.size(), 2u);
    EXPECT_EQ(CSP_DellSignCert(L"4004", provider.c_str()), 1) << std::hex << CSP_GetLastError();
    if (nss_) {
        EXPECT_EQ(nss_->CertSerials(), std::vector<std::string>{"4005"});
    }
    objects = Objects();
    ASSERT_EQ(objects.certs.size(), 1u);
    EXPECT_EQ(objects.certs[0].serial, "4005");
    EXPECT_EQ(objects.privateKeys.size(), 2u);
}

TEST_F(KeyStoreTest, ListFollowsTheCaRuleAndSkipsEncryptionCertificates) {
    X509Ptr mine = Provision("Listed || Holder &&& X", 0x6006);
    ASSERT_TRUE(mine);
    testsupport::TestCa other("Other Root", "Elsewhere");
    EVP_PKEY* pub = X509_get0_pubkey(mine.get());
    X509Ptr foreign = other.Issue(pub, "CN=Foreign", 0x6007, "digitalSignature");
    X509Ptr noUsage = ca_.Issue(pub, "CN=No Usage", 0x6008, "");
    X509Ptr enc = ca_.Issue(pub, "CN=Enc Only", 0x6009, "keyEncipherment");
    for (X509* c : {foreign.get(), noUsage.get(), enc.get()}) {
        wchar_t* error = nullptr;
        ASSERT_EQ(CSP_acceptPKCS7(Wide(Base64(Der(c))).c_str(), &error), 0);
    }
    std::wstring list = List(L"RUVA");
    // Two items, each with exactly one "||", the descriptions cleaned.
    size_t sep = list.find(L"&&&");
    ASSERT_NE(sep, std::wstring::npos) << Narrow(list);
    std::wstring first = list.substr(0, sep), second = list.substr(sep + 3);
    EXPECT_EQ(second.find(L"&&&"), std::wstring::npos);
    std::vector<std::wstring> serials;
    for (const auto& item : {first, second}) {
        size_t p = item.find(L"||");
        ASSERT_NE(p, std::wstring::npos);
        EXPECT_EQ(item.find(L"||", p + 2), std::wstring::npos);
        serials.push_back(item.substr(p + 2));
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::wstring>{L"6006", L"6008"}));
    EXPECT_EQ(List(L"Valdrin RUVA Root"), list) << "CN contains the name too";
    EXPECT_EQ(List(L"ruva"), L"") << "the match is case-sensitive";
    std::wstring foreignList = List(L"Elsewhere");
    EXPECT_EQ(foreignList.rfind(L"Foreign (", 0), 0u);
    EXPECT_EQ(foreignList.find(L"&&&"), std::wstring::npos);
    EXPECT_NE(List(L"Elsewhere").find(L"||6007"), std::wstring::npos);
}

// A holder name with control characters (a NUL in the CN) must not cut the
// list text short: the items after it would vanish for the caller.
TEST_F(KeyStoreTest, ControlCharactersInAHolderNameKeepTheListWhole) {
    ReqPtr req = Request(L"CN=Holder Six,O=Holders,C=CN");
    ASSERT_TRUE(req);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    X509Ptr odd = ca_.Issue(pub, "CN=Placeholder", 0x6101, "digitalSignature");
    X509Ptr plain = ca_.Issue(pub, "CN=Plain,O=Holders", 0x6102, "digitalSignature");
    X509_NAME* name = X509_NAME_new();
    const unsigned char cn[] = {'E', 'v', 'i', 'l', 0, '\n', 'x'};
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, sizeof cn, -1, 0);
    X509_set_subject_name(odd.get(), name);
    X509_NAME_free(name);
    X509_sign(odd.get(), ca_.Key(), EVP_sha256());
    for (X509* c : {odd.get(), plain.get()}) {
        wchar_t* error = nullptr;
        ASSERT_EQ(CSP_acceptPKCS7(Wide(Base64(Der(c))).c_str(), &error), 0);
    }
    std::wstring list = List();
    EXPECT_NE(list.find(L"||6101"), std::wstring::npos) << Narrow(list);
    EXPECT_NE(list.find(L"||6102"), std::wstring::npos) << Narrow(list);
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](wchar_t c) { return c < 0x20; }));
}

TEST_F(KeyStoreTest, ProviderSelectsTheTokenAmongSeveral) {
    ASSERT_TRUE(hsm_.InitToken("beta", "so-beta-12", kUserPin));
    CSP_SetModule(nullptr);
    X509Ptr onAlpha = Provision("On Alpha", 0x7001, L"alpha");
    X509Ptr onBeta = Provision("On Beta", 0x7002, L"beta");
    ASSERT_TRUE(onAlpha && onBeta);
    EXPECT_EQ(testsupport::ReadToken(testsupport::kSoftHsmModule, "beta", kUserPin).certs.size(),
              1u);
    wchar_t serial[64] = {};
    const wchar_t* subject = L"CN=On Beta,O=Holders,C=CN";
    CSP_GetCertSerialBySubject(L"beta", subject, serial, 64);
    EXPECT_STREQ(serial, L"7002");
    serial[0] = 0;
    CSP_GetCertSerialBySubject(L"alpha", subject, serial, 64);
    EXPECT_STREQ(serial, L"") << "wrong token";
    CSP_GetCertSerialBySubject(L"EnterSafe ePass3003 CSP v1.0", subject, serial, 64);
    EXPECT_STREQ(serial, L"") << "two tokens with keys: no fallback";
    EXPECT_EQ(CSP_DellSignCert(L"7002", L"alpha"), 0) << "not on that token";
    EXPECT_EQ(CSP_DellSignCert(L"7002", L"beta"), 1);
}

// The serial found by subject is the one an installation deletes after
// importing the new encryption certificate. With no encryption certificate
// and several signing certificates of that subject (e.g. from two CAs), any
// answer would delete a signing certificate that was not renewed.
TEST_F(KeyStoreTest, SerialBySubjectNamesNoOtherSigningCertificate) {
    X509Ptr mine = Provision("Twice", 0xD001);
    ASSERT_TRUE(mine);
    EVP_PKEY* pub = X509_get0_pubkey(mine.get());
    testsupport::TestCa other("Other Root", "Elsewhere");
    X509Ptr theirs = other.Issue(pub, "CN=Twice,O=Holders,C=CN", 0xD002, "digitalSignature", 730);
    wchar_t* error = nullptr;
    ASSERT_EQ(CSP_acceptPKCS7(Wide(Base64(Der(theirs.get()))).c_str(), &error), 0);
    const wchar_t* subject = L"CN=Twice,O=Holders,C=CN";
    wchar_t serial[64] = {};
    CSP_GetCertSerialBySubject(L"alpha", subject, serial, 64);
    EXPECT_STREQ(serial, L"");
    X509Ptr enc = ca_.Issue(pub, "CN=Twice,O=Holders,C=CN", 0xD003, "keyEncipherment");
    ASSERT_EQ(CSP_acceptPKCS7(Wide(Base64(Der(enc.get()))).c_str(), &error), 0);
    CSP_GetCertSerialBySubject(L"alpha", subject, serial, 64);
    EXPECT_STREQ(serial, L"D003");
}

TEST_F(KeyStoreTest, OneTokenIsTheFallbackForAnyProviderName) {
    X509Ptr sign = Provision("Fallback", 0x8008, L"EnterSafe ePass3003 CSP v1.0");
    ASSERT_TRUE(sign);
    wchar_t serial[64] = {};
    CSP_GetCertSerialBySubject(L"whatever", L"CN=Fallback,O=Holders,C=CN", serial, 64);
    EXPECT_STREQ(serial, L"8008");
}

TEST_F(KeyStoreTest, CallsFromThreadsAndFromInsideThePinCallback) {
    X509Ptr sign = Provision("Threads", 0x9009);
    ASSERT_TRUE(sign);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                wchar_t list[8192];
                unsigned char sig[512];
                const unsigned char datum[] = "0";
                if (CSP_GetMyCertList(kRuva, list, 8192) != 1) ++failures;
                if (CSP_BareSignData(L"9009", datum, 1, sig, 512) <= 0) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    reenter_ = true;
    unsigned char sig[512];
    const unsigned char datum[] = "0";
    EXPECT_GT(CSP_BareSignData(L"9009", datum, 1, sig, 512), 0);
    EXPECT_EQ(reenterResult_, 0) << "a call from inside the callback fails instead of deadlocking";
}

}  // namespace

namespace {

// Another process adds and deletes certificates while the library keeps its
// view of the token: the next call must see both changes.
TEST_F(KeyStoreTest, ChangesByAnotherProcessAreSeenByTheNextCall) {
    X509Ptr mine = Provision("Seen", 0xA00A);
    ASSERT_TRUE(mine);
    ASSERT_NE(List().find(L"||A00A"), std::wstring::npos);
    X509Ptr extra = ca_.Issue(X509_get0_pubkey(mine.get()), "CN=Extra", 0xA00B, "digitalSignature");
    std::string file = (hsm_.Dir() / "extra.der").string();
    std::vector<unsigned char> der = Der(extra.get());
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    auto tool = [&](std::vector<std::string> args) {
        std::vector<std::string> all = {"pkcs11-tool",   "--module", testsupport::kSoftHsmModule,
                                        "--token-label", "alpha",    "--login",
                                        "--pin",         kUserPin};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::RunProgram(all);
    };
    ASSERT_EQ(tool({"--write-object", file, "--type", "cert", "--label", "extra"}), 0);
    std::wstring list = List();
    EXPECT_NE(list.find(L"||A00A"), std::wstring::npos);
    EXPECT_NE(list.find(L"||A00B"), std::wstring::npos) << "added elsewhere";
    ASSERT_EQ(tool({"--delete-object", "--type", "cert", "--label", "extra"}), 0);
    list = List();
    EXPECT_EQ(list.find(L"||A00B"), std::wstring::npos) << "deleted elsewhere";
    unsigned char buf[8192];
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"A00B", buf, 8192), 0);
    EXPECT_GT(CSP_GetUserCertBySerialNum(L"A00A", buf, 8192), 0);
}

}  // namespace

namespace {

TEST_F(KeyStoreTest, ARemovedTokenFailsCleanly) {
    X509Ptr sign = Provision("Gone Soon", 0xB00B);
    ASSERT_TRUE(sign);
    ASSERT_NE(List().find(L"||B00B"), std::wstring::npos);
    ASSERT_EQ(testsupport::RunProgram({"softhsm2-util", "--delete-token", "--token", "alpha"}), 0);
    unsigned char buf[8192];
    wchar_t text[1024];
    const unsigned char datum[] = "0";
    EXPECT_EQ(CSP_GetMyCertList(kRuva, text, 1024), 0);
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"B00B", buf, 8192), 0);
    EXPECT_EQ(CSP_GetUserCertSubject(L"B00B", text, 1024), 0);
    EXPECT_EQ(CSP_BareSignData(L"B00B", datum, 1, buf, 8192), 0);
    EXPECT_EQ(CSP_DellSignCert(L"B00B", L"alpha"), 0);
    wchar_t* result = nullptr;
    CSP_CreateCertRequest(L"CN=Gone Soon", &result, L"SHA256", L"alpha", L"");
    ASSERT_NE(result, nullptr);
    EXPECT_NE(JsonInt(result, "errCode"), 0);
}

}  // namespace

namespace {

// A login the token refuses for another reason than the PIN (a user type it
// does not have) is no wrong PIN, and the texts say what it was; the PIN
// values of C_Login still are.
TEST_F(KeyStoreTest, OnlyThePinValuesOfALoginAreWrongPins) {
    CSP_SetModule(VALDRIN_SCRIPTED_TOKEN_MODULE);
    X509Ptr sign = Provision("Login Refused", 0xC001);
    ASSERT_TRUE(sign) << Narrow(lastResult_);
    const unsigned char datum[] = "0";
    unsigned char sig[512];
    struct Case {
        const char* rv;
        uint32_t code;
    } cases[] = {{"103", CSP_E_TOKEN_FAILURE}, {"A2", CSP_E_WRONG_PIN}, {"A4", CSP_E_PIN_LOCKED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rv);
        setenv("VALDRIN_TEST_LOGIN_RV", c.rv, 1);
        EXPECT_EQ(CSP_BareSignData(L"C001", datum, 1, sig, sizeof sig), 0);
        EXPECT_EQ(CSP_GetLastError(), c.code);
    }
    setenv("VALDRIN_TEST_LOGIN_RV", "103", 1);
    EXPECT_FALSE(Request(L"CN=Login Refused,O=Holders,C=CN"));
    EXPECT_EQ(JsonInt(lastResult_, "errCode"), static_cast<int32_t>(CSP_E_TOKEN_FAILURE));
    EXPECT_NE(JsonString(lastResult_, "resMsg").find("C_Login"), std::string::npos);
    EXPECT_NE(JsonString(lastResult_, "resMsg").find("CKR_USER_TYPE_INVALID"), std::string::npos)
        << Narrow(lastResult_);
    // Installing a certificate whose key only a login can find.
    testsupport::PkeyPtr stranger = testsupport::NewRsaKey(2048);
    X509Ptr other = ca_.Issue(stranger.get(), "CN=Other", 0xC002, "digitalSignature");
    wchar_t* error = nullptr;
    EXPECT_EQ(
        static_cast<uint32_t>(CSP_acceptPKCS7(Wide(Base64(Der(other.get()))).c_str(), &error)),
        CSP_E_TOKEN_FAILURE);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::wstring(error).find(L"CKR_USER_TYPE_INVALID"), std::wstring::npos);
}

// A write the token refuses with a PIN value although the login succeeded
// (a card that writes only under its administrator's PIN): the user's PIN is
// not called wrong, and nothing is written or deleted.
TEST_F(KeyStoreTest, AWriteRefusedForItsPinNeedsAnotherPin) {
    CSP_SetModule(VALDRIN_SCRIPTED_TOKEN_MODULE);
    X509Ptr sign = Provision("Admin Writes", 0xC101);
    ASSERT_TRUE(sign) << Narrow(lastResult_);
    X509Ptr enc = ca_.Issue(X509_get0_pubkey(sign.get()), "CN=Admin Writes,O=Holders,C=CN", 0xC102,
                            "keyEncipherment");
    setenv("VALDRIN_TEST_WRITE_RV", "A2", 1);  // CKR_PIN_LEN_RANGE
    wchar_t* error = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(CSP_acceptPKCS7(Wide(Base64(Der(enc.get()))).c_str(), &error)),
              CSP_E_WRITE_NEEDS_OTHER_PIN);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::wstring(error).find(L"管理员密码"), std::wstring::npos);
    EXPECT_NE(std::wstring(error).find(L"C_CreateObject"), std::wstring::npos);
    std::vector<unsigned char> der = Der(enc.get());
    EXPECT_EQ(CSP_ImportEncryptionCert(der.data(), static_cast<int>(der.size()),
                                       Wide(kUserPin).c_str(), L"alpha"),
              0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_WRITE_NEEDS_OTHER_PIN);
    EXPECT_EQ(CSP_DellSignCert(L"C101", L"alpha"), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_WRITE_NEEDS_OTHER_PIN);
    setenv("VALDRIN_TEST_KEYGEN_RV", "A2", 1);
    EXPECT_FALSE(Request(L"CN=Admin Writes,O=Holders,C=CN"));
    EXPECT_EQ(JsonInt(lastResult_, "errCode"), static_cast<int32_t>(CSP_E_WRITE_NEEDS_OTHER_PIN));
    unsetenv("VALDRIN_TEST_WRITE_RV");
    auto objects = Objects();
    ASSERT_EQ(objects.certs.size(), 1u);
    EXPECT_EQ(objects.certs[0].serial, "C101");
    EXPECT_EQ(objects.privateKeys.size(), 1u);
}

// CKA_IDs of the public key objects, as pkcs11-tool lists them (hex).
std::vector<std::string> PublicKeyIds() {
    std::string text;
    testsupport::RunProgram({"pkcs11-tool", "--module", testsupport::kSoftHsmModule,
                             "--token-label", "alpha", "--list-objects", "--type", "pubkey"},
                            &text);
    std::vector<std::string> ids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t p = line.find("ID:");
        if (p == std::string::npos) continue;
        std::istringstream value(line.substr(p + 3));
        std::string id;
        value >> id;
        ids.push_back(id);
    }
    return ids;
}

// A token with fixed key slots refuses the id the key store picks: the key
// is generated under the id the token gives it, which both halves and the
// certificate then carry, and the lifecycle goes on. A token that cannot
// generate such a key at all says so in the request's result.
TEST_F(KeyStoreTest, ATokenWithFixedKeySlotsChoosesTheKeyId) {
    CSP_SetModule(VALDRIN_SCRIPTED_TOKEN_MODULE);
    setenv("VALDRIN_TEST_FIXED_KEY_ID", "02", 1);
    X509Ptr sign = Provision("Fixed Slot", 0xC201);
    ASSERT_TRUE(sign) << Narrow(lastResult_);
    auto objects = Objects();
    ASSERT_EQ(objects.privateKeys.size(), 1u);
    ASSERT_EQ(objects.certs.size(), 1u);
    EXPECT_EQ(objects.privateKeys[0].id, std::vector<unsigned char>{0x02});
    EXPECT_EQ(objects.certs[0].id, std::vector<unsigned char>{0x02});
    EXPECT_EQ(PublicKeyIds(), std::vector<std::string>{"02"}) << "the public half carries it too";
    const unsigned char datum[] = "0";
    unsigned char sig[512];
    int n = CSP_BareSignData(L"C201", datum, 1, sig, sizeof sig);
    ASSERT_GT(n, 0) << std::hex << CSP_GetLastError();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(sign.get())), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig, static_cast<size_t>(n), datum, 1), 1);
    EVP_MD_CTX_free(md);

    setenv("VALDRIN_TEST_KEYGEN_RV", "D1", 1);  // CKR_TEMPLATE_INCONSISTENT, whatever the template
    EXPECT_FALSE(Request(L"CN=Fixed Slot,O=Holders,C=CN"));
    EXPECT_EQ(JsonInt(lastResult_, "errCode"), static_cast<int32_t>(CSP_E_TOKEN_FAILURE));
    std::string message = JsonString(lastResult_, "resMsg");
    EXPECT_NE(lastResult_.find(L"KEY无法为当前用户生成"), std::wstring::npos);
    EXPECT_NE(message.find("CKR_TEMPLATE_INCONSISTENT"), std::string::npos) << message;
    EXPECT_EQ(Objects().privateKeys.size(), 1u);
}

}  // namespace

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

// Another process writes a certificate, deletes one and adds a token while
// the library is loaded. Deletions are seen by the next call without help
// (no listing, no signature with what is gone); after CSP_Refresh the list is
// exactly the new state, the new token included.
TEST_F(KeyStoreTest, AfterRefreshTheListIsExactlyWhatOtherProcessesLeft) {
    X509Ptr kept = Provision("Kept", 0xD001), doomed = Provision("Doomed", 0xD002);
    ASSERT_TRUE(kept && doomed) << Narrow(lastResult_);
    ASSERT_EQ(ListedSerials(), (std::vector<std::string>{"D001", "D002"}));

    auto objects = Objects();
    std::string doomedId;
    for (const auto& c : objects.certs)
        if (c.serial == "D002") doomedId = Hex(c.id);
    ASSERT_FALSE(doomedId.empty());
    X509Ptr written =
        ca_.Issue(X509_get0_pubkey(kept.get()), "CN=Written", 0xD003, "digitalSignature");
    ASSERT_EQ(P11Tool("alpha", {"--write-object", DerFile(written.get(), "written"), "--type",
                                "cert", "--label", "written"}),
              0);
    ASSERT_EQ(P11Tool("alpha", {"--delete-object", "--type", "cert", "--id", doomedId}), 0);
    ASSERT_TRUE(hsm_.InitToken("beta", "so-beta-1", kUserPin));
    testsupport::PkeyPtr other = testsupport::NewRsaKey(2048);
    X509Ptr onBeta = ca_.Issue(other.get(), "CN=On Beta", 0xD004, "digitalSignature");
    ASSERT_EQ(P11Tool("beta", {"--write-object", DerFile(onBeta.get(), "beta"), "--type", "cert",
                               "--label", "beta"}),
              0);

    // Without a refresh: what is gone is neither listed, nor read, nor used.
    const unsigned char datum[] = "0";
    unsigned char buf[8192];
    std::vector<std::string> now = ListedSerials();
    EXPECT_EQ(std::count(now.begin(), now.end(), "D002"), 0);
    EXPECT_EQ(std::count(now.begin(), now.end(), "D001"), 1);
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"D002", buf, sizeof buf), 0);
    EXPECT_EQ(CSP_BareSignData(L"D002", datum, 1, buf, sizeof buf), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_NOT_FOUND);
    CSP_TokenInfo info;
    EXPECT_EQ(CSP_GetCertTokenInfo(L"D002", &info), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_NOT_FOUND);

    CSP_Refresh();
    EXPECT_EQ(ListedSerials(), (std::vector<std::string>{"D001", "D003", "D004"}));
    ASSERT_EQ(CSP_GetCertTokenInfo(L"D004", &info), 1);
    EXPECT_STREQ(info.label, L"beta");
    ASSERT_EQ(CSP_GetCertTokenInfo(L"D003", &info), 1);
    EXPECT_STREQ(info.label, L"alpha");
    // The key operations see the same world: the kept key still signs.
    EXPECT_GT(CSP_BareSignData(L"D001", datum, 1, buf, sizeof buf), 0)
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(CSP_BareSignData(L"D002", datum, 1, buf, sizeof buf), 0);
}

// NSS's softoken finalised and initialised again by CSP_Refresh (with its
// init string) lists exactly what certutil, another process, left.
TEST_F(KeyStoreTest, RefreshReadsTheSoftokensDatabaseAgain) {
    nss_.emplace(kUserPin);
    ASSERT_TRUE(nss_->Ok());
    testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
    X509Ptr gone = ca_.Issue(key.get(), "CN=Gone", 0xE001, "digitalSignature");
    X509Ptr added = ca_.Issue(key.get(), "CN=Added", 0xE002, "digitalSignature");
    ASSERT_TRUE(nss_->AddCertificate(Der(gone.get()), "gone"));
    CSP_SetModuleEx(testsupport::kNssModule, nss_->InitString().c_str());
    ASSERT_EQ(ListedSerials(), std::vector<std::string>{"E001"});

    ASSERT_TRUE(nss_->AddCertificate(Der(added.get()), "added"));
    ASSERT_EQ(testsupport::RunProgram(
                  {"certutil", "-D", "-d", "sql:" + (nss_->Dir() / "db").string(), "-n", "gone"}),
              0);
    ASSERT_EQ(nss_->CertSerials(), std::vector<std::string>{"E002"});
    CSP_Refresh();
    EXPECT_EQ(ListedSerials(), std::vector<std::string>{"E002"});
    unsigned char buf[8192];
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"E001", buf, sizeof buf), 0);
    CSP_TokenInfo info;
    ASSERT_EQ(CSP_GetCertTokenInfo(L"E002", &info), 1);
    EXPECT_STREQ(info.label, Wide(testsupport::kNssUserToken).c_str());
    EXPECT_STREQ(info.model, Wide(testsupport::kNssModel).c_str());
}

// The token of a listed certificate, and its user PIN's state as the token
// reports it now: SoftHSM sets the count-low flag after a wrong PIN and
// clears it after a right one. The PIN callback is told the same identity.
TEST_F(KeyStoreTest, TokenInfoNamesTheTokenAndFollowsItsPinState) {
    X509Ptr sign = Provision("Pin State", 0xF101);
    ASSERT_TRUE(sign) << Narrow(lastResult_);
    CSP_TokenInfo info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(CSP_GetCertTokenInfo(L"FFFF", &info), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_NOT_FOUND);
    EXPECT_EQ(info.label[0], L'\0');
    EXPECT_EQ(CSP_GetCertTokenInfo(L"", &info), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_INVALID_ARG);

    ASSERT_EQ(CSP_GetCertTokenInfo(L"f101", &info), 1) << std::hex << CSP_GetLastError();
    EXPECT_STREQ(info.label, L"alpha");
    EXPECT_STREQ(info.model, L"SoftHSM v2");
    EXPECT_STREQ(info.manufacturer, L"SoftHSM project");
    EXPECT_EQ(std::wcslen(info.serialNumber), 16u);
    EXPECT_EQ(info.pinFlags, 0u);
    // The callback was asked for this very token (label, model and serial).
    EXPECT_STREQ(lastToken_.label, info.label);
    EXPECT_STREQ(lastToken_.model, info.model);
    EXPECT_STREQ(lastToken_.serialNumber, info.serialNumber);

    const unsigned char datum[] = "0";
    unsigned char sig[512];
    pin_ = L"000000";
    EXPECT_EQ(CSP_BareSignData(L"F101", datum, 1, sig, sizeof sig), 0);
    EXPECT_EQ(CSP_GetLastError(), CSP_E_WRONG_PIN);
    ASSERT_EQ(CSP_GetCertTokenInfo(L"F101", &info), 1);
    EXPECT_TRUE(info.pinFlags & CSP_PIN_COUNT_LOW) << info.pinFlags;
    EXPECT_FALSE(info.pinFlags & CSP_PIN_LOCKED);

    pin_ = Wide(kUserPin);
    EXPECT_GT(CSP_BareSignData(L"F101", datum, 1, sig, sizeof sig), 0);
    ASSERT_EQ(CSP_GetCertTokenInfo(L"F101", &info), 1);
    EXPECT_EQ(info.pinFlags, 0u);
}

}  // namespace
