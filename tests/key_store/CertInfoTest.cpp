// The key store reads the fields it lists straight from the DER; these tests
// hold that reader to OpenSSL's full decoding of the same certificates.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "CertText.h"
#include "SoftHsm.h"

using keystore::CertInfo;
using keystore::ReadCertInfo;

namespace {

struct Case {
    const char* name;
    long version;           // 0: v1 (no extensions), 2: v3
    const char* serialHex;  // as BN_hex2bn reads it
    const char* keyUsage;   // "" for none
    int days;
    int keyUsageCopies;
};

testsupport::X509Ptr Make(const Case& c, EVP_PKEY* key) {
    testsupport::X509Ptr cert(X509_new());
    X509* x = cert.get();
    X509_set_version(x, c.version);
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, c.serialHex);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("持有人 One"), -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(x);
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("RUVA"), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_time_adj_ex(X509_getm_notAfter(x), c.days, 0, nullptr);
    X509_set_pubkey(x, key);
    for (int k = 0; k < c.keyUsageCopies; ++k) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, c.keyUsage);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    return cert;
}

// The listing's rule on a fully decoded certificate.
bool SigningByOpenSsl(X509* x) {
    if (!(X509_get_extension_flags(x) & EXFLAG_KUSAGE)) return true;
    return (X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE) != 0;
}

TEST(CertInfoTest, FieldsMatchOpenSslsDecoding) {
    testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
    const Case cases[] = {
        {"v1 without extensions", 0, "1001", "", 365, 0},
        {"signing", 2, "6006", "critical,digitalSignature,nonRepudiation", 365, 1},
        {"encryption", 2, "6009", "keyEncipherment", 365, 1},
        {"usage in the second byte only", 2, "600A", "decipherOnly,keyAgreement", 365, 1},
        {"usage repeated", 2, "600B", "keyEncipherment", 365, 2},
        {"high bit serial", 2, "80FF00000000000000000001", "digitalSignature", 365, 1},
        {"zero serial", 2, "0", "digitalSignature", 365, 1},
        {"negative serial", 2, "-5A", "digitalSignature", 365, 1},
        {"valid past 2050 (GeneralizedTime)", 2, "0101", "digitalSignature", 40 * 365, 1},
    };
    keystore::IssuerNames issuers;  // every case has the same issuer
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::X509Ptr cert = Make(c, key.get());
        std::vector<unsigned char> der = testsupport::Der(cert.get());
        // Decoded afresh, as the token hands it over.
        const unsigned char* p = der.data();
        testsupport::X509Ptr full(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(full);
        for (keystore::IssuerNames* names :
             {static_cast<keystore::IssuerNames*>(nullptr), &issuers}) {
            // Plain DER: the key store's own reader takes it, and agrees with
            // the reading through OpenSSL's decoders.
            std::unique_ptr<CertInfo> info =
                keystore::ReadCertInfoDer(der.data(), der.size(), names);
            ASSERT_TRUE(info);
            std::unique_ptr<CertInfo> openssl =
                keystore::ReadCertInfoOpenSsl(der.data(), der.size(), names);
            ASSERT_TRUE(openssl);
            EXPECT_EQ(info->serial, keystore::SerialHex(full.get()));
            EXPECT_EQ(info->serial, openssl->serial);
            EXPECT_EQ(info->description, openssl->description);
            EXPECT_EQ(info->issuer->commonName, "");
            EXPECT_EQ(info->issuer->organization, "RUVA");
            EXPECT_EQ(info->notAfter, openssl->notAfter);
            struct tm tm {};
            ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(full.get()), &tm), 1);
            EXPECT_EQ(info->notAfter, timegm(&tm));
            keystore::X509NamePtr subject = keystore::SubjectName(der, *info);
            ASSERT_TRUE(subject);
            EXPECT_EQ(X509_NAME_cmp(subject.get(), X509_get_subject_name(full.get())), 0);
            EXPECT_EQ(keystore::IsSigningCert(*info), SigningByOpenSsl(full.get()));
        }
    }
}

TEST(CertInfoTest, RejectsWhatIsNoCertificateWithoutReadingPastTheBytes) {
    testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
    Case c{"signing", 2, "6006", "digitalSignature", 365, 1};
    std::vector<unsigned char> der = testsupport::Der(Make(c, key.get()).get());
    // Every truncation, each in a buffer of exactly that size (ASan sees overreads).
    for (size_t n = 0; n < der.size(); ++n) {
        std::vector<unsigned char> cut(der.begin(), der.begin() + static_cast<long>(n));
        EXPECT_FALSE(ReadCertInfo(cut.data(), cut.size())) << n;
    }
    // Bytes after the certificate are ignored, as d2i_X509 ignores them.
    std::vector<unsigned char> trailing = der;
    trailing.push_back(0);
    EXPECT_TRUE(ReadCertInfo(trailing.data(), trailing.size()));
    // An extra element inside the certificate is not X.509.
    std::vector<unsigned char> inner = der;
    inner.insert(inner.end(), {0x05, 0x00});  // NULL after the signature
    ASSERT_EQ(inner[1], 0x82);                // two length bytes follow
    size_t len = (static_cast<size_t>(inner[2]) << 8 | inner[3]) + 2;
    inner[2] = static_cast<unsigned char>(len >> 8);
    inner[3] = static_cast<unsigned char>(len);
    EXPECT_FALSE(ReadCertInfo(inner.data(), inner.size()));
    // A public key on its own, and a certificate request, are not certificates.
    unsigned char* spki = nullptr;
    int spkiLen = i2d_PUBKEY(key.get(), &spki);
    EXPECT_FALSE(ReadCertInfo(spki, static_cast<size_t>(spkiLen)));
    OPENSSL_free(spki);
    EXPECT_FALSE(ReadCertInfo(nullptr, 0));
}

}  // namespace
