// The embedded back end: an SQLite database file, opened shared with the calendar program.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bookings/internal.h"
#include "bookings/provider_text.h"
#include "common/unique_fd.h"
#include "common/text.h"

namespace tidoran::bookings::detail {
namespace {

// The byte of the database file that a transfer locks. It lies beyond any size an SQLite file can
// reach and away from SQLite's own lock bytes (at 1 GiB), so it never meets SQLite's locking nor
// the data, and file systems that share locks between computers (NFS, SMB) pass it on.
constexpr off_t kTransferLockByte = off_t{1} << 62;

struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// The ADO type of a declared column type, read with Access's type words.
void TypeFromDeclared(const char* declared, ColumnInfo& col) {
    std::string d = text::AsciiUpper(declared ? declared : "");
    int p = -1, s = -1;
    const size_t open = d.find('(');
    if (open != std::string::npos) {
        const size_t close = d.find(')', open);
        const std::string args = d.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        p = std::atoi(args.c_str());
        const size_t comma = args.find(',');
        s = comma == std::string::npos ? 0 : std::atoi(args.c_str() + comma + 1);
        d = d.substr(0, open);
    }
    d = text::Trim(d);
    struct Word {
        const char* word;
        int type;
    };
    static const Word words[] = {
        {"TEXT", adVarWChar}, {"VARCHAR", adVarWChar}, {"CHAR", adVarWChar}, {"NVARCHAR", adVarWChar},
        {"NCHAR", adVarWChar}, {"MEMO", adLongVarWChar}, {"LONGTEXT", adLongVarWChar}, {"NTEXT", adLongVarWChar},
        {"BYTE", adUnsignedTinyInt}, {"SHORT", adSmallInt}, {"SMALLINT", adSmallInt}, {"LONG", adInteger},
        {"INT", adInteger}, {"INTEGER", adInteger}, {"COUNTER", adInteger}, {"AUTOINCREMENT", adInteger},
        {"BIGINT", adBigInt}, {"SINGLE", adSingle}, {"REAL", adDouble}, {"DOUBLE", adDouble}, {"FLOAT", adDouble},
        {"CURRENCY", adCurrency}, {"MONEY", adCurrency}, {"DECIMAL", adNumeric}, {"NUMERIC", adNumeric},
        {"YESNO", adBoolean}, {"BIT", adBoolean}, {"BOOLEAN", adBoolean}, {"LOGICAL", adBoolean},
        {"DATETIME", adDate}, {"DATE", adDate}, {"TIME", adDate}, {"TIMESTAMP", adDate}, {"GUID", adGUID},
        {"UNIQUEIDENTIFIER", adGUID}, {"BINARY", adVarBinary}, {"VARBINARY", adVarBinary},
        {"LONGBINARY", adLongVarBinary}, {"OLEOBJECT", adLongVarBinary}, {"BLOB", adLongVarBinary},
        {"IMAGE", adLongVarBinary},
    };
    auto lookup = [&](const std::string& w) {
        for (const Word& x : words)
            if (w == x.word) return x.type;
        return 0;
    };
    int type = lookup(d);
    if (!type) type = lookup(d.substr(0, d.find_first_of(" \t")));  // "DOUBLE PRECISION"
    if (!type) type = adVarWChar;
    col.adoType = type;
    if (type == adNumeric && p < 0) {
        // No precision and scale: the stored values say whether it holds integers or reals.
        col.adoType = adBigInt;
        col.bareDecimal = true;
    } else if (type == adNumeric) {
        col.precision = p > 0 ? p : 18;
        col.scale = s > 0 ? s : 0;
    } else if (type == adCurrency) {
        col.precision = 19;
        col.scale = 4;
    }
    col.cls = FieldClassFor(col.adoType, col.precision, col.scale);
}

bool IsTextClass(TFieldClass c) {
    return c == TFieldClass::WideString || c == TFieldClass::WideMemo || c == TFieldClass::String ||
           c == TFieldClass::Memo || c == TFieldClass::Guid;
}

std::string QuoteIdent(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// "SELECT <rest>" becomes "SELECT _rowid_, <rest>" for a plain query of one table; empty otherwise.
std::string WithRowid(const std::string& sql) {
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (text::AsciiUpper(sql.substr(i, 6)) != "SELECT" || i + 6 >= sql.size() ||
        !std::isspace(static_cast<unsigned char>(sql[i + 6])))
        return {};
    const std::string up = text::AsciiUpper(sql);
    auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (const std::string word : {"DISTINCT", "GROUP", "UNION", "INTERSECT", "EXCEPT", "JOIN", "HAVING"}) {
        for (size_t at = up.find(word); at != std::string::npos; at = up.find(word, at + 1)) {
            const bool before = at > 0 && isWordChar(up[at - 1]);
            const bool after = at + word.size() < up.size() && isWordChar(up[at + word.size()]);
            if (!before && !after) return {};
        }
    }
    return sql.substr(0, i + 6) + " _rowid_," + sql.substr(i + 6);
}

class SqliteBackend;

// "a AND b AND ..." nested as a balanced tree: a plain chain of a thousand columns is deeper than
// SQLite's expression limit.
std::string BalancedAnd(const std::vector<std::string>& terms, size_t begin, size_t end) {
    if (end - begin == 1) return terms[begin];
    const size_t mid = begin + (end - begin) / 2;
    return "(" + BalancedAnd(terms, begin, mid) + " AND " + BalancedAnd(terms, mid, end) + ")";
}

bool IsWithoutRowid(sqlite3* db, const std::string& database, const std::string& table) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = "SELECT sql FROM " + QuoteIdent(database) + ".sqlite_master WHERE type = 'table' AND name = ?1";
    bool without = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            without = text && text::AsciiUpper(text).find("WITHOUT ROWID") != std::string::npos;
        }
    }
    sqlite3_finalize(s);
    return without;
}

class SqliteResult final : public OpenResult {
public:
    SqliteResult(sqlite3* db) : db_(db) {}

    void DeleteRow(size_t row) override {
        if (table_.empty())
            throw EDatabaseError(kNoKeyInformation);
        // A view's rows have no rowid of their own: nothing tells which row of which table to delete.
        if (hasRowid_ && rowids_[row] == kNoRowid) throw EDatabaseError(kNoKeyInformation);
        if (!deleteStmt_) {
            // The row is found by its rowid and deleted only while every column still holds the
            // value that was read: a row changed, or replaced on a reused rowid, stays. A text
            // column holding a number was read as SQLite's text of it, so it is compared as that.
            // A table without rowids is matched by its values alone; its primary key is among them.
            std::vector<std::string> terms;
            if (hasRowid_) terms.push_back("_rowid_ = ?1");
            for (size_t i = 0; i < columns.size(); ++i) {
                const std::string c = QuoteIdent(columns[i].baseColumn.empty() ? columns[i].name : columns[i].baseColumn);
                const std::string p = "?" + std::to_string(i + 2);
                if (IsTextClass(columns[i].cls))
                    terms.push_back("(CASE WHEN typeof(" + c + ") IN ('integer','real') THEN CAST(" + c + " AS TEXT) ELSE " +
                                    c + " END) IS " + p + " COLLATE BINARY");
                else
                    terms.push_back(c + " IS " + p + " COLLATE BINARY");
            }
            const std::string sql = "DELETE FROM " + QuoteIdent(database_) + "." + QuoteIdent(table_) + " WHERE " +
                                    BalancedAnd(terms, 0, terms.size());
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
                sqlite3_finalize(s);
                throw EDatabaseError(sqlite3_errmsg(db_));
            }
            deleteStmt_.reset(s);
        }
        if (!inTransaction_ && sqlite3_get_autocommit(db_)) {
            if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                throw EDatabaseError(sqlite3_errmsg(db_));
            inTransaction_ = true;
        }
        sqlite3_stmt* s = deleteStmt_.get();
        sqlite3_reset(s);
        if (hasRowid_) sqlite3_bind_int64(s, 1, rowids_[row]);
        for (size_t i = 0; i < columns.size(); ++i) {
            const int p = static_cast<int>(i + 2);
            switch (rows.TagAt(row, i)) {
            case RowStore::Null: sqlite3_bind_null(s, p); break;
            case RowStore::Int: sqlite3_bind_int64(s, p, rows.IntAt(row, i)); break;
            case RowStore::Real: sqlite3_bind_double(s, p, rows.RealAt(row, i)); break;
            case RowStore::Text: {
                const std::string_view v = rows.BytesAt(row, i);
                sqlite3_bind_text(s, p, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
                break;
            }
            case RowStore::Blob: {
                const std::string_view v = rows.BytesAt(row, i);
                sqlite3_bind_blob(s, p, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
                break;
            }
            }
        }
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) {
            const std::string msg = sqlite3_errmsg(db_);
            sqlite3_reset(s);
            throw EDatabaseError(msg);
        }
        sqlite3_reset(s);
        if (sqlite3_changes(db_) != 1) throw ERowChanged(kRowNotFound);
    }

    bool HasPending() const override { return inTransaction_; }

    void Commit() override {
        if (!inTransaction_) return;
        deleteStmt_.reset();
        if (sqlite3_get_autocommit(db_)) {
            // An error inside the transaction made SQLite roll it back.
            inTransaction_ = false;
            throw EDatabaseError("The deletions could not be completed and were undone");
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string msg = sqlite3_errmsg(db_);
            if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            inTransaction_ = false;
            throw EDatabaseError(msg);
        }
        inTransaction_ = false;
    }

    void Rollback() override {
        if (!inTransaction_) return;
        deleteStmt_.reset();
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        inTransaction_ = false;
    }

    ~SqliteResult() override {
        try {
            Commit();
        } catch (...) {
        }
    }

    sqlite3* db_;
    std::string database_, table_;  // the one table the rows came from, when known
    static constexpr int64_t kNoRowid = INT64_MIN;  // what a view reads as its rows' rowid (NULL)
    std::vector<int64_t> rowids_;
    bool hasRowid_ = true;
    Stmt deleteStmt_;
    bool inTransaction_ = false;
};

class SqliteBackend final : public Backend {
public:
    SqliteBackend(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    // SQLite is closed before the lock's descriptor: closing a descriptor of the file would drop
    // the process's own SQLite locks on it.
    ~SqliteBackend() override { sqlite3_close_v2(db_); }

    // An open-file-description lock: seen by other processes and computers like any record lock,
    // and it also keeps two connections of one process apart.
    bool TryLockTransfer() override {
        if (!lockFd_) {
            UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));  // no wait on a FIFO
            struct stat st {};
            int err = fd ? 0 : errno;
            if (!err && ::fstat(fd.get(), &st) != 0) err = errno;
            if (!err && !S_ISREG(st.st_mode)) err = EINVAL;
            if (err == EACCES || err == EROFS || err == EPERM)
                throw EReadOnlyDatabase("the database file may only be read: " + path_ + " (" + SystemErrorText(err) + ")");
            if (err)
                throw EDatabaseError("unable to lock the database file for the transfer: " + path_ + " (" +
                                     SystemErrorText(err) + ")");
            lockFd_ = std::move(fd);
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kTransferLockByte;
        fl.l_len = 1;
        if (::fcntl(lockFd_.get(), F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EAGAIN || errno == EACCES) return false;
        throw EDatabaseError("unable to lock the database file for the transfer: " + path_ + " (" +
                             SystemErrorText(errno) + ")");
    }

    bool ReadOnly() const override { return sqlite3_db_readonly(db_, "main") == 1; }

    void UnlockTransfer() override {
        if (!lockFd_) return;
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kTransferLockByte;
        fl.l_len = 1;
        ::fcntl(lockFd_.get(), F_OFD_SETLK, &fl);
    }

    std::unique_ptr<OpenResult> Execute(const std::string& sql) override {
        Stmt stmt = Prepare(sql);
        auto result = std::make_unique<SqliteResult>(db_);
        const int n = sqlite3_column_count(stmt.get());

        // Rows can be deleted by rowid when every column comes from one table.
        std::string database, table;
        bool oneTable = n > 0;
        for (int i = 0; i < n && oneTable; ++i) {
            const char* t = sqlite3_column_table_name(stmt.get(), i);
            const char* d = sqlite3_column_database_name(stmt.get(), i);
            if (!t || !d || (i > 0 && (table != t || database != d))) oneTable = false;
            else table = t, database = d;
        }
        int first = 0;
        if (oneTable) {
            const std::string keyed = WithRowid(sql);
            sqlite3_stmt* s = nullptr;
            if (!keyed.empty() && sqlite3_prepare_v2(db_, keyed.c_str(), -1, &s, nullptr) == SQLITE_OK && s &&
                sqlite3_column_count(s) == n + 1) {
                stmt.reset(s);
                first = 1;
                result->database_ = database;
                result->table_ = table;
            } else {
                sqlite3_finalize(s);
                // A table WITHOUT ROWID: its rows are told apart by their values.
                if (IsWithoutRowid(db_, database, table)) {
                    result->database_ = database;
                    result->table_ = table;
                    result->hasRowid_ = false;
                }
            }
        }

        std::vector<ColumnInfo>& cols = result->columns;
        cols.resize(static_cast<size_t>(n));
        std::vector<bool> inferred(static_cast<size_t>(n), false);
        for (int i = 0; i < n; ++i) {
            ColumnInfo& c = cols[static_cast<size_t>(i)];
            const char* name = sqlite3_column_name(stmt.get(), i + first);
            c.name = name ? name : "";
            const char* declared = sqlite3_column_decltype(stmt.get(), i + first);
            if (!declared && !sqlite3_column_table_name(stmt.get(), i + first)) inferred[static_cast<size_t>(i)] = true;
            TypeFromDeclared(declared, c);
            if (const char* o = sqlite3_column_origin_name(stmt.get(), i + first)) c.baseColumn = o;
            c.baseTable = table;
        }

        RowStore rows(static_cast<size_t>(n));
        bool firstRow = true;
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw EDatabaseError(sqlite3_errmsg(db_));
            if (firstRow) {
                // An expression has no declared type: its first value tells what it holds.
                for (int i = 0; i < n; ++i) {
                    if (!inferred[static_cast<size_t>(i)]) continue;
                    ColumnInfo& c = cols[static_cast<size_t>(i)];
                    switch (sqlite3_column_type(stmt.get(), i + first)) {
                    case SQLITE_INTEGER: c.adoType = adInteger; break;
                    case SQLITE_FLOAT: c.adoType = adDouble; break;
                    case SQLITE_BLOB: c.adoType = adLongVarBinary; break;
                    default: c.adoType = adVarWChar; break;
                    }
                    c.cls = FieldClassFor(c.adoType, c.precision, c.scale);
                }
                firstRow = false;
            }
            if (first)
                result->rowids_.push_back(sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL
                                              ? SqliteResult::kNoRowid
                                              : sqlite3_column_int64(stmt.get(), 0));
            if (n == 0) rows.AddEmptyRow();
            for (int i = 0; i < n; ++i) {
                const int k = i + first;
                switch (sqlite3_column_type(stmt.get(), k)) {
                case SQLITE_NULL: rows.AddNull(); break;
                case SQLITE_INTEGER:
                case SQLITE_FLOAT:
                    if (IsTextClass(cols[static_cast<size_t>(i)].cls)) {
                        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), k));
                        rows.AddText(std::string_view(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), k))));
                    } else if (sqlite3_column_type(stmt.get(), k) == SQLITE_INTEGER) {
                        rows.AddInt(sqlite3_column_int64(stmt.get(), k));
                    } else {
                        rows.AddReal(sqlite3_column_double(stmt.get(), k));
                    }
                    break;
                case SQLITE_TEXT: {
                    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), k));
                    rows.AddText(std::string_view(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), k))));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt.get(), k));
                    rows.AddBlob(std::string_view(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), k))));
                    break;
                }
                }
            }
        }
        // A bare DECIMAL or NUMERIC column is real when any of its values is.
        for (size_t i = 0; i < cols.size(); ++i) {
            if (!cols[i].bareDecimal) continue;
            for (size_t r = 0; r < rows.Rows(); ++r) {
                if (rows.TagAt(r, i) == RowStore::Real) {
                    cols[i].adoType = adDouble;
                    cols[i].cls = FieldClassFor(adDouble, 0, 0);
                    break;
                }
            }
        }
        result->rows = std::move(rows);
        return result;
    }

private:
    Stmt Prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            throw EDatabaseError(sqlite3_errmsg(db_));
        }
        if (!s) throw EDatabaseError("Command text was not set for the command object.");
        return Stmt(s);
    }

    sqlite3* db_;
    std::string path_;
    UniqueFd lockFd_;
};

}  // namespace

std::unique_ptr<Backend> OpenSqlite(const std::string& path, int busyTimeoutMs) {
    if (path.empty()) throw EDatabaseError("unable to open database file: no database file was given");
    // Look at the file first: a missing file must not be created, and an Access file is not read.
    // O_NONBLOCK: a FIFO in the database's place must not hang the run; only a regular file is read.
    {
        // Closed before SQLite opens the file: closing a descriptor of a file drops every record lock
        // this process holds on it, SQLite's own among them.
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) throw EDatabaseError("unable to open database file: " + path + " (" + SystemErrorText(errno) + ")");
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            throw EDatabaseError("unable to open database file: " + path + " (" + SystemErrorText(errno) + ")");
        if (S_ISDIR(st.st_mode))
            throw EDatabaseError("unable to open database file: " + path + " (" + SystemErrorText(EISDIR) + ")");
        if (!S_ISREG(st.st_mode))
            throw EDatabaseError("unable to open database file: " + path + " (not a regular file)");
        char header[32] = {};
        const ssize_t got = ::read(fd.get(), header, sizeof header);
        if (got >= 19 && (std::memcmp(header + 4, "Standard Jet DB", 15) == 0 ||
                          std::memcmp(header + 4, "Standard ACE DB", 15) == 0))
            throw EDatabaseError(AccessFileText(path));
    }

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);  // one thread at a time uses a connection
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw EDatabaseError(msg + ": " + path);
    }
    auto backend = std::make_unique<SqliteBackend>(db, path);
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // Reading the schema now shows a file that is no database, or one locked past the timeout.
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw EDatabaseError(std::string(sqlite3_errmsg(db)) + ": " + path);
    return backend;
}

}  // namespace tidoran::bookings::detail
