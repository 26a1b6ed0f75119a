// USB token library against a SoftHSM2 token made per test, and against a
// scripted fake module for the failures SoftHSM cannot produce.
#include <gtest/gtest.h>

#include <dlfcn.h>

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
        {"wrong-so-pin", "246810", USB_UNLOCK_SO_LOGIN_FAILED},
        {"", "246810", USB_UNLOCK_SO_PIN_EMPTY},
        {nullptr, "246810", USB_UNLOCK_SO_PIN_EMPTY},
        {kSoPin, "12", USB_UNLOCK_INIT_PIN_FAILED},  // SoftHSM refuses a PIN shorter than 4
        {kSoPin, "", USB_UNLOCK_INIT_PIN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.soPin ? c.soPin : "(null)") + " / " + c.newPin);
        uint32_t device = UsbConnectDeviceEx("c0ffee");  // any case, as listed
        ASSERT_NE(device, 0u);
        EXPECT_EQ(UsbUnlockDeviceEx(device, c.soPin, c.newPin), c.status);
        UsbCloseDeviceEx(device);
    }
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", kUserPin).ok);
}

// SoftHSM marks the SO PIN count low after any wrong SO PIN and never locks
// it: that mark alone must not keep the right SO PIN out.
TEST_F(UsbTokenTest, RightSoPinStillUnblocksAfterAWrongOne) {
    ASSERT_EQ(UsbSetDllNameEx(testsupport::kSoftHsmModule), 0);
    uint32_t device = UsbConnectDeviceEx("C0FFEE");
    ASSERT_NE(device, 0u);
    EXPECT_EQ(UsbUnlockDeviceEx(device, "wrong-so-pin", "246810"), USB_UNLOCK_SO_LOGIN_FAILED);
    std::string slots;
    ASSERT_EQ(testsupport::RunProgram(
                  {"pkcs11-tool", "--module", testsupport::kSoftHsmModule, "--list-slots"}, &slots),
              0);
    ASSERT_NE(slots.find("SO PIN count low"), std::string::npos) << slots;
    EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), USB_UNLOCK_OK);
    UsbCloseDeviceEx(device);
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", "246810").ok);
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
// The fake module reads FAKE_P11_FAIL (what goes wrong) and FAKE_P11_CERT
// (the DER file of the one certificate it holds) when loaded.
class FakeModuleTest : public UsbTokenTest {
protected:
    // How often the loaded fake module saw the named call; -1: not loaded.
    static int Calls(const char* name) {
        void* module = dlopen(VALDRIN_FAKE_P11, RTLD_NOW | RTLD_NOLOAD);
        if (!module) return -1;
        auto calls = reinterpret_cast<int (*)(const char*)>(dlsym(module, "FakeP11Calls"));
        int n = calls ? calls(name) : -1;
        dlclose(module);
        return n;
    }
};

TEST_F(FakeModuleTest, StatusesOfEachFailureAndNoSoLoginWhenItCouldLockTheToken) {
    std::string certFile = (hsm_.Dir() / "cert.der").string();
    std::vector<unsigned char> der = testsupport::Der(cert_.get());
    FILE* f = std::fopen(certFile.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    setenv("FAKE_P11_CERT", certFile.c_str(), 1);
    struct Case {
        const char* fail;
        const char* soPin;
        int16_t status;
        int logins;
    } cases[] = {
        {"none", kSoPin, USB_UNLOCK_OK, 1},
        {"login-locked", kSoPin, USB_UNLOCK_SO_LOGIN_FAILED, 1},
        {"initpin", kSoPin, USB_UNLOCK_INIT_PIN_FAILED, 1},
        {"close", kSoPin, USB_UNLOCK_CLOSE_FAILED, 1},
        {"finalize", kSoPin, USB_UNLOCK_FINALIZE_FAILED, 1},
        {"so-count-low", kSoPin, USB_UNLOCK_OK, 1},
        {"so-locked", kSoPin, USB_UNLOCK_SO_PIN_LOCKED, 0},
        {"so-final-try", kSoPin, USB_UNLOCK_SO_PIN_FINAL_TRY, 0},
        {"tokeninfo", kSoPin, 15, 0},
        // The SO PIN is refused before the token is asked anything.
        {"tokeninfo", "", USB_UNLOCK_SO_PIN_EMPTY, 0},
        {"so-locked", nullptr, USB_UNLOCK_SO_PIN_EMPTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + " / " + (c.soPin ? c.soPin : "(null)"));
        setenv("FAKE_P11_FAIL", c.fail, 1);
        ASSERT_EQ(UsbSetDllNameEx(VALDRIN_FAKE_P11), 0);
        uint32_t device = UsbConnectDeviceEx("C0FFEE");
        ASSERT_NE(device, 0u);
        EXPECT_EQ(UsbUnlockDeviceEx(device, c.soPin, "246810"), c.status);
        EXPECT_EQ(Calls("C_Login"), c.logins);
        EXPECT_EQ(Calls("C_OpenSession"), Calls("C_CloseSession")) << "a session left open";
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
