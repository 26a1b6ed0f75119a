#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/TextConversion.h"

namespace {

struct RoundTrip {
    const char* utf8;
    const wchar_t* wide;
};

const RoundTrip kRoundTrips[] = {
    {"", L""},
    {"RUVA 0", L"RUVA 0"},
    {"获取证书列表成功", L"获取证书列表成功"},
    {"a\xF0\x9F\x94\x91z", L"a\U0001F511z"},  // outside the BMP
    {"50% %s %d", L"50% %s %d"},
};

TEST(TextConversion, EveryConversionRoundTripsRepresentableText) {
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_STREQ(WideToAnsiShared(c.wide), c.utf8);
        EXPECT_STREQ(AnsiToWideShared(c.utf8), c.wide);

        char* copy = WideToAnsiCopy(c.wide);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.utf8);
        std::free(copy);

        char* ansi = BstrToAnsi(c.wide);
        EXPECT_STREQ(ansi, c.utf8);
        delete[] ansi;

        BSTR bstr = AnsiToBstr(c.utf8);
        EXPECT_STREQ(bstr, c.wide);
        SysFreeString(bstr);
    }
}

TEST(TextConversion, InvalidInputIsSubstitutedNotRefused) {
    EXPECT_EQ(Utf8ToWide("a\xFF"
                         "b"),
              L"a\uFFFDb");
    EXPECT_EQ(Utf8ToWide("x\xE4\xB8"), L"x\uFFFD");  // sequence cut at the end
    EXPECT_STREQ(AnsiToWideShared("\xC0\xAF!"), L"\uFFFD\uFFFD!");
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    EXPECT_STREQ(WideToAnsiShared(lone), "a?b");
    const wchar_t tooBig[] = {static_cast<wchar_t>(0x110000), 0};
    EXPECT_STREQ(WideToAnsiShared(tooBig), "?");
}

TEST(TextConversion, Utf8ToWideStopsAtEmbeddedZero) {
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
}

TEST(TextConversion, NullInputsGiveNull) {
    EXPECT_EQ(WideToAnsiCopy(nullptr), nullptr);
    EXPECT_EQ(BstrToAnsi(nullptr), nullptr);
    EXPECT_EQ(AnsiToBstr(nullptr), nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(TextConversion, SharedResultIsValidUntilTheNextConversionOnTheThread) {
    const wchar_t* first = AnsiToWideShared("first");
    const wchar_t* second = AnsiToWideShared("second");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, L"second");
    EXPECT_EQ(WideToAnsiShared(L"x"), WideToAnsiShared(L"y"));
}

TEST(TextConversion, SharedBuffersBelongToOneThreadEach) {
    const char* mine = WideToAnsiShared(L"window thread");
    const char* theirs = nullptr;
    std::string seen;
    std::thread([&] {
        theirs = WideToAnsiShared(L"callback thread");
        seen = theirs;
    }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "window thread");
    EXPECT_EQ(seen, "callback thread");
}

TEST(TextConversion, OverlongSharedResultsAreCutAtACharacterBoundary) {
    std::wstring chinese(5000, L'证');  // 3 bytes each in UTF-8
    const char* ansi = WideToAnsiShared(chinese.c_str());
    EXPECT_EQ(std::strlen(ansi), 8190u);  // 2730 whole characters, then the terminator
    EXPECT_EQ(Utf8ToWide(ansi), std::wstring(2730, L'证'));

    std::string ascii(9000, 'a');
    EXPECT_EQ(std::wcslen(AnsiToWideShared(ascii.c_str())), kSharedBufferUnits - 1);
}

}  // namespace
