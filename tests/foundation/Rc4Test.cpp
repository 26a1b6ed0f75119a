#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "foundation/Rc4.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Crypt(const std::string& key, const std::string& data) {
    std::string out(data.size(), '\0');
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(data.data()),
             reinterpret_cast<unsigned char*>(out.data()), data.size());
    return out;
}

TEST(Rc4, PublishedVectors) {
    struct Case {
        std::string key, plain, cipherHex;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
        // RFC 6229, 40-bit key 0102030405, keystream offset 0.
        {std::string("\x01\x02\x03\x04\x05"), std::string(16, '\0'),
         "B2396305F03DC027CCC3524A0A1118A8"},
    };
    for (const auto& c : cases) {
        std::string cipher = Crypt(c.key, c.plain);
        EXPECT_EQ(Hex(cipher), c.cipherHex) << c.key;
        EXPECT_EQ(Crypt(c.key, cipher), c.plain) << "deciphering is enciphering";
    }
}

TEST(Rc4, UnlockDateKeyDigits) {
    struct Case {
        int year, month, day;
        const char* key;
    };
    const Case cases[] = {
        {2026, 12, 5, "2026125"}, {2026, 1, 31, "20260131"}, {2027, 10, 10, "20271010"}};
    for (const auto& c : cases) {
        std::tm date{};
        date.tm_year = c.year - 1900;
        date.tm_mon = c.month - 1;
        date.tm_mday = c.day;
        EXPECT_EQ(UnlockDateKey(date), c.key);
    }
}

}  // namespace
