// Key store through p11-kit's proxy under a private p11-kit configuration
// that registers two modules, as a user's machine does: NSS's softoken with
// its init string (x-init-reserved) beside SoftHSM.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "KeyStore.h"
#include "NssToken.h"
#include "P11KitConfig.h"
#include "SoftHsm.h"

using testsupport::X509Ptr;

namespace {

const char* kUserPin = "739258";
const wchar_t* kRuva = L"RUVA";

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c);  // ASCII texts only
    return s;
}

class KeyStoreThroughProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nss_.Ok());
        ASSERT_TRUE(hsm_.InitToken("alpha", "so-alpha-1", kUserPin));
        p11kit_.Register("nss", testsupport::kNssModule, nss_.InitString());
        p11kit_.Register("softhsm", testsupport::kSoftHsmModule);
        CSP_SetModule(nullptr);  // the proxy, loaded afresh for this configuration
        CSP_SetPinCallback(&Pin, this);
    }
    void TearDown() override {
        CSP_SetPinCallback(nullptr, nullptr);
        CSP_SetModule(nullptr);
    }

    static int Pin(const CSP_TokenInfo* token, wchar_t* pin, int capacity, void* context) {
        static_cast<KeyStoreThroughProxy*>(context)->labels_.push_back(Narrow(token->label));
        std::wstring text = Wide(kUserPin);
        if (static_cast<int>(text.size()) >= capacity) return 0;
        std::wmemcpy(pin, text.c_str(), text.size() + 1);
        return 1;
    }

    // A key generated on the provider's token and a signing certificate for
    // it installed by the key store; the certificate, null on a failure.
    X509Ptr Provision(const std::string& cn, long serial, const wchar_t* provider) {
        const std::wstring subject = Wide("CN=" + cn + ",O=Holders,C=CN");
        wchar_t* result = nullptr;
        CSP_CreateCertRequest(subject.c_str(), &result, L"SHA256", provider, L"1.3.6.1.5.5.7.3.2");
        if (!result) return nullptr;
        std::string json = Narrow(result);
        size_t start = json.find("\"resMsg\":\"");
        if (json.find("\"errCode\":0") == std::string::npos || start == std::string::npos) {
            ADD_FAILURE() << json;
            return nullptr;
        }
        start += 10;
        std::vector<unsigned char> der =
            testsupport::FromBase64(json.substr(start, json.find('"', start) - start));
        const unsigned char* p = der.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        if (!req) return nullptr;
        EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
        X509Ptr cert = ca_.Issue(X509_REQ_get0_pubkey(req), "CN=" + cn + ",O=Holders,C=CN", serial,
                                 "critical,digitalSignature,nonRepudiation");
        X509_REQ_free(req);
        wchar_t* error = nullptr;
        std::wstring b64 = Wide(testsupport::Base64(testsupport::Der(cert.get())));
        if (CSP_acceptPKCS7(b64.c_str(), &error) != 0) {
            ADD_FAILURE() << "not installed: " << (error ? Narrow(error) : "");
            return nullptr;
        }
        return cert;
    }

    // Signs "0" with the certificate's key through the key store and checks
    // the signature with OpenSSL against the certificate.
    void ExpectSignatureVerifies(const wchar_t* serial, X509* cert) {
        const unsigned char datum[] = "0";
        unsigned char sig[8192] = {};
        int n = CSP_BareSignData(serial, datum, 1, sig, sizeof sig);
        ASSERT_GT(n, 0) << std::hex << CSP_GetLastError();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)),
                  1);
        EXPECT_EQ(EVP_DigestVerify(md, sig, static_cast<size_t>(n), datum, 1), 1);
        EVP_MD_CTX_free(md);
    }

    std::wstring List() {
        std::vector<wchar_t> buf(65536, L'\0');
        if (CSP_GetMyCertList(kRuva, buf.data(), static_cast<int>(buf.size())) == 0) return L"";
        return buf.data();
    }

    testsupport::P11KitConfig p11kit_;
    testsupport::SoftHsm hsm_;
    testsupport::NssToken nss_{kUserPin};
    testsupport::TestCa ca_{"Valdrin RUVA Root CA", "RUVA"};
    std::vector<std::string> labels_;
};

// What the proxy loads is this configuration, not the machine's.
TEST_F(KeyStoreThroughProxy, OnlyTheRegisteredModulesAreLoaded) {
    EXPECT_EQ(testsupport::P11KitConfig::ListedModules(),
              (std::vector<std::string>{"nss", "softhsm"}));
}

TEST_F(KeyStoreThroughProxy, NssTokenBesideSoftHsmListsSignsAndInstalls) {
    EXPECT_EQ(List(), L"") << "both tokens are empty";

    // The model names NSS's writable token (its write-protected twin has the
    // same model); the label names the SoftHSM token.
    X509Ptr onNss = Provision("Nss Holder", 0x7A01, Wide(testsupport::kNssModel).c_str());
    ASSERT_TRUE(onNss);
    ASSERT_FALSE(labels_.empty());
    EXPECT_EQ(labels_.back(), testsupport::kNssUserToken);
    X509Ptr onHsm = Provision("Hsm Holder", 0x7A02, L"alpha");
    ASSERT_TRUE(onHsm);
    EXPECT_EQ(labels_.back(), "alpha");

    const std::wstring list = List();
    EXPECT_NE(list.find(L"Nss Holder ("), std::wstring::npos) << Narrow(list);
    EXPECT_NE(list.find(L"||7A01"), std::wstring::npos) << Narrow(list);
    EXPECT_NE(list.find(L"||7A02"), std::wstring::npos) << Narrow(list);
    EXPECT_NE(list.find(L"&&&"), std::wstring::npos) << Narrow(list);
    ExpectSignatureVerifies(L"7A01", onNss.get());
    ExpectSignatureVerifies(L"7A02", onHsm.get());

    // Each certificate landed on its own token, as the modules' own tools see.
    EXPECT_EQ(nss_.CertSerials(), std::vector<std::string>{"7A01"});
    EXPECT_EQ(nss_.KeyIds().size(), 1u);
    testsupport::TokenObjects hsm =
        testsupport::ReadToken(testsupport::kSoftHsmModule, "alpha", kUserPin);
    ASSERT_TRUE(hsm.ok);
    ASSERT_EQ(hsm.certs.size(), 1u);
    EXPECT_EQ(hsm.certs[0].serial, "7A02");

    // An encryption certificate for the NSS key, then the signing one deleted.
    X509Ptr enc = ca_.Issue(X509_get0_pubkey(onNss.get()), "CN=Nss Holder,O=Holders,C=CN", 0x7A03,
                            "critical,keyEncipherment,dataEncipherment");
    std::vector<unsigned char> der = testsupport::Der(enc.get());
    ASSERT_EQ(
        CSP_ImportEncryptionCert(der.data(), static_cast<int>(der.size()), Wide(kUserPin).c_str(),
                                 Wide(testsupport::kNssModel).c_str()),
        1)
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(nss_.CertSerials(), (std::vector<std::string>{"7A01", "7A03"}));
    EXPECT_EQ(CSP_DellSignCert(L"7A01", Wide(testsupport::kNssModel).c_str()), 1);
    EXPECT_EQ(nss_.CertSerials(), std::vector<std::string>{"7A03"});
    EXPECT_EQ(List().find(L"7A01"), std::wstring::npos);
    ExpectSignatureVerifies(L"7A02", onHsm.get());
}

}  // namespace
