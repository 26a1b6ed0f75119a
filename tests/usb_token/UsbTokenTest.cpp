// USB token library against a SoftHSM2 token made per test, NSS's softoken,
// and a scripted fake module for the failures SoftHSM cannot produce. The
// unlocks through p11-kit's proxy see only the modules of the test's private
// p11-kit configuration (SoftHSM unless a test registers others).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "NssToken.h"
#include "P11KitConfig.h"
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

// One call, what it must return and why it must say it failed.
struct Step {
    const char* name;
    std::function<long()> call;
    long result;
    uint32_t error;
    const char* reason;  // part of the error text; "" when the text must be empty
};

void RunSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.call(), step.result);
        EXPECT_EQ(UsbGetLastErrorEx(), step.error);
        const std::string text = UsbGetLastErrorTextEx();
        if (*step.reason)
            EXPECT_NE(text.find(step.reason), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
    }
}

TEST_F(UsbTokenTest, FailuresGiveTheirStatusAndSayWhy) {
    RunSteps({
        {"empty name", [] { return UsbSetDllNameEx(""); }, 1, USB_E_NO_MODULE_NAME, "未指定驱动库"},
        {"no module loaded", [] { return UsbConnectDeviceEx("C0FFEE"); }, 0, USB_E_NO_MODULE,
         "未加载驱动库"},
        {"missing file", [] { return UsbSetDllNameEx("/nonexistent/libnothing.so"); }, 2,
         USB_E_CANNOT_LOAD, "/nonexistent/libnothing.so: cannot open shared object file"},
        {"bare name found nowhere", [] { return UsbSetDllNameEx("libnothing-at-all.so"); }, 2,
         USB_E_CANNOT_LOAD, "libnothing-at-all.so: cannot open shared object file"},
        {"not a PKCS#11 module", [] { return UsbSetDllNameEx("libc.so.6"); }, 3, USB_E_NOT_PKCS11,
         "libc.so.6 不是PKCS#11驱动库"},
        {"loaded: the error is cleared",
         [] { return UsbSetDllNameEx(testsupport::kSoftHsmModule); }, 0, USB_E_NONE, ""},
        {"no token holds the serial", [] { return UsbConnectDeviceEx("C0FFEF"); }, 0,
         USB_E_NOT_FOUND, "没有序列号为 C0FFEF 的证书"},
        {"empty serial", [] { return UsbConnectDeviceEx(""); }, 0, USB_E_INVALID_ARG,
         "证书序列号为空"},
        {"null serial", [] { return UsbConnectDeviceEx(nullptr); }, 0, USB_E_INVALID_ARG,
         "证书序列号为空"},
        {"unknown handle", [] { return UsbUnlockDeviceEx(12345, kSoPin, "246810"); }, 1,
         USB_E_BAD_HANDLE, "12345"},
        {"closing an unknown handle", [] { return UsbCloseDeviceEx(12345); }, 1, USB_E_BAD_HANDLE,
         "12345"},
    });
    // Per thread: another thread's failure is not this one's.
    std::thread([] { EXPECT_EQ(UsbGetLastErrorEx(), USB_E_NONE); }).join();
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", kUserPin).ok);
}

// No name is the platform's module: p11-kit's proxy, which reaches this
// test's SoftHSM token through its p11-kit registration.
TEST_F(UsbTokenTest, NoNameUnblocksThroughThePlatformsModule) {
    ASSERT_EQ(UsbSetDllNameEx(nullptr), 0) << UsbGetLastErrorTextEx();
    EXPECT_EQ(UsbConnectDeviceEx("C0FFEF"), 0u);
    EXPECT_NE(std::string(UsbGetLastErrorTextEx()).find(testsupport::P11KitProxy()),
              std::string::npos)
        << UsbGetLastErrorTextEx();
    uint32_t device = UsbConnectDeviceEx("C0FFEE");
    ASSERT_NE(device, 0u) << UsbGetLastErrorTextEx();
    EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), 0) << UsbGetLastErrorTextEx();
    UsbCloseDeviceEx(device);
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, "usb", "246810").ok);
}

// NSS's softoken: its "NSS Certificate DB" token has no SO. Once its
// password (the user PIN) is set, C_Login(CKU_SO) answers
// CKR_USER_TYPE_INVALID (an SO login there only sets a first password), so
// no user PIN can be unblocked the PKCS#11 way: the unlock says that the SO
// login failed and why, and the user PIN stays as it was. The same holds by
// path with the init string and through p11-kit's proxy, where the softoken
// is registered beside SoftHSM.
class UsbTokenOnNss : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nss_.Ok());
        ASSERT_TRUE(hsm_.InitToken("usb", kSoPin, kUserPin));
        testsupport::PkeyPtr key = testsupport::NewRsaKey(2048);
        cert_ = ca_.Issue(key.get(), "CN=Unlock Me", 0xC0FFEE, "digitalSignature");
        ASSERT_TRUE(nss_.AddCertificate(testsupport::Der(cert_.get()), "unlock-me"));
        p11kit_.Register("nss", testsupport::kNssModule, nss_.InitString());
        p11kit_.Register("softhsm", testsupport::kSoftHsmModule);
    }
    void TearDown() override { UsbSetDllNameEx(""); }

    bool UserPinWorks(const std::string& pin) const {
        return testsupport::ReadToken(testsupport::kNssModule, testsupport::kNssUserToken, pin,
                                      nss_.InitString())
            .ok;
    }

    testsupport::P11KitConfig p11kit_;
    testsupport::SoftHsm hsm_;
    testsupport::NssToken nss_{kUserPin};
    testsupport::TestCa ca_{"Valdrin RUVA Root CA", "RUVA"};
    testsupport::X509Ptr cert_;
};

TEST_F(UsbTokenOnNss, SoftokenRefusesTheSoLoginAndKeepsTheUserPin) {
    const std::string init = nss_.InitString();
    const struct {
        const char* name;
        std::function<uint16_t()> load;
    } ways[] = {
        {"by path with its init string",
         [&] { return UsbSetDllNameInitEx(testsupport::kNssModule, init.c_str()); }},
        {"through p11-kit's proxy", [] { return UsbSetDllNameEx(nullptr); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_EQ(way.load(), 0) << UsbGetLastErrorTextEx();
        uint32_t device = UsbConnectDeviceEx("C0FFEE");
        ASSERT_NE(device, 0u) << UsbGetLastErrorTextEx();
        EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), USB_UNLOCK_SO_LOGIN_FAILED);
        EXPECT_EQ(UsbGetLastErrorEx(), USB_E_PIN_REFUSED);
        EXPECT_NE(std::string(UsbGetLastErrorTextEx()).find("C_Login: CKR_USER_TYPE_INVALID"),
                  std::string::npos)
            << UsbGetLastErrorTextEx();
        // The user's password is no SO PIN either.
        EXPECT_EQ(UsbUnlockDeviceEx(device, kUserPin, "246810"), USB_UNLOCK_SO_LOGIN_FAILED);
        UsbCloseDeviceEx(device);
        EXPECT_TRUE(UserPinWorks(kUserPin));
        EXPECT_FALSE(UserPinWorks("246810"));
    }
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
    // pReserved of the fake module's last C_Initialize; "(null)" for none.
    static std::string InitReserved() {
        void* module = dlopen(VALDRIN_FAKE_P11, RTLD_NOW | RTLD_NOLOAD);
        if (!module) return "(not loaded)";
        auto reserved = reinterpret_cast<const char* (*)()>(dlsym(module, "FakeP11InitReserved"));
        const char* text = reserved ? reserved() : "(no FakeP11InitReserved)";
        std::string out = text ? text : "(null)";
        dlclose(module);
        return out;
    }

    void SetUp() override {
        UsbTokenTest::SetUp();
        std::string certFile = (hsm_.Dir() / "cert.der").string();
        std::vector<unsigned char> der = testsupport::Der(cert_.get());
        FILE* f = std::fopen(certFile.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(der.data(), 1, der.size(), f);
        std::fclose(f);
        setenv("FAKE_P11_CERT", certFile.c_str(), 1);
    }
    void TearDown() override {
        UsbTokenTest::TearDown();
        unsetenv("FAKE_P11_FAIL");
        unsetenv("FAKE_P11_CERT");
    }
};

TEST_F(FakeModuleTest, StatusesOfEachFailureAndNoSoLoginWhenItCouldLockTheToken) {
    struct Case {
        const char* fail;
        const char* soPin;
        int16_t status;
        int logins;
        uint32_t error;
    } cases[] = {
        {"none", kSoPin, USB_UNLOCK_OK, 1, USB_E_NONE},
        {"login-locked", kSoPin, USB_UNLOCK_SO_LOGIN_FAILED, 1, USB_E_PIN_REFUSED},
        {"initpin", kSoPin, USB_UNLOCK_INIT_PIN_FAILED, 1, USB_E_PIN_REFUSED},
        {"close", kSoPin, USB_UNLOCK_CLOSE_FAILED, 1, USB_E_MODULE_FAILED},
        {"finalize", kSoPin, USB_UNLOCK_FINALIZE_FAILED, 1, USB_E_MODULE_FAILED},
        {"so-count-low", kSoPin, USB_UNLOCK_OK, 1, USB_E_NONE},
        {"so-locked", kSoPin, USB_UNLOCK_SO_PIN_LOCKED, 0, USB_E_SO_PIN_UNSAFE},
        {"so-final-try", kSoPin, USB_UNLOCK_SO_PIN_FINAL_TRY, 0, USB_E_SO_PIN_UNSAFE},
        {"tokeninfo", kSoPin, 15, 0, USB_E_MODULE_FAILED},
        // The SO PIN is refused before the token is asked anything.
        {"tokeninfo", "", USB_UNLOCK_SO_PIN_EMPTY, 0, USB_E_INVALID_ARG},
        {"so-locked", nullptr, USB_UNLOCK_SO_PIN_EMPTY, 0, USB_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + " / " + (c.soPin ? c.soPin : "(null)"));
        setenv("FAKE_P11_FAIL", c.fail, 1);
        ASSERT_EQ(UsbSetDllNameEx(VALDRIN_FAKE_P11), 0);
        uint32_t device = UsbConnectDeviceEx("C0FFEE");
        ASSERT_NE(device, 0u);
        EXPECT_EQ(UsbUnlockDeviceEx(device, c.soPin, "246810"), c.status);
        EXPECT_EQ(UsbGetLastErrorEx(), c.error) << UsbGetLastErrorTextEx();
        EXPECT_EQ(Calls("C_Login"), c.logins);
        EXPECT_EQ(Calls("C_OpenSession"), Calls("C_CloseSession")) << "a session left open";
        UsbCloseDeviceEx(device);
    }
}

// The module's own failures name the call and its CKR_ value.
TEST_F(FakeModuleTest, ModuleFailuresNameTheCallAndItsValue) {
    setenv("FAKE_P11_FAIL", "needs-init-string", 1);
    RunSteps({{"C_Initialize refused", [] { return UsbSetDllNameEx(VALDRIN_FAKE_P11); }, 4,
               USB_E_INIT_FAILED, "初始化失败 (C_Initialize: CKR_ARGUMENTS_BAD (0x7))"}});
    setenv("FAKE_P11_FAIL", "slotlist", 1);
    RunSteps({{"loaded", [] { return UsbSetDllNameEx(VALDRIN_FAKE_P11); }, 0, USB_E_NONE, ""},
              {"slot list refused", [] { return UsbConnectDeviceEx("C0FFEE"); }, 0,
               USB_E_MODULE_FAILED, "(C_GetSlotList: CKR_DEVICE_ERROR (0x30))"}});
}

TEST_F(FakeModuleTest, InitStringReachesCInitialize) {
    const std::string nss =
        "configdir='sql:/tmp/db' certPrefix='' keyPrefix='' secmod='secmod.db' flags=";
    const struct {
        const char* name;
        std::function<uint16_t()> load;
        std::string reserved;
    } cases[] = {
        {"without", [] { return UsbSetDllNameEx(VALDRIN_FAKE_P11); }, "(null)"},
        {"null", [] { return UsbSetDllNameInitEx(VALDRIN_FAKE_P11, nullptr); }, "(null)"},
        {"empty", [] { return UsbSetDllNameInitEx(VALDRIN_FAKE_P11, ""); }, "(null)"},
        {"NSS's", [&] { return UsbSetDllNameInitEx(VALDRIN_FAKE_P11, nss.c_str()); }, nss},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.load(), 0);
        EXPECT_EQ(InitReserved(), c.reserved);
    }

    // A module that cannot start without it gets it again when an unblock
    // has finalised it and the next connection initialises it afresh.
    setenv("FAKE_P11_FAIL", "needs-init-string", 1);
    ASSERT_EQ(UsbSetDllNameInitEx(VALDRIN_FAKE_P11, nss.c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        uint32_t device = UsbConnectDeviceEx("C0FFEE");
        ASSERT_NE(device, 0u) << UsbGetLastErrorTextEx();
        EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), USB_UNLOCK_OK);
        UsbCloseDeviceEx(device);
        EXPECT_EQ(InitReserved(), nss);
    }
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
