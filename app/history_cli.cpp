/*
 * Turns the transfer history into terminal lines or JSON lines for the command line, and turns
 * systemd's timer report into one status line. ParseHistoryArgs builds a HistoryQuery from the
 * arguments after --history. PrintHistory then opens the history file and prints either the list
 * of runs, optionally from a date on, or one run's SMS followed by the bookings it removed unsent.
 * Stored texts pass through Printable in the line form and through text::JsonString in the JSON
 * form.
 */
#include "app/history_cli.h"

#include <chrono>
#include <ostream>

#include "common/text.h"

namespace tidoran::app {
namespace fs = std::filesystem;

namespace {

// Checks only the shape YYYY-MM-DD with ASCII digits. IsCalendarDate relies on this check having
// passed, so that std::stoi sees nothing but digits.
bool IsDateShaped(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A day of the calendar: 2026-13-01 or 2026-02-29 would compare as text and quietly match nothing.
bool IsCalendarDate(const std::string& s) {
    using namespace std::chrono;
    // 2026-02-29 gives a year_month_day whose ok() is false, because 2026 is no leap year;
    // 2026-13-01 fails on the month.
    const year_month_day date{year{std::stoi(s.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                              day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
    return date.ok();
}

// One run per line, with fields two blanks apart; an empty gateway host shows as "-".
std::string RunLine(const history::Run& r) {
    std::string message = Printable(r.message);
    // Only exactly one removed booking takes the singular wording; 0 or 2 take the plural.
    return std::to_string(r.id) + "  " + Printable(r.start) + "  " + history::OutcomeText(r.outcome) + "  " +
           std::to_string(r.smsSent) + " SMS, " + std::to_string(r.passedRemoved) +
           (r.passedRemoved == 1 ? " passerad borttagen, " : " passerade borttagna, ") +
           std::to_string(r.bytesUploaded) + " byte  " + Printable(r.user) + "  " +
           (r.gatewayHost.empty() ? "-" : Printable(r.gatewayHost)) + "  " + message;
}

std::string RunJson(const history::Run& r) {
    using text::JsonString;
    return "{\"run\":" + std::to_string(r.id) + ",\"start\":" + JsonString(r.start) + ",\"end\":" +
           JsonString(r.end) + ",\"user\":" + JsonString(r.user) +
           ",\"outcome\":" + JsonString(history::OutcomeKey(r.outcome)) + ",\"gateway\":" + JsonString(r.gatewayHost) +
           ",\"sms_sent\":" + std::to_string(r.smsSent) + ",\"passed_removed\":" + std::to_string(r.passedRemoved) +
           ",\"bytes_uploaded\":" + std::to_string(r.bytesUploaded) + ",\"message\":" + JsonString(r.message) + "}";
}

std::string FieldsJson(const history::Fields& fields) {
    std::string out = "{";
    for (const auto& [key, value] : fields)
        out += (out.size() > 1 ? "," : "") + text::JsonString(key) + ":" + text::JsonString(value);
    return out + "}";
}

}  // namespace

std::optional<HistoryQuery> ParseHistoryArgs(const std::vector<std::string>& args, std::string* problem) {
    HistoryQuery q;
    // Each flag is accepted once. A second --json, a second --since or a second number falls to
    // the last branch, and the whole parse fails.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json" && !q.json) {
            q.json = true;
        } else if (a == "--since" && q.since.empty() && i + 1 < args.size() && IsDateShaped(args[i + 1])) {
            if (!IsCalendarDate(args[i + 1])) {
                if (problem) *problem = "'" + args[i + 1] + "' given to --since is no date of the calendar (YYYY-MM-DD)";
                return std::nullopt;
            }
            q.since = args[++i];
        } else if (!q.run && !a.empty() && a.size() <= 18 && a.find_first_not_of("0123456789") == std::string::npos) {
            q.run = std::stoll(a);
        } else {
            return std::nullopt;
        }
    }
    // A run number and a start date are exclusive.
    if (q.run && !q.since.empty()) return std::nullopt;
    return q;
}

std::string Printable(const std::string& text) { return text::ReplaceControlCharacters(text, U' ', false); }

std::string FieldsLine(const history::Fields& fields) {
    std::string line;
    for (const auto& [key, value] : fields) line += (line.empty() ? "" : "; ") + Printable(key) + "=" + Printable(value);
    return line;
}

int PrintHistory(const HistoryQuery& q, std::ostream& out, std::ostream& err, const fs::path& file) {
    std::error_code ec;
    // A missing file is an empty history for the list but an error for a named run. symlink_status
    // does not follow a link.
    if (!fs::exists(fs::symlink_status(file, ec))) {
        if (!q.run) return 0;  // no run recorded yet
        err << "tidoran-sms: no run " << *q.run << " in the history\n";
        return 1;
    }
    try {
        history::History h(file);
        if (!q.run) {
            // Runs are printed in the order h.Runs returns them, one per line.
            for (const history::Run& r : h.Runs(q.since)) out << (q.json ? RunJson(r) : RunLine(r)) << "\n";
            return 0;
        }
        if (!h.Find(*q.run)) {
            err << "tidoran-sms: no run " << *q.run << " in the history\n";
            return 1;
        }
        // SMS are numbered from 1 in the line form; the JSON form carries no number.
        int n = 0;
        for (const history::Fields& sms : h.SmsOf(*q.run)) {
            ++n;
            if (q.json) out << FieldsJson(sms) << "\n";
            else out << "SMS" << n << ": " << FieldsLine(sms) << "\n";
        }
        // The passed bookings the run removed without an SMS, apart from those sent.
        n = 0;
        // The count restarts for the removed bookings. In JSON each one is wrapped under
        // "removed_unsent" so it can be told apart from an SMS.
        for (const history::Fields& removed : h.RemovedUnsentOf(*q.run)) {
            ++n;
            if (q.json) out << "{\"removed_unsent\":" << FieldsJson(removed) << "}\n";
            else out << "Borttagen utan SMS " << n << ": " << FieldsLine(removed) << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        err << "tidoran-sms: the history cannot be read: " << e.what() << "\n";
        return 1;
    }
}

std::string TimerStateText(const std::optional<std::string>& showOutput) {
    const std::string lead = "Schemalagda överföringar: ";
    if (!showOutput) return lead + "okänt (systemd svarar inte)";
    std::string state, next;
    // Only the two wanted properties are kept. substr drops the "Name=" prefixes, 12 and 23
    // characters long.
    text::ForEachLine(*showOutput, [&](std::string_view line) {
        if (line.starts_with("ActiveState=")) state = line.substr(12);
        if (line.starts_with("NextElapseUSecRealtime=")) next = line.substr(23);
    });
    // No ActiveState line means the output said nothing usable, which is told apart from a timer
    // that is merely off.
    if (state.empty()) return lead + "okänt (systemd svarar inte)";
    if (state != "active") return lead + "av";
    // A next time of "n/a", or none at all, is left out, leaving "på" alone.
    return lead + "på" + (next.empty() || next == "n/a" ? std::string() : ", nästa " + Printable(next));
}

}  // namespace tidoran::app
