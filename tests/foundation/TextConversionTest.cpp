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
    {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},      // the last code point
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
}

TEST(TextConversion, UnitsThatAreNoCharacterBecomeQuestionMarks) {
    for (char32_t unit : {0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(static_cast<unsigned long>(unit));
        const wchar_t text[] = {L'a', static_cast<wchar_t>(unit), L'b', 0};
        EXPECT_STREQ(WideToAnsiShared(text), "a?b");
        EXPECT_EQ(WideToUtf8(text), "a?b");
        char* copy = WideToAnsiCopy(text);
        EXPECT_STREQ(copy, "a?b");
        std::free(copy);
        char* ansi = BstrToAnsi(text);
        EXPECT_STREQ(ansi, "a?b");
        delete[] ansi;
    }
}

TEST(TextConversion, SequencesPastU10FFFFGiveOneReplacementPerByte) {
    const std::wstring r = L"\uFFFD";
    const struct {
        const char* utf8;
        std::wstring wide;
    } cases[] = {
        {"a\xF4\x90\x80\x80z", L"a" + r + r + r + r + L"z"},  // U+110000
        {"\xF7\xBF\xBF\xBF", r + r + r + r},
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r},  // five-byte form
        {"\xFC\x84\x80\x80\x80\x80", r + r + r + r + r + r},
        {"\xFD\xBF\xBF\xBF\xBF\xBF!", r + r + r + r + r + r + L"!"},
        {"x\xF4\x90\x80", L"x" + r + r + r},  // cut off, but F4 90 starts nothing
        // For contrast, as before: a character cut off at the end is one
        // replacement, a surrogate one per byte.
        {"x\xF4\x8F\xBF", L"x" + r},
        {"\xED\xA0\x80", r + r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(Utf8ToWideString(c.utf8), c.wide);
        EXPECT_EQ(AnsiToWideShared(c.utf8), c.wide);
        BSTR bstr = AnsiToBstr(c.utf8);
        EXPECT_EQ(std::wstring(bstr), c.wide);
        SysFreeString(bstr);
    }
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
