#pragma once
// The transfer history: every run with its outcome and counts, and the SMS of each sent run, in an
// SQLite file beside the computer's settings. It holds patients' phone numbers: group tidoran-sms,
// mode 0660.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

struct sqlite3;

namespace tidoran::history {

enum class Outcome { Sent, Refused, NoConnection, DatabaseError, BatchError, NothingToSend, AnotherRunning, Stopped, Failed };

const char* OutcomeKey(Outcome outcome);   // stable, for files and scripts: "sent", "refused", ...
const char* OutcomeText(Outcome outcome);  // for people, in Swedish
std::optional<Outcome> ParseOutcomeKey(std::string_view key);

// One SMS as its batch section held it: the keys and values in order, UTF-8.
using Fields = std::vector<std::pair<std::string, std::string>>;

// An SMS as the history stores it: its lines "KEY=value\n" ('%', '=' in a key and line ends as %HH).
std::string SectionText(const Fields& fields);

struct Run {
    int64_t id = 0;
    std::string start, end;  // local time, "YYYY-MM-DD hh:mm:ss"
    std::string user;
    Outcome outcome = Outcome::Failed;
    std::string gatewayHost;
    int64_t smsSent = 0, passedRemoved = 0, bytesUploaded = 0;
    std::string message;  // what the run showed, its line ends as "\n"
};

struct Retention {
    int smsDays = 90;
    int runDays = 400;
};

class EHistoryError : public Exception { public: using Exception::Exception; };

// The values "SmsHistoryDays" and "RunHistoryDays" of the computer's settings; a missing or
// unusable value (not a whole number of days from 1 on) keeps its default.
Retention ReadRetention();

// history.db in the computer's part of the settings store.
std::filesystem::path DefaultFile();

std::string FormatTime(TDateTime t);  // "YYYY-MM-DD hh:mm:ss"

class History {
public:
    // Opens the file, creating it (mode 0660) when missing. Never follows a symbolic link.
    explicit History(const std::filesystem::path& file, int busyTimeoutMs = 2000);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Stores a run with its SMS, and the passed bookings it removed unsent, in one transaction; the
    // run's id.
    int64_t Add(const Run& run, const std::vector<Fields>& sms = {}, const std::vector<Fields>& removedUnsent = {});
    // The same with each section already as SectionText makes it.
    int64_t AddSections(const Run& run, const std::vector<std::string>& sms,
                        const std::vector<std::string>& removedUnsent = {});
    // The SMS of a run under way, added as the batch is written, all in one transaction, under a run
    // that is not listed until Complete gives it its outcome. Rolled back unless committed.
    class PendingRun {
    public:
        PendingRun(History& history, const std::string& start);
        ~PendingRun();
        PendingRun(const PendingRun&) = delete;
        PendingRun& operator=(const PendingRun&) = delete;
        void Add(const std::string& section);
        int64_t Commit();  // the run's id
    private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
    // Gives a run PendingRun made its outcome, counts and messages and the passed bookings it removed
    // unsent; its SMS stay only when it was sent. Throws when the run is no longer pending.
    void Complete(int64_t id, const Run& run, const std::vector<std::string>& removedUnsent);
    // Forgets a pending run with its SMS.
    void Discard(int64_t id);
    // The SMS of a run as SectionText made them, in order.
    std::vector<std::string> SectionsOf(int64_t runId) const;

    // Newest first; with `sinceDate` ("YYYY-MM-DD") only runs started on that day or later.
    std::vector<Run> Runs(const std::string& sinceDate = "") const;
    std::optional<Run> Find(int64_t id) const;
    std::vector<Fields> SmsOf(int64_t runId) const;
    std::vector<Fields> RemovedUnsentOf(int64_t runId) const;
    // Forgets SMS older than `smsDays` and runs older than `runDays`, counted back from `now`, and
    // pending runs a day old (their run ended without recording them).
    void Prune(TDateTime now, const Retention& retention);

    // The delivery ledger: per booking database, the keys of the rows the gateway accepted that are
    // not yet known to be gone from its table, each with how many identical rows it stands for. A
    // row whose key is here is not sent again. Every user of the group and every work folder of
    // the computer reads the same ledger.
    using LedgerKeys = std::map<std::string, int64_t>;
    LedgerKeys Ledger(const std::string& database) const;
    // Adds `keys` (their counts to those already there) in one transaction, synced to disk before it
    // returns: the rows may be deleted only after this.
    void AddToLedger(const std::string& database, const LedgerKeys& keys, const std::string& when);
    // Takes `keys` (counts) away; a key whose count reaches 0 goes.
    void RemoveFromLedger(const std::string& database, const LedgerKeys& keys);
    // Forgets every key of `database`: none of its rows is left in its table.
    void ForgetLedger(const std::string& database);
    // Forgets every key of `database` that `present` lacks: those rows are gone from the table.
    void KeepInLedger(const std::string& database, const std::set<std::string>& present);

private:
    void Exec(const char* sql) const;
    std::vector<Fields> Sections(const char* sql, int64_t runId) const;  // a run's, in order
    sqlite3* db_ = nullptr;
};

}  // namespace tidoran::history
