// What the timing module in front of SoftHSM hands out: per PKCS#11 function,
// the calls so far and the wall time spent in SoftHSM, since the module was
// loaded. A reader takes two snapshots and subtracts.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ValdrinBenchTokenCall {
    const char* name;  // "C_Sign", ...
    std::uint64_t calls;
    std::uint64_t nanoseconds;
};

// Fills up to `capacity` entries (one per function, in the function list's
// order) and returns the number of functions.
using ValdrinBenchTokenTimesFn = std::size_t (*)(ValdrinBenchTokenCall* out, std::size_t capacity);
}
