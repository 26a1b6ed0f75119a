// Conversions between UTF-8, wide text and the ANSI code page. The ANSI code
// page is UTF-8 here whatever the locale, so every character survives a round
// trip; invalid input is substituted (U+FFFD for bad UTF-8, '?' for wide
// units that are no character), never reported as an error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// Capacity, in units and including the terminator, of the two shared buffers.
inline constexpr std::size_t kSharedBufferUnits = 8192;

// Owned wide string handed across the libraries' boundaries.
using BSTR = wchar_t*;
BSTR SysAllocString(const wchar_t* text);  // null in, null out
void SysFreeString(BSTR text);

// The one exception type of the COM-style conversions.
class ComError : public std::exception {
public:
    explicit ComError(uint32_t hresult) : hresult_(hresult) {}
    uint32_t hresult() const noexcept { return hresult_; }
    const char* what() const noexcept override { return "text conversion failed"; }

private:
    uint32_t hresult_;
};
inline constexpr uint32_t kEOutOfMemory = 0x8007000E;

// UTF-8 up to the first zero byte, as an owned wide string.
std::wstring Utf8ToWide(const std::string& utf8);

// Results live in buffers of kSharedBufferUnits units, one per thread: a
// result stays valid until the next conversion in the same direction on the
// same thread. A longer result is cut at a character boundary so that it and
// its terminator fit; nothing is written past the buffer.
const char* WideToAnsiShared(const wchar_t* text);
const wchar_t* AnsiToWideShared(const char* text);

// Newly allocated results; null in gives null.
char* WideToAnsiCopy(const wchar_t* text);  // release with free(); null when out of memory
char* BstrToAnsi(const wchar_t* text);      // release with delete[]; throws ComError
BSTR AnsiToBstr(const char* text);          // release with SysFreeString; throws ComError

// Plain owned conversions for code that has no use for the shapes above.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWideString(std::string_view text);
