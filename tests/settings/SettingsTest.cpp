#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServiceClient.h"
#include "settings/Settings.h"

// Records what LoadSettings hands to the service client.
static std::vector<std::wstring> g_serverHosts;
extern "C" void MXN_SetServerHost(const wchar_t* baseAddress) {
    g_serverHosts.push_back(baseAddress);
}

namespace {

class LoadSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_serverHosts.clear();
        dir_ = std::filesystem::temp_directory_path() /
               ("valdrin-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    AppSettings Load(const std::string& body) {
        std::ofstream(dir_ / "valdrin.ini", std::ios::binary) << body;
        return LoadFile(dir_ / "valdrin.ini");
    }
    AppSettings LoadFile(const std::filesystem::path& path) {
        AppSettings s;
        s.CaNames = {L"stale"};
        s.CaSettingsMap[L"stale"] = {};
        EXPECT_TRUE(LoadSettingsFrom(path, s));
        return s;
    }

    std::filesystem::path dir_;
};

void ExpectRecord(const CaSettings& ca, const std::vector<std::wstring>& expected) {
    EXPECT_EQ((std::vector<std::wstring>{ca.Hash, ca.Keyname, ca.OID, ca.KeyPsw, ca.UKeyDLL}),
              expected);
}

TEST_F(LoadSettingsTest, MissingFileGivesEveryDefault) {
    AppSettings s = LoadFile(dir_ / "absent.ini");
    EXPECT_EQ(s.CaNames, std::vector<std::wstring>{L"RUVA"});
    ASSERT_EQ(s.CaSettingsMap.size(), 1u);
    ExpectRecord(s.CaSettingsMap.at(L"RUVA"),
                 {L"MD5", L"EnterSafe ePass3003 CSP For RUVA v1.0", L"1.3.6.1.5.5.7.3.2", L"739258",
                  L"ZJCAePassP11v211.dll"});
    EXPECT_STREQ(s.ServerIp, kDefaultServerHost);
    EXPECT_EQ(s.ServerPort, 80);
    EXPECT_EQ(g_serverHosts,
              std::vector<std::wstring>{std::wstring(L"http://") + kDefaultServerHost + L":80"});
    EXPECT_EQ(s.ContactTips, kDefaultContactTips);
    EXPECT_EQ(s.HelpUrl, L"");
}

TEST_F(LoadSettingsTest, CertSelectLists) {
    struct Case {
        std::string value;
        std::vector<std::wstring> names;
        std::size_t records;
    };
    const Case cases[] = {
        {"A;;B", {L"A", L"", L"B"}, 3},
        {";", {L""}, 1},
        {"A;", {L"A"}, 1},
        {"", {}, 0},
        {"A;A", {L"A", L"A"}, 1},
        {"A; B", {L"A", L" B"}, 2},
        {"证书;RUVA", {L"证书", L"RUVA"}, 2},
    };
    for (const auto& c : cases) {
        AppSettings s = Load("[ValdrinData]\nCertSelect=" + c.value + "\n");
        EXPECT_EQ(s.CaNames, c.names) << c.value;
        EXPECT_EQ(s.CaSettingsMap.size(), c.records) << c.value;
    }
}

TEST_F(LoadSettingsTest, PerCaKeysDefaultsAndTheMarivexRule) {
    AppSettings s = Load(
        "[ValdrinData]\n"
        "CertSelect=RUVA;XMarivexY;xmarivexy;;\n"
        "Hash_RUVA=SHA256\n"
        "Keyname_RUVA=\"Valdrin Demo\"\n"
        "KeyPsw_RUVA=\n"
        "Hash_=SHA1\n"
        "UKeyDLL_XMarivexY=/usr/lib/softhsm/libsofthsm2.so\n");
    EXPECT_EQ(s.CaNames, (std::vector<std::wstring>{L"RUVA", L"XMarivexY", L"xmarivexy", L""}));
    ExpectRecord(s.CaSettingsMap.at(L"RUVA"),
                 {L"SHA256", L"Valdrin Demo", L"1.3.6.1.5.5.7.3.2", L"", L"ZJCAePassP11v211.dll"});
    ExpectRecord(s.CaSettingsMap.at(L"XMarivexY"),
                 {L"MD5", L"EnterSafe ePass3003 CSP v1.0", L"1.3.6.1.5.5.7.3.2", kMarivexDefaultPin,
                  L"/usr/lib/softhsm/libsofthsm2.so"});
    // Other letter case misses the Marivex defaults, yet finds the same keys:
    // key names compare case-insensitively.
    ExpectRecord(s.CaSettingsMap.at(L"xmarivexy"),
                 {L"MD5", L"EnterSafe ePass3003 CSP For RUVA v1.0", L"1.3.6.1.5.5.7.3.2", L"739258",
                  L"/usr/lib/softhsm/libsofthsm2.so"});
    EXPECT_EQ(s.CaSettingsMap.at(L"").Hash, L"SHA1");  // the bare stem "Hash_"
}

TEST_F(LoadSettingsTest, AddressLimitsAndOverlongValues) {
    std::string longHost(70, 'h');
    std::string longTips(5000, 't');
    AppSettings s =
        Load("[ValdrinData]\nServerIp=" + longHost + "\nServerPort=8443x\nContactTips=" + longTips +
             "\nHelpUrl=https://help.example/valdrin\nHash_RUVA=" + std::string(300, 'x') + "\n");
    EXPECT_EQ(std::wstring(s.ServerIp), std::wstring(63, L'h'));
    EXPECT_EQ(s.ServerPort, 8443);
    EXPECT_EQ(g_serverHosts.back(), L"http://" + std::wstring(63, L'h') + L":8443");
    EXPECT_EQ(s.ContactTips, std::wstring(1023, L't'));
    EXPECT_EQ(s.HelpUrl, L"https://help.example/valdrin");
    EXPECT_EQ(s.CaSettingsMap.at(L"RUVA").Hash, std::wstring(255, L'x'));

    s = Load("[ValdrinData]\nServerPort=not a number\n");
    EXPECT_EQ(s.ServerPort, 0);
    EXPECT_EQ(g_serverHosts.back(), std::wstring(L"http://") + kDefaultServerHost + L":0");
}

TEST(SplitHead, CutsTheFirstItem) {
    struct Case {
        std::wstring list, separator, token, rest;
    };
    const Case cases[] = {
        {L"A;B;C", L";", L"A", L"B;C"},
        {L";B", L";", L"", L"B"},  // leading separator leaves the token as it was
        {L"A", L";", L"A", L""},
        {L"A;", L";", L"A", L""},
        {L"x||1&&&y||2", L"&&&", L"x||1", L"y||2"},
        {L"&&&", L"&&&", L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring token;
        EXPECT_EQ(SplitHead(c.list, token, c.separator), c.rest) << c.list;
        EXPECT_EQ(token, c.token) << c.list;
    }
    std::wstring kept = L"kept";
    SplitHead(L";B", kept, L";");
    EXPECT_EQ(kept, L"kept");
}

}  // namespace
