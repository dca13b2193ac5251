/*
 * Turns stored cell values into the text, date-time and integer values that a column's field class
 * calls for. AppendCellText chooses a rendering from the column's class and the cell's storage
 * tag. When the two do not fit together, it falls back to a plain rendering by tag. FieldImpl
 * reads the cell under the shared cursor, and adds to each conversion error a note that names the
 * row by the value in its first column. Off a row, every field reads as null, empty text and 0.
 */
#include "bookings/field.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace tidoran::bookings::detail {
namespace {

// Scans s up to its first NUL when `toNul` (else all of it): returns the length scanned and
// whether that much is UTF-8.
size_t ScanUtf8(std::string_view s, bool toNul, bool& valid) {
    const size_t n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    valid = true;
    while (i < n) {
        // Skips the run of ASCII bytes ahead.
        i += text::AsciiRunLength(s.data() + i, n - i, toNul ? 1 : 0);
        if (i >= n) break;
        if (p[i] == 0) return i;  // only when `toNul`: otherwise the run goes on over NUL
        const unsigned char c = p[i];
        // Sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
        // 4. A continuation byte or any other lead byte gives 0 and fails.
        const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // C0, C1 and leads above F4 are refused, and the whole sequence must lie inside s. For
        // example, E2 82 AC passes and C0 80 fails.
        bool ok = len != 0 && c != 0xC0 && c != 0xC1 && c <= 0xF4 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (!ok) {
            valid = false;
            // On invalid input the full length, up to the first NUL when `toNul`, is returned, so
            // the caller converts all of the text and not just its tail.
            if (!toNul) return n;
            const size_t nul = s.find('\0', i);
            return nul == std::string_view::npos ? n : nul;
        }
        i += len;
    }
    return n;
}

// Text as stored (up to its first NUL when `toNul`), appended to `out`; bytes that are no UTF-8
// were written in the ANSI code page by an older program.
void AppendStoredText(std::string& out, std::string_view s, bool toNul) {
    bool valid;
    const size_t len = ScanUtf8(s, toNul, valid);
    if (valid) out.append(s.data(), len);
    else out += text::Cp1252ToUtf8(s.substr(0, len));
}

// Reads the bytes as little-endian UTF-16 units. For example, 48 00 69 00 gives "Hi", and the
// three bytes 41 00 42 give "AB".
std::string BytesAsUtf16(std::string_view b) {
    std::u16string units;
    units.reserve((b.size() + 1) / 2);
    for (size_t i = 0; i < b.size(); i += 2) {
        const unsigned lo = static_cast<unsigned char>(b[i]);
        const unsigned hi = i + 1 < b.size() ? static_cast<unsigned char>(b[i + 1]) : 0u;  // odd count: high byte 0
        units += static_cast<char16_t>(lo | (hi << 8));
    }
    return text::Utf16ToUtf8(units);
}

bool IsIntegerClass(TFieldClass c) {
    return c == TFieldClass::Smallint || c == TFieldClass::Word || c == TFieldClass::Integer ||
           c == TFieldClass::Largeint;
}

bool IsDateClass(TFieldClass c) {
    return c == TFieldClass::DateTime || c == TFieldClass::Date || c == TFieldClass::Time;
}

// Dates that the calendar can hold: 0100-01-01 up to the end of 9999-12-31.
constexpr TDateTime kMinDate = -657434;
constexpr TDateTime kEndDate = 2958466;

bool InDateRange(TDateTime v) { return v >= kMinDate && v < kEndDate; }  // false for NaN too

// A number as it is stored, for a message.
std::string StoredNumberText(const RowStore& rows, size_t row, size_t index) {
    // Any tag other than Int is read as a real, so callers pass only numeric cells.
    if (rows.TagAt(row, index) == RowStore::Int) return std::to_string(rows.IntAt(row, index));
    const double v = rows.RealAt(row, index);
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    return GeneralFloatText(v, 15, '.');
}

EConvertError NoDate(const std::string& text) { return EConvertError("'" + text + "' is not a valid date and time"); }

// The value of a date column as TDateTime; false when a cell is no date or out of range.
bool CellDateTime(const RowStore& rows, size_t row, size_t index, TDateTime& out) {
    switch (rows.TagAt(row, index)) {
    // A null cell counts as date 0 and succeeds.
    case RowStore::Null: out = 0; return true;
    case RowStore::Int: out = static_cast<double>(rows.IntAt(row, index)); return InDateRange(out);
    case RowStore::Real: out = rows.RealAt(row, index); return InDateRange(out);
    case RowStore::Text: return ParseIsoDateTime(rows.BytesAt(row, index), out) && InDateRange(out);
    case RowStore::Blob: return false;
    }
    return false;
}

std::string NumberFromDecimalText(const ColumnInfo& col, std::string_view raw, char sep) {
    bool neg;
    std::string digits;
    int e;
    // Text that cannot be parsed comes back unchanged. FMTBCD columns get the plain decimal form;
    // other classes get GeneralDigitsText.
    if (!ParseDecimal(raw, neg, digits, e)) return std::string(raw);
    if (col.cls == TFieldClass::FMTBCD) return PlainDecimalText(neg, digits, e, sep);
    return GeneralDigitsText(neg, digits, e, 19, sep);
}

}  // namespace

void AppendCellText(std::string& out, const ColumnInfo& col, const RowStore& rows, size_t row, size_t index,
                    const TFormatSettings& fs) {
    const RowStore::Tag tag = rows.TagAt(row, index);
    // A null cell appends nothing.
    if (tag == RowStore::Null) return;
    const char sep = fs.DecimalSeparator;
    const bool bytes = tag == RowStore::Text || tag == RowStore::Blob;
    switch (col.cls) {
    case TFieldClass::WideString:
    case TFieldClass::String:
        // String classes stop at the first NUL, while the memo classes below keep all the bytes.
        if (bytes) return AppendStoredText(out, rows.BytesAt(row, index), true);
        break;
    case TFieldClass::Guid:
        // A 16-byte blob is formatted as a GUID; other bytes are shown as stored text.
        if (tag == RowStore::Blob && rows.BytesAt(row, index).size() == 16) {
            out += GuidText(reinterpret_cast<const unsigned char*>(rows.BytesAt(row, index).data()));
            return;
        }
        if (bytes) return AppendStoredText(out, rows.BytesAt(row, index), true);
        break;
    case TFieldClass::WideMemo:
        if (bytes) return AppendStoredText(out, rows.BytesAt(row, index), false);
        break;
    case TFieldClass::Memo:
    case TFieldClass::Blob:
        if (tag == RowStore::Blob) {
            // Blob storage in Memo and Blob columns is always converted from code page 1252, even
            // when it is valid UTF-8; text storage goes through the UTF-8 check.
            out += text::Cp1252ToUtf8(rows.BytesAt(row, index));
            return;
        }
        if (tag == RowStore::Text) return AppendStoredText(out, rows.BytesAt(row, index), false);
        break;
    case TFieldClass::Bytes:
    case TFieldClass::VarBytes:
        if (bytes) {
            out += BytesAsUtf16(rows.BytesAt(row, index));
            return;
        }
        break;
    case TFieldClass::Smallint:
    case TFieldClass::Word:
    case TFieldClass::Integer:
    case TFieldClass::Largeint:
        // Integer classes go to the rendering by tag below.
        break;
    case TFieldClass::Float: {
        double v;
        if (tag == RowStore::Real) {
            v = rows.RealAt(row, index);
        } else if (tag == RowStore::Int) {
            v = static_cast<double>(rows.IntAt(row, index));
        } else if (tag == RowStore::Text) {
            const std::string raw(rows.BytesAt(row, index));
            char* end = nullptr;
            v = std::strtod(raw.c_str(), &end);
            // Text that is not entirely a number is shown as stored: "12abc" stays "12abc", while
            // "12.5" is formatted like a real.
            if (end == raw.c_str() || *end != '\0') {
                out += raw;
                return;
            }
        } else {
            break;
        }
        // A single-precision column is rounded to float first, so the text shows the float's value
        // rather than the double's.
        if (col.adoType == adSingle) v = static_cast<double>(static_cast<float>(v));
        out += GeneralFloatText(v, 15, sep);
        return;
    }
    case TFieldClass::BCD:
    case TFieldClass::FMTBCD:
        if (tag == RowStore::Real) {
            // Currency columns always use four decimals; other columns use their own scale.
            const int scale = col.adoType == adCurrency ? 4 : col.scale;
            // When AppendShortFixedText declines, the FixedFromDouble text goes through the same
            // decimal rendering as Int and Text cells.
            if (AppendShortFixedText(out, rows.RealAt(row, index), scale, sep)) return;
            out += NumberFromDecimalText(col, FixedFromDouble(rows.RealAt(row, index), scale), sep);
            return;
        }
        if (tag == RowStore::Int) {
            out += NumberFromDecimalText(col, std::to_string(rows.IntAt(row, index)), sep);
            return;
        }
        if (tag == RowStore::Text) {
            out += NumberFromDecimalText(col, rows.BytesAt(row, index), sep);
            return;
        }
        break;
    case TFieldClass::Boolean:
        if (tag == RowStore::Int) {
            out += rows.IntAt(row, index) != 0 ? "True" : "False";
            return;
        }
        if (tag == RowStore::Real) {
            out += rows.RealAt(row, index) != 0 ? "True" : "False";
            return;
        }
        if (tag == RowStore::Text) {
            const std::string v = text::AsciiLower(rows.BytesAt(row, index));
            bool neg;
            std::string digits;
            int e;
            if (v == "true" || v == "yes" || v == "t" || v == "y") out += "True";
            else if (v == "false" || v == "no" || v == "f" || v == "n") out += "False";
            else if (ParseDecimal(v, neg, digits, e)) out += digits.empty() ? "False" : "True";
            else out += rows.BytesAt(row, index);
            return;
        }
        break;
    case TFieldClass::DateTime:
    case TFieldClass::Date:
    case TFieldClass::Time: {
        TDateTime v;
        if (CellDateTime(rows, row, index, v)) {
            if (col.cls == TFieldClass::Date) AppendDateText(out, v, fs);
            else if (col.cls == TFieldClass::Time) AppendTimeText(out, v, fs);
            else AppendDateTimeText(out, v, fs);
            return;
        }
        if (bytes) break;  // text that is no date stands as it is
        throw NoDate(StoredNumberText(rows, row, index));  // no text of a date can show it
    }
    }
    // Integer classes, and any cell whose storage does not fit its class.
    switch (tag) {
    case RowStore::Int: {
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, rows.IntAt(row, index));
        // A 24-byte buffer holds any int64_t, which needs at most 20 characters with its sign.
        out.append(buf, r.ptr);
        return;
    }
    case RowStore::Real: {
        const double v = rows.RealAt(row, index);
        // A whole real is shown without a fraction, so 42.0 gives "42". The bound keeps the
        // int64_t cast in range; larger or fractional values go through GeneralFloatText.
        if (std::trunc(v) == v && std::fabs(v) < 9.2e18) out += std::to_string(static_cast<int64_t>(v));
        else out += GeneralFloatText(v, 15, sep);
        return;
    }
    case RowStore::Text:
    case RowStore::Blob: out += rows.BytesAt(row, index); return;
    case RowStore::Null: return;
    }
}

RowStore::Tag FieldImpl::tag() const {
    // Off a row, every field reads as null.
    if (!cursor_.onRow) return RowStore::Null;
    return cursor_.rows->TagAt(cursor_.row, index_);
}

bool FieldImpl::IsNull() const { return tag() == RowStore::Null; }

std::string FieldImpl::AsString(const TFormatSettings& fs) const {
    std::string out;
    AppendString(out, fs);
    return out;
}

void FieldImpl::AppendString(std::string& out, const TFormatSettings& fs) const {
    if (!cursor_.onRow) return;
    try {
        AppendCellText(out, col_, *cursor_.rows, cursor_.row, index_, fs);
    } catch (const EConvertError& e) {
        // The message gains the row note, for example "'70000000' is not a valid date and time (in
        // the row where ID is '5')".
        throw EConvertError(e.Message() + RowNamed());
    }
}

std::string FieldImpl::RowNamed() const {
    // Gives no note when there are no columns.
    if (!cursor_.columns || cursor_.columns->empty()) return {};
    const ColumnInfo& first = cursor_.columns->front();
    const RowStore& rows = *cursor_.rows;
    std::string value;
    try {
        // Renders the first column's value with default settings. If that value itself fails to
        // convert, the stored number is quoted instead.
        AppendCellText(value, first, rows, cursor_.row, 0, TFormatSettings{});
    } catch (const EConvertError&) {
        value = StoredNumberText(rows, cursor_.row, 0);  // only a number fails so
    }
    return " (in the row where " + first.name + " is '" + value + "')";
}

TDateTime FieldImpl::AsDateTime() const {
    if (!cursor_.onRow) return 0;
    const RowStore& rows = *cursor_.rows;
    const RowStore::Tag t = rows.TagAt(cursor_.row, index_);
    TDateTime v = 0;
    switch (t) {
    case RowStore::Null: return 0;
    case RowStore::Int:
    case RowStore::Real:
        // Numbers in Boolean, byte and Blob columns are not dates; they fall through to the final
        // error, which quotes AsString's text.
        if (col_.cls == TFieldClass::Boolean || col_.cls == TFieldClass::Bytes || col_.cls == TFieldClass::VarBytes ||
            col_.cls == TFieldClass::Blob)
            break;
        v = t == RowStore::Int ? static_cast<double>(rows.IntAt(cursor_.row, index_)) : rows.RealAt(cursor_.row, index_);
        if (InDateRange(v)) return v;
        // A number out of range is quoted as stored, since no date text can show it.
        throw EConvertError(NoDate(StoredNumberText(rows, cursor_.row, index_)).Message() + RowNamed());
    case RowStore::Text:
        if (CellDateTime(rows, cursor_.row, index_, v)) return v;
        break;
    case RowStore::Blob: break;
    }
    // Text that is not a valid date and Blob cells are quoted through AsString with the default
    // settings.
    throw EConvertError(NoDate(AsString(TFormatSettings{})).Message() + RowNamed());
}

int64_t FieldImpl::AsInteger() const {
    if (!cursor_.onRow) return 0;
    const RowStore& rows = *cursor_.rows;
    switch (rows.TagAt(cursor_.row, index_)) {
    case RowStore::Null: return 0;
    case RowStore::Int: return rows.IntAt(cursor_.row, index_);
    case RowStore::Real: {
        const double v = rows.RealAt(cursor_.row, index_);
        // Date classes truncate toward zero: 45000.75 gives 45000 and -1.5 gives -1. Other reals
        // are rounded half away from zero by llround.
        if (IsDateClass(col_.cls)) return static_cast<int64_t>(std::trunc(v));
        // The bound keeps llround's result within int64_t.
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) return std::llround(v);
        break;
    }
    case RowStore::Text: {
        const std::string raw(rows.BytesAt(cursor_.row, index_));
        // Boolean text is first read through the same words as AsString, so "yes" gives 1.
        if (col_.cls == TFieldClass::Boolean) {
            const std::string s = AsString(TFormatSettings{});
            if (s == "True") return 1;
            if (s == "False") return 0;
        }
        // Non-integer classes accept any text that strtod reads in full and round it, so "2.5"
        // gives 3. Integer classes need a whole decimal integer, and errno catches overflow.
        if (!IsIntegerClass(col_.cls)) {
            char* end = nullptr;
            const double v = std::strtod(raw.c_str(), &end);
            if (end != raw.c_str() && *end == '\0' && std::isfinite(v) && std::fabs(v) < 9.2e18) return std::llround(v);
        } else {
            char* end = nullptr;
            errno = 0;
            const long long v = std::strtoll(raw.c_str(), &end, 10);
            if (end != raw.c_str() && *end == '\0' && errno == 0) return v;
        }
        break;
    }
    case RowStore::Blob: break;
    }
    // Reached by Blob cells, by reals outside the range, and by text that is not a number.
    throw EConvertError("'" + AsString(TFormatSettings{}) + "' is not a valid integer value");
}

}  // namespace tidoran::bookings::detail
