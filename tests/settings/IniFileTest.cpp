#include <gtest/gtest.h>

#include <string>

#include "settings/IniFile.h"

namespace {

TEST(IniFile, LookupRules) {
    const IniFile ini = IniFile::Parse(
        "; comment\n"
        "[ValdrinData]\r\n"
        "  Plain =  spaced value  \r\n"
        "Quoted=\"  inner  \"\n"
        "Single='x'\n"
        "Unbalanced=\"x\n"
        "Empty=\n"
        "dup=first\n"
        "DUP=second\n"
        "NoEquals\n"
        "[valdrindata]\n"
        "Later=from second section\n"
        "[Other]\n"
        "Plain=other\n");
    struct Case {
        const wchar_t* key;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"plain", L"spaced value"},  // case-insensitive key, blanks trimmed
        {L"Quoted", L"  inner  "},    // one pair of quotes removed, inside kept
        {L"Single", L"x"},
        {L"Unbalanced", L"\"x"},
        {L"Empty", L""},         // present but empty: empty, not the default
        {L"Dup", L"first"},      // the first key of a name wins
        {L"Later", L"default"},  // only the first section of a name is searched
        {L"NoEquals", L"default"},
        {L"Missing", L"default"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.GetString(L"VALDRINDATA", c.key, L"default", 64), c.expected) << c.key;
    EXPECT_EQ(ini.GetString(L"Other", L"Plain", L"", 64), L"other");
}

TEST(IniFile, ValuesAndDefaultsAreCutToTheBuffer) {
    const IniFile ini = IniFile::Parse("[S]\nK=abcdef\n");
    EXPECT_EQ(ini.GetString(L"S", L"K", L"", 4), L"abc");
    EXPECT_EQ(ini.GetString(L"S", L"X", L"uvwxyz", 3), L"uv");
    EXPECT_EQ(ini.GetString(L"S", L"K", L"", 0), L"");
}

TEST(IniFile, IntegersReadLikeAtoi) {
    const IniFile ini =
        IniFile::Parse("[S]\nA=8080\nB= 42x\nC=abc\nD=-7\nE=\nF=99999999999\nG=+3\n");
    struct Case {
        const wchar_t* key;
        int expected;
    };
    const Case cases[] = {{L"A", 8080}, {L"B", 42},         {L"C", 0}, {L"D", -7},
                          {L"E", 80},   {L"F", 2147483647}, {L"G", 3}, {L"Missing", 80}};
    for (const auto& c : cases) EXPECT_EQ(ini.GetInt(L"S", c.key, 80), c.expected) << c.key;
}

TEST(IniFile, EncodingsAndBrokenFiles) {
    // UTF-8 with a BOM.
    EXPECT_EQ(IniFile::Parse("\xEF\xBB\xBF[S]\nK=证书\n").GetString(L"S", L"K", L"", 64), L"证书");
    // UTF-16LE with a BOM, as Windows writes Unicode profiles.
    std::u16string u16 = u"[S]\r\nK=证书\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : u16) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    EXPECT_EQ(IniFile::Parse(bytes).GetString(L"S", L"K", L"", 64), L"证书");
    // Latin-1 bytes are not UTF-8: substituted, the rest still read.
    EXPECT_EQ(IniFile::Parse("[S]\nK=caf\xE9\nL=ok\n").GetString(L"S", L"K", L"", 64),
              L"caf\uFFFD");
    EXPECT_EQ(IniFile::Parse("[S]\nK=caf\xE9\nL=ok\n").GetString(L"S", L"L", L"", 64), L"ok");
    // Binary garbage and a key before any section.
    EXPECT_EQ(IniFile::Parse(std::string("K=v\n\0\0[\xFF\n", 9)).GetString(L"S", L"K", L"d", 64),
              L"d");
    EXPECT_EQ(IniFile::Load("/nonexistent/valdrin.ini").GetString(L"S", L"K", L"d", 64), L"d");
}

}  // namespace
