// Reader for INI files with the lookup rules of the Windows profile API:
// section and key names compare case-insensitively (ASCII letters), the
// first section of a name and the first key of a name within it win, values
// lose surrounding blanks and one pair of matching quotes, and are cut to the
// caller's buffer size less one. Lines starting with ";" are comments.
// The file is UTF-8 (a BOM is skipped) or UTF-16LE with a BOM; invalid bytes
// are substituted, never an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class IniFile {
public:
    // A missing or unreadable file gives an empty profile.
    static IniFile Load(const std::filesystem::path& path);
    static IniFile Parse(std::string_view bytes);

    // GetPrivateProfileString: the value, or `fallback` when the key is
    // absent; either cut to bufferSize - 1 characters (bufferSize counts the
    // terminator, so 0 gives nothing at all).
    std::wstring GetString(std::wstring_view section, std::wstring_view key,
                           std::wstring_view fallback, std::size_t bufferSize) const;

    // GetPrivateProfileInt: `fallback` when the key is absent or empty,
    // otherwise the leading decimal number as atoi reads it (blanks and a
    // sign accepted, 0 without digits), clamped to the int range.
    int GetInt(std::wstring_view section, std::wstring_view key, int fallback) const;

private:
    struct Entry {
        std::wstring key;
        std::wstring value;
    };
    struct Section {
        std::wstring name;
        std::vector<Entry> entries;
    };
    std::optional<std::wstring_view> Find(std::wstring_view section, std::wstring_view key) const;

    std::vector<Section> sections_;
};
