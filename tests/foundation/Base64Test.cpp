#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Base64.h"

namespace {

struct Vector {
    std::string bytes;
    std::string text;
};

// RFC 4648 test vectors.
const Vector kVectors[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

std::string EncodeWithSentinel(const std::string& bytes, std::size_t* count) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '#');
    *count = Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size());
    return out;
}

// The decoder's arithmetic written out plainly, group by group.
std::vector<unsigned char> ReferenceDecode(const std::string& s, std::size_t* count) {
    auto value = [](unsigned char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return 64;
        return 255;
    };
    std::vector<unsigned char> out;
    *count = 0;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        unsigned x0 = value(s[i]), x1 = value(s[i + 1]), x2 = value(s[i + 2]), x3 = value(s[i + 3]);
        out.push_back(static_cast<unsigned char>((x0 << 2) | ((x1 >> 4) & 3)));
        out.push_back(static_cast<unsigned char>((x1 << 4) | ((x2 >> 2) & 0x0F)));
        out.push_back(static_cast<unsigned char>((x2 << 6) | (x3 & 0x3F)));
        *count += 3;
        if (x3 == 64) {
            *count -= 1;
            if (x2 == 64) *count -= 1;
        }
    }
    return out;
}

TEST(Base64Encode, KnownVectorsWithoutTerminator) {
    for (const auto& v : kVectors) {
        std::size_t count = 0;
        std::string out = EncodeWithSentinel(v.bytes, &count);
        EXPECT_EQ(count, v.text.size()) << v.bytes;
        EXPECT_EQ(out.substr(0, count), v.text);
        EXPECT_EQ(out[count], '#') << "wrote past its count";
    }
}

TEST(Base64Encode, LongInputHasNoLineBreaks) {
    std::string bytes(3000, '\xAB');
    std::size_t count = 0;
    std::string out = EncodeWithSentinel(bytes, &count);
    EXPECT_EQ(count, 4000u);
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64Encode, NullBufferThrows) {
    unsigned char src[1] = {0};
    char dst[4];
    EXPECT_THROW(
        {
            try {
                Base64Encode(nullptr, src, 1);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid parameter");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(Base64Encode(dst, nullptr, 0), std::runtime_error);
}

TEST(Base64Decode, KnownVectorsCountPadsButWriteWholeGroups) {
    for (const auto& v : kVectors) {
        std::vector<unsigned char> out(v.text.size() / 4 * 3 + 1, 0);
        std::size_t count = Base64Decode(out.data(), v.text.data(), v.text.size());
        EXPECT_EQ(count, v.bytes.size()) << v.text;
        EXPECT_EQ(std::string(out.begin(), out.begin() + count), v.bytes);
        for (std::size_t i = count; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << v.text;
    }
}

TEST(Base64Decode, ArgumentErrorsThrowBeforeWriting) {
    struct Case {
        bool nullDest;
        const char* src;
        std::size_t len;
        const char* message;
    };
    const Case cases[] = {
        {false, "Zm9vY", 5, "Invalid source, size is not a multiple of 4"},
        {true, "Zm9vY", 5, "Invalid parameter"},  // the null test comes first
        {false, nullptr, 4, "Invalid parameter"},
    };
    for (const auto& c : cases) {
        unsigned char out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
        try {
            Base64Decode(c.nullDest ? nullptr : out, c.src, c.len);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        for (unsigned char b : out) EXPECT_EQ(b, 7);
    }
    unsigned char out[1];
    EXPECT_EQ(Base64Decode(out, "", 0), 0u);
}

TEST(Base64Decode, PadPositionsAndForeignCharactersFollowTheGroupArithmetic) {
    const std::string cases[] = {
        "QQ=B",              // "=" third but not fourth: counts 3
        "QQ==QUJD",          // inner pad lowers the count while later groups go on
        "Zm9 Yg==",          // a blank inside
        "Zm\n9",             // a line break inside
        "\x80\xFF\xC3\xA9",  // bytes outside the table's range
    };
    for (const auto& s : cases) {
        std::size_t expectedCount = 0;
        auto expected = ReferenceDecode(s, &expectedCount);
        std::vector<unsigned char> out(expected.size(), 0);
        EXPECT_EQ(Base64Decode(out.data(), s.data(), s.size()), expectedCount) << s;
        EXPECT_EQ(out, expected) << s;
    }
    std::size_t count = 0;
    ReferenceDecode("QQ==QUJD", &count);
    EXPECT_EQ(count, 4u);
}

TEST(Base64Decode, AgreesWithTheArithmeticOnRandomText) {
    std::mt19937 rng(42);
    for (int round = 0; round < 500; ++round) {
        std::string s(4 * (1 + rng() % 40), '\0');
        for (char& c : s) c = static_cast<char>(rng() % 256);
        std::size_t expectedCount = 0;
        auto expected = ReferenceDecode(s, &expectedCount);
        std::vector<unsigned char> out(expected.size(), 0);
        ASSERT_EQ(Base64Decode(out.data(), s.data(), s.size()), expectedCount);
        ASSERT_EQ(out, expected);
    }
}

TEST(Base64, RoundTripsEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 300; ++n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::string text = Base64EncodeString(bytes);
        std::vector<unsigned char> out(text.size() / 4 * 3 + 1, 0);
        std::size_t count = Base64Decode(out.data(), text.data(), text.size());
        ASSERT_EQ(std::string(out.begin(), out.begin() + count), bytes);
        ASSERT_EQ(Base64DecodeString(text), bytes);
    }
}

TEST(Base64DecodeString, StopsAtThePadOrTheFirstForeignCharacter) {
    const Vector cases[] = {
        {"Man", "TWFu"},
        {"Man", "TWFu\nTWFu"},  // first line only
        {"M", "TQ"},            // two characters without pad
        {"Ma", "TWE"},          // three characters
        {"", "T"},              // one character
        {"", "=TWFu"},          // starts with the pad
        {"M", "TQ==TWFu"},      // later valid text is ignored
        {"", "\xC3\xA9TWFu"},   // non-ASCII stops at once
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64DecodeString(c.text), c.bytes) << c.text;
}

}  // namespace
