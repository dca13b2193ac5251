/*
 * Holds the booking database connection and the queries read through it. TADOConnection keeps a
 * connection string or a directly set data source, picks an ODBC or SQLite back end from that data
 * source when it opens, and lists the queries attached to it. TADOQuery::Open runs its SQL on that
 * back end, keeps the whole result, and builds one field per column; all fields read through one
 * shared cursor. Deletions go through the result, and the back end's pending ones are grouped
 * until First, Next, Close, the last row or the time limit commits them. Before the back end is
 * released, Close and the destructor notify every attached query, so each one commits or drops its
 * rows first.
 */
#include "bookings/bookings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "bookings/field.h"
#include "bookings/internal.h"
#include "common/text.h"

namespace tidoran::bookings {

namespace {

constexpr const char* kDefaultConnectionString =
    "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=;Persist Security Info=False";
// Used until SetBusyTimeout is called. The value is handed to the back end only when the
// connection opens, so a change made while open waits for the next Open.
constexpr int kDefaultBusyTimeoutMs = 5000;
// Deletions are grouped in one transaction for speed, but never held longer than this, so that
// the calendar program is not kept waiting.
constexpr auto kMaxDeleteBatch = std::chrono::milliseconds(200);

using text::StartsWithNoCase;

// Tries a case-insensitive prefix match at each position from `from` onward. For example,
// FindNoCase("a;DATA SOURCE=x", "Data Source=") gives 2.
size_t FindNoCase(std::string_view s, std::string_view what, size_t from = 0) {
    for (size_t i = from; i + what.size() <= s.size(); ++i)
        if (StartsWithNoCase(s.substr(i), what)) return i;
    return std::string_view::npos;
}

size_t RFindNoCase(std::string_view s, std::string_view what) {
    if (what.size() > s.size()) return std::string_view::npos;
    // Starts one past the last position where `what` fits and decrements after the test, so i
    // never wraps below zero. For s of length 10 and what of length 3, i runs from 7 down to 0.
    for (size_t i = s.size() - what.size() + 1; i-- > 0;)
        if (StartsWithNoCase(s.substr(i), what)) return i;
    return std::string_view::npos;
}

}  // namespace

// Leading spaces and tabs are skipped before the prefix test, so " dsn=x" counts as ODBC.
bool IsOdbcDataSource(std::string_view ds) {
    while (!ds.empty() && (ds.front() == ' ' || ds.front() == '\t')) ds.remove_prefix(1);
    return StartsWithNoCase(ds, "DSN=") || StartsWithNoCase(ds, "DRIVER=") || StartsWithNoCase(ds, "FILEDSN=");
}

// Queries that are open on a connection hear when it closes or goes away.
class QueryLink {
public:
    // Called by Close before the back end is released. The query commits and drops its rows, and
    // may throw; Close collects the first message.
    virtual void ConnectionClosing() = 0;
    // Called from the connection's destructor after Close has run. From then on the query must not
    // reach the connection or its back end.
    virtual void ConnectionGone() = 0;

protected:
    // Protected and non-virtual, so no object can be deleted through a QueryLink pointer.
    ~QueryLink() = default;
};

// With no backend the connection is closed. The connection string and data source may be changed
// only in that state.
struct TADOConnection::Impl {
    std::string connectionString = kDefaultConnectionString;
    std::optional<std::string> dataSource;  // given directly: the connection string is not parsed
    int busyTimeoutMs = kDefaultBusyTimeoutMs;
    std::unique_ptr<detail::Backend> backend;
    // Not owned. Each query removes itself on Close or in its destructor; if the connection goes
    // first, the query is told through ConnectionGone.
    std::vector<QueryLink*> queries;

    void Attach(QueryLink* q) {
        // Skips a query that is already listed. A query closed through the connection's Close
        // stays listed, so its next Open would otherwise add it twice.
        if (std::find(queries.begin(), queries.end(), q) == queries.end()) queries.push_back(q);
    }
    void Detach(QueryLink* q) { queries.erase(std::remove(queries.begin(), queries.end(), q), queries.end()); }
};

TADOConnection::TADOConnection() : impl_(std::make_unique<Impl>()) {}

TADOConnection::~TADOConnection() {
    try {
        // Close may rethrow a query's commit error, and a destructor must not let it escape.
        Close();
    } catch (...) {
    }
    // Loops over a copy so that changes to the list during a notification cannot break the loop.
    // Each notified query forgets this connection, so its own destructor later skips Detach.
    for (QueryLink* q : std::vector<QueryLink*>(impl_->queries)) q->ConnectionGone();
}

TADOConnection::Impl& TADOConnection::impl() { return *impl_; }

std::string TADOConnection::ConnectionString() const { return impl_->connectionString; }

void TADOConnection::SetConnectionString(const std::string& s) {
    // A new string would never reach the open back end, so it is refused while the connection is
    // open.
    if (impl_->backend) throw EDatabaseError("Operation is not allowed when the object is open.");
    impl_->connectionString = s;
    // A data source set directly is dropped here, because DataSource prefers it over the string.
    impl_->dataSource.reset();
}

void TADOConnection::SetDataSource(const std::string& dataSource) {
    if (impl_->backend) throw EDatabaseError("Operation is not allowed when the object is open.");
    impl_->dataSource = dataSource;
}

std::string TADOConnection::DataSource() const {
    if (impl_->dataSource) return *impl_->dataSource;
    const std::string& cs = impl_->connectionString;
    // Find the "Data Source=" item at the start of an item.
    size_t pos = 0;
    for (;;) {
        // The search restarts one past each match that is rejected, until a match is accepted or
        // none is left.
        pos = FindNoCase(cs, "Data Source=", pos);
        if (pos == std::string::npos) return {};
        size_t back = pos;
        while (back > 0 && (cs[back - 1] == ' ' || cs[back - 1] == '\t')) --back;
        // Accepts a match only at the start of the string or right after ';', with spaces or tabs
        // allowed between. A match inside another item's text, as in "XData Source=", is skipped.
        if (back == 0 || cs[back - 1] == ';') break;
        ++pos;
    }
    const size_t start = pos + std::strlen("Data Source=");
    const std::string_view rest(cs.data() + start, cs.size() - start);
    // For example, "Data Source=DSN=a;UID=b;Persist Security Info=False" gives "DSN=a;UID=b".
    const size_t persist = RFindNoCase(rest, ";Persist Security Info=");
    std::string_view value;
    if (persist != std::string_view::npos) value = rest.substr(0, persist);
    else if (IsOdbcDataSource(rest)) value = rest;
    else value = rest.substr(0, rest.find(';'));
    // A value may be quoted, as ADO allows.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

void TADOConnection::Open() {
    if (impl_->backend) return;
    const std::string ds = DataSource();
    // The back end is chosen from the data source alone.
    if (IsOdbcDataSource(ds)) impl_->backend = detail::OpenOdbc(ds, impl_->busyTimeoutMs);
    else impl_->backend = detail::OpenSqlite(ds, impl_->busyTimeoutMs);
}

void TADOConnection::Close() {
    if (!impl_->backend) return;
    // Every attached query is asked to close, even after an earlier one threw. Only the first
    // message is kept, and it is raised after the back end is released, so the connection ends up
    // closed either way.
    std::string firstError;
    for (QueryLink* q : std::vector<QueryLink*>(impl_->queries)) {
        try {
            q->ConnectionClosing();
        } catch (const Exception& e) {
            if (firstError.empty()) firstError = e.Message();
        }
    }
    impl_->backend.reset();
    if (!firstError.empty()) throw EDatabaseError(firstError);
}

bool TADOConnection::Connected() const { return impl_->backend != nullptr; }

void TADOConnection::SetConnected(bool connected) {
    if (connected) Open();
    else Close();
}

bool TADOConnection::TryLockTransfer() {
    // Opens the connection first, so backend is set below unless Open threw.
    Open();
    return impl_->backend->TryLockTransfer();
}

// Gives false while the connection is closed.
bool TADOConnection::ReadOnly() const { return impl_->backend && impl_->backend->ReadOnly(); }

void TADOConnection::UnlockTransfer() {
    if (impl_->backend) impl_->backend->UnlockTransfer();
}

// Negative values become 0; for example, -5 is stored as 0.
void TADOConnection::SetBusyTimeout(int milliseconds) { impl_->busyTimeoutMs = milliseconds < 0 ? 0 : milliseconds; }
int TADOConnection::BusyTimeout() const { return impl_->busyTimeoutMs; }

// `deleted` holds one flag per row read, and `live` counts the rows not deleted. `pending` lists
// the rows whose deletion the back end still holds uncommitted; batchStart is the time the first
// of them was deleted.
struct TADOQuery::Impl final : QueryLink {
    std::string name;
    TADOConnection* connection;
    std::string sql;

    // Owns the rows. The fields and the cursor point into it, so Discard clears the fields before
    // resetting it.
    std::unique_ptr<detail::OpenResult> result;
    std::vector<std::unique_ptr<detail::FieldImpl>> fields;
    // Shared by reference with every field, so each field follows every move of the cursor.
    detail::CursorState cursor;
    std::vector<bool> deleted;
    size_t live = 0;
    size_t rowCount = 0;
    std::vector<size_t> pending;  // rows deleted in the open transaction
    std::chrono::steady_clock::time_point batchStart;

    Impl(std::string n, TADOConnection& c, std::string s)
        : name(std::move(n)), connection(&c), sql(std::move(s)) {}

    EDatabaseError Error(const std::string& text) const { return EDatabaseError(name + ": " + text); }

    void RequireOpen() const {
        if (!result) throw Error("Cannot perform this operation on a closed dataset");
    }

    void MoveTo(size_t from) {
        // Moves forward past deleted rows. With five rows and rows 2 and 3 deleted, MoveTo(2)
        // stands on row 4; MoveTo(5) leaves row at 5 with onRow false.
        size_t r = from;
        while (r < rowCount && deleted[r]) ++r;
        cursor.row = r;
        cursor.onRow = r < rowCount;
    }

    // Makes the grouped deletions durable. When that fails they were undone: the rows come back
    // into the copy and the cursor stands on the first of them.
    void Commit() {
        // When the back end holds nothing pending there is nothing to commit, but the list of
        // pending rows is still cleared.
        if (!result || !result->HasPending()) {
            pending.clear();
            return;
        }
        try {
            result->Commit();
        } catch (...) {
            if (!pending.empty()) {
                // For example, with pending rows {7, 3}: both flags are cleared, live grows by 2,
                // and the cursor stands on row 3.
                for (size_t r : pending) deleted[r] = false;
                live += pending.size();
                MoveTo(*std::min_element(pending.begin(), pending.end()));
            }
            pending.clear();
            throw;
        }
        pending.clear();
    }

    void Discard() {
        fields.clear();
        result.reset();
        std::vector<bool>().swap(deleted);
        pending.clear();
        cursor = {};
        live = rowCount = 0;
    }

    void DoClose() {
        if (!result) return;
        // Rows are discarded whether or not the commit succeeds; a commit error still reaches the
        // caller.
        try {
            Commit();
        } catch (...) {
            Discard();
            throw;
        }
        Discard();
    }

    void ConnectionClosing() override { DoClose(); }
    void ConnectionGone() override {
        // The back end is gone with the connection; whatever was pending went with it.
        Discard();
        // With the connection null, Open raises and the destructor skips Detach.
        connection = nullptr;
    }
};

TADOQuery::TADOQuery(std::string componentName, TADOConnection& connection, std::string sql)
    : impl_(std::make_unique<Impl>(std::move(componentName), connection, std::move(sql))) {}

TADOQuery::~TADOQuery() {
    try {
        impl_->DoClose();
    } catch (...) {
    }
    // Detaches this query if its connection still exists.
    if (impl_->connection) impl_->connection->impl().Detach(impl_.get());
}

const std::string& TADOQuery::Name() const { return impl_->name; }

void TADOQuery::Open() {
    Impl& q = *impl_;
    if (q.result) return;
    // Raised after ConnectionGone has run.
    if (!q.connection) throw q.Error("Missing Connection or ConnectionString");
    q.connection->Open();
    q.result = q.connection->impl().backend->Execute(q.sql);
    // The query is attached only after Execute succeeded, so a failed query is not listed.
    q.connection->impl().Attach(&q);
    q.rowCount = q.result->rows.Rows();
    q.live = q.rowCount;
    q.deleted.assign(q.rowCount, false);
    q.cursor.rows = &q.result->rows;
    q.cursor.columns = &q.result->columns;
    q.fields.clear();
    for (size_t i = 0; i < q.result->columns.size(); ++i)
        q.fields.push_back(std::make_unique<detail::FieldImpl>(q.result->columns[i], i, q.cursor));
    // No row is deleted at this point, so the cursor stands on row 0, or off any row when the
    // result is empty.
    q.MoveTo(0);
}

void TADOQuery::Close() {
    impl_->DoClose();
    if (impl_->connection) impl_->connection->impl().Detach(impl_.get());
}

bool TADOQuery::Active() const { return impl_->result != nullptr; }

void TADOQuery::First() {
    impl_->RequireOpen();
    // A commit error propagates from here; by then the cursor stands on the first row that was
    // brought back.
    impl_->Commit();
    impl_->MoveTo(0);
}

void TADOQuery::Next() {
    impl_->RequireOpen();
    impl_->Commit();
    // At the end, Next only commits.
    if (impl_->cursor.onRow) impl_->MoveTo(impl_->cursor.row + 1);
}

bool TADOQuery::Eof() const { return !impl_->result || !impl_->cursor.onRow; }

int64_t TADOQuery::RecNo() const {
    return Eof() ? -1 : static_cast<int64_t>(impl_->cursor.row);
}

bool TADOQuery::RowDeleted(int64_t row) const {
    const Impl& q = *impl_;
    // Gives false for a negative or out-of-range row, and for any row once the query is closed,
    // since `deleted` is then empty.
    return row >= 0 && static_cast<size_t>(row) < q.deleted.size() && q.deleted[static_cast<size_t>(row)];
}

int64_t TADOQuery::RecordCount() const {
    impl_->RequireOpen();
    return static_cast<int64_t>(impl_->live);
}

int TADOQuery::FieldCount() const { return static_cast<int>(impl_->fields.size()); }

TField& TADOQuery::Fields(int index) {
    if (index < 0 || static_cast<size_t>(index) >= impl_->fields.size())
        throw EDatabaseError("List index out of bounds (" + std::to_string(index) + ")");
    return *impl_->fields[static_cast<size_t>(index)];
}

TField& TADOQuery::FieldByName(const std::string& name) {
    for (auto& f : impl_->fields)
        if (text::EqualsFoldingLatin1(f->FieldName(), name)) return *f;
    throw impl_->Error("Field '" + name + "' not found");
}

void TADOQuery::Delete() {
    Impl& q = *impl_;
    q.RequireOpen();
    if (q.live == 0) throw q.Error("Cannot perform this operation on an empty dataset");
    if (!q.cursor.onRow)
        throw EDatabaseError(
            "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
            "current record.");
    const size_t row = q.cursor.row;
    // Must be read before DeleteRow. When the back end had nothing pending, this deletion opens a
    // new group, and its time starts the group's window.
    const bool startsBatch = !q.result->HasPending();
    try {
        q.result->DeleteRow(row);
    } catch (...) {
        // Rows deleted before this one stay deleted; the refusal is what the caller hears of.
        try {
            // Commits the rows already grouped. That commit's own error is ignored, so the
            // DeleteRow error is the one rethrown.
            q.Commit();
        } catch (const Exception&) {
        }
        throw;
    }
    q.deleted[row] = true;
    --q.live;
    // Only a deletion the back end keeps pending joins the group; a deletion applied at once needs
    // no commit.
    if (q.result->HasPending()) {
        if (startsBatch) q.batchStart = std::chrono::steady_clock::now();
        q.pending.push_back(row);
    }
    q.MoveTo(row + 1);
    // Commits when the cursor has passed the last row or the group has reached kMaxDeleteBatch.
    // For example, a group started at 0 ms is committed by a deletion at 210 ms.
    if (!q.cursor.onRow || std::chrono::steady_clock::now() - q.batchStart >= kMaxDeleteBatch) q.Commit();
}

}  // namespace tidoran::bookings
