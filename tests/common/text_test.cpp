#include <gtest/gtest.h>

#include "common/text.h"

using namespace tidoran::text;

TEST(Cp1252, RoundTripsSwedishAndEuroAndReplacesTheRest) {
    EXPECT_EQ(Utf8ToCp1252("åäö ÅÄÖ €"), "\xE5\xE4\xF6 \xC5\xC4\xD6 \x80");
    EXPECT_EQ(Cp1252ToUtf8("\xE5\xE4\xF6 \x80"), "åäö €");
    EXPECT_EQ(Utf8ToCp1252("Ж😀"), "??");
    EXPECT_EQ(Utf8ToCp1252("a\xFF" "b"), "a?b");  // malformed UTF-8
}

TEST(Utf16, SurrogatePairsAndUnpairedHalves) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("x😀é")), "x😀é");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Latin1, UnitsAbove255BecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToLatin1("é€"), "\xE9?");
    EXPECT_EQ(Latin1ToUtf8("\xE9"), "é");
}

TEST(ControlCharacters, OnlyLineEndsAndTabsSurvive) {
    struct {
        std::string in, out;
    } const cases[] = {
        {"plain åäö €", "plain åäö €"},
        {"rad\r\nrad\tflik", "rad\r\nrad\tflik"},
        {"\x1b]0;title\x07", "?]0;title?"},             // the window title
        {"\x1b[2J\x1b[31m4 SMS", "?[2J?[31m4 SMS"},     // clear screen, red
        {std::string("a\0b", 3), "a?b"},
        {"del\x7f", "del?"},
        {"csi\xc2\x9b" "31m", "csi?31m"},               // the one-character CSI (C1)
        {"bad\xff", "bad\xef\xbf\xbd"},                 // not UTF-8: the replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceControlCharacters(c.in), c.out) << c.in;
}
