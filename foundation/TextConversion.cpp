#include "foundation/TextConversion.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

// One iconv descriptor per direction and thread: iconv_t is not thread-safe,
// and opening one per call would dominate short conversions.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::bad_alloc();
    }
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

iconv_t FromUtf8() {
    thread_local Iconv cd("WCHAR_T", "UTF-8");
    return cd.get();
}
iconv_t ToUtf8() {
    thread_local Iconv cd("UTF-8", "WCHAR_T");
    return cd.get();
}

// Runs the whole input through cd into out (appending). A sequence that iconv
// rejects, or one cut off at the end, becomes `replacement` and the input
// moves on by `skip` bytes.
void Convert(iconv_t cd, const char* in, std::size_t len, std::size_t skip,
             std::string_view replacement, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    std::size_t left = len;
    std::size_t used = out.size();
    out.resize(used + len * 4 + 16);
    while (left > 0) {
        char* dst = out.data() + used;
        std::size_t room = out.size() - used;
        std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        used = out.size() - room;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else {  // EILSEQ, or EINVAL for a sequence cut off at the end
            std::size_t step = (errno == EINVAL || left < skip) ? left : skip;
            src += step;
            left -= step;
            out.resize(used);
            out.append(replacement);
            used = out.size();
            out.resize(used + left * 4 + 16);
        }
    }
    out.resize(used);
}

constexpr char32_t kReplacementChar = 0xFFFD;

// True for a lead byte of a sequence past U+10FFFF: F5..FF, and F4 before a
// byte of 90 or more. glibc decodes such sequences, the old five- and
// six-byte forms included, into units up to 0x7FFFFFFF.
bool StartsPastUnicode(const char* in, std::size_t len, std::size_t i) {
    auto b = static_cast<unsigned char>(in[i]);
    return b >= 0xF5 || (b == 0xF4 && i + 1 < len && static_cast<unsigned char>(in[i + 1]) >= 0x90);
}

std::wstring FromUtf8Bytes(const char* in, std::size_t len) {
    // Such a lead byte becomes 0xFF, which iconv refuses like any other bad
    // byte: the sequence then costs one U+FFFD per byte, as an overlong or
    // surrogate sequence does.
    std::string cleaned;
    for (std::size_t i = 0; i < len; ++i) {
        if (!StartsPastUnicode(in, len, i)) continue;
        if (cleaned.empty()) cleaned.assign(in, len);
        cleaned[i] = '\xFF';
    }
    if (!cleaned.empty()) in = cleaned.data();

    std::string bytes;
    const wchar_t replacement = static_cast<wchar_t>(kReplacementChar);
    Convert(FromUtf8(), in, len, 1,
            std::string_view(reinterpret_cast<const char*>(&replacement), sizeof replacement),
            bytes);
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()),
                        bytes.size() / sizeof(wchar_t));
}

bool IsCharacter(wchar_t c) {
    auto u = static_cast<char32_t>(c);
    return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
}

std::string ToUtf8Bytes(const wchar_t* in, std::size_t units) {
    // glibc encodes surrogates and values past U+10FFFF as if they were
    // characters; substitute them first so the result is always valid UTF-8.
    std::wstring cleaned;
    if (!std::all_of(in, in + units, IsCharacter)) {
        cleaned.assign(in, units);
        for (wchar_t& c : cleaned)
            if (!IsCharacter(c)) c = L'?';
        in = cleaned.data();
    }
    std::string out;
    Convert(ToUtf8(), reinterpret_cast<const char*>(in), units * sizeof(wchar_t), sizeof(wchar_t),
            "?", out);
    return out;
}

// Length of the longest prefix of utf8[0, len) that ends on a character
// boundary and is at most limit bytes long.
std::size_t Utf8PrefixLength(const std::string& utf8, std::size_t limit) {
    if (utf8.size() <= limit) return utf8.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

BSTR SysAllocString(const wchar_t* text) {
    if (!text) return nullptr;
    std::size_t n = std::wcslen(text) + 1;
    BSTR copy = new (std::nothrow) wchar_t[n];
    if (copy) std::wmemcpy(copy, text, n);
    return copy;
}

void SysFreeString(BSTR text) {
    delete[] text;
}

std::wstring Utf8ToWide(const std::string& utf8) {
    return FromUtf8Bytes(utf8.c_str(), std::strlen(utf8.c_str()));
}

const char* WideToAnsiShared(const wchar_t* text) {
    thread_local char SharedAnsiBuffer[kSharedBufferUnits];
    std::string ansi = ToUtf8Bytes(text, std::wcslen(text));
    std::size_t n = Utf8PrefixLength(ansi, kSharedBufferUnits - 1);
    std::memcpy(SharedAnsiBuffer, ansi.data(), n);
    SharedAnsiBuffer[n] = '\0';
    return SharedAnsiBuffer;
}

const wchar_t* AnsiToWideShared(const char* text) {
    thread_local wchar_t SharedWideBuffer[kSharedBufferUnits];
    std::wstring wide = FromUtf8Bytes(text, std::strlen(text));
    std::size_t n = wide.size() < kSharedBufferUnits - 1 ? wide.size() : kSharedBufferUnits - 1;
    std::wmemcpy(SharedWideBuffer, wide.data(), n);
    SharedWideBuffer[n] = L'\0';
    return SharedWideBuffer;
}

char* WideToAnsiCopy(const wchar_t* text) {
    if (!text) return nullptr;
    std::string ansi = ToUtf8Bytes(text, std::wcslen(text));
    char* copy = static_cast<char*>(std::calloc(ansi.size() + 1, 1));
    if (copy) std::memcpy(copy, ansi.data(), ansi.size());
    return copy;
}

char* BstrToAnsi(const wchar_t* text) {
    if (!text) return nullptr;
    std::string ansi;
    try {
        ansi = ToUtf8Bytes(text, std::wcslen(text));
    } catch (const std::bad_alloc&) {
        throw ComError(kEOutOfMemory);
    }
    char* copy = new (std::nothrow) char[ansi.size() + 1];
    if (!copy) throw ComError(kEOutOfMemory);
    std::memcpy(copy, ansi.c_str(), ansi.size() + 1);
    return copy;
}

BSTR AnsiToBstr(const char* text) {
    if (!text) return nullptr;
    std::wstring wide;
    try {
        wide = FromUtf8Bytes(text, std::strlen(text));
    } catch (const std::bad_alloc&) {
        throw ComError(kEOutOfMemory);
    }
    BSTR result = SysAllocString(wide.c_str());
    if (!result) throw ComError(kEOutOfMemory);
    return result;
}

std::string WideToUtf8(std::wstring_view text) {
    return ToUtf8Bytes(text.data(), text.size());
}

std::wstring Utf8ToWideString(std::string_view text) {
    return FromUtf8Bytes(text.data(), text.size());
}
