#pragma once
// A transfer run watched from outside the form: the messages it shows, the bytes it uploads and
// the batch file it writes tell what happened; the run then goes into the transfer history.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/view.h"
#include "history/history.h"

namespace tidoran { class Clock; }

namespace tidoran::app {

class TMainForm;

// Passes everything on to another user interface and keeps the messages shown.
class MessageLog final : public IUserInterface {
public:
    explicit MessageLog(IUserInterface& inner) : inner_(inner) {}
    void MessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool failure) override;
    std::optional<std::string> OpenDatabaseDialog() override { return inner_.OpenDatabaseDialog(); }
    bool CanAskForDatabase() const override { return inner_.CanAskForDatabase(); }
    void SetHourglass(bool on) override { inner_.SetHourglass(on); }
    void ProcessMessages() override { inner_.ProcessMessages(); }

    struct Shown {
        std::string text;  // as the form gave it, "\r" for line ends
        bool failure = false;
    };
    std::vector<Shown> shown;

private:
    IUserInterface& inner_;
};

struct RunCounts {
    int64_t sent = 0;
    int64_t passedRemoved = 0;
    std::optional<int64_t> kept;  // rows left in the table; unknown when the table was not reached
};

struct RunReport {
    history::Outcome outcome = history::Outcome::NothingToSend;
    RunCounts counts;
    std::string message;  // the messages shown, one after the other, "\n" as line ends
    bool failed() const {
        return outcome != history::Outcome::Sent && outcome != history::Outcome::NothingToSend;
    }
};

// What a run's messages say of it: the first failure decides; without one, an upload means sent.
history::Outcome ClassifyRun(const std::vector<MessageLog::Shown>& shown, bool uploaded);

// The [SMSn] sections of a batch file, keys and values converted from Windows-1252 to UTF-8.
std::vector<history::Fields> ReadBatchSms(const std::filesystem::path& batchFile);

// "3 SMS skickade, 1 passerad bokning borttagen, 0 bokningar kvar"
std::string SummaryLine(const RunCounts& counts);

// The name of the user running the program.
std::string CurrentUserName();

// Runs the form's transfer (its "Överför SMS nu") and records it in the history file. A failure to
// record is one line on `err`; the run itself is never affected.
RunReport RecordedTransfer(TMainForm& form, MessageLog& log, const Clock& clock, std::ostream& err,
                           const std::filesystem::path& historyFile = history::DefaultFile());

}  // namespace tidoran::app
