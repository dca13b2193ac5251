#include "app/transfer_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "app/environment.h"
#include "app/headless.h"
#include "app/mainunit.h"
#include "batch/batch.h"
#include "common/safe_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace tidoran::app {
namespace fs = std::filesystem;
using history::Outcome;

namespace {

constexpr size_t kMaxBatchBytes = 64u << 20;

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The rows still in the table, asked on the form's own connection when the run had opened it.
std::optional<int64_t> RowsLeft(TMainForm& form) {
    if (!form.ADOConnection1.Connected()) return std::nullopt;
    bookings::TADOQuery& count = form.ANTALSMSBOKNINGAR;  // the form's own count of the table
    try {
        count.Open();
        const int64_t n = count.FieldByName("ANTALPOSTER").AsInteger();
        count.Close();
        return n;
    } catch (const std::exception&) {
        try {
            count.Close();
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
}

std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void MessageLog::MessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool failure) {
    shown.push_back({text, failure});
    inner_.MessageBox(text, caption, icon, failure);
}

Outcome ClassifyRun(const std::vector<MessageLog::Shown>& shown, bool uploaded) {
    for (const auto& m : shown) {
        if (!m.failure) continue;
        if (StartsWith(m.text, "En överföring pågår redan")) return Outcome::AnotherRunning;
        if (StartsWith(m.text, "Det gick inte att skicka data till Verdalund")) return Outcome::Refused;
        if (StartsWith(m.text, "Det gick inte att ansluta till Internet")) return Outcome::NoConnection;
        if (StartsWith(m.text, "Det gick inte att öppna databasen") ||
            StartsWith(m.text, "Det gick inte att öppna tabellen SMSBOKNINGAR"))
            return Outcome::DatabaseError;
        return Outcome::Failed;
    }
    return uploaded ? Outcome::Sent : Outcome::NothingToSend;
}

std::vector<history::Fields> ReadBatchSms(const fs::path& batchFile) {
    const std::optional<std::string> read =
        safe_file::ReadRegularFile(AT_FDCWD, batchFile.string(), batchFile.string(), kMaxBatchBytes);
    if (!read) throw Exception(batchFile.string() + ": " + SystemErrorText(ENOENT));
    const std::string& bytes = *read;

    std::vector<history::Fields> sms;
    bool inSms = false;
    text::ForEachLine(bytes, [&](std::string_view line) {
        if (!line.empty() && line.front() == '[') {
            const std::string_view name = line.substr(1, line.find(']') - 1);
            inSms = name.size() > 3 && name.substr(0, 3) == "SMS" &&
                    name.find_first_not_of("0123456789", 3) == std::string_view::npos;
            if (inSms) sms.emplace_back();
            return;
        }
        const size_t eq = line.find('=');
        if (inSms && eq != std::string_view::npos)
            sms.back().emplace_back(text::Cp1252ToUtf8(line.substr(0, eq)), text::Cp1252ToUtf8(line.substr(eq + 1)));
    });
    return sms;
}

std::string SummaryLine(const RunCounts& c) {
    std::string line = Plural(c.sent, "SMS skickat", "SMS skickade") + ", " +
                       Plural(c.passedRemoved, "passerad bokning borttagen", "passerade bokningar borttagna");
    if (c.kept) line += ", " + Plural(*c.kept, "bokning kvar", "bokningar kvar");
    return line;
}

std::string CurrentUserName() { return LoginName().value_or(std::to_string(::geteuid())); }

RunReport RecordedTransfer(TMainForm& form, MessageLog& log, const Clock& clock, std::ostream& err,
                           const fs::path& historyFile) {
    const std::string start = history::FormatTime(clock.Now());
    const size_t firstMessage = log.shown.size();

    // Bytes uploaded: the write work of the run's requests, as the client reports it.
    int64_t uploaded = 0, writing = 0;
    const auto onWork = form.HTTP.OnWork;
    const auto onWorkEnd = form.HTTP.OnWorkEnd;
    form.HTTP.OnWork = [&](net::TWorkMode mode, int64_t count) {
        if (mode == net::TWorkMode::wmWrite) writing = count;
        if (onWork) onWork(mode, count);
    };
    form.HTTP.OnWorkEnd = [&](net::TWorkMode mode) {
        if (mode == net::TWorkMode::wmWrite) uploaded += std::exchange(writing, 0);
        if (onWorkEnd) onWorkEnd(mode);
    };
    struct Restore {
        TMainForm& form;
        decltype(form.HTTP.OnWork) work;
        decltype(form.HTTP.OnWorkEnd) end;
        ~Restore() {
            form.HTTP.OnWork = std::move(work);
            form.HTTP.OnWorkEnd = std::move(end);
        }
    } restore{form, onWork, onWorkEnd};

    form.SpeedButton5Click();
    uploaded += writing;

    const std::vector<MessageLog::Shown> shown(log.shown.begin() + static_cast<ptrdiff_t>(firstMessage), log.shown.end());
    RunReport report;
    report.outcome = ClassifyRun(shown, uploaded > 0);
    for (const auto& m : shown) report.message += (report.message.empty() ? "" : "\n") + MessageForDisplay(m.text);

    std::vector<history::Fields> sms;
    if (report.outcome == Outcome::Sent) {
        try {
            sms = ReadBatchSms(form.ProgramFolder + batch::kBatchFileName);
        } catch (const std::exception& e) {
            err << "tidoran-sms: the SMS of this run are not in the history: " << e.what() << "\n";
        }
        report.counts.sent = form.LastRun.sent;
        report.counts.passedRemoved = form.LastRun.passedRemoved;
    }
    if (report.outcome != Outcome::AnotherRunning) report.counts.kept = RowsLeft(form);

    history::Run run;
    run.start = start;
    run.end = history::FormatTime(clock.Now());
    run.user = CurrentUserName();
    run.outcome = report.outcome;
    if (report.outcome == Outcome::Sent || report.outcome == Outcome::Refused || report.outcome == Outcome::NoConnection)
        run.gatewayHost = form.GatewayHost;
    run.smsSent = report.counts.sent;
    run.passedRemoved = report.counts.passedRemoved;
    run.bytesUploaded = uploaded;
    run.message = report.message;
    try {
        history::History file(historyFile);
        file.Add(run, sms);
        file.Prune(clock.Now(), history::ReadRetention());
    } catch (const std::exception& e) {
        err << "tidoran-sms: the run could not be recorded in the history: " << e.what() << "\n";
    }
    return report;
}

}  // namespace tidoran::app
