#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "batch/batch.h"
#include "bookings/bookings.h"
#include "common/text.h"
#include "transfer/accepted_rows.h"
#include "transfer/gateway.h"
#include "transfer/ledger.h"
#include "transfer/rows.h"
#include "transfer/run_lock.h"
#include "transfer/transfer.h"

namespace tidoran::transfer {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLeadInNoTable = "Det gick inte att öppna tabellen SMSBOKNINGAR!\r\r";
constexpr const char* kAnotherRun = "En överföring pågår redan. Försök igen senare.";
constexpr const char* kStopped = "Överföringen avbröts innan något skickades.";

std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The ledger beside the computer's settings.
fs::path LedgerFile(const TransferConfig& config) {
    return config.stateFolder.empty() ? history::DefaultFile() : config.stateFolder / "history.db";
}

// Where a database that may only be read is locked instead: one run at a time on this computer.
fs::path FallbackLockFile(const TransferConfig& config) {
    const std::string id = LedgerDatabase(config.dataSource);
    uint64_t h = 1469598103934665603ULL;  // FNV-1a: a stable name for the database
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ULL;
    char name[40];
    std::snprintf(name, sizeof name, "transfer-%016llx.lock", static_cast<unsigned long long>(h));
    return LedgerFile(config).parent_path() / name;
}

// The run's database work and its messages; the stages in the order a run meets them.
class Run {
public:
    Run(const TransferConfig& config, const Clock& clock, Progress& progress, const StopRequest* stop,
        TransferResult& result)
        : config_(config),
          clock_(clock),
          progress_(progress),
          stop_(stop),
          result_(result),
          formats_(GatewayDateFormats(config.formatSettings)),
          query_("QSMSBOKNINGAR", connection_, "SELECT * FROM SMSBOKNINGAR"),
          count_("ANTALSMSBOKNINGAR", connection_, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR") {
        connection_.SetDataSource(config.dataSource);
    }

    void SendSMSMessages();
    std::optional<int64_t> RowsLeft();

private:
    void Show(const std::string& text, bool failure = true) { result_.messages.push_back({text, "Information", false, failure}); }
    void Warn(const std::string& text) { result_.messages.push_back({text, "Information", false, false, true}); }
    void ShowError(const std::string& text) { result_.messages.push_back({text, "Error", true, true}); }
    void End(Outcome outcome) { result_.outcome = outcome; }
    bool StopRequested() const { return stop_ && stop_->requested.load(); }
    bool ConnectToSQLServer();
    bool OpenLedger();
    bool AnySMSBokningarExists();
    void SendBatch(TGatewayConnection& gateway);
    // Deletes the rows marked; what the ledger holds of them goes with them.
    // `wholeLedger`: every key the ledger holds stands for rows marked in `inLedger`, as many as it counts.
    Deletions DeleteMarked(const std::vector<bool>& toDelete, const std::vector<std::string>& keys,
                           const std::vector<bool>& inLedger, bool wholeLedger);
    void SayWhatStays();
    void CloseQuery() {
        try {
            query_.Close();
        } catch (const std::exception&) {
        }
    }

    const TransferConfig& config_;
    const Clock& clock_;
    Progress& progress_;
    const StopRequest* stop_;
    TransferResult& result_;
    const bookings::TFormatSettings formats_;
    bookings::TADOConnection connection_;
    bookings::TADOQuery query_;
    bookings::TADOQuery count_;
    std::optional<DeliveryLedger> ledger_;  // none where none can be made: deleting is then the only guard
    int64_t changedSinceRead_ = 0;          // rows sent by this run that others changed before their deletion
};

bool Run::ConnectToSQLServer() {
    progress_.ToggleLight();
    try {
        connection_.Open();
        progress_.ToggleLight();
        return true;
    } catch (const std::exception& e) {
        Show("Det gick inte att öppna databasen " + config_.dataSource + "!" + "\r\r" + e.what());
        End(Outcome::DatabaseError);
        return false;
    }
}

// The ledger of this database, with what an accepted-rows journal of the work folder still holds.
// False, after telling the user, when a ledger that is there cannot be read: its rows would go out
// a second time.
bool Run::OpenLedger() {
    const fs::path file = LedgerFile(config_);
    try {
        ledger_.emplace(file, config_.dataSource);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!fs::exists(file, ec) && !ec) return true;  // nobody has recorded anything here
        Show("Det gick inte att läsa leveransloggen " + file.string() + "!\r\r" + e.what() +
             "\r\rInga SMS skickas, så att inga går ut två gånger.");
        End(Outcome::Failed);
        return false;
    }
    try {
        const AcceptedRowsJournal journal(config_.workFolder);
        if (const auto keys = journal.Read()) {
            DeliveryLedger::Keys held;
            for (const auto& [key, rows] : *keys) held[key] += rows;
            ledger_->Accepted(std::move(held), history::FormatTime(clock_.Now()));
            journal.Remove();
        }
        return true;
    } catch (const std::exception& e) {
        Show(kLeadInNoTable + std::string(e.what()));
        End(Outcome::DatabaseError);
        return false;
    }
}

bool Run::AnySMSBokningarExists() {
    progress_.ToggleLight();
    bool result = false;
    try {
        count_.Open();
        result = count_.FieldByName("ANTALPOSTER").AsInteger() > 0;
        count_.Close();
        if (!result && ledger_) ledger_->Present({});  // the calendar removed every row
    } catch (const std::exception& e) {
        try {
            count_.Close();
        } catch (const std::exception&) {
        }
        Show(kLeadInNoTable + std::string(e.what()));
        End(Outcome::DatabaseError);
        result = false;
    }
    progress_.ToggleLight();
    return result;
}

Deletions Run::DeleteMarked(const std::vector<bool>& toDelete, const std::vector<std::string>& keys,
                            const std::vector<bool>& inLedger, bool wholeLedger) {
    if (connection_.ReadOnly()) {
        Warn("Bokningsdatabasen går bara att läsa: bokningarna ligger kvar i den, och de som har skickats "
             "skickas inte igen.");
        return Deletions{std::vector<bool>(toDelete.size(), false), std::vector<bool>(toDelete.size(), false), 0, 0, {}};
    }
    Deletions d = DeleteRows(query_, toDelete);
    // Every row the ledger stands for deleted: it is emptied in one statement.
    bool allGone = wholeLedger;
    for (size_t row = 0; allGone && row < inLedger.size(); ++row)
        allGone = !inLedger[row] || (row < d.deleted.size() && d.deleted[row]);
    if (ledger_ && allGone) {
        try {
            ledger_->DeletedAll();
        } catch (const std::exception&) {
            // Left for the next run, which finds those rows gone from the table.
        }
    } else if (ledger_) {
        DeliveryLedger::Keys gone;
        // Only a row seen deleted leaves the ledger. One the deletion no longer finds was changed
        // meanwhile, or its driver reads back other values than it matches (a text in another
        // encoding): its key stays until a run reads the whole table without it.
        for (size_t row = 0; row < d.deleted.size() && row < keys.size(); ++row)
            if (d.deleted[row] && inLedger[row]) ++gone[keys[row]];
        try {
            ledger_->Deleted(gone);
        } catch (const std::exception&) {
            // Left for the next run, which finds those rows gone from the table.
        }
    }
    return d;
}

void Run::SayWhatStays() {
    const int64_t n = ledger_ ? std::max<int64_t>(0, ledger_->Staying() - changedSinceRead_) : 0;
    result_.staying = n;
    if (n == 0) return;
    Warn(n == 1 ? std::string("1 skickad bokning ligger kvar i tabellen SMSBOKNINGAR och skickas inte igen.")
                : std::to_string(n) + " skickade bokningar ligger kvar i tabellen SMSBOKNINGAR och skickas inte igen.");
}

void Run::SendBatch(TGatewayConnection& gateway) {
    // Each stage sets the outcome before it can fail, so that an error says which stage it was.
    End(Outcome::DatabaseError);
    std::vector<std::string> written;  // compact: one text per SMS, as the history stores it
    // The SMS go into the history as the batch is written, as a run not yet listed: none is held
    // until the run ends. Only when the history cannot be written are they kept in `written`.
    std::optional<history::History> historyFile;
    std::optional<history::History::PendingRun> pending;
    std::string section;
    try {
        historyFile.emplace(LedgerFile(config_));
        pending.emplace(*historyFile, history::FormatTime(result_.start));
    } catch (const std::exception&) {
        pending.reset();
        historyFile.reset();
    }
    int64_t pendingRun = 0;
    // A run that was not accepted leaves nothing pending.
    struct DiscardUnlessSent {
        std::optional<history::History>& file;
        int64_t& run;
        TransferResult& result;
        ~DiscardUnlessSent() {
            if (run == 0 || !file || result.historyRun == run) return;
            try {
                file->Discard(run);
            } catch (const std::exception&) {
                // Left for the history's pruning.
            }
        }
    } discard{historyFile, pendingRun, result_};
    auto keep = [&](batch::SmsFields&& sms) {
        if (pending) {
            section = history::SectionText(sms);
            try {
                pending->Add(section);
                return;
            } catch (const std::exception&) {
                // Rolled back (a full disk, say): the history keeps the SMS from here on.
                pending.reset();
                historyFile.reset();
            }
        }
        written.push_back(history::SectionText(sms));
    };
    std::vector<std::pair<size_t, std::string>> passed;  // row, and its fields as the history stores them
    try {
        query_.Open();
        query_.First();
        CheckColumnNames(query_);
        const std::string batchFile = config_.workFolder + batch::kBatchFileName;
        const batch::BatchIdentity identity{config_.customerNumber, config_.password, config_.runningNumber,
                                            config_.computerName};
        // Every row's key, and whether the ledger holds it: sent before and not to be sent again.
        std::vector<std::string> keys;
        std::vector<bool> held;
        DeliveryLedger::Keys unmatched = ledger_ ? ledger_->Held() : DeliveryLedger::Keys{};
        auto rowHeld = [&] {
            keys.push_back(RowKey(query_));
            auto it = unmatched.find(keys.back());
            const bool isHeld = it != unmatched.end() && it->second-- > 0;
            held.push_back(isHeld);
            return isHeld;
        };
        std::vector<bool> sent;
        try {
            sent = batch::WriteBatchFile(batchFile, query_, identity, formats_, clock_,
                                         [this] { progress_.ToggleLight(); },
                                         keep, rowHeld,
                                         [&](batch::SmsFields&& fields) {
                                             passed.emplace_back(keys.size() - 1, history::SectionText(fields));
                                         });
        } catch (const batch::EIniFileException&) {
            End(Outcome::BatchError);
            throw;
        }
        if (pending) {
            try {
                pendingRun = pending->Commit();
            } catch (const std::exception&) {
                pending.reset();
                historyFile.reset();
            }
        }
        if (ledger_ && !ledger_->Held().empty()) {  // a ledger without keys has nothing to forget
            try {
                ledger_->Present(std::set<std::string>(keys.begin(), keys.end()));
            } catch (const std::exception&) {
                // Forgetting keys of rows that are gone can wait for the next run.
            }
        }
        // Whether the rows read account for every key the ledger held, each as often as it counts.
        const bool wholeLedger =
            std::all_of(unmatched.begin(), unmatched.end(), [](const auto& entry) { return entry.second <= 0; });
        if (StopRequested()) {
            CloseQuery();
            Show(kStopped);
            End(Outcome::Stopped);
            return;
        }
        // Nothing new: the rows the ledger holds are deleted again where they can be, nothing is sent.
        if (!held.empty() && std::all_of(held.begin(), held.end(), [](bool h) { return h; })) {
            End(Outcome::NothingToSend);
            DeleteMarked(held, keys, held, wholeLedger);
            query_.Close();
            SayWhatStays();
            return;
        }
        End(Outcome::Failed);
        const bool accepted = gateway.SendSMSData(batchFile);
        std::string ledgerError;
        std::vector<bool> toDelete = held;  // accepted before: their deletion is still due
        std::vector<bool> inLedger = held;
        if (accepted) {
            // Sent, whatever happens to the rows from here on.
            End(Outcome::Sent);
            result_.sms = std::move(written);
            if (pendingRun != 0) {
                result_.historyFile = LedgerFile(config_);
                result_.historyRun = pendingRun;
            }
            result_.sent = std::count(sent.begin(), sent.end(), true);
            toDelete.assign(keys.size(), true);
            if (ledger_) {
                // In the ledger before any row goes, so that a row that cannot be deleted is not sent again.
                // Sorted first, so that the map is filled at its end, without a search per key.
                std::vector<const std::string*> order;
                order.reserve(keys.size());
                for (size_t row = 0; row < keys.size(); ++row)
                    if (!held[row]) order.push_back(&keys[row]);
                std::sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
                DeliveryLedger::Keys accepted;
                for (const std::string* key : order) {
                    if (!accepted.empty() && std::prev(accepted.end())->first == *key)
                        ++std::prev(accepted.end())->second;
                    else
                        accepted.emplace_hint(accepted.end(), *key, 1);
                }
                try {
                    ledger_->Accepted(std::move(accepted), history::FormatTime(clock_.Now()));
                    inLedger.assign(keys.size(), true);
                } catch (const std::exception& e) {
                    ledgerError = e.what();
                }
            }
        } else if (gateway.uploadRefused) {
            End(Outcome::Refused);
        }
        const Deletions d = DeleteMarked(toDelete, keys, inLedger, wholeLedger);
        // A row changed while the upload was under way does not stay: its new values go out next time.
        for (size_t row = 0; row < d.changedRows.size() && row < held.size(); ++row)
            if (d.changedRows[row] && inLedger[row] && !held[row]) ++changedSinceRead_;
        for (auto& [row, fields] : passed) {
            if (row < d.deleted.size() && d.deleted[row]) {
                ++result_.passedRemoved;
                result_.removedUnsent.push_back(std::move(fields));
            }
        }
        result_.changedKept = d.changed;
        query_.Close();
        Show(TransferSummary(result_.sent, result_.passedRemoved), false);
        if (!ledgerError.empty() && d.refused > 0)
            Show("Det gick inte att skriva leveransloggen, och " + std::to_string(d.refused) +
                 " skickade bokningar kunde inte tas bort ur tabellen: de kan skickas igen.\r\r" + ledgerError);
        SayWhatStays();
    } catch (const std::exception& e) {
        CloseQuery();
        Show(kLeadInNoTable + std::string(e.what()));
    }
}

void Run::SendSMSMessages() {
    try {
        progress_.ToggleLight();
        if (!ConnectToSQLServer()) return;
        // One transfer at a time per booking database, whichever computer or work folder runs it.
        std::optional<DatabaseTransferLock> databaseLock;
        try {
            databaseLock = DatabaseTransferLock::TryAcquire(connection_, FallbackLockFile(config_));
        } catch (const std::exception& e) {
            ShowError("Det gick inte att låsa överföringen: " + std::string(e.what()));
            End(Outcome::Failed);
            return;
        }
        if (!databaseLock) {
            ShowError(kAnotherRun);
            End(Outcome::AnotherRunning);
            return;
        }

        // A plain comparison of code units: one blank, or nothing, is no name.
        if (!config_.customerProblem.empty()) {
            Show(kLeadInNoCustomer + config_.customerProblem);
            End(Outcome::Failed);
        } else if (!(text::Utf8ToUtf16(config_.customerName) > std::u16string(u" "))) {
            Show("Inget Kundnamn!  Kundnamn måste fyllas i!");
            End(Outcome::Failed);
        } else if (config_.password.empty()) {
            Show("Inget Lösenord!  Lösenord måste fyllas i!");
            End(Outcome::Failed);
        } else if (config_.customerNumber.empty()) {
            Show("Inget Kundnummer!  Kundnummer måste fyllas i!");
            End(Outcome::Failed);
        } else if (OpenLedger() && AnySMSBokningarExists()) {
            if (StopRequested()) {
                Show(kStopped);
                End(Outcome::Stopped);
                return;
            }
            TGatewayConnection gateway(config_, clock_, progress_, result_.messages);
            const bool connected = gateway.ConnectToInternet();
            result_.gatewayHost = gateway.GatewayHost;
            if (connected && StopRequested()) {
                Show(kStopped);
                End(Outcome::Stopped);
                gateway.DisconnectFromInternet();
            } else if (connected) {
                SendBatch(gateway);
                result_.bytesUploaded = gateway.bytesUploaded;
                gateway.DisconnectFromInternet();
            } else {
                End(Outcome::NoConnection);
                // A line this run dialled is not left up for nobody: no later run knows of it.
                if (gateway.selfConnected && gateway.ConnectedToInternet) gateway.DisconnectFromInternet();
            }
        }
        progress_.Status("Idle...");
    } catch (const std::exception& e) {
        Show(std::string("Error in SendSMSMessages\r\r") + e.what());
        End(Outcome::Failed);
    }
}

// The rows still in the table, asked on the run's own connection when the run had opened it.
std::optional<int64_t> Run::RowsLeft() {
    if (!connection_.Connected()) return std::nullopt;
    try {
        count_.Open();
        const int64_t n = count_.FieldByName("ANTALPOSTER").AsInteger();
        count_.Close();
        return n;
    } catch (const std::exception&) {
        try {
            count_.Close();
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
}

// The batch holds patients' numbers and the customer's password: nothing of a run stays on disk.
// TIDORAN_KEEP_BATCH keeps it for diagnosis.
void RemoveBatchFile(const TransferConfig& config) {
    const char* keep = std::getenv("TIDORAN_KEEP_BATCH");
    if (keep && *keep && std::string(keep) != "0") return;
    std::error_code ignored;
    fs::remove(config.workFolder + batch::kBatchFileName, ignored);
}

}  // namespace

bookings::TFormatSettings GatewayDateFormats(bookings::TFormatSettings fs) {
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy/mm/dd";
    fs.ShortTimeFormat = "hh:mm:ss";
    return fs;
}

bool TransferResult::failed() const {
    if (outcome != Outcome::Sent && outcome != Outcome::NothingToSend) return true;
    return std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.failure; });
}

std::string TransferSummary(int64_t sent, int64_t passedRemoved) {
    std::string text = std::to_string(sent) + " SMS överfördes!";
    if (passedRemoved == 1)
        text += "\r1 passerad bokning togs bort utan att skickas.";
    else if (passedRemoved > 1)
        text += "\r" + std::to_string(passedRemoved) + " passerade bokningar togs bort utan att skickas.";
    return text;
}

std::string SummaryLine(const TransferResult& r) {
    std::string line = Plural(r.sent, "SMS skickat", "SMS skickade") + ", " +
                       Plural(r.passedRemoved, "passerad bokning borttagen", "passerade bokningar borttagna");
    if (r.rowsLeft) line += ", " + Plural(*r.rowsLeft, "bokning kvar", "bokningar kvar");
    return line;
}

TransferResult RunTransfer(const TransferConfig& config, const Clock& clock, Progress& progress,
                           const StopRequest* stop) {
    TransferResult result;
    result.start = clock.Now();
    // Two runs at once (the window and a timed run, say) would send the same rows twice: a run
    // that finds another under way gives way at once. The lock is held until the run's work ends.
    std::optional<RunLock> lock;
    try {
        lock = RunLock::TryAcquire(config.workFolder + kRunLockFileName);
    } catch (const ERunLockError& e) {
        result.messages.push_back({"Det gick inte att låsa överföringen: " + e.Message(), "Error", true, true});
        result.outcome = Outcome::Failed;
        result.end = clock.Now();
        return result;
    }
    if (!lock) {
        result.messages.push_back({kAnotherRun, "Error", true, true});
        result.outcome = Outcome::AnotherRunning;
        result.end = clock.Now();
        return result;
    }
    try {
        progress.Status("Kontrollerar SMS-Bokningar, vänta...");
        Run run(config, clock, progress, stop, result);
        run.SendSMSMessages();
        if (result.outcome != Outcome::AnotherRunning) result.rowsLeft = run.RowsLeft();
    } catch (const std::exception& e) {
        result.messages.push_back({std::string("Error in SendSMSButton\r\r") + e.what(), "Information", false, true});
        result.outcome = Outcome::Failed;
    }
    RemoveBatchFile(config);
    progress.SetLit(false);
    progress.SetProgressPosition(0);
    progress.SetProgressMax(0);
    result.end = clock.Now();
    return result;
}

std::vector<Message> TestConnection(const TransferConfig& config, const Clock& clock, Progress& progress) {
    std::vector<Message> messages;
    TGatewayConnection gateway(config, clock, progress, messages);
    if (gateway.ConnectToInternet()) {
        messages.push_back({"Anslutningen till Internet fungerar som den skall!", "Information", false, false});
        gateway.DisconnectFromInternet();
    } else {
        messages.push_back({"Det gick inte att ansluta till Internet", "Error", true, true});
        // A line this test dialled goes down with it.
        if (gateway.selfConnected && gateway.ConnectedToInternet) gateway.DisconnectFromInternet();
    }
    return messages;
}

}  // namespace tidoran::transfer
