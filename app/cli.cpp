#include "app/cli.h"

#include <ostream>

#include "app/headless.h"
#include "app/history_cli.h"
#include "app/mainunit.h"
#include "app/notify.h"
#include "app/transfer_record.h"
#include "common/build_config.h"
#include "settings/registry.h"

namespace tidoran::app {

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& argv) {
    if (argv.empty()) return CommandLine{};
    const std::string& first = argv[0];
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    auto plain = [&](Command c) -> std::optional<CommandLine> {
        if (!rest.empty()) return std::nullopt;
        return CommandLine{c, {}};
    };
    if (first == "--transfer") return plain(Command::Transfer);
    if (first == "--test-connection") return plain(Command::TestConnection);
    if (first == "--help" || first == "-h") return plain(Command::Help);
    if (first == "--version") return plain(Command::Version);
    if (first == "--reg-query" && rest.size() == 3) return CommandLine{Command::RegQuery, rest};
    if (first == "--reg-set" && rest.size() == 4) return CommandLine{Command::RegSet, rest};
    if (first == "--history" && ParseHistoryArgs(rest)) return CommandLine{Command::History, rest};
    return std::nullopt;
}

std::string UsageText() {
    return "Usage: tidoran-sms [OPTION]\n"
           "Forwards the SMS reminders of the Tidoran calendar to the Verdalund SMS gateway.\n"
           "Without an option the window opens.\n"
           "\n"
           "  --transfer                        one transfer run without a window\n"
           "  --test-connection                 test the connection to the gateway\n"
           "  --history [--since YYYY-MM-DD] [--json]  the transfer runs, newest first, one a line\n"
           "  --history RUN [--json]            the SMS that run RUN sent\n"
           "  --reg-query ROOT KEYPATH NAME     print one value of the settings store\n"
           "  --reg-set ROOT KEYPATH NAME TEXT  store one value\n"
           "  --help                            show this text\n"
           "  --version                         show the version\n"
           "\n"
           "ROOT is HKCU or HKEY_CURRENT_USER, HKLM or HKEY_LOCAL_MACHINE. Messages of the runs go to\n"
           "standard error; the exit status is 0 when no failure was reported, 1 otherwise, and 2\n"
           "for arguments that are not understood. --transfer ends with one summary line on standard\n"
           "output (\"3 SMS skickade, 1 passerad bokning borttagen, 0 bokningar kvar\"); a failure is\n"
           "also sent as a desktop notification when there is a session bus. When standard error is\n"
           "the journal (JOURNAL_STREAM), its lines start with their priority (<3> failures, <6> others).\n"
           "\n"
           "Only one transfer (--transfer or the window's) runs at a time in a work folder: one started\n"
           "while another is under way ends at once with \"En överföring pågår redan. Försök igen\n"
           "senare.\" (exit status 75, which the service counts as success). The lock is released by the system when a run ends in any way,\n"
           "so a killed run blocks nobody.\n"
           "\n"
           "Environment:\n"
           "  TIDORAN_REGISTRY=DIR        settings store in DIR/HKEY_CURRENT_USER and DIR/HKEY_LOCAL_MACHINE\n"
           "                              (default ~/.config/tidoran-sms and /var/lib/tidoran-sms)\n"
           "  TIDORAN_WORK_DIR=DIR        the work folder (default: the program's folder when writable,\n"
           "                              else ${XDG_STATE_HOME:-~/.local/state}/tidoran-sms)\n"
           "  TIDORAN_GATEWAY_HOSTS=P[,F] gateway hosts, each optionally with :port\n"
           "  SSL_CERT_FILE, SSL_CERT_DIR trusted certificate authorities (default: the system's)\n"
           "  TIDORAN_RAS_LIBRARY=FILE    dial-up provider library (default: libtidoran-ras.so beside\n"
           "                              the program or in ../lib)\n"
           "  TIDORAN_RAS_FALLBACK_LIBRARY=FILE  library asked for RAS functions the first one lacks\n"
           "                              (default: libtidoran-rnaph.so, looked for in the same places)\n"
           "  TIDORAN_NMCLI_TIMEOUT=S     seconds a dial through nmcli may take (default 90)\n"
           "  XDG_CONFIG_HOME, XDG_STATE_HOME, HOME  locate the defaults above\n"
           "  LC_ALL, LC_NUMERIC, LC_TIME, LANG      regional settings (decimal point, time format)\n"
           "\n"
           "Files:\n"
           "  ~/.config/tidoran-sms/settings.reg     the user's settings (HKEY_CURRENT_USER)\n"
           "  /var/lib/tidoran-sms/settings.reg      settings of the computer (HKEY_LOCAL_MACHINE)\n"
           "  /var/lib/tidoran-sms/history.db        the transfer history (group tidoran-sms, 0660); SMS are\n"
           "                                         kept SmsHistoryDays (90), runs RunHistoryDays (400)\n"
           "  In the work folder:\n"
           "  whoz987.zi~, errors.zip     the batch file and the upload file of a run (owner only)\n"
           "  accepted-rows.journal       rows the gateway accepted that are still to be deleted\n"
           "  tidoran-sms.lock            the lock of --transfer runs; it stays in place, harmless when\n"
           "                              no run holds it\n";
}

namespace {

int RunForm(Command command, std::ostream& out, std::ostream& err) {
    HeadlessView view;
    ConsoleUserInterface ui(err, IsJournalStream(2));
    MessageLog log(ui);
    SystemClock clock;
    TMainForm form(view, log, clock, FormEnvironment::FromProcess());
    form.FormCreate();
    if (command != Command::Transfer) {
        form.SpeedButton7Click();
        return ui.failures() == 0 ? 0 : 1;
    }
    const RunReport report = RecordedTransfer(form, log, clock, err);
    out << (IsJournalStream(1) ? "<6>" : "") << SummaryLine(report.counts) << "\n" << std::flush;
    if (report.outcome == history::Outcome::AnotherRunning) return kExitTryAgain;
    if (ui.failures() == 0) return 0;
    NotifyDesktop("SMS-överföringen misslyckades", report.message);
    return 1;
}

}  // namespace

int RunCommand(const CommandLine& cmd, std::ostream& out, std::ostream& err) {
    switch (cmd.command) {
        case Command::Window:
            return 2;  // the window is not a command-line run
        case Command::Help:
            out << UsageText();
            return 0;
        case Command::Version:
            out << "tidoran-sms " << build::kVersion << "\n";
            return 0;
        case Command::Transfer:
        case Command::TestConnection:
            return RunForm(cmd.command, out, err);
        case Command::History:
            return PrintHistory(*ParseHistoryArgs(cmd.args), out, err);
        case Command::RegQuery:
        case Command::RegSet: {
            const auto root = settings::ParseRoot(cmd.args[0]);
            if (!root) {
                err << "tidoran-sms: unknown root '" << cmd.args[0] << "'\n\n" << UsageText();
                return 2;
            }
            if (cmd.command == Command::RegQuery) {
                out << settings::ReadRegistryString(*root, cmd.args[1], cmd.args[2]) << "\n";
                return 0;
            }
            try {
                if (settings::WriteRegistryString(*root, cmd.args[1], cmd.args[2], cmd.args[3])) return 0;
                err << "tidoran-sms: the value could not be stored in " << settings::RootFolder(*root).string()
                    << "\n";
            } catch (const std::exception& e) {
                err << "tidoran-sms: " << e.what() << "\n";
            }
            return 1;
        }
    }
    return 2;
}

}  // namespace tidoran::app
