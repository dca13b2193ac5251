// Format settings and the text rules for numbers, dates and times.
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bookings/internal.h"
#include "common/text.h"

namespace tidoran::bookings {

namespace detail {

TFieldClass FieldClassFor(int adoType, int precision, int scale) {
    switch (adoType) {
    case adVarWChar: case adBSTR: case adWChar: return TFieldClass::WideString;
    case adLongVarWChar: return TFieldClass::WideMemo;
    case adVarChar: case adChar: return TFieldClass::String;
    case adLongVarChar: return TFieldClass::Memo;
    case adTinyInt: case adSmallInt: return TFieldClass::Smallint;
    case adUnsignedTinyInt: case adUnsignedSmallInt: return TFieldClass::Word;
    case adInteger: case adUnsignedInt: case adError: return TFieldClass::Integer;
    case adBigInt: case adUnsignedBigInt: return TFieldClass::Largeint;
    case adSingle: case adDouble: return TFieldClass::Float;
    case adCurrency: return TFieldClass::BCD;
    case adDecimal: case adNumeric: case adVarNumeric:
        // Scale up to 4 with precision below 20 gives BCD, anything wider gives FMTBCD:
        // NUMERIC(18,2) is BCD, NUMERIC(20,2) and NUMERIC(10,6) are FMTBCD.
        return scale <= 4 && precision < 20 ? TFieldClass::BCD : TFieldClass::FMTBCD;
    case adBoolean: return TFieldClass::Boolean;
    case adDate: case adDBTimeStamp: case adFileTime: case adDBFileTime: return TFieldClass::DateTime;
    case adDBDate: return TFieldClass::Date;
    case adDBTime: return TFieldClass::Time;
    case adGUID: return TFieldClass::Guid;
    case adBinary: return TFieldClass::Bytes;
    case adVarBinary: return TFieldClass::VarBytes;
    case adLongVarBinary: return TFieldClass::Blob;
    // An unknown code is treated like adVarWChar, as wide text.
    default: return TFieldClass::WideString;
    }
}

namespace {

// Appends the last two decimal digits of v with a leading zero, so 7 gives "07" and 2024 gives
// "24"; digits above the tens are dropped.
void AppendTwo(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

}  // namespace

// Scans the format once, skipping any text inside single or double quotes, and records where the
// first hour letter and the first AM/PM marker ("ampm", "am/pm" or "a/p", any case) begin. For
// "h:nn:ss AMPM" the hour is at 0 and single, and the marker is at 8, so the result is a one-digit
// hour, twelve-hour, with the designator last.
TimeStyle ParseTimeStyle(const std::string& f) {
    TimeStyle st;
    size_t hourPos = std::string::npos;
    size_t ampmPos = std::string::npos;
    bool inQuote = false;
    char quote = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (inQuote) {
            if (c == quote) inQuote = false;
            continue;
        }
        if (c == '"' || c == '\'') {
            inQuote = true;
            quote = c;
            continue;
        }
        const std::string_view rest(f.data() + i, f.size() - i);
        // Only the first hour letter counts; a doubled letter right after it asks for two digits.
        // With no hour letter at all, the default of two digits stays.
        if ((c == 'h' || c == 'H') && hourPos == std::string::npos) {
            hourPos = i;
            st.twoDigitHour = i + 1 < f.size() && (f[i + 1] == 'h' || f[i + 1] == 'H');
        } else if (ampmPos == std::string::npos &&
                   (text::StartsWithNoCase(rest, "ampm") || text::StartsWithNoCase(rest, "am/pm") ||
                    text::StartsWithNoCase(rest, "a/p"))) {
            ampmPos = i;
        }
    }
    st.twelveHour = ampmPos != std::string::npos;
    // The designator goes first only when an hour letter exists and the marker stands before it.
    st.ampmFirst = st.twelveHour && hourPos != std::string::npos && ampmPos < hourPos;
    return st;
}

// The value is 0.d1..dk x 10^e. For example, digits "99996" with e=1 and maxDigits 4: the dropped
// '6' rounds up, the nines carry to "10000", which is cut to "1000" with e=2. Trailing zeros then
// leave "1", and e=2 lies in the plain range, so the text is "10".
std::string GeneralDigitsText(bool negative, std::string digits, int e, int maxDigits, char sep) {
    // Round to maxDigits significant digits, half away from zero.
    if (static_cast<int>(digits.size()) > maxDigits) {
        // Only the first dropped digit decides, and the sign is handled apart, so this rounds half
        // away from zero.
        const bool up = digits[maxDigits] >= '5';
        digits.resize(maxDigits);
        if (up) {
            int i = maxDigits - 1;
            while (i >= 0 && digits[i] == '9') digits[i--] = '0';
            if (i >= 0) {
                ++digits[i];
            } else {
                // The carry ran through all nines: a leading 1 is added, the length is kept, and
                // the point moves one place.
                digits.insert(digits.begin(), '1');
                digits.pop_back();
                ++e;
            }
        }
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // An all-zero value is "0" without a sign.
    if (digits.empty()) return "0";
    // Plain text from e=-3 (0.0001) up to e=maxDigits; 0.00001 has e=-4 and becomes "1E-5".
    if (e >= -3 && e <= maxDigits) return PlainDecimalText(negative, digits, e, sep);
    const int k = static_cast<int>(digits.size());
    std::string out;
    if (negative) out += '-';
    out += digits[0];
    if (k > 1) {
        out += sep;
        out.append(digits, 1, std::string::npos);
    }
    out += 'E';
    // The d1.d2... form needs an exponent one less than e. Digits "125" with e=20 give "1.25E19",
    // with no plus sign and no padding.
    const int x = e - 1;
    if (x < 0) out += '-';
    out += std::to_string(x < 0 ? -x : x);
    return out;
}

// Uses "%e" with maxDigits-1 decimals so that the C library does the rounding. For 1234.5 with 15
// digits, the buffer is "1.23450000000000e+03": the digits are collected and the exponent gets +1
// for the 0.ddd form (e=4). Because exactly maxDigits digits come back, GeneralDigitsText only
// strips zeros and gives "1234.5".
std::string GeneralFloatText(double v, int maxDigits, char sep) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    // Negative zero also gives "0".
    if (v == 0) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", maxDigits - 1, std::fabs(v));
    // buf: d.ddddde[+-]XX
    std::string digits;
    const char* p = buf;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits += *p;
    // atoi reads the sign of "+03" or "-05" itself.
    const int exp10 = *p == 'e' ? std::atoi(p + 1) : 0;
    return GeneralDigitsText(v < 0, digits, exp10 + 1, maxDigits, sep);
}

// Accepts leading blanks, a sign, digits with at most one '.' or ',' as the point, an optional
// exponent, and trailing blanks. "-12.5000" gives digits "125" with e=2. "1E3" gives "1" with
// e=1+3=4. "0.05" has two leading zeros before a point at 1, so it gives "5" with e=-1.
bool ParseDecimal(std::string_view s, bool& negative, std::string& digits, int& e) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::string all;
    int pointAt = -1;
    bool any = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            all += c;
            any = true;
        } else if ((c == '.' || c == ',') && pointAt < 0) {
            pointAt = static_cast<int>(all.size());
        } else {
            break;
        }
    }
    // Text without any digit, such as "", "-" or ".", is no number.
    if (!any) return false;
    long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        char* end = nullptr;
        const std::string tail(s.substr(i + 1));
        exp = std::strtol(tail.c_str(), &end, 10);
        // An 'e' with no number after it, as in "1e", fails.
        if (end == tail.c_str()) return false;
        i += 1 + static_cast<size_t>(end - tail.c_str());
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i != s.size()) return false;
    if (pointAt < 0) pointAt = static_cast<int>(all.size());
    // Strip leading zeros; each one moves the decimal point.
    size_t lead = 0;
    while (lead < all.size() && all[lead] == '0') ++lead;
    digits = all.substr(lead);
    e = pointAt - static_cast<int>(lead) + static_cast<int>(exp);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Zero is normalized to empty digits, e=0 and no sign, so "-0.00" is plain zero.
    if (digits.empty()) {
        negative = false;
        e = 0;
    }
    return true;
}

// The three cases for digits "125": e=-1 gives "0.0125", e=5 gives "12500", and e=2 gives "12.5".
std::string PlainDecimalText(bool negative, const std::string& digits, int e, char sep) {
    if (digits.empty()) return "0";
    std::string out;
    if (negative) out += '-';
    const int k = static_cast<int>(digits.size());
    if (e <= 0) {
        out += '0';
        out += sep;
        out.append(static_cast<size_t>(-e), '0');
        out += digits;
    } else if (k <= e) {
        out += digits;
        out.append(static_cast<size_t>(e - k), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(e));
        out += sep;
        out.append(digits, static_cast<size_t>(e), std::string::npos);
    }
    return out;
}

std::string FixedFromDouble(double v, int scale) {
    // NAN and INF take the general text.
    if (!std::isfinite(v)) return GeneralFloatText(v, 15, '.');
    if (scale < 0) scale = 0;
    // The 400-byte buffer holds the 309 integer digits of the largest double plus 40 decimals, a
    // sign and a point.
    if (scale > 40) scale = 40;
    // The same digits as printf's "%.*f", always with '.', at a fraction of its cost: a currency
    // column is turned into text for every row of a batch.
    char buf[400];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, scale);
    // If to_chars fails, the result is an empty string.
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// For 12.5 at scale 4, m is 125000 exactly. The digits written backwards are "5000", then '.',
// then "12", giving "12.5000", which trims to "12.5". For 0.1 at scale 2, m rounds to 10 but the
// fma remainder of 0.1*100-10 is not zero, because 0.1 is not exactly a tenth. That value goes
// through to_chars, giving "0.10" and then "0.1".
bool AppendShortFixedText(std::string& out, double v, int scale, char sep) {
    // Below 1E15 with at most four places a value has at most 19 digits, so neither the rounding
    // to 19 digits nor the exponent form of the general rules applies: the fixed text with its
    // trailing zeros (and a bare point) taken off is the whole answer.
    if (!(std::fabs(v) < 1e15) || scale < 0 || scale > 4) return false;
    static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
    char buf[40];
    char* end;
    const double m = v * kScale[scale];
    // 9e18 keeps the whole number inside int64_t. The fma remainder proves that the product was
    // exact, not merely rounded to a whole number.
    if (std::fabs(m) < 9e18 && std::fma(v, kScale[scale], -m) == 0 && std::trunc(m) == m) {
        // v x 10^scale is exactly a whole number (as for 12.5 or 0.25): its digits are the text, no
        // rounding involved. Most amounts are such.
        const int64_t units = static_cast<int64_t>(std::fabs(m));
        char* p = buf + sizeof buf;
        int64_t rest = units;
        // The scale fraction digits come first, from the lowest one, because the buffer is filled
        // from its end.
        for (int k = 0; k < scale; ++k) {
            *--p = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        if (scale > 0) *--p = '.';
        do {
            *--p = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (m < 0) *--p = '-';
        const size_t len = static_cast<size_t>(buf + sizeof buf - p);
        // The text is moved to the start of the buffer so that both paths share the trimming
        // below.
        std::memmove(buf, p, len);
        end = buf + len;
    } else {
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, scale);
        if (r.ec != std::errc()) return false;
        end = r.ptr;
    }
    if (scale > 0) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
    }
    const char* begin = buf;
    // For example -0.00001 at scale 4 prints "-0.0000", trims to "-0", and is written as "0".
    if (end - begin == 2 && buf[0] == '-' && buf[1] == '0') ++begin;  // a negative value that rounds to zero
    // The separator replaces the point only after trimming, so a ',' separator is never trimmed
    // away.
    for (char* c = buf; c < end; ++c)
        if (*c == '.') *c = sep;
    out.append(begin, static_cast<size_t>(end - begin));
    return true;
}

namespace {

// The fast path needs the format exactly as "yyyy/mm/dd" and a year from 0 to 9999. Otherwise each
// run of one letter, in any case, is handled together. For 2024-03-05 the format "d.m.yy" gives
// "5.3.24". A run of two or more m or d letters gives two digits.
void AppendDatePart(std::string& out, const DateTimeParts& p, const TFormatSettings& fs) {
    const std::string& f = fs.ShortDateFormat;
    if (f == "yyyy/mm/dd" && p.year >= 0 && p.year <= 9999) {  // the common case, in one step
        char buf[10] = {static_cast<char>('0' + p.year / 1000), static_cast<char>('0' + p.year / 100 % 10),
                        static_cast<char>('0' + p.year / 10 % 10), static_cast<char>('0' + p.year % 10),
                        fs.DateSeparator, static_cast<char>('0' + p.month / 10 % 10),
                        static_cast<char>('0' + p.month % 10), fs.DateSeparator,
                        static_cast<char>('0' + p.day / 10 % 10), static_cast<char>('0' + p.day % 10)};
        out.append(buf, sizeof buf);
        return;
    }
    // Only the order and widths of "yyyy/mm/dd" are honoured; '/' stands for the date separator.
    for (size_t i = 0; i < f.size();) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
        size_t n = 1;
        while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == c) ++n;
        if (c == 'y') {
            if (n <= 2) {
                // A run of one or two y letters gives the year modulo 100.
                AppendTwo(out, p.year % 100);
            } else if (p.year >= 0 && p.year <= 9999) {
                AppendTwo(out, p.year / 100);
                AppendTwo(out, p.year % 100);
            } else {
                char buf[8];
                // A year outside 0 to 9999 is printed with at least four digits, and a sign if it
                // is negative.
                std::snprintf(buf, sizeof buf, "%04d", p.year);
                out += buf;
            }
        } else if (c == 'm') {
            if (n == 1) out += std::to_string(p.month);
            else AppendTwo(out, p.month);
        } else if (c == 'd') {
            if (n == 1) out += std::to_string(p.day);
            else AppendTwo(out, p.day);
        } else if (c == '/') {
            // Each '/' becomes the date separator, however many there are in the run.
            out.append(n, fs.DateSeparator);
        } else {
            // Any other character, such as '-' or '.', is copied as written.
            out.append(f, i, n);
        }
        i += n;
    }
}

// The style of the long time format, read again only when the format changes: every row of a
// batch has a time.
TimeStyle CachedTimeStyle(const std::string& longTimeFormat) {
    // The cache is per thread, so it needs no lock; a string compare each call costs less than
    // parsing the format again.
    thread_local std::string format;
    thread_local TimeStyle style;
    thread_local bool valid = false;
    if (!valid || format != longTimeFormat) {
        style = ParseTimeStyle(longTimeFormat);
        format = longTimeFormat;
        valid = true;
    }
    return style;
}

// The 24-hour value is mapped to 12-hour form where needed: 0 gives 12 and 13 gives 1. The
// designator is still chosen from the 24-hour value, so 00:05:00 with "h:nn:ss AMPM" gives
// "12:05:00 AM". Minutes and seconds always have two digits. An empty designator adds neither text
// nor space, and a 24-hour style never adds one.
void AppendTimePart(std::string& out, const DateTimeParts& p, const TFormatSettings& fs) {
    const TimeStyle st = CachedTimeStyle(fs.LongTimeFormat);
    // An empty separator falls back to ':'.
    const std::string_view sep = fs.TimeSeparator.empty() ? std::string_view(":") : std::string_view(fs.TimeSeparator);
    int hour = p.hour;
    if (st.twelveHour) {
        hour %= 12;
        if (hour == 0) hour = 12;
    }
    const std::string& designator = p.hour < 12 ? fs.TimeAMString : fs.TimePMString;
    if (st.twelveHour && st.ampmFirst && !designator.empty()) {
        out += designator;
        out += ' ';
    }
    // An hour of 10 or more always has two digits.
    if (st.twoDigitHour || hour >= 10) AppendTwo(out, hour);
    else out += static_cast<char>('0' + hour);
    out += sep;
    AppendTwo(out, p.minute);
    out += sep;
    AppendTwo(out, p.second);
    if (st.twelveHour && !st.ampmFirst && !designator.empty()) {
        out += ' ';
        out += designator;
    }
}

}  // namespace

void AppendDateText(std::string& out, TDateTime v, const TFormatSettings& fs) {
    AppendDatePart(out, DecodeDateTime(v), fs);
}

void AppendTimeText(std::string& out, TDateTime v, const TFormatSettings& fs) {
    AppendTimePart(out, DecodeDateTime(v), fs);
}

void AppendDateTimeText(std::string& out, TDateTime v, const TFormatSettings& fs) {
    const DateTimeParts p = DecodeDateTime(v);  // once: every row of a batch has a date
    AppendDatePart(out, p, fs);
    // The time is left off only when hour, minute and second are all zero; milliseconds are not
    // looked at.
    if (p.hour != 0 || p.minute != 0 || p.second != 0) {
        out += ' ';
        AppendTimePart(out, p, fs);
    }
}

// The returning forms each start from an empty string.
std::string DateText(TDateTime v, const TFormatSettings& fs) {
    std::string out;
    AppendDateText(out, v, fs);
    return out;
}

std::string TimeText(TDateTime v, const TFormatSettings& fs) {
    std::string out;
    AppendTimeText(out, v, fs);
    return out;
}

std::string DateTimeText(TDateTime v, const TFormatSettings& fs) {
    std::string out;
    AppendDateTimeText(out, v, fs);
    return out;
}

// The num lambda reads exactly n digits and fails if the text is too short. The date is fixed
// width, "YYYY-MM-DD". Then come an optional 'T' or blank, HH:MM, optional :SS, and an optional
// fraction. A zone of Z, +HH, +HHMM or +HH:MM is read and dropped. Ranges of month, day and time
// are left to EncodeDateTime.
bool ParseIsoDateTime(std::string_view s, TDateTime& out) {
    auto num = [&](size_t pos, size_t n, int& v) {
        if (pos + n > s.size()) return false;
        v = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    DateTimeParts p;
    if (!num(0, 4, p.year) || s.size() < 10 || s[4] != '-' || !num(5, 2, p.month) || s[7] != '-' ||
        !num(8, 2, p.day))
        return false;
    size_t i = 10;
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != ' ') return false;
        ++i;
        // The bound check comes before s[i+2] is read; text that stops right after the hour digits
        // fails.
        if (!num(i, 2, p.hour) || i + 2 >= s.size() || s[i + 2] != ':' || !num(i + 3, 2, p.minute)) return false;
        i += 5;
        if (i < s.size() && s[i] == ':') {
            if (!num(i + 1, 2, p.second)) return false;
            i += 3;
            if (i < s.size() && s[i] == '.') {
                ++i;
                int ms = 0, n = 0;
                for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
                    if (n < 3) ms = ms * 10 + (s[i] - '0');
                if (n == 0) return false;
                // Short fractions are padded: ".5" is 500 ms.
                for (; n < 3; ++n) ms *= 10;
                p.millisecond = ms;
            }
        }
        // A zone that a server appends is ignored: the clock time as written counts.
        if (i < s.size()) {
            // 'Z' is taken only as the last character; anything else that is neither a sign nor
            // the end is rejected by the final check.
            if (s[i] == 'Z' && i + 1 == s.size()) {
                i = s.size();
            } else if (s[i] == '+' || s[i] == '-') {
                int zh = 0, zm = 0;
                if (!num(i + 1, 2, zh)) return false;
                i += 3;
                // The colon between zone hours and minutes is optional, and the minutes are too.
                if (i < s.size() && s[i] == ':') ++i;
                if (i < s.size()) {
                    if (!num(i, 2, zm)) return false;
                    i += 2;
                }
            }
        }
        if (i != s.size()) return false;
    }
    // Any Exception from EncodeDateTime turns into false.
    try {
        out = EncodeDateTime(p);
    } catch (const Exception&) {
        return false;
    }
    return true;
}

std::string GuidText(const unsigned char b[16]) {
    // The first three groups are little-endian numbers, as Windows stores a GUID.
    char buf[40];
    // Bytes 0-3, 4-5 and 6-7 are each printed in reverse, and 8-15 in order, as upper-case hex in
    // braces: 38 characters, which fit the 40-byte buffer.
    std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

namespace {

// strftime directives of a time format turned into the regional long time format.
std::string TranslateTimeFormat(const std::string& f, const std::string& ampmFmt, int depth = 0) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        // A '%' as the last character is copied literally.
        if (f[i] != '%' || i + 1 >= f.size()) {
            out += f[i];
            continue;
        }
        char c = f[++i];
        // Flag characters are skipped, so "%-I" and "%OM" translate like "%I" and "%M".
        while ((c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0' || c == '^' || c == '#') && i + 1 < f.size())
            c = f[++i];
        switch (c) {
        case 'H': out += "hh"; break;
        case 'k': out += "h"; break;
        case 'I': out += "hh"; break;
        case 'l': out += "h"; break;
        case 'M': out += "nn"; break;
        case 'S': out += "ss"; break;
        case 'p': case 'P': out += "AMPM"; break;
        case 'T': out += "hh:nn:ss"; break;
        case 'R': out += "hh:nn"; break;
        case 'r':
            // %r is the 12-hour format of the locale, translated in turn; the depth limit stops a
            // format that contains %r from recursing without end.
            out += depth < 2 && !ampmFmt.empty() ? TranslateTimeFormat(ampmFmt, ampmFmt, depth + 1) : "hh:nn:ss AMPM";
            break;
        case '%': out += '%'; break;
        // Other directives, such as %Z, produce nothing.
        default: break;
        }
    }
    return out;
}

}  // namespace

TFormatSettings FormatSettingsFromLangInfo(const std::string& radix, const std::string& tFmt,
                                           const std::string& tFmtAmPm, const std::string& am,
                                           const std::string& pm) {
    TFormatSettings fs;
    // A multi-byte radix (rare) cannot be held in one char; keep the point then.
    if (radix.size() == 1) fs.DecimalSeparator = radix[0];
    // "%I:%M:%S %p" becomes "hh:nn:ss AMPM"; an empty format is taken as "%H:%M:%S".
    std::string lt = TranslateTimeFormat(tFmt.empty() ? std::string("%H:%M:%S") : tFmt, tFmtAmPm);
    // A result without an hour, for example from a format of only %p, is replaced by the 24-hour
    // default.
    if (lt.find('h') == std::string::npos) lt = "hh:nn:ss";
    fs.LongTimeFormat = lt;
    // The time separator is all that stands between the hour and the minutes: a character of any
    // width ("時") or a word.
    size_t after = lt.find('h');
    while (after < lt.size() && lt[after] == 'h') ++after;
    const size_t minutes = lt.find('n', after);
    // "hh.nn.ss" gives "."; when no separator stands between hours and minutes, ':' is used.
    // AppendTimePart puts this same separator between minutes and seconds.
    fs.TimeSeparator = minutes != std::string::npos && minutes > after ? lt.substr(after, minutes - after) : ":";
    const TimeStyle st = ParseTimeStyle(lt);
    // "AM" and "PM" stand in for empty locale strings only in a twelve-hour style.
    if (st.twelveHour) {
        fs.TimeAMString = am.empty() ? "AM" : am;
        fs.TimePMString = pm.empty() ? "PM" : pm;
    } else {
        fs.TimeAMString = am;
        fs.TimePMString = pm;
    }
    return fs;
}

}  // namespace detail

TFormatSettings TFormatSettings::FromLocale() {
    // "" takes the numeric and time categories from the environment, with "C" next and the default
    // settings last; the global locale is not touched.
    locale_t loc = newlocale(LC_NUMERIC_MASK | LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_NUMERIC_MASK | LC_TIME_MASK, "C", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return TFormatSettings{};
    auto get = [&](nl_item item) {
        const char* s = nl_langinfo_l(item, loc);
        return std::string(s ? s : "");
    };
    TFormatSettings fs =
        detail::FormatSettingsFromLangInfo(get(RADIXCHAR), get(T_FMT), get(T_FMT_AMPM), get(AM_STR), get(PM_STR));
    // Each get() has already copied its text, so the locale can be freed here.
    freelocale(loc);
    return fs;
}

}  // namespace tidoran::bookings
