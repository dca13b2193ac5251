/*
 * Turns a finished run's TransferResult into a history::Run and writes it into the history file.
 * The run's sections are added, completed or moved, depending on whether and where the run already
 * recorded itself. Old runs are then pruned by the retention. Messages are flattened into one
 * bounded text. Failures derived from std::exception are printed on err instead of thrown, so
 * recording cannot change the run's outcome.
 */
#include "transfer/record.h"

#include <algorithm>
#include <ostream>

#include "common/text.h"

namespace tidoran::transfer {
namespace fs = std::filesystem;

namespace {

// A run's messages may quote a gateway's reply: the history keeps a bounded text of them.
constexpr size_t kMaxRecordedMessage = 8192;

}  // namespace

std::string MessagesText(const std::vector<Message>& messages) {
    std::string out;
    for (const Message& m : messages) {
        std::string text = text::ReplaceControlCharacters(m.text);
        std::replace(text.begin(), text.end(), '\r', '\n');
        // Messages are joined with a newline, and none comes before the first.
        out += (out.empty() ? "" : "\n") + text;
    }
    return out;
}

history::Run HistoryRun(const TransferResult& result, const std::string& user) {
    history::Run run;
    run.start = history::FormatTime(result.start);
    run.end = history::FormatTime(result.end);
    run.user = user;
    run.outcome = result.outcome;
    // The gateway host is kept only for these three outcomes.
    if (result.outcome == Outcome::Sent || result.outcome == Outcome::Refused ||
        result.outcome == Outcome::NoConnection)
        run.gatewayHost = result.gatewayHost;
    run.smsSent = result.sent;
    run.passedRemoved = result.passedRemoved;
    run.bytesUploaded = result.bytesUploaded;
    run.message = MessagesText(result.messages);
    if (run.message.size() > kMaxRecordedMessage) {
        size_t cut = kMaxRecordedMessage;
        while (cut > 0 && (static_cast<unsigned char>(run.message[cut]) & 0xC0) == 0x80) --cut;
        run.message = run.message.substr(0, cut) + "…";
    }
    return run;
}

void RecordRun(const TransferResult& result, const std::string& user, const std::filesystem::path& file,
               const history::Retention& retention, std::ostream& err) {
    try {
        history::History h(file);
        const history::Run run = HistoryRun(result, user);
        std::error_code ec;
        // A run numbered 0 never recorded itself, so all its sections are added here.
        if (result.historyRun == 0) {
            h.AddSections(run, result.sms, result.removedUnsent);
        } else if (fs::equivalent(result.historyFile, file, ec)) {
            h.Complete(result.historyRun, run, result.removedUnsent);
        } else {
            // The run wrote its SMS into another history than this one: they move here.
            history::History from(result.historyFile);
            // SMS sections move only for a sent run. The source run is discarded either way.
            h.AddSections(run, run.outcome == Outcome::Sent ? from.SectionsOf(result.historyRun) : std::vector<std::string>{},
                          result.removedUnsent);
            from.Discard(result.historyRun);
        }
        h.Prune(result.end, retention);
    } catch (const std::exception& e) {
        err << "tidoran-sms: the run could not be recorded in the history: " << e.what() << "\n";
    }
}

}  // namespace tidoran::transfer
