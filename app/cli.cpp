#include "app/cli.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "transfer/customer.h"
#include "app/environment.h"
#include "app/proxy_credentials.h"
#include "app/headless.h"
#include "app/history_cli.h"
#include "app/mainunit.h"
#include "app/notify.h"
#include "transfer/record.h"
#include "transfer/transfer.h"
#include "common/build_config.h"
#include "settings/registry.h"

namespace tidoran::app {

namespace {

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The number of arguments an option takes, and their names for the message.
std::optional<CommandLine> Operands(Command command, const std::string& option, const std::vector<std::string>& rest,
                                    size_t count, const char* names, std::string& problem) {
    if (rest.size() == count) return CommandLine{command, rest};
    problem = "option " + Quoted(option) + " takes " + std::to_string(count) + " arguments (" + names + "), not " +
              std::to_string(rest.size());
    return std::nullopt;
}

// ROOT and KEYPATH of --reg-query and --reg-set.
bool StoreOperandsValid(const CommandLine& cmd, std::string& problem) {
    if (!settings::ParseRoot(cmd.args[0])) {
        problem = "unknown root " + Quoted(cmd.args[0]) + " (HKCU, HKEY_CURRENT_USER, HKLM or HKEY_LOCAL_MACHINE)";
        return false;
    }
    // The shell drops the backslashes of an unquoted key path: "SoftwareVerdalundTidora" would
    // name a key of its own.
    if (cmd.args[1].find('\\') == std::string::npos) {
        problem = "key path " + Quoted(cmd.args[1]) +
                  " has no backslash; quote it, as in 'Software\\Verdalund\\Tidora'";
        return false;
    }
    return true;
}

}  // namespace

std::string BadArgumentsText(const std::string& problem) {
    return "tidoran-sms: " + problem + "\nTry 'tidoran-sms --help'.\n";
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& argv, std::string* problemOut) {
    if (argv.empty()) return CommandLine{};
    std::string problem;
    const std::string& first = argv[0];
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    auto plain = [&](Command c) -> std::optional<CommandLine> {
        if (rest.empty()) return CommandLine{c, {}};
        problem = "option " + Quoted(first) + " takes no arguments, not " + Quoted(rest[0]);
        return std::nullopt;
    };
    std::optional<CommandLine> cmd;
    if (first == "--transfer") cmd = plain(Command::Transfer);
    else if (first == "--test-connection") cmd = plain(Command::TestConnection);
    else if (first == "--help" || first == "-h") cmd = plain(Command::Help);
    else if (first == "--version") cmd = plain(Command::Version);
    else if (first == "--reg-query") cmd = Operands(Command::RegQuery, first, rest, 3, "ROOT KEYPATH NAME", problem);
    else if (first == "--reg-set") cmd = Operands(Command::RegSet, first, rest, 4, "ROOT KEYPATH NAME TEXT", problem);
    else if (first == "--set-customer" && rest.size() == 4)
        problem = "lösenordet ges inte på kommandoraden, där alla datorns användare kan se det och skalet sparar "
                  "det i sin historik. Ge bara NAMN LÖPNUMMER KUNDNUMMER och skriv lösenordet när det efterfrågas "
                  "(eller skicka det på standard input)";
    else if (first == "--set-customer")
        cmd = Operands(Command::SetCustomer, first, rest, 3, "NAME RUNNING-NUMBER CUSTOMER-NUMBER", problem);
    else if (first == "--set-proxy-credentials")
        cmd = Operands(Command::SetProxyCredentials, first, rest, 1, "USER", problem);
    else if (first == "--history") {
        if (ParseHistoryArgs(rest, &problem)) cmd = CommandLine{Command::History, rest};
        else if (problem.empty()) problem = "option '--history' takes [--since YYYY-MM-DD] [--json], or RUN [--json]";
    } else if (first.rfind("-", 0) == 0) problem = "unrecognized option " + Quoted(first);
    else problem = "unexpected argument " + Quoted(first);

    if (cmd && (cmd->command == Command::RegQuery || cmd->command == Command::RegSet) &&
        !StoreOperandsValid(*cmd, problem))
        cmd.reset();
    if (!cmd && problemOut) *problemOut = problem;
    return cmd;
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
           "  --set-customer NAME RUNNING-NUMBER CUSTOMER-NUMBER\n"
           "                                    store the customer's identity for this computer (as\n"
           "                                    root); the password is read from standard input\n"
           "  --set-proxy-credentials USER      store the user name for a proxy that asks for one (as\n"
           "                                    root); the password is read from standard input\n"
           "  --help                            show this text\n"
           "  --version                         show the version\n"
           "\n"
           "ROOT is HKCU or HKEY_CURRENT_USER, HKLM or HKEY_LOCAL_MACHINE. Quote KEYPATH, as in\n"
           "'Software\\Verdalund\\Tidora', so that the shell keeps its backslashes. Messages of the\n"
           "runs go to standard error; the exit status is 0 when no failure was reported, 1 otherwise,\n"
           "75 when another transfer was under way, and 2 for arguments that are not understood.\n"
           "--transfer ends with one summary line on standard output (\"3 SMS skickade, 1 passerad\n"
           "bokning borttagen, 0 bokningar kvar\"); a failure is also sent as a desktop notification\n"
           "when there is a session bus. When standard error is the journal (JOURNAL_STREAM), its\n"
           "lines start with their priority (<3> failures, <6> others).\n"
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
           "  TIDORAN_CUSTOMER_FILE=FILE  the customer's identity (default /etc/tidoran-sms/customer.conf)\n"
           "  TIDORAN_PROXY_CREDENTIALS_FILE=FILE  the proxy's credentials (default /etc/tidoran-sms/proxy.conf)\n"
           "  XDG_CONFIG_HOME, XDG_STATE_HOME, HOME  locate the defaults above\n"
           "  LC_ALL, LC_NUMERIC, LC_TIME, LANG      regional settings (decimal point, time format)\n"
           "\n"
           "Files:\n"
           "  /etc/tidoran-sms/customer.conf         the customer's identity, written by --set-customer\n"
           "                                         (root, group tidoran-sms, mode 0640); without it\n"
           "                                         nothing is sent\n"
           "  /etc/tidoran-sms/proxy.conf            the proxy's user name and password, written by\n"
           "                                         --set-proxy-credentials (root, group tidoran-sms,\n"
           "                                         0640); sent only when the proxy asks (407)\n"
           "  ~/.config/tidoran-sms/settings.reg     the user's settings (HKEY_CURRENT_USER)\n"
           "  /var/lib/tidoran-sms/settings.reg      settings of the computer (HKEY_LOCAL_MACHINE)\n"
           "  /var/lib/tidoran-sms/history.db        the transfer history (group tidoran-sms, 0660); SMS are\n"
           "                                         kept SmsHistoryDays (90), runs RunHistoryDays (400);\n"
           "                                         and the delivery ledger: the rows the gateway accepted\n"
           "                                         that are still in their table, never sent again\n"
           "  In the work folder:\n"
           "  whoz987.zi~, errors.zip     the batch file and the upload file of a run (owner only),\n"
           "                              removed when the run ends (TIDORAN_KEEP_BATCH=1 keeps the batch)\n"
           "  accepted-rows.journal       left by earlier versions; taken into the delivery ledger once\n"
           "  tidoran-sms.lock            the lock of --transfer runs; it stays in place, harmless when\n"
           "                              no run holds it\n";
}

namespace {

// TERM, INT and HUP (a logout stops the user's services so) end a transfer at its next safe point
// instead of in the middle: an upload under way has its reply awaited and its rows taken care of.
const transfer::StopRequest& StopSignals() {
    static transfer::StopRequest stop;
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = [](int) { stop.requested.store(true); };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
        return true;
    }();
    (void)installed;
    return stop;
}

// The two runs without a window: the settings read once, the run's messages to standard error.
int RunWithoutWindow(Command command, std::ostream& out, std::ostream& err) {
    std::optional<FormEnvironment> environment;
    try {
        environment = FormEnvironment::FromProcess();
    } catch (const EWorkFolderRefused& e) {
        err << "tidoran-sms: " << e.what() << "\n";
        return 1;
    }
    ConsoleUserInterface ui(err, IsJournalStream(2));
    const transfer::TransferConfig config = ReadTransferConfig(*environment);
    auto show = [&ui](const std::vector<transfer::Message>& messages) {
        for (const transfer::Message& m : messages) {
            if (m.warning && !m.failure) ui.Warning(m.text, m.caption);
            else ui.MessageBox(m.text, m.caption, m.stop ? MessageIcon::Stop : MessageIcon::Warning, m.failure);
        }
    };
    SystemClock clock;
    transfer::NoProgress progress;
    if (command != Command::Transfer) {
        show(transfer::TestConnection(config, clock, progress));
        return ui.failures() == 0 ? 0 : 1;
    }
    const transfer::TransferResult result = transfer::RunTransfer(config, clock, progress, &StopSignals());
    transfer::RecordRun(result, CurrentUserName(), history::DefaultFile(), history::ReadRetention(), err);
    show(result.messages);
    out << (IsJournalStream(1) ? "<6>" : "") << transfer::SummaryLine(result) << "\n" << std::flush;
    if (result.outcome == history::Outcome::AnotherRunning) return kExitTryAgain;
    if (!result.failed() && ui.failures() == 0) return 0;
    NotifyDesktop("SMS-överföringen misslyckades", transfer::MessagesText(result.messages));
    return 1;
}

// The identity from the command line and the password from standard input, never from the
// command line, where every user of the computer could read it.
int SetCustomer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::filesystem::path file = transfer::CustomerFilePath();
    // Asked before the password is typed: a user who cannot write the file learns why at once.
    if (::geteuid() != 0 && !transfer::MayWriteCustomerFile(file)) {
        err << "tidoran-sms: " << transfer::SetCustomerNeedsRootText(file) << "\n";
        return 1;
    }
    const std::optional<std::string> password = transfer::ReadSecretLine("Password: ", err);
    if (!password) {
        err << "tidoran-sms: no password on standard input\n";
        return 1;
    }
    const transfer::CustomerIdentity identity{args[0], args[1], args[2], *password};
    try {
        const std::string note = transfer::WriteCustomerFile(file, identity);
        if (!note.empty()) err << "tidoran-sms: " << note << "\n";
        out << "The customer's identity is stored in " << file.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "tidoran-sms: " << e.what() << "\n";
        return 1;
    }
}

// The password from standard input, as for the customer's.
int SetProxyCredentials(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::optional<std::string> password = transfer::ReadSecretLine("Password: ", err);
    if (!password) {
        err << "tidoran-sms: no password on standard input\n";
        return 1;
    }
    const std::filesystem::path file = ProxyCredentialsFilePath();
    try {
        const std::string note = WriteProxyCredentials(file, {args[0], *password});
        if (!note.empty()) err << "tidoran-sms: " << note << "\n";
        out << "The proxy's credentials are stored in " << file.string() << "\n";
        return 0;
    } catch (const std::exception& e) {
        err << "tidoran-sms: " << e.what() << "\n";
        return 1;
    }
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
            return RunWithoutWindow(cmd.command, out, err);
        case Command::SetCustomer:
            return SetCustomer(cmd.args, out, err);
        case Command::SetProxyCredentials:
            return SetProxyCredentials(cmd.args, out, err);
        case Command::History:
            return PrintHistory(*ParseHistoryArgs(cmd.args), out, err);
        case Command::RegQuery:
        case Command::RegSet: {
            const auto root = settings::ParseRoot(cmd.args[0]);
            if (!root) {
                err << BadArgumentsText("unknown root '" + cmd.args[0] + "'");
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
