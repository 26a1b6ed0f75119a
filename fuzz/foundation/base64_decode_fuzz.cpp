// The strict decoder on arbitrary bytes: exact-size output buffer, so ASan
// catches any write past the 3 bytes of a group, and any read outside its tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact sizes, and non-null even when empty: no slack to hide over-reads.
    std::unique_ptr<char[]> src(new char[size]);
    std::memcpy(src.get(), data, size);
    std::unique_ptr<unsigned char[]> dst(new unsigned char[size / 4 * 3]);
    try {
        size_t count = Base64Decode(dst.get(), src.get(), size);
        if (count > size / 4 * 3) __builtin_trap();
    } catch (const std::runtime_error&) {
        if (size % 4 == 0) __builtin_trap();
    }
    return 0;
}
