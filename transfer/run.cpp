#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "batch/batch.h"
#include "bookings/bookings.h"
#include "common/text.h"
#include "transfer/accepted_rows.h"
#include "transfer/gateway.h"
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
    void ShowError(const std::string& text) { result_.messages.push_back({text, "Error", true, true}); }
    void End(Outcome outcome) { result_.outcome = outcome; }
    bool StopRequested() const { return stop_ && stop_->requested.load(); }
    bool ConnectToSQLServer();
    bool FinishAcceptedDeletions();
    bool AnySMSBokningarExists();
    void SendBatch(TGatewayConnection& gateway);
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

// The deletions an earlier run left unfinished (see AcceptedRowsJournal). False, after telling the
// user, when they are still there: sending now would deliver those rows twice.
bool Run::FinishAcceptedDeletions() {
    try {
        transfer::FinishAcceptedDeletions(query_, AcceptedRowsJournal(config_.workFolder));
        return true;
    } catch (const std::exception& e) {
        CloseQuery();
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

void Run::SendBatch(TGatewayConnection& gateway) {
    // Each stage sets the outcome before it can fail, so that an error says which stage it was.
    End(Outcome::DatabaseError);
    std::vector<history::Fields> written;
    try {
        query_.Open();
        query_.First();
        CheckColumnNames(query_);
        const std::string batchFile = config_.workFolder + batch::kBatchFileName;
        const batch::BatchIdentity identity{config_.customerNumber, config_.password, config_.runningNumber,
                                            config_.computerName};
        std::vector<bool> sent;
        try {
            sent = batch::WriteBatchFile(batchFile, query_, identity, formats_, clock_,
                                         [this] { progress_.ToggleLight(); },
                                         [&](batch::SmsFields&& sms) { written.push_back(std::move(sms)); });
        } catch (const batch::EIniFileException&) {
            End(Outcome::BatchError);
            throw;
        }
        if (StopRequested()) {
            CloseQuery();
            Show(kStopped);
            End(Outcome::Stopped);
            return;
        }
        End(Outcome::Failed);
        const bool accepted = gateway.SendSMSData(batchFile);
        if (accepted) {
            // Sent, whatever happens to the rows from here on.
            End(Outcome::Sent);
            result_.sms = std::move(written);
            result_.sent = std::count(sent.begin(), sent.end(), true);
            const TransferCounts counts = DeleteAcceptedRows(query_, AcceptedRowsJournal(config_.workFolder), sent);
            result_.passedRemoved = counts.passedRemoved;
            result_.changedKept = counts.kept;
        } else if (gateway.uploadRefused) {
            End(Outcome::Refused);
        }
        query_.Close();
        Show(TransferSummary(result_.sent, result_.passedRemoved), false);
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
            databaseLock = DatabaseTransferLock::TryAcquire(connection_);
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
        } else if (FinishAcceptedDeletions() && AnySMSBokningarExists()) {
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
