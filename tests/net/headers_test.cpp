// Header lists, the content-type rule and body text decoding.
#include <gtest/gtest.h>

#include "common/text.h"
#include "net/charset.h"
#include "net/headers.h"

using namespace tidoran::net;

// The tab-led line continues Content-Type, and Values joins the parts with one blank. Names match
// regardless of case, so X-A and x-a are both found, in order. SetValue on a present name rewrites
// that line where it stands. With an empty value it removes only the first line of that name,
// leaving x-a: 2. A new name is appended at the end.
TEST(HeaderList, ValuesJoinContinuationsAndSettingReplacesInPlace) {
    THeaderList h;
    h.AddLine("Content-Type: text/plain;");
    h.AddLine("\tcharset=utf-8");
    h.AddLine("X-A: 1");
    h.AddLine("x-a: 2");
    EXPECT_EQ(h.Values("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(h.AllValues("X-A"), (std::vector<std::string>{"1", "2"}));
    h.SetValue("Content-Type", "text/html");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"Content-Type: text/html", "X-A: 1", "x-a: 2"}));
    h.SetValue("X-A", "");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"Content-Type: text/html", "x-a: 2"}));
    h.SetValue("New", "v");
    EXPECT_EQ(h.Lines().back(), "New: v");
    // An absent name gives an empty string rather than failing.
    EXPECT_EQ(h.Values("Missing"), "");
}

TEST(HeaderList, LongLinesFoldAtBlanksAndCommas) {
    std::string value;
    // 300 items make a value of some thousands of characters, far over the 1024 bound each folded
    // line must keep.
    for (int i = 0; i < 300; ++i) value += "item" + std::to_string(i) + ", ";
    const auto folded = THeaderList::Fold("X-List: " + value);
    ASSERT_GT(folded.size(), 1u);
    std::string joined;
    for (size_t i = 0; i < folded.size(); ++i) {
        EXPECT_LE(folded[i].size(), 1024u);
        if (i > 0) {
            // Every line after the first starts with a blank, so AddLine reads it as a
            // continuation of X-List.
            EXPECT_EQ(folded[i][0], ' ');
        }
        joined += folded[i];
    }
    THeaderList h;
    for (const auto& f : folded) h.AddLine(f);
    // Read back, the value is the same list with single blanks.
    EXPECT_EQ(h.Values("X-List"), tidoran::text::Trim(value));
    EXPECT_EQ(THeaderList::Fold("Short: x"), (std::vector<std::string>{"Short: x"}));
}

// A text type with no charset gets ISO-8859-1, while other types get an empty charset. The charset
// parameter is found in any case and loses its quotes. It is taken out of the returned type, while
// other parameters stay.
TEST(ContentTypeRule, CharsetParameterAndTextDefault) {
    struct Case {
        const char* value;
        const char* type;
        const char* charset;
    } const cases[] = {
        {"text/html", "text/html", "ISO-8859-1"},
        {"text/plain; charset=\"utf-8\"; format=flowed", "text/plain; format=flowed", "utf-8"},
        {"application/octet-stream", "application/octet-stream", ""},
        {"application/json; CHARSET=UTF-8", "application/json", "UTF-8"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "old", so each case shows they are always overwritten, even when
        // empty input gives two empty strings.
        std::string type = "old", charset = "old";
        SplitContentType(c.value, type, charset);
        EXPECT_EQ(type, c.type) << c.value;
        EXPECT_EQ(charset, c.charset) << c.value;
    }
    EXPECT_EQ(JoinContentType("text/html", "ISO-8859-1"), "text/html; charset=ISO-8859-1");
    // A charset name containing a blank is quoted, and an empty one adds no parameter.
    EXPECT_EQ(JoinContentType("text/html", "odd name"), "text/html; charset=\"odd name\"");
    EXPECT_EQ(JoinContentType("text/html", ""), "text/html");
}

// Charset names match in several spellings, such as iso8859-15 and ISO_8859-2. An unknown or empty
// name falls back to the byte-for-character mapping rather than failing.
TEST(BodyText, DecodesByCharsetName) {
    EXPECT_EQ(DecodeText("\xe5\xe4\xf6", "ISO-8859-1"), "\xc3\xa5\xc3\xa4\xc3\xb6");
    EXPECT_EQ(DecodeText("\xe5", "unknown-set"), "\xc3\xa5");  // byte = character
    EXPECT_EQ(DecodeText("\xe5", ""), "\xc3\xa5");
    EXPECT_EQ(DecodeText("\x80", "Windows-1252"), "\xe2\x82\xac");
    EXPECT_EQ(DecodeText("\xa4", "iso8859-15"), "\xe2\x82\xac");
    EXPECT_EQ(DecodeText("\xc0", "windows-1251"), "\xd0\x90");
    EXPECT_EQ(DecodeText("ok\xff", "utf-8"), "ok\xef\xbf\xbd");  // malformed becomes U+FFFD
    EXPECT_TRUE(IsKnownCharset("ISO_8859-2"));
    EXPECT_FALSE(IsKnownCharset("x-unknown"));
}

// The charset is found both as a charset attribute, with any case of tag and either quote style,
// and inside the content of an http-equiv tag. A page with neither gives an empty string.
TEST(BodyText, HtmlMetaCharset) {
    EXPECT_EQ(FindHtmlMetaCharset("<html><head><META charset='windows-1252'>"), "windows-1252");
    EXPECT_EQ(FindHtmlMetaCharset("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\">"),
              "iso-8859-2");
    EXPECT_EQ(FindHtmlMetaCharset("<meta name=\"x\" content=\"y\"><p>no charset</p>"), "");
}
