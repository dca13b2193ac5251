#pragma once
// One transfer run: the bookings read from the database, written into the batch, enciphered,
// uploaded to the gateway and, once it accepted them, deleted. The window and the command line both
// call RunTransfer with a TransferConfig and get a TransferResult back, as data.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bookings/bookings.h"
#include "common/clock.h"
#include "crypto/cipher.h"
#include "history/history.h"

namespace tidoran::transfer {

// Everything a run needs, read once before it starts.
struct TransferConfig {
    std::string workFolder;  // batch file, upload file and run lock; with a trailing '/'
    std::filesystem::path stateFolder;  // the computer's: the ledger and history; empty for the default
    std::string dataSource;  // an SQLite file or an ODBC connection string

    std::string primaryGatewayHost, fallbackGatewayHost;
    std::string storedGatewayHost;  // the host that answered a direct probe last ("HTTPSERVER")

    // The customer's identity, as the window's fields hold it; why there is none when it could not be
    // read or was never set up on this computer (the run then sends nothing).
    std::string customerName, runningNumber, customerNumber, password;
    std::string customerProblem;
    std::string computerName;  // nothing fills it; the batch carries it empty

    // "Alltid ansluten" and "Anslut via fjärranslutning:"; the entry chosen for dialling, nothing
    // when none is selected.
    bool alwaysConnected = true;
    bool dialUp = false;
    std::optional<std::string> dialEntry;

    bool useProxy = false;
    std::string proxyServer;
    int proxyPort = 80;
    // Sent only when the proxy asks for them (407); without them the proxy's refusal is reported.
    std::optional<std::pair<std::string, std::string>> proxyCredentials;  // user, password

    crypto::TKey128 key{};
    bookings::TFormatSettings formatSettings;
    std::optional<int> requestDeadlineMs;  // each HTTP request's overall deadline; the client's own when unset
};

// What a run shows while it works: the status line, the status light and the progress bar. Called on
// the run's thread; the window passes the calls on to its own.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void Status(const std::string& text) = 0;
    virtual void ToggleLight() = 0;
    virtual void SetLit(bool lit) = 0;
    virtual void SetProgressMax(int64_t max) = 0;
    virtual void SetProgressPosition(int64_t position) = 0;
    // The upload's body is about to go out (tests act here, as another program would meanwhile).
    virtual void Uploading() {}
};

// A progress that shows nothing (the command line).
class NoProgress final : public Progress {
public:
    void Status(const std::string&) override {}
    void ToggleLight() override {}
    void SetLit(bool) override {}
    void SetProgressMax(int64_t) override {}
    void SetProgressPosition(int64_t) override {}
};

// A message the run has for the user, in the order it arose.
struct Message {
    std::string text;  // "\r" for line ends, as the message boxes take it
    std::string caption = "Information";
    bool stop = false;     // the stop icon (captioned "Error") rather than the warning icon
    bool failure = true;   // what the command line counts as a failed run
    bool warning = false;  // no failure, yet something to look at (the journal's warning priority)
};

using Outcome = history::Outcome;

inline constexpr const char* kLeadInNoCustomer = "Det gick inte att läsa kunduppgifterna!\r\r";

struct TransferResult {
    Outcome outcome = Outcome::NothingToSend;  // set by the stage that ended the run
    std::string gatewayHost;                   // the host talked to; empty when none was
    // The SMS sent: already in the history file `historyFile` as its pending run `historyRun`, written
    // as the batch was; only when that file could not be written, here, as history::SectionText has them.
    std::filesystem::path historyFile;
    int64_t historyRun = 0;
    std::vector<std::string> sms;
    std::vector<std::string> removedUnsent;    // the passed bookings deleted without an SMS, likewise
    int64_t sent = 0;                          // SMS in the upload the gateway accepted
    int64_t passedRemoved = 0;                 // passed bookings deleted without an SMS
    int64_t changedKept = 0;                   // rows changed meanwhile, left for the next run
    int64_t staying = 0;                       // sent bookings the table still holds: not sent again
    std::optional<int64_t> rowsLeft;           // rows in the table at the end; unknown when not reached
    int64_t bytesUploaded = 0;
    std::vector<Message> messages;
    TDateTime start = 0, end = 0;              // the run's work, without any message's wait

    bool failed() const;  // a failure message was shown
};

// Set from outside (a signal, the window closing): the run ends at its next safe point, after the
// reply of an upload under way.
struct StopRequest {
    std::atomic<bool> requested{false};
};

// One run of "Överför SMS nu". Never throws: whatever happens is in the result.
TransferResult RunTransfer(const TransferConfig& config, const Clock& clock, Progress& progress,
                           const StopRequest* stop = nullptr);

// One run of "Testa anslutning": probes the gateway (dialling when chosen), then disconnects.
std::vector<Message> TestConnection(const TransferConfig& config, const Clock& clock, Progress& progress);

// `settings` with the date and time forms the gateway reads, whatever the user's regional settings.
bookings::TFormatSettings GatewayDateFormats(bookings::TFormatSettings settings);

// "N SMS överfördes!", with a second line when passed bookings were removed unsent.
std::string TransferSummary(int64_t sent, int64_t passedRemoved);

// "3 SMS skickade, 1 passerad bokning borttagen, 0 bokningar kvar" (without the rows left when unknown)
std::string SummaryLine(const TransferResult& result);

}  // namespace tidoran::transfer
