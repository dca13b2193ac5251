#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(AsciiRun, StopsAtTheFirstByteOutsideTheRangeWhereverItFalls) {
    // Every stop position across the sixteen- and eight-byte steps and the byte-wise tail.
    struct {
        char stop;
        unsigned char lowest;
        bool stops;
    } const cases[] = {
        {'\xC3', 0, true}, {'\x80', 1, true}, {'\xFF', 0x20, true}, {'\0', 0, false},
        {'\0', 1, true},   {'\x1F', 0x20, true}, {'\x1F', 1, false}, {' ', 0x20, false},
    };
    for (const auto& c : cases) {
        for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 40u}) {
            for (size_t at = 0; at <= len; ++at) {
                std::string s(len, 'a');
                if (at < len) s[at] = c.stop;
                const size_t expected = at < len && c.stops ? at : len;
                const std::string where = "byte " + std::to_string(static_cast<unsigned char>(c.stop)) + " at " +
                                          std::to_string(at) + " of " + std::to_string(len) + ", lowest " +
                                          std::to_string(c.lowest);
                EXPECT_EQ(AsciiRunLength(s.data(), s.size(), c.lowest), expected) << where;
                std::string copy(len, '-');
                ASSERT_EQ(CopyAsciiRun(copy.data(), s.data(), s.size(), c.lowest), expected) << where;
                EXPECT_EQ(copy.substr(0, expected), s.substr(0, expected)) << where;
            }
        }
    }
    // A later byte that the bit trick might mark does not hide the first real stop.
    const std::string mixed = std::string("abc\x01\x80xyz", 8);
    EXPECT_EQ(AsciiRunLength(mixed.data(), mixed.size(), 0x20), 3u);
}

TEST(Trimming, BlanksAndControlCharactersAtBothEnds) {
    EXPECT_EQ(Trim("  a b\t\r\n"), "a b");
    EXPECT_EQ(Trim("\x01x\x1f"), "x");
    EXPECT_EQ(Trim(" \t "), "");
    EXPECT_EQ(Trim("å"), "å");  // bytes above 0x7F stay
}

TEST(LetterCase, AsciiRulesAndTheLatin1Fold) {
    EXPECT_EQ(AsciiLower("KeeP-Alive ÅÄÖ"), "keep-alive ÅÄÖ");
    EXPECT_EQ(AsciiUpper("select åäö"), "SELECT åäö");
    EXPECT_TRUE(EqualsNoCase("Keep-Alive", "keep-alive"));
    EXPECT_FALSE(EqualsNoCase("keep-alive", "keep-alive "));
    EXPECT_FALSE(EqualsNoCase("Å", "å"));  // ASCII only
    EXPECT_TRUE(StartsWithNoCase("driver={x}", "DRIVER="));
    EXPECT_FALSE(StartsWithNoCase("DRIVE", "DRIVER="));
    EXPECT_EQ(FoldLatin1Case("ÅÄÖ É × Þ Ω ABC"), "åäö é × þ Ω abc");
    EXPECT_TRUE(EqualsFoldingLatin1("Återkom", "återKOM"));
    EXPECT_FALSE(EqualsFoldingLatin1("×", "÷"));  // U+00D7 is no letter
    EXPECT_FALSE(EqualsFoldingLatin1("a", "ab"));
}

TEST(Lines, LineEndsOfEitherKindAndALastLineWithoutOne) {
    const struct {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"\n\r\n", {"", ""}},
        {"x=1\r\r\n", {"x=1\r"}},  // only the CR of a CR LF belongs to the line end
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        ForEachLine(c.text, [&](std::string_view line) { seen.emplace_back(line); });
        EXPECT_EQ(seen, c.lines) << c.text;
    }
}
