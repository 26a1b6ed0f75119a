#include "settings/Settings.h"

#include <cstdlib>
#include <cwchar>
#include <system_error>

#ifndef VALDRIN_SYSCONFDIR
#error "VALDRIN_SYSCONFDIR (the install's configuration folder) must be defined"
#endif

#include "ServiceClient.h"
#include "foundation/TextConversion.h"
#include "settings/IniFile.h"

namespace {

constexpr wchar_t kSection[] = L"ValdrinData";
constexpr std::wstring_view kHttpsPrefix = L"https://";

bool HasHttpsPrefix(std::wstring_view host) {
    if (host.size() < kHttpsPrefix.size()) return false;
    for (std::size_t i = 0; i < kHttpsPrefix.size(); ++i) {
        const wchar_t c = host[i];
        if ((c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c) != kHttpsPrefix[i]) return false;
    }
    return true;
}

// Reads one per-CA key, e.g. "Hash_RUVA", into a 256-character buffer.
std::wstring ReadCaKey(const IniFile& ini, const wchar_t* stem, const std::wstring& ca,
                       const wchar_t* fallback) {
    return ini.GetString(kSection, std::wstring(stem) + ca, fallback, 256);
}

}  // namespace

std::wstring SplitHead(const std::wstring& list, std::wstring& token,
                       const std::wstring& separator) {
    std::size_t p = separator.empty() ? std::wstring::npos : list.find(separator);
    if (p == std::wstring::npos) {
        token = list;
        return {};
    }
    if (p > 0) token = list.substr(0, p);
    return list.substr(p + separator.size());
}

bool LoadSettingsFrom(const std::filesystem::path& iniPath, AppSettings& out) {
    const IniFile ini = IniFile::Load(iniPath);

    std::wstring certSelect = ini.GetString(kSection, L"CertSelect", L"RUVA", 1024);

    std::wstring host = ini.GetString(kSection, L"ServerIp", kDefaultServerHost, 64);
    std::wmemcpy(out.ServerIp, host.c_str(), host.size() + 1);
    // "https://" before the host, or ServerTls=1, puts the service behind TLS;
    // the prefix wins over ServerTls=0, so a written https is never lost.
    out.ServerTls = ini.GetInt(kSection, L"ServerTls", 0) != 0;
    if (HasHttpsPrefix(host)) {
        out.ServerTls = true;
        host.erase(0, kHttpsPrefix.size());
        while (!host.empty() && host.back() == L'/') host.pop_back();
    }
    out.ServerPort = ini.GetInt(kSection, L"ServerPort", out.ServerTls ? 443 : 80);

    std::wstring baseUrl =
        (out.ServerTls ? L"https://" : L"http://") + host + L":" + std::to_wstring(out.ServerPort);
    MXN_SetServerHost(baseUrl.c_str());

    // A relative path is taken from the folder of the settings file.
    out.ServerCaFile = ini.GetString(kSection, L"ServerCaFile", L"", 1024);
    const std::string folder = iniPath.parent_path().string();
    if (!out.ServerCaFile.empty() && out.ServerCaFile.front() != L'/' && !folder.empty()) {
        out.ServerCaFile = Utf8ToWideString(folder) + L"/" + out.ServerCaFile;
    }
    MXN_SetCaFile(out.ServerCaFile.empty() ? nullptr : WideToUtf8(out.ServerCaFile).c_str());

    out.CaSettingsMap.clear();
    out.CaNames.clear();
    std::wstring rest = certSelect;
    while (!rest.empty()) {
        std::wstring name;
        rest = SplitHead(rest, name, L";");
        const bool marivex = name.find(L"Marivex") != std::wstring::npos;
        CaSettings ca;
        ca.Hash = ReadCaKey(ini, L"Hash_", name, L"MD5");
        ca.Keyname = ReadCaKey(
            ini, L"Keyname_", name,
            marivex ? L"EnterSafe ePass3003 CSP v1.0" : L"EnterSafe ePass3003 CSP For RUVA v1.0");
        ca.KeyPsw = ReadCaKey(ini, L"KeyPsw_", name, marivex ? kMarivexDefaultPin : L"739258");
        ca.OID = ReadCaKey(ini, L"OID_", name, L"1.3.6.1.5.5.7.3.2");
        ca.UKeyDLL = ReadCaKey(ini, L"UKeyDLL_", name, kDefaultUKeyDll);
        out.CaSettingsMap.emplace(name, std::move(ca));  // keeps the first record of a name
        out.CaNames.push_back(name);
    }

    out.ContactTips = ini.GetString(kSection, L"ContactTips", kDefaultContactTips, 1024);
    out.HelpUrl = ini.GetString(kSection, L"HelpUrl", L"", 1024);
    return true;
}

std::filesystem::path ExecutableDirectory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path SystemSettingsFolder() {
    return std::filesystem::path(VALDRIN_SYSCONFDIR) / "valdrin";
}

std::vector<std::filesystem::path> SettingsFolders(const std::filesystem::path& executableDir,
                                                   const char* xdgConfigHome, const char* home) {
    std::vector<std::filesystem::path> folders{executableDir};
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory convention asks.
    if (xdgConfigHome && xdgConfigHome[0] == '/') {
        folders.push_back(std::filesystem::path(xdgConfigHome) / "valdrin");
    } else if (home && home[0] != '\0') {
        folders.push_back(std::filesystem::path(home) / ".config" / "valdrin");
    }
    folders.push_back(SystemSettingsFolder());
    return folders;
}

std::filesystem::path FindSettingsFile(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        std::filesystem::path file = folder / "valdrin.ini";
        std::error_code ec;
        const auto status = std::filesystem::status(file, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return file;
    }
    return folders.empty() ? std::filesystem::path() : folders.front() / "valdrin.ini";
}

bool LoadSettings(AppSettings& out) {
    const auto folders =
        SettingsFolders(ExecutableDirectory(), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    return LoadSettingsFrom(FindSettingsFile(folders), out);
}
