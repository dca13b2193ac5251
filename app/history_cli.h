#pragma once
// The transfer history as text: `tidoran-sms --history [--since YYYY-MM-DD] [--json]` and
// `tidoran-sms --history RUN`, and the pieces the window's history view shares with them.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"

namespace tidoran::app {

struct HistoryQuery {
    std::optional<int64_t> run;  // that run's SMS instead of the list of runs
    std::string since;           // "YYYY-MM-DD" or empty
    bool json = false;
};

// Nothing for arguments that are not understood; `problem`, when given, then names a date that the
// calendar has not (left as it is otherwise).
std::optional<HistoryQuery> ParseHistoryArgs(const std::vector<std::string>& args, std::string* problem = nullptr);

// Prints what `query` asks for. Exit status: 0, or 1 when the history cannot be read or has no such run.
int PrintHistory(const HistoryQuery& query, std::ostream& out, std::ostream& err,
                 const std::filesystem::path& file = history::DefaultFile());

// Control characters replaced by blanks, so that a stored text cannot steer a terminal.
std::string Printable(const std::string& text);
// The fields of one SMS as one line: "KEY=VALUE; KEY=VALUE".
std::string FieldsLine(const history::Fields& fields);

// What the user's systemd says of the timer of unattended runs, from the output of
// `systemctl --user show tidoran-sms.timer -p ActiveState -p NextElapseUSecRealtime`; nothing
// there (no systemd, no answer) says that it is unknown.
std::string TimerStateText(const std::optional<std::string>& showOutput);

}  // namespace tidoran::app
