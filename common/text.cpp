/*
 * Byte-level text helpers and encoding conversions built on one UTF-8 decoder and one encoder.
 * DecodeUtf8 turns bytes into code points, with U+FFFD for anything malformed, and AppendUtf8
 * writes a code point back. The UTF-16, Windows-1252 and control-replacing conversions each
 * decode, map every code point, then re-encode. The case helpers touch only ASCII letters or
 * two-byte Latin-1 letters, so they never change a string's length.
 */
#include "common/text.h"

#include <array>

namespace tidoran::text {
namespace {

// Code points of bytes 0x80..0x9F in Windows-1252; 0 marks the five unassigned bytes.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Adding 32 maps 'A' (0x41) to 'a' (0x61); every other byte, non-ASCII ones included, passes
// unchanged.
constexpr char AsciiLowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string Trim(std::string_view s) {
    // Bytes are compared unsigned, so NUL and every control up to the space are stripped, while
    // bytes from 0x80 up, such as those of a UTF-8 no-break space, stay; an all-blank input gives
    // an empty string.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLowerOf(c);
    return out;
}

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLowerOf(a[i]) != AsciiLowerOf(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

std::string FoldLatin1Case(std::string_view utf8) {
    std::string out(utf8);
    // Only a 0xC3 lead byte can start U+00C0..U+00FF. For "Å" (C3 85) the second byte becomes A5,
    // giving "å" (C3 A5). Skipping that second byte keeps it from being read as a lead byte.
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // U+00C0..U+00DE but for U+00D7 (the multiplication sign) have lower-case forms 0x20 above.
            const unsigned char n = static_cast<unsigned char>(out[i + 1]);
            if (n >= 0x80 && n <= 0x9E && n != 0x97) out[i + 1] = static_cast<char>(n + 0x20);
            ++i;
        }
    }
    return out;
}

bool EqualsFoldingLatin1(std::string_view a, std::string_view b) {
    // Folding keeps the byte length, so unequal sizes are rejected before any copy is made, and
    // identical bytes skip both folded copies.
    return a.size() == b.size() && (a == b || FoldLatin1Case(a) == FoldLatin1Case(b));
}

// The code point's size picks the sequence length: U+00E5 becomes 0xC0|0x03 then 0x80|0x25, that
// is C3 A5; U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string DecodeUtf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += c;
            ++i;
            continue;
        }
        // A lead byte sets the length and its payload bits; a stray continuation byte, or a byte
        // from 0xF8 up, leaves len at 0. For C3 A5, the payload 0x03 is shifted six bits and
        // joined with 0x25, giving U+00E5.
        int len = 0;
        char32_t cp = 0;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (ok) {
            out += cp;
            i += len;
        } else {
            out += U'\uFFFD';
            // Only one byte is skipped on failure, so decoding resumes at the next byte and each
            // bad byte yields its own U+FFFD.
            ++i;
        }
    }
    return out;
}

std::string ReplaceControlCharacters(std::string_view utf8, char32_t replacement, bool keepLineEnds) {
    std::string out;
    out.reserve(utf8.size());
    // Malformed bytes are already U+FFFD here, which is not a control and passes. With
    // keepLineEnds false, "a", TAB, "b" becomes "a?b".
    for (char32_t cp : DecodeUtf8(utf8)) {
        const bool kept = keepLineEnds && (cp == U'\r' || cp == U'\n' || cp == U'\t');
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        AppendUtf8(out, control && !kept ? replacement : cp);
    }
    return out;
}

std::string Utf8ToCp1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char32_t cp : DecodeUtf8(utf8)) {
        // ASCII and U+00A0..U+00FF have the same byte values in Windows-1252. Other code points
        // are looked up in the table: U+20AC gives 0x80, and anything absent, U+0080..U+009F
        // included, gives '?'.
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += static_cast<char>(cp);
            continue;
        }
        char mapped = '?';
        for (size_t k = 0; k < kCp1252High.size(); ++k)
            if (kCp1252High[k] != 0 && kCp1252High[k] == cp) mapped = static_cast<char>(0x80 + k);
        out += mapped;
    }
    return out;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80 && c <= 0x9F) {
            const char16_t cp = kCp1252High[c - 0x80];
            AppendUtf8(out, cp ? cp : c);  // unassigned bytes map to the C1 control of that value
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) AppendUtf8(out, static_cast<unsigned char>(ch));
    return out;
}

std::string Utf8ToLatin1(std::string_view utf8) {
    std::string out;
    // A code point above U+FFFF becomes two surrogate units, each at least 256, and so becomes two
    // '?' bytes.
    for (char16_t unit : Utf8ToUtf16(utf8)) out += unit < 256 ? static_cast<char>(unit) : '?';
    return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (char32_t cp : DecodeUtf8(utf8)) {
        // For U+1F600, subtracting 0x10000 leaves 0xF600; its top ten bits 0x3D give D83D, and its
        // low ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // A high surrogate followed by a low one is joined and the second unit consumed: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = U+1F600. A lone surrogate of either kind becomes
        // U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    // The loop works byte by byte, so DEL and bytes from 0x80 up are copied unchanged; byte 0x01
    // becomes backslash-u0001.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::optional<std::string> PercentDecode(std::string_view s) {
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A '%' needs two more characters, so "%4" at the end fails. "a%2Fb" decodes to "a/b", and
        // a decoded '%' is not decoded again because i moves past both digits.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace tidoran::text
