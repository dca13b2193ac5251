// The server back end: any ODBC data source through unixODBC.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bookings/internal.h"
#include "bookings/provider_text.h"
#include "common/text.h"

namespace tidoran::bookings::detail {
namespace {

// The casts between SQLWCHAR and char16_t below depend on this size.
static_assert(sizeof(SQLWCHAR) == 2, "unixODBC's SQLWCHAR is one UTF-16 code unit");

std::u16string U16(std::string_view utf8) { return text::Utf8ToUtf16(utf8); }
// A writable pointer into s for calls that take SQLWCHAR*; s must outlive the call.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

std::string FromW(const SQLWCHAR* s, size_t units) {
    return text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), units));
}

// Every diagnostic record of a handle, as the driver words them.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    // Records 1 to 19 are read, stopping at the first that fails (SQL_NO_DATA when none are left).
    // Trailing line breaks, blanks and semicolons are trimmed, and a message already contained in
    // the text so far is skipped.
    for (SQLSMALLINT i = 1; i < 20; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR msg[2048] = {};
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg, 2048, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        // len is the full message length even when the message was cut to fit, hence the limit.
        std::string m = FromW(msg, static_cast<size_t>(std::min<SQLSMALLINT>(len, 2047)));
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == ';'))
            m.pop_back();
        if (m.empty() || out.find(m) != std::string::npos) continue;
        if (!out.empty()) out += "\n";
        out += m;
    }
    return out.empty() ? "ODBC call failed" : out;
}

// Owns one ODBC handle. When allocation fails, the diagnostics are read from the parent: a
// connection for a statement, and an environment otherwise. No copies, so each handle is freed
// once.
class Handle {
public:
    Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &h_))) {
            const std::string msg = parent ? Diagnostics(type == SQL_HANDLE_STMT ? SQL_HANDLE_DBC : SQL_HANDLE_ENV, parent)
                                           : std::string("ODBC environment could not be allocated");
            throw EDatabaseError(msg);
        }
    }
    ~Handle() {
        if (h_) SQLFreeHandle(type_, h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SQLHANDLE get() const { return h_; }
    void Check(SQLRETURN rc) const {
        // SQL_NO_DATA passes, so a caller that must tell it apart tests rc before calling Check.
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) throw EDatabaseError(Diagnostics(type_, h_));
    }

private:
    SQLSMALLINT type_;
    SQLHANDLE h_ = nullptr;
};

// The ADO type that a provider reports for an ODBC SQL type.
int AdoTypeFor(SQLSMALLINT sqlType, bool isUnsigned, const std::string& typeName) {
    // Unsigned codes are chosen only when Execute has found an unsigned integer type. Unknown SQL
    // types map to adVarWChar and are fetched as wide text.
    switch (sqlType) {
    case SQL_CHAR: case SQL_VARCHAR:
        // psqlODBC reports boolean columns as characters unless told otherwise.
        if (typeName == "bool" || typeName == "boolean") return adBoolean;
        return sqlType == SQL_CHAR ? adChar : adVarChar;
    case SQL_LONGVARCHAR: return adLongVarChar;
    case SQL_WCHAR: return adWChar;
    case SQL_WVARCHAR: return adVarWChar;
    case SQL_WLONGVARCHAR: return adLongVarWChar;
    case SQL_DECIMAL: return adDecimal;
    case SQL_NUMERIC: return adNumeric;
    case SQL_TINYINT: return isUnsigned ? adUnsignedTinyInt : adTinyInt;
    case SQL_SMALLINT: return isUnsigned ? adUnsignedSmallInt : adSmallInt;
    case SQL_INTEGER: return isUnsigned ? adUnsignedInt : adInteger;
    case SQL_BIGINT: return isUnsigned ? adUnsignedBigInt : adBigInt;
    case SQL_REAL: return adSingle;
    case SQL_FLOAT: case SQL_DOUBLE: return adDouble;
    case SQL_BIT: return adBoolean;
    case SQL_TYPE_DATE: case SQL_DATE: return adDBDate;
    case SQL_TYPE_TIME: case SQL_TIME: return adDBTime;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return adDBTimeStamp;
    case SQL_GUID: return adGUID;
    case SQL_BINARY: return adBinary;
    case SQL_VARBINARY: return adVarBinary;
    case SQL_LONGVARBINARY: return adLongVarBinary;
    default: return adVarWChar;
    }
}

// How a column's values are fetched and kept.
enum class Fetch { Int, Real, Decimal, Timestamp, Date, Time, Guid, Text, Binary, BoolText };

// A BIT boolean comes as an integer, and a boolean that the driver types as characters comes as
// the driver's text. Any class not listed, such as String, Memo or WideString, is fetched as wide
// text.
Fetch FetchFor(const ColumnInfo& c) {
    switch (c.cls) {
    case TFieldClass::Smallint: case TFieldClass::Word: case TFieldClass::Integer: case TFieldClass::Largeint:
        return Fetch::Int;
    case TFieldClass::Float: return Fetch::Real;
    case TFieldClass::BCD: case TFieldClass::FMTBCD: return Fetch::Decimal;
    case TFieldClass::Boolean: return c.sqlType == SQL_BIT ? Fetch::Int : Fetch::BoolText;
    case TFieldClass::DateTime: return Fetch::Timestamp;
    case TFieldClass::Date: return Fetch::Date;
    case TFieldClass::Time: return Fetch::Time;
    case TFieldClass::Guid: return Fetch::Guid;
    case TFieldClass::Bytes: case TFieldClass::VarBytes: case TFieldClass::Blob: return Fetch::Binary;
    default: return Fetch::Text;
    }
}

// Data1, Data2 and Data3 go low byte first, giving the byte order that GuidText prints;
// BytesToGuid below is the exact inverse.
void GuidToBytes(const SQLGUID& g, unsigned char b[16]) {
    // Windows layout: the first three groups little-endian.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(g.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<unsigned char>(g.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<unsigned char>(g.Data3 >> (8 * i));
    std::memcpy(b + 8, g.Data4, 8);
}

SQLGUID BytesToGuid(const unsigned char b[16]) {
    SQLGUID g{};
    // b[3] is widened to 32 unsigned bits before the shift by 24, because an int might not hold
    // the result.
    g.Data1 = static_cast<decltype(g.Data1)>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    g.Data2 = static_cast<decltype(g.Data2)>(b[4] | b[5] << 8);
    g.Data3 = static_cast<decltype(g.Data3)>(b[6] | b[7] << 8);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

bool ParseTimestamp(std::string_view s, SQL_TIMESTAMP_STRUCT& t) {
    unsigned y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
    const std::string str(s);
    // Reads "Y-M-D" with an optional " h:m:s.f"; parts that are not there stay 0. Fewer than three
    // numbers returns false and leaves t as it was.
    const int n = std::sscanf(str.c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &sec, &frac);
    if (n < 3) return false;
    t = {};
    t.year = static_cast<SQLSMALLINT>(y);
    t.month = static_cast<SQLUSMALLINT>(mo);
    t.day = static_cast<SQLUSMALLINT>(d);
    t.hour = static_cast<SQLUSMALLINT>(h);
    t.minute = static_cast<SQLUSMALLINT>(mi);
    t.second = static_cast<SQLUSMALLINT>(sec);
    t.fraction = frac;
    return true;
}

class OdbcBackend;

// Holds a reference, so the backend must outlive the result. DeleteRow goes through
// OdbcBackend::Delete, which uses the table and whereNames set by Execute.
class OdbcResult final : public OpenResult {
public:
    explicit OdbcResult(OdbcBackend& backend) : backend_(backend) {}
    void DeleteRow(size_t row) override;

    std::string table;                    // as it is written in the DELETE statement; empty: no deleting
    // One entry per column, already quoted, in column order.
    std::vector<std::string> whereNames;  // each column as the DELETE names it: a row is matched on all

private:
    OdbcBackend& backend_;
};

class OdbcBackend final : public Backend {
public:
    // The ODBC 3 version is set on the environment before the connection handle is allocated, as
    // the driver manager requires; that is why dbc_ is created in the body.
    OdbcBackend() : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
        env_.Check(SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0));
        dbc_ = std::make_unique<Handle>(SQL_HANDLE_DBC, env_.get());
    }
    ~OdbcBackend() override {
        // Disconnects only after a successful connect. The members are then destroyed in reverse
        // order, so the connection handle is freed before the environment.
        if (connected_) SQLDisconnect(dbc_->get());
    }

    void Connect(const std::string& connectionString, int timeoutMs) {
        // Milliseconds are rounded up to whole seconds, at least 1: 1500 gives 2 and 0 gives 1.
        // The same value later limits each deletion.
        const SQLULEN seconds = static_cast<SQLULEN>(std::max(1, (timeoutMs + 999) / 1000));
        queryTimeout_ = seconds;
        SQLSetConnectAttrW(dbc_->get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
        std::u16string cs = U16(connectionString);
        SQLWCHAR out[1024];
        SQLSMALLINT outLen = 0;
        const SQLRETURN rc = SQLDriverConnectW(dbc_->get(), nullptr, W(cs), static_cast<SQLSMALLINT>(cs.size()), out,
                                               1024, &outLen, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) throw EDatabaseError(Diagnostics(SQL_HANDLE_DBC, dbc_->get()));
        connected_ = true;
        SQLWCHAR quote[8] = {};
        SQLSMALLINT qlen = 0;
        // qlen counts bytes. A failed call keeps the default '"'.
        if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->get(), SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof quote, &qlen)) && qlen > 0)
            quote_ = FromW(quote, static_cast<size_t>(qlen) / sizeof(SQLWCHAR));
        // A blank means the driver has no identifier quoting, so names are used bare.
        if (quote_ == " ") quote_.clear();
        SQLWCHAR dbms[64] = {};
        SQLSMALLINT dlen = 0;
        if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->get(), SQL_DBMS_NAME, dbms, sizeof dbms, &dlen)) && dlen > 0)
            dbms_ = text::AsciiLower(FromW(dbms, std::min<size_t>(static_cast<size_t>(dlen) / sizeof(SQLWCHAR), 63)));
        SQLUSMALLINT txn = SQL_TC_NONE;
        // If this query fails, transactions are assumed.
        if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->get(), SQL_TXN_CAPABLE, &txn, sizeof txn, nullptr)))
            transactions_ = txn != SQL_TC_NONE;
    }

    std::unique_ptr<OpenResult> Execute(const std::string& sql) override;

    // The quote character inside a name is doubled: with '"', a"b becomes "a""b". Only a
    // one-character quote is doubled.
    std::string Quote(const std::string& ident) const {
        if (quote_.empty()) return ident;
        std::string out = quote_;
        for (char c : ident) {
            out += c;
            if (std::string(1, c) == quote_) out += c;
        }
        return out + quote_;
    }

    void Delete(OdbcResult& r, size_t row);

    // The server's own named locks, held by this session: PostgreSQL's advisory lock (per
    // database) and MariaDB's or MySQL's GET_LOCK (per server, so named after the database).
    // Other drivers have none that all clients share.
    bool TryLockTransfer() override {
        // Without a lock statement for this server, the lock counts as taken; otherwise only a
        // result of 1 means the server granted it.
        const std::string sql = LockStatement(true);
        if (sql.empty()) return true;
        return Scalar(sql) == 1;
    }
    void UnlockTransfer() override {
        const std::string sql = LockStatement(false);
        if (sql.empty()) return;
        try {
            Scalar(sql);
        } catch (const Exception&) {
            // The session's end releases it in any case.
        }
    }

private:
    std::string LockStatement(bool take) const {
        // The server is chosen by a substring of its lower-case name; the key and the lock name
        // stay fixed so that every client asks for the same lock.
        if (dbms_.find("postgres") != std::string::npos)
            return take ? "SELECT CASE WHEN pg_try_advisory_lock(7596399535765300321) THEN 1 ELSE 0 END"
                        : "SELECT CASE WHEN pg_advisory_unlock(7596399535765300321) THEN 1 ELSE 0 END";
        if (dbms_.find("mariadb") != std::string::npos || dbms_.find("mysql") != std::string::npos) {
            // The database name is part of the lock name, cut to 64 characters, so each database
            // has its own lock on a shared server.
            const std::string name = "LEFT(CONCAT('tidoran-sms transfer ', IFNULL(DATABASE(), '')), 64)";
            // IFNULL turns a NULL answer into 0, which counts as not taken.
            return take ? "SELECT IFNULL(GET_LOCK(" + name + ", 0), 0)" : "SELECT IFNULL(RELEASE_LOCK(" + name + "), 0)";
        }
        return {};
    }
    // The first column of the first row as an integer (0 when there is none).
    long long Scalar(const std::string& sql) {
        // The statement handle is freed when this function returns, and also when it throws.
        Handle stmt(SQL_HANDLE_STMT, dbc_->get());
        std::u16string text = U16(sql);
        stmt.Check(SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size())));
        SQLBIGINT v = 0;
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLFetch(stmt.get());
        if (rc == SQL_NO_DATA) return 0;
        stmt.Check(rc);
        stmt.Check(SQLGetData(stmt.get(), 1, SQL_C_SBIGINT, &v, 0, &ind));
        return ind == SQL_NULL_DATA ? 0 : v;
    }

    void ReadRows(Handle& stmt, OdbcResult& r, const std::vector<Fetch>& how);

    // env_ is declared before dbc_, so it is built first and destroyed last.
    Handle env_;
    std::unique_ptr<Handle> dbc_;
    bool connected_ = false;
    // Stays true unless the driver reports SQL_TC_NONE.
    bool transactions_ = true;
    // Set by Connect; used as the query timeout of each deletion.
    SQLULEN queryTimeout_ = 5;
    std::string quote_ = "\"";
    std::string dbms_;  // the server's product name, in lower case
};

void OdbcResult::DeleteRow(size_t row) { backend_.Delete(*this, row); }

// Buffer size and returned length are in bytes; a failed call, as for an attribute that the driver
// lacks, gives an empty string.
std::string ColAttrText(Handle& stmt, SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLWCHAR buf[512] = {};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), col, field, buf, sizeof buf, &len, nullptr))) return {};
    const size_t units = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)) / sizeof(SQLWCHAR), 511);
    return FromW(buf, units);
}

// Numeric attributes come back in the last argument; a failed call gives 0.
SQLLEN ColAttrNumber(Handle& stmt, SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLLEN v = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), col, field, nullptr, 0, nullptr, &v))) return 0;
    return v;
}

// The one table named after FROM in a plain query, as written; empty when there is no such table.
std::string TableFromSql(const std::string& sql) {
    // "SELECT * FROM bookings WHERE id > 5" gives "bookings". "FROM a, b", "FROM a JOIN b" and a
    // second FROM give an empty string.
    const std::string low = text::AsciiLower(sql);
    size_t from = std::string::npos;
    for (size_t at = low.find("from"); at != std::string::npos; at = low.find("from", at + 1)) {
        // FROM must be a whole word followed by white space, so "datefrom" and "fromage" do not
        // count.
        const bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(low[at - 1])) || low[at - 1] == '_');
        const bool after = at + 4 < low.size() && std::isspace(static_cast<unsigned char>(low[at + 4]));
        if (before && after) {
            if (from != std::string::npos) return {};  // a second FROM: a subquery
            from = at;
        }
    }
    if (from == std::string::npos) return {};
    size_t i = from + 4;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    size_t j = i;
    while (j < sql.size() && !std::isspace(static_cast<unsigned char>(sql[j])) && sql[j] != ';' && sql[j] != ',') ++j;
    std::string rest = text::AsciiLower(sql.substr(j));
    size_t k = 0;
    while (k < rest.size() && (std::isspace(static_cast<unsigned char>(rest[k])) || rest[k] == ';')) ++k;
    rest = rest.substr(k);
    // After the table name, only nothing, WHERE or ORDER may follow.
    if (!rest.empty() && rest.rfind("where", 0) != 0 && rest.rfind("order", 0) != 0) return {};
    return sql.substr(i, j - i);
}

// Runs the statement, describes each column, reads every row, and then sets the table that a
// deletion uses. The driver's base table, with its schema, is used when all columns come from one
// table; otherwise the table is taken from the SQL text, and if that fails, deletion is disabled.
// A statement without columns gives a result with no table.
std::unique_ptr<OpenResult> OdbcBackend::Execute(const std::string& sql) {
    Handle stmt(SQL_HANDLE_STMT, dbc_->get());
    std::u16string text = U16(sql);
    stmt.Check(SQLExecDirectW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size())));
    SQLSMALLINT n = 0;
    stmt.Check(SQLNumResultCols(stmt.get(), &n));
    auto result = std::make_unique<OdbcResult>(*this);
    std::vector<ColumnInfo>& cols = result->columns;
    cols.resize(static_cast<size_t>(n));
    std::string baseTable, baseSchema;
    // No columns means no table.
    bool oneTable = n > 0;
    std::vector<Fetch> how;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(n); ++i) {
        ColumnInfo& c = cols[i - 1];
        SQLWCHAR name[512] = {};
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        stmt.Check(SQLDescribeColW(stmt.get(), i, name, 512, &nameLen, &type, &size, &digits, &nullable));
        c.name = FromW(name, static_cast<size_t>(std::min<SQLSMALLINT>(nameLen, 511)));
        c.sqlType = type;
        const bool isUnsigned = ColAttrNumber(stmt, i, SQL_DESC_UNSIGNED) == SQL_TRUE &&
                                (type == SQL_TINYINT || type == SQL_SMALLINT || type == SQL_INTEGER || type == SQL_BIGINT);
        const std::string typeName = text::AsciiLower(ColAttrText(stmt, i, SQL_DESC_TYPE_NAME));
        c.adoType = AdoTypeFor(type, isUnsigned, typeName);
        // Column size and decimal digits are precision and scale; for a timestamp the digits are
        // those of the fraction of a second.
        if (type == SQL_NUMERIC || type == SQL_DECIMAL) {
            c.precision = static_cast<int>(size);
            c.scale = digits;
        } else if (type == SQL_TYPE_TIMESTAMP || type == SQL_TIMESTAMP) {
            c.scale = digits;
        }
        c.cls = FieldClassFor(c.adoType, c.precision, c.scale);
        c.baseColumn = ColAttrText(stmt, i, SQL_DESC_BASE_COLUMN_NAME);
        const std::string t = ColAttrText(stmt, i, SQL_DESC_BASE_TABLE_NAME);
        const std::string s = ColAttrText(stmt, i, SQL_DESC_SCHEMA_NAME);
        // A column without a base table, or with another table or schema than the column before
        // it, rules out the driver's table.
        if (t.empty() || (i > 1 && (t != baseTable || s != baseSchema))) oneTable = false;
        baseTable = t;
        baseSchema = s;
        c.baseTable = t;
        how.push_back(FetchFor(c));
    }
    // Rows are read while the statement handle is still alive.
    ReadRows(stmt, *result, how);

    // A row is found again for a deletion by every value read, its primary key among them: a row
    // that another program changed since stays, and goes out with the next run.
    std::string table = oneTable ? baseTable : std::string();
    std::string written;
    if (!table.empty()) {
        written = (baseSchema.empty() ? std::string() : Quote(baseSchema) + ".") + Quote(table);
    } else {
        written = TableFromSql(sql);
    }
    if (!written.empty() && n > 0) {
        result->table = written;
        // The base column name is used when the driver gives one, else the name that the result
        // shows.
        for (const auto& col : cols)
            result->whereNames.push_back(Quote(col.baseColumn.empty() ? col.name : col.baseColumn));
    }
    return result;
}

// A long value read in pieces, through one buffer kept for the whole read.
class LongValueReader {
public:
    // One 64 KiB buffer is reused for every cell and row of the read.
    explicit LongValueReader(Handle& stmt) : stmt_(stmt), buf_(64 * 1024) {}

    // Column `col` as C type `ctype` into bytes(); false for NULL. `terminator`: the bytes the
    // driver puts after each piece.
    bool Read(SQLUSMALLINT col, SQLSMALLINT ctype, size_t terminator) {
        // Each SQL_SUCCESS_WITH_INFO means more pieces are waiting, and ind gives the bytes still
        // left (or SQL_NO_TOTAL). For 100,000 bytes of wide text, the first piece takes 65,534
        // bytes (the buffer less the 2-byte terminator); the second has ind 34,466, which fits,
        // and SQL_SUCCESS ends the loop.
        bytes_.clear();
        for (;;) {
            SQLLEN ind = 0;
            const SQLRETURN rc = SQLGetData(stmt_.get(), col, ctype, buf_.data(), static_cast<SQLLEN>(buf_.size()), &ind);
            // SQL_NO_DATA means the value has already been read in full.
            if (rc == SQL_NO_DATA) break;
            stmt_.Check(rc);
            // NULL shows on the first piece.
            if (ind == SQL_NULL_DATA) return false;
            // A piece that fits is taken by its length; a full buffer drops the terminator the
            // driver wrote.
            const bool whole = ind != SQL_NO_TOTAL && static_cast<size_t>(ind) + terminator <= buf_.size();
            bytes_.append(buf_.data(), whole ? static_cast<size_t>(ind) : buf_.size() - terminator);
            if (rc == SQL_SUCCESS) break;
        }
        return true;
    }
    const std::string& bytes() const { return bytes_; }

private:
    Handle& stmt_;
    std::vector<char> buf_;
    std::string bytes_;
};

// A value of fixed size as C type `ctype`; false for NULL.
template <typename T>
bool GetFixed(Handle& stmt, SQLUSMALLINT col, SQLSMALLINT ctype, T& v) {
    SQLLEN ind = 0;
    stmt.Check(SQLGetData(stmt.get(), col, ctype, &v, sizeof v, &ind));
    // false only when the driver reports NULL.
    return ind != SQL_NULL_DATA;
}

// One parameter of a statement: the buffer bound to it, which lives as long as this object.
// Not to be moved once bound.
class BoundValue {
public:
    // The bytes are copied into data_, with at least one byte so that data() is usable for an
    // empty value, whose length in ind_ is 0. The template form copies the whole of a number or
    // struct.
    BoundValue(SQLSMALLINT ctype, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, const void* value, size_t len)
        : ctype_(ctype), sqlType_(sqlType), size_(size), digits_(digits), data_(std::max<size_t>(len, 1), '\0'),
          ind_(static_cast<SQLLEN>(len)) {
        if (len > 0) std::memcpy(data_.data(), value, len);
    }
    template <typename T>
    BoundValue(SQLSMALLINT ctype, SQLSMALLINT sqlType, SQLULEN size, const T& value)
        : BoundValue(ctype, sqlType, size, 0, &value, sizeof value) {}

    void Bind(Handle& stmt, SQLUSMALLINT index) {
        // The driver keeps pointers into data_ and ind_ until the statement executes; this is why
        // Delete reserves its vector first.
        stmt.Check(SQLBindParameter(stmt.get(), index, SQL_PARAM_INPUT, ctype_, sqlType_, size_, digits_, data_.data(),
                                    static_cast<SQLLEN>(data_.size()), &ind_));
    }

private:
    SQLSMALLINT ctype_, sqlType_;
    SQLULEN size_;
    SQLSMALLINT digits_;
    std::vector<char> data_;
    SQLLEN ind_;
};

// Autocommit off for the life of the object, when the driver has transactions: Commit makes the
// work durable, and leaving without it rolls the work back. Autocommit is on again either way.
class Transaction {
public:
    // With enabled false every member does nothing, and each statement commits at once. If
    // autocommit cannot be turned off, the constructor throws and no rollback follows.
    Transaction(Handle& dbc, bool enabled) : dbc_(dbc), open_(enabled) {
        if (open_) dbc_.Check(SetAutocommit(SQL_AUTOCOMMIT_OFF));
    }
    ~Transaction() {
        // Reached without Commit, for example when Delete throws ERowChanged, so the work is
        // rolled back.
        if (open_) End(SQL_ROLLBACK);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit() {
        if (!open_) return;
        if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), SQL_COMMIT))) {
            // The diagnostics are read before the rollback, because the calls after it replace
            // them.
            const std::string msg = Diagnostics(SQL_HANDLE_DBC, dbc_.get());
            End(SQL_ROLLBACK);
            throw EDatabaseError(msg);
        }
        open_ = false;
        SetAutocommit(SQL_AUTOCOMMIT_ON);
    }

private:
    SQLRETURN SetAutocommit(SQLULEN on) {
        return SQLSetConnectAttrW(dbc_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on), 0);
    }
    void End(SQLSMALLINT how) {
        // The outcome of ending is not checked, so the destructor path cannot throw.
        open_ = false;
        SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), how);
        SetAutocommit(SQL_AUTOCOMMIT_ON);
    }

    Handle& dbc_;
    bool open_;
};

// The two directions of a column's values, side by side for each way of fetching: ReadCell keeps
// what the driver gives, ParamFor gives it back as the driver takes it in a WHERE clause.

void ReadCell(Handle& stmt, SQLUSMALLINT col, Fetch how, LongValueReader& longs, RowStore& rows) {
    // Each path adds exactly one cell: a value with a return, or NULL after a break. This keeps
    // every row at Columns() cells.
    switch (how) {
    case Fetch::Int: {
        SQLBIGINT v = 0;
        if (GetFixed(stmt, col, SQL_C_SBIGINT, v)) return rows.AddInt(v);
        break;
    }
    case Fetch::Real: {
        double v = 0;
        if (GetFixed(stmt, col, SQL_C_DOUBLE, v)) return rows.AddReal(v);
        break;
    }
    case Fetch::Date: {
        SQL_DATE_STRUCT d{};
        if (!GetFixed(stmt, col, SQL_C_TYPE_DATE, d)) break;
        char b[32];
        std::snprintf(b, sizeof b, "%04d-%02u-%02u", d.year, d.month, d.day);
        // Dates are kept as "YYYY-MM-DD" text.
        return rows.AddText(b);
    }
    case Fetch::Time: {
        SQL_TIME_STRUCT t{};
        if (GetFixed(stmt, col, SQL_C_TYPE_TIME, t))
            return rows.AddReal((t.hour * 3600.0 + t.minute * 60.0 + t.second) / 86400.0);
        break;
    }
    case Fetch::Guid: {
        SQLGUID g{};
        if (!GetFixed(stmt, col, SQL_C_GUID, g)) break;
        unsigned char b[16];
        GuidToBytes(g, b);
        // GUIDs are kept as 16 bytes in the order of GuidToBytes.
        return rows.AddBlob(std::string_view(reinterpret_cast<const char*>(b), 16));
    }
    case Fetch::Decimal:
    case Fetch::BoolText:
    case Fetch::Timestamp:
        // The driver's own text: exact, and what it accepts back when the row is deleted.
        if (longs.Read(col, SQL_C_CHAR, 1)) return rows.AddText(longs.bytes());
        break;
    case Fetch::Text:
        if (longs.Read(col, SQL_C_WCHAR, sizeof(SQLWCHAR))) {
            const std::string& b = longs.bytes();
            return rows.AddText(
                text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2)));
        }
        break;
    case Fetch::Binary:
        // Binary data has no terminator.
        if (longs.Read(col, SQL_C_BINARY, 0)) return rows.AddBlob(longs.bytes());
        break;
    }
    rows.AddNull();
}

// Rebuilds a cell in the C type it was fetched as, bound with the column's SQL type, so the
// comparison in the WHERE clause matches what was read.
BoundValue ParamFor(const ColumnInfo& c, const RowStore& rows, size_t row, size_t k) {
    const auto sqlType = static_cast<SQLSMALLINT>(c.sqlType);
    switch (FetchFor(c)) {
    case Fetch::Int: return BoundValue(SQL_C_SBIGINT, sqlType, 0, static_cast<SQLBIGINT>(rows.IntAt(row, k)));
    case Fetch::Real:
        // A REAL value was widened to double on reading; narrowing it back to float gives the
        // stored value exactly.
        if (c.sqlType == SQL_REAL) return BoundValue(SQL_C_FLOAT, sqlType, 0, static_cast<float>(rows.RealAt(row, k)));
        return BoundValue(SQL_C_DOUBLE, sqlType, 0, rows.RealAt(row, k));
    case Fetch::Date: {
        SQL_TIMESTAMP_STRUCT t{};
        ParseTimestamp(rows.BytesAt(row, k), t);
        return BoundValue(SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, SQL_DATE_STRUCT{t.year, t.month, t.day});
    }
    case Fetch::Time: {
        // lround undoes the division by 86400: 0.25 gives 21600 seconds, that is 6, 0, 0.
        const long secs = std::lround(rows.RealAt(row, k) * 86400.0);
        return BoundValue(SQL_C_TYPE_TIME, SQL_TYPE_TIME, 8,
                          SQL_TIME_STRUCT{static_cast<SQLUSMALLINT>(secs / 3600), static_cast<SQLUSMALLINT>(secs / 60 % 60),
                                          static_cast<SQLUSMALLINT>(secs % 60)});
    }
    case Fetch::Guid:
        return BoundValue(SQL_C_GUID, SQL_GUID, 36,
                          BytesToGuid(reinterpret_cast<const unsigned char*>(rows.BytesAt(row, k).data())));
    case Fetch::Decimal:
    case Fetch::BoolText:
    case Fetch::Timestamp: {
        const std::string_view v = rows.BytesAt(row, k);
        // The precision is used when it is known, else the length of the text, at least 1; the
        // scale is passed as the decimal digits.
        const SQLULEN size = c.precision > 0 ? static_cast<SQLULEN>(c.precision) : std::max<size_t>(v.size(), 1);
        return BoundValue(SQL_C_CHAR, sqlType, size, static_cast<SQLSMALLINT>(c.scale), v.data(), v.size());
    }
    case Fetch::Text: {
        const std::u16string v = U16(rows.BytesAt(row, k));
        // Column size in characters and length in bytes; an empty text is bound with size 1 and
        // length 0.
        return BoundValue(SQL_C_WCHAR, sqlType, std::max<size_t>(v.size(), 1), 0, v.data(), v.size() * sizeof(char16_t));
    }
    case Fetch::Binary: {
        const std::string_view v = rows.BytesAt(row, k);
        return BoundValue(SQL_C_BINARY, sqlType, std::max<size_t>(v.size(), 1), 0, v.data(), v.size());
    }
    }
    // Reached only for a value outside the enumeration.
    throw EDatabaseError("unknown column kind");
}

void OdbcBackend::ReadRows(Handle& stmt, OdbcResult& r, const std::vector<Fetch>& how) {
    const size_t n = how.size();
    // The rows are built apart and moved into the result only after the last fetch, so an error
    // leaves r.rows as it was.
    RowStore rows(n);
    LongValueReader longs(stmt);
    for (;;) {
        const SQLRETURN rc = SQLFetch(stmt.get());
        if (rc == SQL_NO_DATA) break;
        stmt.Check(rc);
        // With no columns, a fetched row is only counted.
        if (n == 0) rows.AddEmptyRow();
        for (size_t i = 0; i < n; ++i) ReadCell(stmt, static_cast<SQLUSMALLINT>(i + 1), how[i], longs, rows);
    }
    r.rows = std::move(rows);
}

void OdbcBackend::Delete(OdbcResult& r, size_t row) {
    // Without a table this raises the kNoKeyInformation text.
    if (r.table.empty()) throw EDatabaseError(kNoKeyInformation);
    // A row (5, NULL, 'Ann') gives "DELETE FROM t WHERE "id" = ? AND "note" IS NULL AND "name" =
    // ?" with two parameters, numbered in the order of the question marks.
    std::string sql = "DELETE FROM " + r.table + " WHERE ";
    std::vector<BoundValue> params;
    params.reserve(r.whereNames.size());  // bound buffers must not move
    for (size_t k = 0; k < r.whereNames.size(); ++k) {
        if (k > 0) sql += " AND ";
        // A NULL cell needs IS NULL, because "= NULL" matches no row.
        if (r.rows.TagAt(row, k) == RowStore::Null) {
            sql += r.whereNames[k] + " IS NULL";
        } else {
            sql += r.whereNames[k] + " = ?";
            params.push_back(ParamFor(r.columns[k], r.rows, row, k));
        }
    }

    Handle stmt(SQL_HANDLE_STMT, dbc_->get());
    // A row that another program holds locked is waited for only so long.
    SQLSetStmtAttrW(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(queryTimeout_), 0);
    std::u16string text = U16(sql);
    stmt.Check(SQLPrepareW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size())));
    // Parameters are bound after preparing, in the order they were added.
    for (size_t i = 0; i < params.size(); ++i) params[i].Bind(stmt, static_cast<SQLUSMALLINT>(i + 1));

    // One deletion, one transaction: when it would hit no row or several, it is undone.
    Transaction txn(*dbc_, transactions_);
    const SQLRETURN rc = SQLExecute(stmt.get());
    SQLLEN affected = 0;
    // SQL_NO_DATA means no row matched, and affected stays 0.
    if (rc != SQL_NO_DATA) {
        stmt.Check(rc);
        stmt.Check(SQLRowCount(stmt.get(), &affected));
    }
    // Both throws leave txn uncommitted; its destructor rolls back, which undoes the deletion of
    // several rows when the driver has transactions.
    if (affected == 0) throw ERowChanged(kRowNotFound);
    if (affected != 1) throw EDatabaseError(kTooManyRows);
    txn.Commit();
}

}  // namespace

std::unique_ptr<Backend> OpenOdbc(const std::string& connectionString, int busyTimeoutMs) {
    auto backend = std::make_unique<OdbcBackend>();
    // If Connect throws, the backend is destroyed and its handles are freed.
    backend->Connect(connectionString, busyTimeoutMs);
    return backend;
}

}  // namespace tidoran::bookings::detail
