#pragma once
// The booking database: one connection, queries with a client-side copy of their rows, and the
// rule by which a column value becomes text. Back ends: SQLite files and ODBC connection strings.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace tidoran::bookings {

// Raised by the database layer; the message is "<component>: <text>" where the text came from a
// named component (for example "QSMSBOKNINGAR: Field 'SMSDATUM' not found").
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// A row that no longer holds, in every column, the values that were read (changed, replaced or
// deleted by another program): it is left as it is.
class ERowChanged : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// The database may only be read here (a file on a read-only share, say): no lock or change can be
// made in it.
class EReadOnlyDatabase : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// A text that cannot be read as a date-time value.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The regional settings that shape the text of field values. Passed to whatever turns a value into
// text, as the clock is passed: the window keeps its own copy, a test states the one it uses.
struct TFormatSettings {
    char DateSeparator = '/';
    std::string ShortDateFormat = "yyyy/mm/dd";
    std::string ShortTimeFormat = "hh:mm:ss";
    std::string LongTimeFormat = "hh:nn:ss";  // regional; "h" without leading zero, "AMPM" marks a 12-hour clock
    std::string TimeSeparator = ":";  // whole: one character of any width, or a word
    char DecimalSeparator = '.';
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";

    // Read from the user's locale (LC_NUMERIC, LC_TIME).
    static TFormatSettings FromLocale();
};

// A data source that is an ODBC connection string ("DSN=", "DRIVER=" or "FILEDSN=" first, letter
// case ignored) rather than the path of a file.
bool IsOdbcDataSource(std::string_view dataSource);

enum class TFieldClass {
    WideString, WideMemo, String, Memo, Smallint, Word, Integer, Largeint, Float, BCD, FMTBCD,
    Boolean, DateTime, Date, Time, Guid, Bytes, VarBytes, Blob
};

class TField {
public:
    virtual ~TField() = default;
    virtual const std::string& FieldName() const = 0;
    virtual int DataType() const = 0;  // the ADO type code
    virtual TFieldClass FieldClass() const = 0;
    virtual bool IsNull() const = 0;
    virtual std::string AsString(const TFormatSettings& fs) const = 0;  // UTF-8
    // The text of AsString(fs) appended to `out`, for a caller that turns many values into text and
    // keeps one buffer for them.
    virtual void AppendString(std::string& out, const TFormatSettings& fs) const { out += AsString(fs); }
    // NULL gives 0; text that is no date raises EConvertError. The values an error message quotes
    // are written with the default settings, TFormatSettings{}.
    virtual TDateTime AsDateTime() const = 0;
    virtual int64_t AsInteger() const = 0;
};

class TADOConnection {
public:
    TADOConnection();
    ~TADOConnection();
    TADOConnection(const TADOConnection&) = delete;
    TADOConnection& operator=(const TADOConnection&) = delete;

    // "Provider=...;Data Source=<path or ODBC string>;Persist Security Info=False". The data source
    // runs to the last ";Persist Security Info=" when there is one, since an ODBC string holds ';'.
    std::string ConnectionString() const;
    void SetConnectionString(const std::string& s);  // only while closed
    std::string DataSource() const;
    // The database itself, a file's path or an ODBC connection string, without any connection
    // string around it; only while closed.
    void SetDataSource(const std::string& dataSource);

    void Open();  // does nothing when already open
    void Close();
    bool Connected() const;
    void SetConnected(bool connected);  // false closes, true opens

    // How long an open, a read or a deletion waits for another program's lock before it fails.
    void SetBusyTimeout(int milliseconds);
    int BusyTimeout() const;

    // One transfer at a time per booking database, whichever computer runs it: takes the
    // database's transfer lock without waiting. False when another run holds it; true when taken,
    // or when the back end has no such lock (then only the per-folder run lock guards). Opens the
    // connection; the lock is held until UnlockTransfer or Close. Raises EReadOnlyDatabase when the
    // database may only be read, so that the caller can lock elsewhere.
    bool TryLockTransfer();
    // Whether the open database may only be read (known for SQLite files; false otherwise).
    bool ReadOnly() const;
    void UnlockTransfer();

    struct Impl;
    Impl& impl();

private:
    std::unique_ptr<Impl> impl_;
};

class TADOQuery {
public:
    TADOQuery(std::string componentName, TADOConnection& connection, std::string sql);
    ~TADOQuery();
    TADOQuery(const TADOQuery&) = delete;
    TADOQuery& operator=(const TADOQuery&) = delete;

    const std::string& Name() const;
    void Open();  // reads every row into the program's copy and stands on the first; no-op when open
    void Close();
    bool Active() const;

    void First();
    void Next();
    bool Eof() const;
    int64_t RecordCount() const;

    // The current row's place among the rows read (0 for the first, deleted ones counted); -1 at the end.
    int64_t RecNo() const;
    // Whether the row at `row` (as RecNo counts) was deleted, its deletion committed or pending.
    bool RowDeleted(int64_t row) const;

    int FieldCount() const;
    TField& Fields(int index);
    TField& FieldByName(const std::string& name);  // letter case ignored

    // Deletes the current row from the table and stands on the row that followed. Only a row that
    // still holds every value read is deleted; otherwise ERowChanged is raised and the query stays
    // on that row. Deletions are grouped in one transaction, committed at the latest 200 ms after
    // the first of the group, at the last row, and by First, Next and Close: a failed commit
    // raises there and brings the group's rows back into the copy.
    void Delete();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidoran::bookings
