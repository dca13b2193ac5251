#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Text primitives shared by every folder, and the character-set conversions. Inside the program all
// text is UTF-8; other encodings exist only at the edges (the batch file, 8-bit database columns,
// HTTP bodies, the Basic credentials).
namespace tidoran::text {

// ---- trimming and case -------------------------------------------------------------------------

// Without the blanks and control characters (bytes up to 0x20) at either end.
std::string Trim(std::string_view s);

// ASCII letters only; every other byte stays as it is.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);           // ASCII letters without regard to case
bool StartsWithNoCase(std::string_view s, std::string_view prefix);  // the same, for a prefix

// UTF-8 with the letters of ASCII and of Latin-1 (U+00C0..U+00DE but for U+00D7) in lower case:
// "ÅÄÖ" and "åäö" fold alike. The rule by which names that a user typed or a database reported are
// matched (settings keys, combo-box entries, column names).
std::string FoldLatin1Case(std::string_view utf8);
bool EqualsFoldingLatin1(std::string_view a, std::string_view b);

// ---- lines -------------------------------------------------------------------------------------

// Calls `line(std::string_view)` for each line of `text`, without its "\n" or "\r\n". A last line
// without a line end counts too; an empty text has no lines.
template <class F>
void ForEachLine(std::string_view text, F&& line) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view one = text.substr(pos, end - pos);
        pos = end + 1;
        if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
        line(one);
    }
}

// ---- scanning ----------------------------------------------------------------------------------

namespace detail {
// The scan behind AsciiRunLength and CopyAsciiRun; with `kCopy` every block scanned is stored to
// dst as well, the one that ends the run included.
template <bool kCopy>
inline size_t ScanAsciiRun(char* dst, const char* s, size_t n, unsigned char lowest) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
#ifdef __SSE2__
    // As signed bytes, the bytes of multi-byte sequences are negative: one comparison finds both.
    const __m128i low = _mm_set1_epi8(static_cast<char>(lowest));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
        if (const int m = _mm_movemask_epi8(_mm_cmplt_epi8(v, low)))
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    // The high bit of each byte that is at least 0x80 or below `lowest`. Only the lowest mark is
    // sure to be exact (a borrow may mark a byte above it), which is all that is asked of it.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if constexpr (kCopy) std::memcpy(dst + i, &w, sizeof w);
        if (const uint64_t m = (w | ((w - kOnes * lowest) & ~w)) & kHigh)
            return i + static_cast<size_t>(__builtin_ctzll(m) / 8);
    }
    for (; i < n && p[i] < 0x80 && p[i] >= lowest; ++i)
        if constexpr (kCopy) dst[i] = static_cast<char>(p[i]);
    return i;
}
}  // namespace detail

// The length of the leading run of bytes that are ASCII and not below `lowest`: 0 stops only at
// non-ASCII bytes, 1 at NUL too, 0x20 at every control character. Nearly all booking text is
// ASCII, so the run is found sixteen (or eight) bytes at a time. Inline: it sits in the batch
// writer's innermost loop.
inline size_t AsciiRunLength(const char* s, size_t n, unsigned char lowest) {
    return detail::ScanAsciiRun<false>(nullptr, s, n, lowest);
}

// The same run copied to dst in the same pass; returns its length. dst has room for n bytes: the
// bytes after the run may be written too, to be written over by the caller.
inline size_t CopyAsciiRun(char* dst, const char* s, size_t n, unsigned char lowest) {
    return detail::ScanAsciiRun<true>(dst, s, n, lowest);
}

// ---- character sets ----------------------------------------------------------------------------

// Windows-1252, the ANSI code page of a Swedish Windows. Characters it lacks become '?'.
std::string Utf8ToCp1252(std::string_view utf8);
std::string Cp1252ToUtf8(std::string_view bytes);

// ISO-8859-1: every byte is the code point of the same value.
std::string Latin1ToUtf8(std::string_view bytes);
// One byte per UTF-16 code unit: a unit below 256 is that byte, any other unit '?'.
std::string Utf8ToLatin1(std::string_view utf8);

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);  // unpaired surrogates become U+FFFD

// Decodes UTF-8; malformed sequences become U+FFFD. Appends code points to `out`.
std::u32string DecodeUtf8(std::string_view utf8);

// Text from outside made safe to show on a terminal or in a message box: every control character
// but CR, LF and TAB (ESC, DEL and the C1 controls among them) becomes `replacement`, so that no
// escape sequence reaches the screen. Without `keepLineEnds`, CR, LF and TAB are replaced too (text
// that must stay on one line).
std::string ReplaceControlCharacters(std::string_view utf8, char32_t replacement = U'?', bool keepLineEnds = true);
void AppendUtf8(std::string& out, char32_t cp);

// A JSON string in quotes; control characters escaped, everything else (UTF-8) as it is.
std::string JsonString(std::string_view utf8);

// The files of the program that keep text on lines write a byte that would break their form as
// %HH (upper-case hex): `escape(byte, index)` says which.
template <typename Escape>
void AppendPercentEncoded(std::string& out, std::string_view s, Escape&& escape) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t plain = 0;  // runs of bytes that need no escape are copied whole
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!escape(c, i)) continue;
        out.append(s.data() + plain, i - plain);
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        plain = i + 1;
    }
    out.append(s.data() + plain, s.size() - plain);
}

template <typename Escape>
std::string PercentEncode(std::string_view s, Escape&& escape) {
    std::string out;
    out.reserve(s.size());
    AppendPercentEncoded(out, s, escape);
    return out;
}

// %HH (either letter case) back to its byte; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace tidoran::text
