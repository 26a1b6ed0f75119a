// The lenient decoder and the conversions on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Base64.h"
#include "foundation/TextConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes = Base64DecodeString(text);
    if (bytes.size() > size) __builtin_trap();
    std::wstring wide = Utf8ToWide(text);
    const char* ansi = WideToAnsiShared(wide.c_str());
    if (Utf8ToWide(ansi).size() > wide.size()) __builtin_trap();
    AnsiToWideShared(text.c_str());
    return 0;
}
