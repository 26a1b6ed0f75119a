// The settings file valdrin.ini, section ValdrinData, read once at start-up:
// the one beside the executable, else the user's, else the system's. Every
// value has a default, so the tool also runs without the file.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Settings of one certificate authority.
struct CaSettings {
    std::wstring Hash;     // digest of the certificate request
    std::wstring Keyname;  // provider (token) on the key
    std::wstring OID;      // purpose put into the certificate request
    std::wstring KeyPsw;   // user PIN of the key
    std::wstring UKeyDLL;  // PKCS#11 module used to unlock the key
};

// What LoadSettings fills.
struct AppSettings {
    wchar_t ServerIp[64] = {};  // as written, "https://" included
    int ServerPort = 0;
    bool ServerTls = false;     // "https://" in ServerIp, or ServerTls=1
    std::wstring ServerCaFile;  // CA file for the service's certificate; empty: system store
    std::vector<std::wstring> CaNames;                 // in CertSelect order, repeats kept
    std::map<std::wstring, CaSettings> CaSettingsMap;  // the first record of a name wins
    std::wstring ContactTips;
    std::wstring HelpUrl;
};

// Built-in defaults for what the settings file leaves out.
inline constexpr wchar_t kDefaultServerHost[] = L"127.0.0.1";
inline constexpr wchar_t kDefaultContactTips[] =
    L"技术支持电话：400-000-0000    技术支持QQ：800000000";
inline constexpr wchar_t kMarivexDefaultPin[] = L"1";
// UKeyDLL when the file names none: the unlock then uses the platform's module.
inline constexpr wchar_t kDefaultUKeyDll[] = L"ZJCAePassP11v211.dll";

// Cuts the first item off a separator-joined list: the token becomes the
// text before the first separator (left as it was when the list starts with
// one, the whole list when there is none) and the rest is returned.
std::wstring SplitHead(const std::wstring& list, std::wstring& token,
                       const std::wstring& separator);

// Reads the settings file, hands "http://host:port" (or "https://host:port")
// to MXN_SetServerHost and the CA file (null: none) to MXN_SetCaFile.
// Always returns true: a missing or unreadable file yields the defaults.
bool LoadSettingsFrom(const std::filesystem::path& iniPath, AppSettings& out);
// The same for the valdrin.ini that FindSettingsFile picks among the
// SettingsFolders of this process.
bool LoadSettings(AppSettings& out);

// The folders searched for valdrin.ini, in order: the executable's; the
// user's, $XDG_CONFIG_HOME/valdrin, or $HOME/.config/valdrin when
// XDG_CONFIG_HOME is unset, empty or relative (left out when HOME is unset or
// empty as well); the system's, SystemSettingsFolder(). The folder beside the
// executable comes first so that a copy run from its own folder keeps its own
// settings; the others serve an installed tool, whose folder users cannot write.
std::vector<std::filesystem::path> SettingsFolders(const std::filesystem::path& executableDir,
                                                   const char* xdgConfigHome, const char* home);
// <sysconfdir>/valdrin of the build (/etc/valdrin for an install under /usr).
std::filesystem::path SystemSettingsFolder();
// valdrin.ini in the first folder that has an entry of that name other than
// a folder (an unreadable file still wins, and gives the defaults); none:
// valdrin.ini in the first folder, whose absence gives every default.
std::filesystem::path FindSettingsFile(const std::vector<std::filesystem::path>& folders);

// Folder of the running executable (the first place for valdrin.ini and the help file).
std::filesystem::path ExecutableDirectory();
