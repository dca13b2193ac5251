#pragma once
#include <string>
#include <string_view>

// Character-set conversions. Inside the program all text is UTF-8; other encodings exist only at the
// edges (the batch file, 8-bit database columns, HTTP bodies, the Basic credentials).
namespace tidoran::text {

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
// but CR, LF and TAB (ESC, DEL and the C1 controls among them) becomes '?', so that no escape
// sequence reaches the screen.
std::string ReplaceControlCharacters(std::string_view utf8);
void AppendUtf8(std::string& out, char32_t cp);

// A JSON string in quotes; control characters escaped, everything else (UTF-8) as it is.
std::string JsonString(std::string_view utf8);

}  // namespace tidoran::text
