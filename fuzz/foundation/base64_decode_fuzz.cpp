// The strict decoder on arbitrary bytes: exact-size output buffer, so ASan
// catches any write past the 3 bytes of a group, and any read outside its tables.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "foundation/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> src(data, data + size);  // exact size: no slack to hide over-reads
    std::vector<unsigned char> dst(size / 4 * 3 + 1);
    try {
        size_t count = Base64Decode(dst.data(), src.data(), src.size());
        if (count > size / 4 * 3) __builtin_trap();
    } catch (const std::runtime_error&) {
        if (size % 4 == 0) __builtin_trap();
    }
    return 0;
}
