// The INI reader on arbitrary file contents, with the lookups LoadSettings makes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IniFile ini = IniFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const wchar_t* key : {L"CertSelect", L"ServerIp", L"Hash_RUVA", L""}) {
        if (ini.GetString(L"ValdrinData", key, L"default", 64).size() > 63) __builtin_trap();
        ini.GetInt(L"ValdrinData", key, 80);
    }
    return 0;
}
