#include "foundation/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

constexpr char kEncodingTable[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr unsigned char kPad = 64;
constexpr unsigned char kForeign = 255;

// Character code -> value: 0..63 for the alphabet, 64 for "=", 255 for every
// other code. Bytes 128..255 are foreign too, so no lookup leaves the table.
constexpr std::array<unsigned char, 256> MakeDecodingTable() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kForeign;
    for (int i = 0; i <= 64; ++i) t[static_cast<unsigned char>(kEncodingTable[i])] = i;
    return t;
}
constexpr auto kDecodingTable = MakeDecodingTable();

// Two output characters for each 12-bit value: halves the lookups.
struct PairTable {
    std::array<uint16_t, 4096> pairs{};
    constexpr PairTable() {
        for (int i = 0; i < 4096; ++i) {
            auto hi = static_cast<unsigned char>(kEncodingTable[i >> 6]);
            auto lo = static_cast<unsigned char>(kEncodingTable[i & 63]);
            pairs[i] = static_cast<uint16_t>(hi | (lo << 8));  // little-endian order in memory
        }
    }
};
constexpr PairTable kPairs;

// Each output byte of a group is an OR of independent contributions of two
// input characters (every shift is cut to 8 bits), so four per-character
// tables reproduce the arithmetic exactly, foreign and pad values included.
struct GroupTables {
    std::array<uint32_t, 256> t0{}, t1{}, t2{}, t3{};
    constexpr GroupTables() {
        for (int c = 0; c < 256; ++c) {
            uint32_t x = kDecodingTable[c];
            t0[c] = (x << 2) & 0xFF;
            t1[c] = ((x >> 4) & 3) | (((x << 4) & 0xFF) << 8);
            t2[c] = (((x >> 2) & 0x0F) << 8) | (((x << 6) & 0xFF) << 16);
            t3[c] = (x & 0x3F) << 16;
        }
    }
};
constexpr GroupTables kGroups;

inline uint32_t DecodeGroup(const unsigned char* s) {
    return kGroups.t0[s[0]] | kGroups.t1[s[1]] | kGroups.t2[s[2]] | kGroups.t3[s[3]];
}

}  // namespace

std::size_t Base64Encode(char* dest, const unsigned char* src, std::size_t len) {
    if (!dest || !src) throw std::runtime_error("Invalid parameter");
    char* d = dest;
    std::size_t full = len / 3;
    for (std::size_t g = 0; g < full; ++g, src += 3, d += 4) {
        uint32_t v = (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | src[2];
        uint16_t a = kPairs.pairs[v >> 12];
        uint16_t b = kPairs.pairs[v & 0xFFF];
        std::memcpy(d, &a, 2);
        std::memcpy(d + 2, &b, 2);
    }
    std::size_t rest = len - full * 3;
    if (rest) {
        unsigned b0 = src[0];
        unsigned b1 = rest == 2 ? src[1] : 0;
        d[0] = kEncodingTable[b0 >> 2];
        d[1] = kEncodingTable[((b0 & 3) << 4) | (b1 >> 4)];
        d[2] = rest == 2 ? kEncodingTable[(b1 & 0x0F) << 2] : kEncodingTable[kPad];
        d[3] = kEncodingTable[kPad];
        d += 4;
    }
    return static_cast<std::size_t>(d - dest);
}

std::size_t Base64Decode(unsigned char* dest, const char* src, std::size_t len) {
    if (!dest || !src) throw std::runtime_error("Invalid parameter");
    if (len % 4 != 0) throw std::runtime_error("Invalid source, size is not a multiple of 4");
    if (len == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t groups = len / 4;
    std::size_t count = groups * 3;
    // Every group but the last may store 4 bytes: the next group overwrites
    // the spare one. The last stores exactly 3.
    for (std::size_t g = 0; g + 1 < groups; ++g, s += 4, dest += 3) {
        uint32_t v = DecodeGroup(s);
        std::memcpy(dest, &v, 4);
        if (s[3] == '=') count -= 1 + (s[2] == '=');
    }
    uint32_t v = DecodeGroup(s);
    dest[0] = static_cast<unsigned char>(v);
    dest[1] = static_cast<unsigned char>(v >> 8);
    dest[2] = static_cast<unsigned char>(v >> 16);
    if (s[3] == '=') count -= 1 + (s[2] == '=');
    return count;
}

std::string Base64DecodeString(const std::string& text) {
    // Position in the 64-character alphabet; anything else (including the
    // zero characters that fill a short last group) is 255.
    auto position = [](unsigned char c) -> unsigned {
        unsigned char v = kDecodingTable[c];
        return v < 64 ? v : 255;
    };
    auto isAlphabet = [](unsigned char c) {
        // The C locale's isalnum, independent of the process locale.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    };
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned char group[4];
    int held = 0;
    auto emit = [&](int count) {
        unsigned x0 = position(group[0]), x1 = position(group[1]);
        unsigned x2 = position(group[2]), x3 = position(group[3]);
        unsigned char bytes[3] = {
            static_cast<unsigned char>((x0 << 2) + ((x1 & 0x30) >> 4)),
            static_cast<unsigned char>(((x1 & 0x0F) << 4) + ((x2 & 0x3C) >> 2)),
            static_cast<unsigned char>(((x2 & 3) << 6) + x3),
        };
        out.append(reinterpret_cast<const char*>(bytes), count);
    };
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '=' || !isAlphabet(c)) break;
        group[held++] = c;
        if (held == 4) {
            emit(3);
            held = 0;
        }
    }
    if (held > 0) {
        for (int i = held; i < 4; ++i) group[i] = 0;
        emit(held - 1);
    }
    return out;
}

std::string Base64EncodeString(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    if (!bytes.empty())
        Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
    return out;
}
