// USB token library against a SoftHSM2 token made per test, and against a
// scripted fake module for the failures SoftHSM cannot produce.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SoftHsm.h"
#include "UsbToken.h"

namespace {

const char* kSoPin = "so-pin-4711";
const char* kUserPin = "739258";

class UsbTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hsm_.InitToken("usb", kSoPin, kUserPin));
        testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
        cert_ = ca_.Issue(key.get(), "CN=Unlock Me", 0xC0FFEE, "digitalSignature");
        ASSERT_TRUE(testsupport::StoreCertificates(testsupport::kSoftHsmModule, "usb", kUserPin,
                                                   {cert_.get()}));
    }

    // An empty name unloads the module, so the next test's SoftHSM reads
    // its own SOFTHSM2_CONF.
    void TearDown() override { UsbSetDllNameEx(""); }

    testsupport::SoftHsm hsm_;
    testsupport::TestCa ca_{"Valdrin RUVA Root CA", "RUVA"};
    testsupport::X509Ptr cert_;
};

TEST_F(UsbTokenTest, UnblockSetsTheNewUserPin) {
    ASSERT_EQ(UsbSetDllNameEx(testsupport::kSoftHsmModule), 0);
    uint32_t device = UsbConnectDeviceEx("C0FFEE");
    ASSERT_NE(device, 0u);
    EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), 0);
    UsbCloseDeviceEx(device);
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", "246810").ok);
    EXPECT_FALSE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", kUserPin).ok);
}

TEST_F(UsbTokenTest, RejectedPinsGiveTheirStatusesAndLeaveTheUserPin) {
    // A bare file name is looked for in the usual module folders.
    ASSERT_EQ(UsbSetDllNameEx("libsofthsm2.so"), 0);
    struct Case {
        const char* soPin;
        const char* newPin;
        int16_t status;
    } cases[] = {
        {"wrong-so-pin", "246810", 8},
        {"", "246810", 8},
        {kSoPin, "12", 9},  // SoftHSM refuses a PIN shorter than 4
        {kSoPin, "", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.soPin) + " / " + c.newPin);
        uint32_t device = UsbConnectDeviceEx("c0ffee");  // any case, as listed
        ASSERT_NE(device, 0u);
        EXPECT_EQ(UsbUnlockDeviceEx(device, c.soPin, c.newPin), c.status);
        UsbCloseDeviceEx(device);
    }
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", kUserPin).ok);
}

TEST_F(UsbTokenTest, UnknownModuleSerialOrHandleFail) {
    EXPECT_NE(UsbSetDllNameEx("/nonexistent/libnothing.so"), 0);
    EXPECT_NE(UsbSetDllNameEx("libnothing-at-all.so"), 0);
    EXPECT_NE(UsbSetDllNameEx("libc.so.6"), 0) << "not a PKCS#11 module";
    EXPECT_NE(UsbSetDllNameEx(""), 0);
    EXPECT_NE(UsbSetDllNameEx(nullptr), 0);
    EXPECT_EQ(UsbConnectDeviceEx("C0FFEE"), 0u) << "no module loaded";
    ASSERT_EQ(UsbSetDllNameEx(testsupport::kSoftHsmModule), 0);
    EXPECT_EQ(UsbConnectDeviceEx("C0FFEF"), 0u);
    EXPECT_EQ(UsbConnectDeviceEx(""), 0u);
    EXPECT_EQ(UsbConnectDeviceEx(nullptr), 0u);
    int16_t status = UsbUnlockDeviceEx(12345, kSoPin, "246810");
    EXPECT_NE(status, 0);
    EXPECT_FALSE(status >= 8 && status <= 11) << status;
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", kUserPin).ok);
}

#ifdef VALDRIN_FAKE_P11
// The fake module reads FAKE_P11_FAIL (which call fails) and FAKE_P11_CERT
// (the DER file of the one certificate it holds) when loaded.
class FakeModuleTest : public UsbTokenTest {};

TEST_F(FakeModuleTest, StatusesForLockedSoPinAndSessionAndFinaliseFailures) {
    std::string certFile = (hsm_.Dir() / "cert.der").string();
    std::vector<unsigned char> der = testsupport::Der(cert_.get());
    FILE* f = std::fopen(certFile.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    setenv("FAKE_P11_CERT", certFile.c_str(), 1);
    struct Case {
        const char* fail;
        int16_t status;
    } cases[] = {{"none", 0}, {"login-locked", 8}, {"initpin", 9}, {"close", 10}, {"finalize", 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        setenv("FAKE_P11_FAIL", c.fail, 1);
        ASSERT_EQ(UsbSetDllNameEx(VALDRIN_FAKE_P11), 0);
        uint32_t device = UsbConnectDeviceEx("C0FFEE");
        ASSERT_NE(device, 0u);
        EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), c.status);
        UsbCloseDeviceEx(device);
    }
    unsetenv("FAKE_P11_FAIL");
    unsetenv("FAKE_P11_CERT");
}
#endif

}  // namespace

#ifdef VALDRIN_WITH_KEY_STORE
#include "KeyStore.h"

namespace {

// The application holds both libraries in one process: the key store reaches
// SoftHSM through p11-kit while the token library loads it directly. An
// unblock must not finalise the module under the key store.
TEST_F(UsbTokenTest, KeyStoreKeepsWorkingAroundAnUnblock) {
    CSP_SetModule(nullptr);
    wchar_t subject[1024] = {};
    ASSERT_GT(CSP_GetUserCertSubject(L"C0FFEE", subject, 1024), 0);
    ASSERT_EQ(UsbSetDllNameEx(testsupport::kSoftHsmModule), 0);
    uint32_t device = UsbConnectDeviceEx("C0FFEE");
    ASSERT_NE(device, 0u);
    EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), 0);
    UsbCloseDeviceEx(device);
    subject[0] = 0;
    EXPECT_GT(CSP_GetUserCertSubject(L"C0FFEE", subject, 1024), 0);
    EXPECT_STREQ(subject, L"CN=Unlock Me");
    CSP_SetModule(nullptr);
}

}  // namespace
#endif
