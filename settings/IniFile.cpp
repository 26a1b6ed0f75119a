/*
 * Reads an INI profile into memory and answers lookups by section and key, with names compared
 * case-insensitively for ASCII letters. Load accepts only a regular, fully readable file and turns
 * every failure into an empty IniFile, so callers get their fallbacks. Parse decodes the bytes to
 * wide text (UTF-16LE after an FF FE mark, otherwise UTF-8 with an optional mark) and splits it
 * into sections of key/value entries in file order. Find searches the first section of a name, and
 * GetString and GetInt build on it.
 */
#include "settings/IniFile.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>

#include "foundation/TextConversion.h"

namespace {

// Newline is left out because Parse splits lines on it; counting CR as blank lets Trim strip CRLF
// endings.
bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f';
}

std::wstring_view Trim(std::wstring_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Only A to Z are folded; every other character must match exactly.
wchar_t FoldAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return FoldAscii(x) == FoldAscii(y); });
}

std::wstring DecodeFile(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // UTF-16LE, as Windows writes "Unicode" profiles. Surrogate pairs are
        // joined; a lone surrogate becomes U+FFFD.
        std::wstring out;
        out.reserve(bytes.size() / 2);
        // Requiring i + 1 in range drops an odd final byte.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char32_t u = static_cast<unsigned char>(bytes[i]) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8);
            // Example: bytes 3D D8 00 DE give u = 0xD83D and lo = 0xDE00, joined as 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
                char32_t lo = static_cast<unsigned char>(bytes[i + 2]) |
                              (static_cast<unsigned char>(bytes[i + 3]) << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    out.push_back(
                        static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
                    i += 2;
                    continue;
                }
            }
            out.push_back(static_cast<wchar_t>((u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u));
        }
        return out;
    }
    // Without the FF FE mark the bytes are read as UTF-8; the UTF-8 mark is removed so it does not
    // become part of the first line.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return Utf8ToWideString(bytes);
}

}  // namespace

IniFile IniFile::Load(const std::filesystem::path& path) {
    // Only a regular file is read: opening a FIFO of that name would wait for
    // a writer and hold up the start-up for good.
    std::error_code ec;
    // The error_code overload turns a failed status check into false instead of an exception.
    if (!std::filesystem::is_regular_file(path, ec)) return IniFile();
    std::ifstream in(path, std::ios::binary);
    if (!in) return IniFile();
    std::string bytes;
    try {
        // A read error (e.g. the path is a folder, which opens but cannot be
        // read) throws out of the stream buffer whatever the stream's
        // exception mask says; it must cost the defaults, not the start-up.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return IniFile();
    }
    // A bad stream means the read stopped partway, and partial contents are not parsed.
    if (in.bad()) return IniFile();
    return Parse(bytes);
}

IniFile IniFile::Parse(std::string_view bytes) {
    IniFile ini;
    std::wstring text = DecodeFile(bytes);
    std::wstring_view rest = text;
    Section* current = nullptr;
    while (!rest.empty()) {
        std::size_t eol = rest.find(L'\n');
        std::wstring_view line = Trim(rest.substr(0, eol));
        rest = eol == std::wstring_view::npos ? std::wstring_view() : rest.substr(eol + 1);
        // Only a line that starts with ';' is a comment; a ';' later in a value stays part of it.
        if (line.empty() || line.front() == L';') continue;
        if (line.front() == L'[') {
            std::size_t close = line.find(L']');
            // A missing ']' takes the rest of the line as the name, so "[ Main" gives "Main"; text
            // after ']' is ignored.
            std::wstring_view name = Trim(
                line.substr(1, close == std::wstring_view::npos ? line.size() - 1 : close - 1));
            ini.sections_.push_back(Section{std::wstring(name), {}});
            // Taken after the push_back, so no earlier reallocation can leave it dangling; it is
            // used only until the next section line replaces it.
            current = &ini.sections_.back();
            continue;
        }
        std::size_t eq = line.find(L'=');
        // Lines before the first section and lines without '=' are dropped; the key ends at the
        // first '=', so a value may contain '='.
        if (!current || eq == std::wstring_view::npos) continue;
        std::wstring_view value = Trim(line.substr(eq + 1));
        // One pair of matching quotes is stripped: "a b" becomes a b, but a value opening with a
        // double quote and closing with a single quote is kept whole.
        if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        current->entries.push_back(
            Entry{std::wstring(Trim(line.substr(0, eq))), std::wstring(value)});
    }
    return ini;
}

std::optional<std::wstring_view> IniFile::Find(std::wstring_view section,
                                               std::wstring_view key) const {
    for (const Section& s : sections_) {
        if (!SameName(s.name, section)) continue;
        // Only the first section of a name is searched, as the profile API does.
        for (const Entry& e : s.entries)
            if (SameName(e.key, key)) return std::wstring_view(e.value);
        return std::nullopt;
    }
    return std::nullopt;
}

std::wstring IniFile::GetString(std::wstring_view section, std::wstring_view key,
                                std::wstring_view fallback, std::size_t bufferSize) const {
    // At most bufferSize - 1 characters are kept, room for a terminator: "abcdef" with bufferSize
    // 4 gives "abc", and the fallback is cut the same way.
    if (bufferSize == 0) return {};
    std::wstring_view value = Find(section, key).value_or(fallback);
    return std::wstring(value.substr(0, std::min(value.size(), bufferSize - 1)));
}

int IniFile::GetInt(std::wstring_view section, std::wstring_view key, int fallback) const {
    std::optional<std::wstring_view> found = Find(section, key);
    // A value with no leading digits gives 0, not the fallback: "abc" yields 0 and "12x" yields
    // 12.
    if (!found || found->empty()) return fallback;
    std::wstring_view v = *found;
    std::size_t i = 0;
    while (i < v.size() && (IsBlank(v[i]) || v[i] == L'\n')) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == L'+' || v[i] == L'-')) negative = v[i++] == L'-';
    long long n = 0;
    for (; i < v.size() && v[i] >= L'0' && v[i] <= L'9'; ++i) {
        n = n * 10 + (v[i] - L'0');
        // Capping at INT_MAX + 1 keeps long digit runs from overflowing and lets "-2147483648"
        // reach INT_MIN exactly; "99999999999" ends clamped to INT_MAX.
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}
