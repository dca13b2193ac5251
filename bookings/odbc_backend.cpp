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

static_assert(sizeof(SQLWCHAR) == 2, "unixODBC's SQLWCHAR is one UTF-16 code unit");

std::u16string U16(std::string_view utf8) { return text::Utf8ToUtf16(utf8); }
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

std::string FromW(const SQLWCHAR* s, size_t units) {
    return text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), units));
}

// Every diagnostic record of a handle, as the driver words them.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string out;
    for (SQLSMALLINT i = 1; i < 20; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR msg[2048] = {};
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg, 2048, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        std::string m = FromW(msg, static_cast<size_t>(std::min<SQLSMALLINT>(len, 2047)));
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ' || m.back() == ';'))
            m.pop_back();
        if (m.empty() || out.find(m) != std::string::npos) continue;
        if (!out.empty()) out += "\n";
        out += m;
    }
    return out.empty() ? "ODBC call failed" : out;
}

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
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) throw EDatabaseError(Diagnostics(type_, h_));
    }

private:
    SQLSMALLINT type_;
    SQLHANDLE h_ = nullptr;
};

// The ADO type that a provider reports for an ODBC SQL type.
int AdoTypeFor(SQLSMALLINT sqlType, bool isUnsigned, const std::string& typeName) {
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

void GuidToBytes(const SQLGUID& g, unsigned char b[16]) {
    // Windows layout: the first three groups little-endian.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(g.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<unsigned char>(g.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<unsigned char>(g.Data3 >> (8 * i));
    std::memcpy(b + 8, g.Data4, 8);
}

SQLGUID BytesToGuid(const unsigned char b[16]) {
    SQLGUID g{};
    g.Data1 = static_cast<decltype(g.Data1)>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
    g.Data2 = static_cast<decltype(g.Data2)>(b[4] | b[5] << 8);
    g.Data3 = static_cast<decltype(g.Data3)>(b[6] | b[7] << 8);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

bool ParseTimestamp(std::string_view s, SQL_TIMESTAMP_STRUCT& t) {
    unsigned y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
    const std::string str(s);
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

class OdbcResult final : public OpenResult {
public:
    explicit OdbcResult(OdbcBackend& backend) : backend_(backend) {}
    void DeleteRow(size_t row) override;

    std::string table;               // as it is written in the DELETE statement
    std::vector<size_t> keyColumns;  // every column
    std::vector<std::string> whereNames;
    bool canDelete = false;

private:
    OdbcBackend& backend_;
};

class OdbcBackend final : public Backend {
public:
    OdbcBackend() : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
        env_.Check(SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0));
        dbc_ = std::make_unique<Handle>(SQL_HANDLE_DBC, env_.get());
    }
    ~OdbcBackend() override {
        if (connected_) SQLDisconnect(dbc_->get());
    }

    void Connect(const std::string& connectionString, int timeoutMs) {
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
        if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->get(), SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof quote, &qlen)) && qlen > 0)
            quote_ = FromW(quote, static_cast<size_t>(qlen) / sizeof(SQLWCHAR));
        if (quote_ == " ") quote_.clear();
        SQLWCHAR dbms[64] = {};
        SQLSMALLINT dlen = 0;
        if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->get(), SQL_DBMS_NAME, dbms, sizeof dbms, &dlen)) && dlen > 0)
            dbms_ = text::AsciiLower(FromW(dbms, std::min<size_t>(static_cast<size_t>(dlen) / sizeof(SQLWCHAR), 63)));
        SQLUSMALLINT txn = SQL_TC_NONE;
        if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->get(), SQL_TXN_CAPABLE, &txn, sizeof txn, nullptr)))
            transactions_ = txn != SQL_TC_NONE;
    }

    std::unique_ptr<OpenResult> Execute(const std::string& sql) override;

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
        if (dbms_.find("postgres") != std::string::npos)
            return take ? "SELECT CASE WHEN pg_try_advisory_lock(7596399535765300321) THEN 1 ELSE 0 END"
                        : "SELECT CASE WHEN pg_advisory_unlock(7596399535765300321) THEN 1 ELSE 0 END";
        if (dbms_.find("mariadb") != std::string::npos || dbms_.find("mysql") != std::string::npos) {
            const std::string name = "LEFT(CONCAT('tidoran-sms transfer ', IFNULL(DATABASE(), '')), 64)";
            return take ? "SELECT IFNULL(GET_LOCK(" + name + ", 0), 0)" : "SELECT IFNULL(RELEASE_LOCK(" + name + "), 0)";
        }
        return {};
    }
    // The first column of the first row as an integer (0 when there is none).
    long long Scalar(const std::string& sql) {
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

    Handle env_;
    std::unique_ptr<Handle> dbc_;
    bool connected_ = false;
    bool transactions_ = true;
    SQLULEN queryTimeout_ = 5;
    std::string quote_ = "\"";
    std::string dbms_;  // the server's product name, in lower case
};

void OdbcResult::DeleteRow(size_t row) { backend_.Delete(*this, row); }

std::string ColAttrText(Handle& stmt, SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLWCHAR buf[512] = {};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), col, field, buf, sizeof buf, &len, nullptr))) return {};
    const size_t units = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)) / sizeof(SQLWCHAR), 511);
    return FromW(buf, units);
}

SQLLEN ColAttrNumber(Handle& stmt, SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLLEN v = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt.get(), col, field, nullptr, 0, nullptr, &v))) return 0;
    return v;
}

// The one table named after FROM in a plain query, as written; empty when there is no such table.
std::string TableFromSql(const std::string& sql) {
    const std::string low = text::AsciiLower(sql);
    size_t from = std::string::npos;
    for (size_t at = low.find("from"); at != std::string::npos; at = low.find("from", at + 1)) {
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
    if (!rest.empty() && rest.rfind("where", 0) != 0 && rest.rfind("order", 0) != 0) return {};
    return sql.substr(i, j - i);
}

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
        if (t.empty() || (i > 1 && (t != baseTable || s != baseSchema))) oneTable = false;
        baseTable = t;
        baseSchema = s;
        c.baseTable = t;
        how.push_back(FetchFor(c));
    }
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
        result->canDelete = true;
        for (size_t i = 0; i < cols.size(); ++i) {
            result->keyColumns.push_back(i);
            result->whereNames.push_back(Quote(cols[i].baseColumn.empty() ? cols[i].name : cols[i].baseColumn));
        }
    }
    return result;
}

void OdbcBackend::ReadRows(Handle& stmt, OdbcResult& r, const std::vector<Fetch>& how) {
    const size_t n = how.size();
    RowStore rows(n);
    std::vector<char> buf(64 * 1024);
    std::string bytes;
    // Reads a long value in pieces; false for NULL.
    auto getLong = [&](SQLUSMALLINT col, SQLSMALLINT ctype, size_t terminator) {
        bytes.clear();
        for (;;) {
            SQLLEN ind = 0;
            const SQLRETURN rc = SQLGetData(stmt.get(), col, ctype, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
            if (rc == SQL_NO_DATA) break;
            stmt.Check(rc);
            if (ind == SQL_NULL_DATA) return false;
            size_t got;
            if (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) + terminator > buf.size()) got = buf.size() - terminator;
            else got = static_cast<size_t>(ind);
            bytes.append(buf.data(), got);
            if (rc == SQL_SUCCESS) break;
        }
        return true;
    };
    for (;;) {
        const SQLRETURN rc = SQLFetch(stmt.get());
        if (rc == SQL_NO_DATA) break;
        stmt.Check(rc);
        if (n == 0) rows.AddEmptyRow();
        for (size_t i = 0; i < n; ++i) {
            const auto col = static_cast<SQLUSMALLINT>(i + 1);
            SQLLEN ind = 0;
            switch (how[i]) {
            case Fetch::Int: {
                SQLBIGINT v = 0;
                stmt.Check(SQLGetData(stmt.get(), col, SQL_C_SBIGINT, &v, 0, &ind));
                if (ind == SQL_NULL_DATA) rows.AddNull();
                else rows.AddInt(v);
                break;
            }
            case Fetch::Real: {
                double v = 0;
                stmt.Check(SQLGetData(stmt.get(), col, SQL_C_DOUBLE, &v, 0, &ind));
                if (ind == SQL_NULL_DATA) rows.AddNull();
                else rows.AddReal(v);
                break;
            }
            case Fetch::Date: {
                SQL_DATE_STRUCT d{};
                stmt.Check(SQLGetData(stmt.get(), col, SQL_C_TYPE_DATE, &d, sizeof d, &ind));
                if (ind == SQL_NULL_DATA) {
                    rows.AddNull();
                } else {
                    char b[32];
                    std::snprintf(b, sizeof b, "%04d-%02u-%02u", d.year, d.month, d.day);
                    rows.AddText(b);
                }
                break;
            }
            case Fetch::Time: {
                SQL_TIME_STRUCT t{};
                stmt.Check(SQLGetData(stmt.get(), col, SQL_C_TYPE_TIME, &t, sizeof t, &ind));
                if (ind == SQL_NULL_DATA) rows.AddNull();
                else rows.AddReal((t.hour * 3600.0 + t.minute * 60.0 + t.second) / 86400.0);
                break;
            }
            case Fetch::Guid: {
                SQLGUID g{};
                stmt.Check(SQLGetData(stmt.get(), col, SQL_C_GUID, &g, sizeof g, &ind));
                if (ind == SQL_NULL_DATA) {
                    rows.AddNull();
                } else {
                    unsigned char b[16];
                    GuidToBytes(g, b);
                    rows.AddBlob(std::string_view(reinterpret_cast<const char*>(b), 16));
                }
                break;
            }
            case Fetch::Decimal:
            case Fetch::BoolText:
            case Fetch::Timestamp:
                // The driver's own text: exact, and what it accepts back when the row is deleted.
                if (!getLong(col, SQL_C_CHAR, 1)) rows.AddNull();
                else rows.AddText(bytes);
                break;
            case Fetch::Text:
                if (!getLong(col, SQL_C_WCHAR, sizeof(SQLWCHAR))) {
                    rows.AddNull();
                } else {
                    rows.AddText(text::Utf16ToUtf8(
                        std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2)));
                }
                break;
            case Fetch::Binary:
                if (!getLong(col, SQL_C_BINARY, 0)) rows.AddNull();
                else rows.AddBlob(bytes);
                break;
            }
        }
    }
    r.rows = std::move(rows);
}

// Parameters of the deletion, kept alive until it has run.
struct Param {
    SQLSMALLINT ctype = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    std::vector<char> data;
    SQLLEN ind = 0;
};

void OdbcBackend::Delete(OdbcResult& r, size_t row) {
    if (!r.canDelete) throw EDatabaseError(kNoKeyInformation);
    const RowStore& rows = r.rows;
    std::string sql = "DELETE FROM " + r.table + " WHERE ";
    std::vector<Param> params;
    params.reserve(r.keyColumns.size());
    bool first = true;
    for (size_t k : r.keyColumns) {
        const ColumnInfo& c = r.columns[k];
        if (!first) sql += " AND ";
        first = false;
        const RowStore::Tag tag = rows.TagAt(row, k);
        if (tag == RowStore::Null) {
            sql += r.whereNames[k] + " IS NULL";
            continue;
        }
        sql += r.whereNames[k] + " = ?";
        Param p;
        p.sqlType = static_cast<SQLSMALLINT>(c.sqlType);
        auto put = [&](const void* v, size_t len) {
            p.data.assign(static_cast<const char*>(v), static_cast<const char*>(v) + len);
            p.ind = static_cast<SQLLEN>(len);
        };
        switch (FetchFor(c)) {
        case Fetch::Int: {
            const SQLBIGINT v = rows.IntAt(row, k);
            p.ctype = SQL_C_SBIGINT;
            put(&v, sizeof v);
            break;
        }
        case Fetch::Real:
            if (c.sqlType == SQL_REAL) {
                const float v = static_cast<float>(rows.RealAt(row, k));
                p.ctype = SQL_C_FLOAT;
                put(&v, sizeof v);
            } else {
                const double v = rows.RealAt(row, k);
                p.ctype = SQL_C_DOUBLE;
                put(&v, sizeof v);
            }
            break;
        case Fetch::Date: {
            SQL_TIMESTAMP_STRUCT t{};
            ParseTimestamp(rows.BytesAt(row, k), t);
            SQL_DATE_STRUCT d{t.year, t.month, t.day};
            p.ctype = SQL_C_TYPE_DATE;
            p.sqlType = SQL_TYPE_DATE;
            p.size = 10;
            put(&d, sizeof d);
            break;
        }
        case Fetch::Time: {
            const long secs = std::lround(rows.RealAt(row, k) * 86400.0);
            SQL_TIME_STRUCT t{static_cast<SQLUSMALLINT>(secs / 3600), static_cast<SQLUSMALLINT>(secs / 60 % 60),
                              static_cast<SQLUSMALLINT>(secs % 60)};
            p.ctype = SQL_C_TYPE_TIME;
            p.sqlType = SQL_TYPE_TIME;
            p.size = 8;
            put(&t, sizeof t);
            break;
        }
        case Fetch::Guid: {
            const SQLGUID g = BytesToGuid(reinterpret_cast<const unsigned char*>(rows.BytesAt(row, k).data()));
            p.ctype = SQL_C_GUID;
            p.sqlType = SQL_GUID;
            p.size = 36;
            put(&g, sizeof g);
            break;
        }
        case Fetch::Decimal:
        case Fetch::BoolText:
        case Fetch::Timestamp: {
            const std::string_view v = rows.BytesAt(row, k);
            p.ctype = SQL_C_CHAR;
            p.size = c.precision > 0 ? static_cast<SQLULEN>(c.precision) : std::max<size_t>(v.size(), 1);
            p.digits = static_cast<SQLSMALLINT>(c.scale);
            put(v.data(), v.size());
            break;
        }
        case Fetch::Text: {
            const std::u16string v = U16(rows.BytesAt(row, k));
            p.ctype = SQL_C_WCHAR;
            p.size = std::max<size_t>(v.size(), 1);
            put(v.data(), v.size() * sizeof(char16_t));
            break;
        }
        case Fetch::Binary: {
            const std::string_view v = rows.BytesAt(row, k);
            p.ctype = SQL_C_BINARY;
            p.size = std::max<size_t>(v.size(), 1);
            put(v.data(), v.size());
            break;
        }
        }
        if (p.data.empty()) p.data.push_back('\0');
        params.push_back(std::move(p));
    }

    Handle stmt(SQL_HANDLE_STMT, dbc_->get());
    // A row that another program holds locked is waited for only so long.
    SQLSetStmtAttrW(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(queryTimeout_), 0);
    std::u16string text = U16(sql);
    stmt.Check(SQLPrepareW(stmt.get(), W(text), static_cast<SQLINTEGER>(text.size())));
    for (size_t i = 0; i < params.size(); ++i) {
        Param& p = params[i];
        stmt.Check(SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.ctype, p.sqlType,
                                    p.size, p.digits, p.data.data(), static_cast<SQLLEN>(p.data.size()), &p.ind));
    }

    // One deletion, one transaction: when it would hit no row or several, it is undone.
    const bool txn = transactions_;
    if (txn) dbc_->Check(SQLSetConnectAttrW(dbc_->get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
    auto endTxn = [&](SQLSMALLINT how) {
        if (!txn) return;
        SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), how);
        SQLSetConnectAttrW(dbc_->get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    };
    try {
        const SQLRETURN rc = SQLExecute(stmt.get());
        SQLLEN affected = 0;
        if (rc == SQL_NO_DATA) affected = 0;
        else {
            stmt.Check(rc);
            stmt.Check(SQLRowCount(stmt.get(), &affected));
        }
        if (affected == 0) throw ERowChanged(kRowNotFound);
        if (affected != 1) throw EDatabaseError(kTooManyRows);
    } catch (...) {
        endTxn(SQL_ROLLBACK);
        throw;
    }
    if (txn) {
        const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_->get(), SQL_COMMIT);
        if (!SQL_SUCCEEDED(rc)) {
            const std::string msg = Diagnostics(SQL_HANDLE_DBC, dbc_->get());
            endTxn(SQL_ROLLBACK);
            throw EDatabaseError(msg);
        }
        SQLSetConnectAttrW(dbc_->get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
}

}  // namespace

std::unique_ptr<Backend> OpenOdbc(const std::string& connectionString, int busyTimeoutMs) {
    auto backend = std::make_unique<OdbcBackend>();
    backend->Connect(connectionString, busyTimeoutMs);
    return backend;
}

}  // namespace tidoran::bookings::detail
