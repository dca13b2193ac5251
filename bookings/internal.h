#pragma once
// Internals of the booking database layer: column descriptions, the compact row copy, the text
// rules and the interface that each back end implements.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bookings/bookings.h"

namespace tidoran::bookings::detail {

// ADO type codes.
enum AdoType : int {
    adSmallInt = 2, adInteger = 3, adSingle = 4, adDouble = 5, adCurrency = 6, adDate = 7, adBSTR = 8,
    adError = 10, adBoolean = 11, adDecimal = 14, adTinyInt = 16, adUnsignedTinyInt = 17,
    adUnsignedSmallInt = 18, adUnsignedInt = 19, adBigInt = 20, adUnsignedBigInt = 21, adFileTime = 64,
    adGUID = 72, adBinary = 128, adChar = 129, adWChar = 130, adNumeric = 131, adDBDate = 133,
    adDBTime = 134, adDBTimeStamp = 135, adDBFileTime = 137, adVarNumeric = 139, adVarChar = 200,
    adLongVarChar = 201, adVarWChar = 202, adLongVarWChar = 203, adVarBinary = 204, adLongVarBinary = 205,
};

// The field class for an ADO type; decimals depend on precision and scale.
TFieldClass FieldClassFor(int adoType, int precision, int scale);

struct ColumnInfo {
    std::string name;
    int adoType = adVarWChar;
    TFieldClass cls = TFieldClass::WideString;
    int precision = 0;
    int scale = 0;
    // Back-end details used to find the row again for a deletion.
    std::string baseTable;
    std::string baseColumn;
    int sqlType = 0;  // ODBC SQL type
    bool bareDecimal = false;  // SQLite DECIMAL/NUMERIC without precision: typed by its values
};

// The program's copy of a result: rows of tagged cells, all text and bytes in one arena.
class RowStore {
public:
    enum Tag : uint8_t { Null = 0, Int = 1, Real = 2, Text = 3, Blob = 4 };

    explicit RowStore(size_t columns = 0) : cols_(columns) {}
    size_t Columns() const { return cols_; }
    size_t Rows() const { return cols_ ? tags_.size() / cols_ : rows_; }

    void Reserve(size_t rows) {
        tags_.reserve(rows * cols_);
        vals_.reserve(rows * cols_);
    }
    // Cells are appended in row order; a row is complete after Columns() cells.
    void AddNull() { push(Null, 0); }
    void AddInt(int64_t v) { push(Int, static_cast<uint64_t>(v)); }
    void AddReal(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        push(Real, bits);
    }
    void AddText(std::string_view s) { push(Text, store(s)); }
    void AddBlob(std::string_view s) { push(Blob, store(s)); }
    void AddEmptyRow() { ++rows_; }  // only for a result without columns

    Tag TagAt(size_t row, size_t col) const { return static_cast<Tag>(tags_[row * cols_ + col]); }
    int64_t IntAt(size_t row, size_t col) const { return static_cast<int64_t>(vals_[row * cols_ + col]); }
    double RealAt(size_t row, size_t col) const {
        double v;
        std::memcpy(&v, &vals_[row * cols_ + col], sizeof v);
        return v;
    }
    std::string_view BytesAt(size_t row, size_t col) const {
        const uint64_t off = vals_[row * cols_ + col];
        uint32_t len;
        std::memcpy(&len, arena_.data() + off, sizeof len);
        return std::string_view(arena_.data() + off + sizeof len, len);
    }
    void Clear() {
        std::vector<uint8_t>().swap(tags_);
        std::vector<uint64_t>().swap(vals_);
        std::string().swap(arena_);
        rows_ = 0;
    }

private:
    void push(Tag t, uint64_t v) {
        tags_.push_back(t);
        vals_.push_back(v);
    }
    uint64_t store(std::string_view s) {
        const uint64_t off = arena_.size();
        const uint32_t len = static_cast<uint32_t>(s.size());
        arena_.append(reinterpret_cast<const char*>(&len), sizeof len);
        arena_.append(s.data(), s.size());
        return off;
    }

    size_t cols_;
    size_t rows_ = 0;
    std::vector<uint8_t> tags_;
    std::vector<uint64_t> vals_;
    std::string arena_;
};

// What a back end hands over when a query opens.
class OpenResult {
public:
    virtual ~OpenResult() = default;
    std::vector<ColumnInfo> columns;
    RowStore rows;

    // Deletes one row of the copy from the table. Either it is gone or an EDatabaseError with the
    // provider's text is raised and the table is unchanged for this row.
    virtual void DeleteRow(size_t row) = 0;
    // Deletions may be held in a transaction for speed; these make them durable or undo them.
    virtual bool HasPending() const { return false; }
    virtual void Commit() {}      // on failure it has undone the pending deletions, then raises
    virtual void Rollback() {}
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::unique_ptr<OpenResult> Execute(const std::string& sql) = 0;
    // The database's transfer lock (see TADOConnection::TryLockTransfer).
    virtual bool TryLockTransfer() { return true; }
    virtual void UnlockTransfer() {}
    virtual bool ReadOnly() const { return false; }
};

std::unique_ptr<Backend> OpenSqlite(const std::string& path, int busyTimeoutMs);
std::unique_ptr<Backend> OpenOdbc(const std::string& connectionString, int busyTimeoutMs);

// Text rules.
struct TimeStyle {
    bool twoDigitHour = true;
    bool twelveHour = false;
    bool ampmFirst = false;
};
TimeStyle ParseTimeStyle(const std::string& longTimeFormat);

// General number format of a value given as decimal digits d1..dk (no leading zeros) meaning
// 0.d1..dk x 10^e, rounded to maxDigits significant digits.
std::string GeneralDigitsText(bool negative, std::string digits, int e, int maxDigits, char sep);
std::string GeneralFloatText(double v, int maxDigits, char sep);
// Decimal text such as "-12.5000" or "1E3" read exactly; false when it is no number.
bool ParseDecimal(std::string_view s, bool& negative, std::string& digits, int& e);
std::string PlainDecimalText(bool negative, const std::string& digits, int e, char sep);

// A double as exact-enough decimal with `scale` decimals (for fixed-point columns stored as REAL).
std::string FixedFromDouble(double v, int scale);

std::string DateText(TDateTime v, const TFormatSettings& fs);
std::string TimeText(TDateTime v, const TFormatSettings& fs);
std::string DateTimeText(TDateTime v, const TFormatSettings& fs);
// The same texts appended to `out`.
void AppendDateText(std::string& out, TDateTime v, const TFormatSettings& fs);
void AppendTimeText(std::string& out, TDateTime v, const TFormatSettings& fs);
void AppendDateTimeText(std::string& out, TDateTime v, const TFormatSettings& fs);
// A fixed-point value stored as REAL (currency, decimals of up to four places) as the decimal
// rules give it, appended to `out`; false, with `out` unchanged, when the value needs those rules
// in full (not finite, 1E15 or more, more than four places).
bool AppendShortFixedText(std::string& out, double v, int scale, char sep);

// ISO 8601 "YYYY-MM-DD[( |T)HH:MM[:SS[.fff]]]"; false when the text is no such date.
bool ParseIsoDateTime(std::string_view s, TDateTime& out);

std::string GuidText(const unsigned char bytes[16]);  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"

// The locale's texts turned into format settings.
TFormatSettings FormatSettingsFromLangInfo(const std::string& radix, const std::string& tFmt,
                                           const std::string& tFmtAmPm, const std::string& am,
                                           const std::string& pm);

}  // namespace tidoran::bookings::detail
