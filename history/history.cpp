#include "history/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/text.h"
#include "settings/registry.h"

namespace tidoran::history {
namespace fs = std::filesystem;

namespace {

struct OutcomeNames {
    Outcome outcome;
    const char* key;
    const char* text;
};

constexpr OutcomeNames kOutcomes[] = {
    {Outcome::Sent, "sent", "Skickad"},
    {Outcome::Refused, "refused", "Nekad av gatewayen"},
    {Outcome::NoConnection, "no-connection", "Ingen anslutning"},
    {Outcome::DatabaseError, "database-error", "Databasfel"},
    {Outcome::BatchError, "batch-error", "Batchfilen kunde inte skrivas"},
    {Outcome::NothingToSend, "nothing-to-send", "Inget att skicka"},
    {Outcome::AnotherRunning, "another-running", "En annan överföring pågick"},
    {Outcome::Stopped, "stopped", "Avbruten"},
    {Outcome::Failed, "failed", "Misslyckad"},
};

const OutcomeNames& Names(Outcome o) {
    for (const auto& n : kOutcomes)
        if (n.outcome == o) return n;
    return kOutcomes[std::size(kOutcomes) - 1];
}

// One prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) Fail();
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, const std::string& v) {
        Check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Text that outlives the statement's next step: not copied.
    Statement& BindStatic(int i, const std::string& v) {
        Check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
        return *this;
    }
    Statement& Bind(int i, int64_t v) {
        Check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    bool Step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) Fail();
        return false;
    }
    void Reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    std::string Text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
    }
    int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) Fail();
    }
    [[noreturn]] void Fail() { throw EHistoryError(sqlite3_errmsg(db_)); }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// Creates the file when it is not there, so that it gets the group's read and write bits whatever
// the umask; a file that exists keeps its mode. Whatever is there must be a regular file.
void CreateOrCheck(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
        const int rc = ::fchmod(fd, 0660);
        const int err = errno;
        ::close(fd);
        if (rc != 0) throw EHistoryError(file.string() + ": " + SystemErrorText(err));
        return;
    }
    if (errno != EEXIST) throw EHistoryError(file.string() + ": " + SystemErrorText(errno));
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) throw EHistoryError(file.string() + ": " + SystemErrorText(errno));
    if (!S_ISREG(st.st_mode)) throw EHistoryError(file.string() + ": not a regular file");
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, start TEXT NOT NULL, end TEXT NOT NULL, user TEXT NOT NULL,"
    " outcome TEXT NOT NULL, gateway TEXT NOT NULL, sms_sent INTEGER NOT NULL,"
    " passed_removed INTEGER NOT NULL, bytes_uploaded INTEGER NOT NULL, message TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS runs_start ON runs(start);"
    // One row per SMS, its section's lines "KEY=value" as the batch had them ('%', '=' in a key and
    // line ends written as %HH): a row per field made a run of 100,000 SMS take seconds to record.
    "CREATE TABLE IF NOT EXISTS sms ("
    " run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE, sms INTEGER NOT NULL,"
    " section TEXT NOT NULL, PRIMARY KEY (run, sms)) WITHOUT ROWID;"
    // The passed bookings a run removed without an SMS, as the SMS are kept.
    "CREATE TABLE IF NOT EXISTS removed_unsent ("
    " run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE, n INTEGER NOT NULL,"
    " section TEXT NOT NULL, PRIMARY KEY (run, n)) WITHOUT ROWID;"
    // The delivery ledger: rows the gateway accepted that may still be in their table.
    "CREATE TABLE IF NOT EXISTS ledger ("
    " database TEXT NOT NULL, key TEXT NOT NULL, rows INTEGER NOT NULL, accepted TEXT NOT NULL,"
    " PRIMARY KEY (database, key)) WITHOUT ROWID;";

void AppendEscaped(std::string& out, std::string_view text, bool key) {
    text::AppendPercentEncoded(out, text, [key](unsigned char c, size_t) {
        return c == '%' || c == '\n' || c == '\r' || (key && c == '=');
    });
}

// What another version wrote may not decode: then it is shown as it stands.
std::string UnescapeSectionText(std::string_view text) {
    return text::PercentDecode(text).value_or(std::string(text));
}

Fields SectionFields(std::string_view section) {
    Fields out;
    text::ForEachLine(section, [&](std::string_view line) {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        out.emplace_back(UnescapeSectionText(line.substr(0, eq)), UnescapeSectionText(line.substr(eq + 1)));
    });
    return out;
}

constexpr const char* kRunColumns =
    "SELECT id, start, end, user, outcome, gateway, sms_sent, passed_removed, bytes_uploaded, message FROM runs ";

Run ReadRun(const Statement& s) {
    Run r;
    r.id = s.Int(0);
    r.start = s.Text(1);
    r.end = s.Text(2);
    r.user = s.Text(3);
    r.outcome = ParseOutcomeKey(s.Text(4)).value_or(Outcome::Failed);
    r.gatewayHost = s.Text(5);
    r.smsSent = s.Int(6);
    r.passedRemoved = s.Int(7);
    r.bytesUploaded = s.Int(8);
    r.message = s.Text(9);
    return r;
}

std::optional<int> PositiveDays(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < 1) return std::nullopt;
    return v;
}

}  // namespace

std::string SectionText(const Fields& fields) {
    size_t size = 0;
    for (const auto& [key, value] : fields) size += key.size() + value.size() + 2;
    std::string out;
    out.reserve(size);
    for (const auto& [key, value] : fields) {
        AppendEscaped(out, key, true);
        out += '=';
        AppendEscaped(out, value, false);
        out += '\n';
    }
    return out;
}

const char* OutcomeKey(Outcome o) { return Names(o).key; }
const char* OutcomeText(Outcome o) { return Names(o).text; }

std::optional<Outcome> ParseOutcomeKey(std::string_view key) {
    for (const auto& n : kOutcomes)
        if (key == n.key) return n.outcome;
    return std::nullopt;
}

Retention ReadRetention() {
    using settings::RegistryRoot;
    Retention r;
    auto read = [](const char* name) {
        return settings::ReadRegistryString(RegistryRoot::HKEY_LOCAL_MACHINE, settings::kServerKey, name);
    };
    if (auto d = PositiveDays(read("SmsHistoryDays"))) r.smsDays = *d;
    if (auto d = PositiveDays(read("RunHistoryDays"))) r.runDays = *d;
    return r;
}

fs::path DefaultFile() { return settings::RootFolder(settings::RegistryRoot::HKEY_LOCAL_MACHINE) / "history.db"; }

std::string FormatTime(TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf;
}

History::History(const fs::path& file, int busyTimeoutMs) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);  // where the store was never written; a failure shows below
    CreateOrCheck(file);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw EHistoryError(file.string() + ": " + msg);
    }
    try {
        sqlite3_busy_timeout(db_, busyTimeoutMs);
        Exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
        Exec(kSchema);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

History::~History() { sqlite3_close(db_); }

void History::Exec(const char* sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw EHistoryError(msg);
    }
}

int64_t History::Add(const Run& run, const std::vector<Fields>& sms, const std::vector<Fields>& removedUnsent) {
    std::vector<std::string> sections, removed;
    sections.reserve(sms.size());
    for (const Fields& f : sms) sections.push_back(SectionText(f));
    for (const Fields& f : removedUnsent) removed.push_back(SectionText(f));
    return AddSections(run, sections, removed);
}

int64_t History::AddSections(const Run& run, const std::vector<std::string>& sections,
                             const std::vector<std::string>& removedUnsent) {
    Exec("BEGIN IMMEDIATE");
    try {
        Statement ins(db_,
                      "INSERT INTO runs (start, end, user, outcome, gateway, sms_sent, passed_removed, "
                      "bytes_uploaded, message) VALUES (?,?,?,?,?,?,?,?,?)");
        ins.Bind(1, run.start).Bind(2, run.end).Bind(3, run.user).Bind(4, std::string(OutcomeKey(run.outcome)));
        ins.Bind(5, run.gatewayHost).Bind(6, run.smsSent).Bind(7, run.passedRemoved).Bind(8, run.bytesUploaded);
        ins.Bind(9, run.message).Step();
        const int64_t id = sqlite3_last_insert_rowid(db_);
        Statement one(db_, "INSERT INTO sms (run, sms, section) VALUES (?,?,?)");
        for (size_t n = 0; n < sections.size(); ++n) {
            one.Bind(1, id).Bind(2, static_cast<int64_t>(n + 1)).BindStatic(3, sections[n]).Step();
            one.Reset();
        }
        Statement removed(db_, "INSERT INTO removed_unsent (run, n, section) VALUES (?,?,?)");
        for (size_t n = 0; n < removedUnsent.size(); ++n) {
            removed.Bind(1, id).Bind(2, static_cast<int64_t>(n + 1)).BindStatic(3, removedUnsent[n]).Step();
            removed.Reset();
        }
        Exec("COMMIT");
        return id;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

namespace {
// The outcome of a run whose SMS are being written: not listed, never shown.
constexpr const char* kPending = "pending";
}  // namespace

struct History::PendingRun::Impl {
    explicit Impl(History& h) : history(h) {}
    History& history;
    std::optional<Statement> insert;
    int64_t id = 0;
    int64_t count = 0;
    bool open = false;
};

History::PendingRun::PendingRun(History& history, const std::string& start)
    : impl_(std::make_unique<Impl>(history)) {
    history.Exec("BEGIN IMMEDIATE");
    impl_->open = true;
    try {
        Statement ins(history.db_,
                      "INSERT INTO runs (start, end, user, outcome, gateway, sms_sent, passed_removed, "
                      "bytes_uploaded, message) VALUES (?1, ?1, '', ?2, '', 0, 0, 0, '')");
        ins.Bind(1, start).Bind(2, std::string(kPending)).Step();
        impl_->id = sqlite3_last_insert_rowid(history.db_);
        impl_->insert.emplace(history.db_, "INSERT INTO sms (run, sms, section) VALUES (?,?,?)");
    } catch (...) {
        impl_->insert.reset();
        sqlite3_exec(history.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        impl_->open = false;
        throw;
    }
}

History::PendingRun::~PendingRun() {
    impl_->insert.reset();
    if (impl_->open) sqlite3_exec(impl_->history.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void History::PendingRun::Add(const std::string& section) {
    if (!impl_->open) throw EHistoryError("the run's SMS were already committed");
    impl_->insert->Bind(1, impl_->id).Bind(2, ++impl_->count).BindStatic(3, section).Step();
    impl_->insert->Reset();
}

int64_t History::PendingRun::Commit() {
    if (!impl_->open) throw EHistoryError("the run's SMS were already committed");
    impl_->insert.reset();
    impl_->history.Exec("COMMIT");
    impl_->open = false;
    return impl_->id;
}

void History::Complete(int64_t id, const Run& run, const std::vector<std::string>& removedUnsent) {
    Exec("BEGIN IMMEDIATE");
    try {
        Statement upd(db_,
                      "UPDATE runs SET start = ?, end = ?, user = ?, outcome = ?, gateway = ?, sms_sent = ?, "
                      "passed_removed = ?, bytes_uploaded = ?, message = ? WHERE id = ? AND outcome = ?");
        upd.Bind(1, run.start).Bind(2, run.end).Bind(3, run.user).Bind(4, std::string(OutcomeKey(run.outcome)));
        upd.Bind(5, run.gatewayHost).Bind(6, run.smsSent).Bind(7, run.passedRemoved).Bind(8, run.bytesUploaded);
        upd.Bind(9, run.message).Bind(10, id).Bind(11, std::string(kPending)).Step();
        if (sqlite3_changes(db_) != 1) throw EHistoryError("the run's SMS are no longer in the history");
        if (run.outcome != Outcome::Sent) {
            Statement sms(db_, "DELETE FROM sms WHERE run = ?");
            sms.Bind(1, id).Step();
        }
        Statement removed(db_, "INSERT INTO removed_unsent (run, n, section) VALUES (?,?,?)");
        for (size_t n = 0; n < removedUnsent.size(); ++n) {
            removed.Bind(1, id).Bind(2, static_cast<int64_t>(n + 1)).BindStatic(3, removedUnsent[n]).Step();
            removed.Reset();
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void History::Discard(int64_t id) {
    Exec("BEGIN IMMEDIATE");
    try {
        Statement run(db_, "DELETE FROM runs WHERE id = ? AND outcome = ?");
        run.Bind(1, id).Bind(2, std::string(kPending)).Step();
        if (sqlite3_changes(db_) == 1) {
            Statement sms(db_, "DELETE FROM sms WHERE run = ?");
            sms.Bind(1, id).Step();
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<std::string> History::SectionsOf(int64_t runId) const {
    Statement s(db_, "SELECT section FROM sms WHERE run = ? ORDER BY sms");
    s.Bind(1, runId);
    std::vector<std::string> out;
    while (s.Step()) out.push_back(s.Text(0));
    return out;
}

std::vector<Run> History::Runs(const std::string& sinceDate) const {
    Statement s(db_, (std::string(kRunColumns) + "WHERE start >= ? AND outcome != ? ORDER BY start DESC, id DESC").c_str());
    s.Bind(1, sinceDate).Bind(2, std::string(kPending));
    std::vector<Run> runs;
    while (s.Step()) runs.push_back(ReadRun(s));
    return runs;
}

std::optional<Run> History::Find(int64_t id) const {
    Statement s(db_, (std::string(kRunColumns) + "WHERE id = ? AND outcome != ?").c_str());
    s.Bind(1, id).Bind(2, std::string(kPending));
    if (!s.Step()) return std::nullopt;
    return ReadRun(s);
}

std::vector<Fields> History::Sections(const char* sql, int64_t runId) const {
    Statement s(db_, sql);
    s.Bind(1, runId);
    std::vector<Fields> out;
    while (s.Step()) out.push_back(SectionFields(s.Text(0)));
    return out;
}

std::vector<Fields> History::SmsOf(int64_t runId) const {
    return Sections("SELECT section FROM sms WHERE run = ? ORDER BY sms", runId);
}

std::vector<Fields> History::RemovedUnsentOf(int64_t runId) const {
    return Sections("SELECT section FROM removed_unsent WHERE run = ? ORDER BY n", runId);
}

void History::Prune(TDateTime now, const Retention& retention) {
    Statement sms(db_, "DELETE FROM sms WHERE run IN (SELECT id FROM runs WHERE start < ?)");
    sms.Bind(1, FormatTime(now - retention.smsDays)).Step();
    // The removed bookings hold patients' data too: kept as long as the SMS.
    Statement removed(db_, "DELETE FROM removed_unsent WHERE run IN (SELECT id FROM runs WHERE start < ?)");
    removed.Bind(1, FormatTime(now - retention.smsDays)).Step();
    Statement runs(db_, "DELETE FROM runs WHERE start < ?");
    runs.Bind(1, FormatTime(now - retention.runDays)).Step();
    // A run that ended without recording itself (killed, say) leaves its SMS pending: gone after a day.
    Statement pendingSms(db_, "DELETE FROM sms WHERE run IN (SELECT id FROM runs WHERE outcome = ? AND start < ?)");
    pendingSms.Bind(1, std::string(kPending)).Bind(2, FormatTime(now - 1)).Step();
    Statement pending(db_, "DELETE FROM runs WHERE outcome = ? AND start < ?");
    pending.Bind(1, std::string(kPending)).Bind(2, FormatTime(now - 1)).Step();
}

History::LedgerKeys History::Ledger(const std::string& database) const {
    Statement s(db_, "SELECT key, rows FROM ledger WHERE database = ?");
    s.Bind(1, database);
    LedgerKeys keys;
    while (s.Step()) keys[s.Text(0)] = s.Int(1);
    return keys;
}

void History::AddToLedger(const std::string& database, const LedgerKeys& keys, const std::string& when) {
    if (keys.empty()) return;
    // WAL's usual sync leaves the last transactions to a power cut; these keys must outlive one.
    Exec("PRAGMA synchronous=FULL");
    Exec("BEGIN IMMEDIATE");
    try {
        Statement add(db_,
                      "INSERT INTO ledger (database, key, rows, accepted) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (database, key) DO UPDATE SET rows = rows + excluded.rows, accepted = ?4");
        for (const auto& [key, rows] : keys) {
            add.Bind(1, database).Bind(2, key).Bind(3, rows).Bind(4, when).Step();
            add.Reset();
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    Exec("PRAGMA synchronous=NORMAL");
}

void History::RemoveFromLedger(const std::string& database, const LedgerKeys& keys) {
    if (keys.empty()) return;
    Exec("BEGIN IMMEDIATE");
    try {
        Statement take(db_, "UPDATE ledger SET rows = rows - ?3 WHERE database = ?1 AND key = ?2");
        for (const auto& [key, rows] : keys) {
            take.Bind(1, database).Bind(2, key).Bind(3, rows).Step();
            take.Reset();
        }
        Statement gone(db_, "DELETE FROM ledger WHERE database = ? AND rows <= 0");
        gone.Bind(1, database).Step();
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void History::ForgetLedger(const std::string& database) {
    Statement gone(db_, "DELETE FROM ledger WHERE database = ?");
    gone.Bind(1, database).Step();
}

void History::KeepInLedger(const std::string& database, const std::set<std::string>& present) {
    LedgerKeys gone;
    for (const auto& [key, rows] : Ledger(database))
        if (!present.count(key)) gone[key] = rows;
    RemoveFromLedger(database, gone);
}

}  // namespace tidoran::history
