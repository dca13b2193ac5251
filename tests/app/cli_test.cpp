// The program as a separate process: the command-line options that need no gateway.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "transfer/customer.h"
#include "app/headless.h"
#include "history/history.h"
#include "support/testsupport.h"

using namespace tidoran::test;

namespace {

class CommandLine : public ::testing::Test {
protected:
    TempDir dir;
    // Each run gets a fresh registry and work folder inside this test's temporary folder.
    // QT_QPA_PLATFORM=offscreen lets Qt start without a display.
    ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), TIDORAN_PROGRAM);
        return RunProcess(args, {"TIDORAN_REGISTRY=" + (dir / "registry").string(),
                                 "TIDORAN_WORK_DIR=" + dir.path().string(), "QT_QPA_PLATFORM=offscreen"});
    }
};

}  // namespace

TEST_F(CommandLine, SetThenQueryWithTheKeyPathInOtherLetterCase) {
    // The value holds a space and a non-ASCII letter, which must come back byte for byte.
    const ProcessResult set = Run({"--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", "/tmp/a b/ö.db"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // The root is spelled out in full here, and the key path and value name are in other letter
    // case, so this checks that the spellings match and that the lookup ignores case.
    const ProcessResult query = Run({"--reg-query", "HKEY_CURRENT_USER", "SOFTWARE\\VERDALUND\\TIDORA", "databasename"});
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_EQ(query.out, "/tmp/a b/ö.db\n");
}

TEST_F(CommandLine, ABadArgumentIsNamedInOneLineWithWhereToFindHelpAndStatusTwo) {
    const struct {
        std::vector<std::string> args;
        const char* named;  // what the line must name
    } cases[] = {
        {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
        {{"frobnicate"}, "unexpected argument 'frobnicate'"},
        {{"--reg-query", "HKCU", "Software\\Verdalund"}, "'--reg-query' takes 3 arguments (ROOT KEYPATH NAME), not 2"},
        {{"--reg-set", "HKCU", "Software\\Verdalund", "Name"}, "'--reg-set' takes 4 arguments"},
        {{"--reg-query", "HKEY_USERS", "Software\\Verdalund", "Name"}, "unknown root 'HKEY_USERS'"},
        {{"--transfer", "extra"}, "'--transfer' takes no arguments, not 'extra'"},
        {{"--set-customer", "Kund", "1"}, "'--set-customer' takes 3 arguments"},
        // The password is never an argument, where every user could read it.
        {{"--set-customer", "Kund", "1", "K-1", "password"},
         "lösenordet ges inte på kommandoraden, där alla datorns användare kan se det och skalet sparar det i sin "
         "historik"},
        // The shell ate the backslashes of an unquoted key path.
        {{"--reg-set", "HKCU", "SoftwareVerdalundTidora", "DatabaseName", "x"}, "'SoftwareVerdalundTidora' has no backslash; quote it"},
        {{"--reg-query", "HKLM", "SOFTWAREVerdalundSMSServer", "UseProxy"}, "has no backslash; quote it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProcessResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2);
        const size_t lineEnd = r.err.find('\n');
        ASSERT_NE(lineEnd, std::string::npos) << r.err;
        // rfind with position 0 checks that the message starts with this prefix.
        EXPECT_EQ(r.err.rfind("tidoran-sms: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.substr(0, lineEnd).find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(lineEnd + 1), "Try 'tidoran-sms --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    // Even the refused --reg-set cases must not have created the current user's store.
    EXPECT_FALSE(std::filesystem::exists(dir / "registry" / "HKEY_CURRENT_USER" / "settings.reg"));
}

TEST_F(CommandLine, SetCustomerStoresTheIdentityWithThePasswordFromStandardInput) {
    const std::filesystem::path file = dir / "etc-tidoran" / "customer.conf";
    // The password through a pipe, as a script gives it; longer than the window lets anyone type.
    const ProcessResult set = RunProcess(
        {"/bin/sh", "-c", "printf 'Hemligt-lösen-123\\n' | \"$0\" --set-customer 'Kund AB' 7 'KN-0123456789'",
         TIDORAN_PROGRAM},
        {"TIDORAN_CUSTOMER_FILE=" + file.string()});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // The success output must name the file that was written.
    EXPECT_NE(set.out.find(file.string()), std::string::npos) << set.out;
    const std::optional<tidoran::transfer::CustomerIdentity> stored = tidoran::transfer::ReadCustomerFile(file);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, "Kund AB");
    EXPECT_EQ(stored->runningNumber, "7");
    EXPECT_EQ(stored->customerNumber, "KN-0123456789");
    EXPECT_EQ(stored->password, "Hemligt-lösen-123");

    // No password: nothing is stored.
    const std::filesystem::path other = dir / "other.conf";
    // This run has no pipe and no terminal, so no password line can be read.
    const ProcessResult none =
        RunProcess({TIDORAN_PROGRAM, "--set-customer", "Kund", "1", "K"}, {"TIDORAN_CUSTOMER_FILE=" + other.string()});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "tidoran-sms: no password on standard input\n");
    EXPECT_FALSE(std::filesystem::exists(other));
}

// A user who may not write the identity file learns, before typing the password, that it takes root
// and why.
TEST_F(CommandLine, SetCustomerAsAnotherUserThanRootSaysWhyItNeedsRoot) {
    // Switching to uid 65534 with setpriv needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root, to switch to uid 65534 (setpriv)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // Mode 0755 lets the unprivileged user reach the folders without being allowed to write in
    // them.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::filesystem::path file = dir / "etc" / "customer.conf";
    std::filesystem::create_directories(file.parent_path());
    // The user and group become 65534 with no supplementary groups, so no group membership can
    // grant write access. No password is given, because the refusal must come before the prompt.
    const ProcessResult r =
        RunProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", TIDORAN_PROGRAM,
                    "--set-customer", "Kund", "1", "K-1"},
                   {"TIDORAN_CUSTOMER_FILE=" + file.string()});
    EXPECT_EQ(r.exitCode, 1);
    // The whole error output must equal the shared text, and the next two checks pin the phrases
    // that this text must keep.
    EXPECT_EQ(r.err, "tidoran-sms: " + tidoran::transfer::SetCustomerNeedsRootText(file) + "\n");
    EXPECT_NE(r.err.find("kan bara sparas av root"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sudo tidoran-sms --set-customer NAMN LÖPNUMMER KUNDNUMMER"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CommandLine, HelpAndVersion) {
    // --help must list every option and every environment variable that changes the program's
    // paths or hosts.
    const ProcessResult help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--transfer", "--test-connection", "--reg-query", "--reg-set", "--set-customer",
                             "--version", "TIDORAN_CUSTOMER_FILE", "/etc/tidoran-sms/customer.conf", "TIDORAN_REGISTRY", "TIDORAN_WORK_DIR", "TIDORAN_GATEWAY_HOSTS", "SSL_CERT_FILE"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const ProcessResult version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "tidoran-sms 1.01\n");
}

// Output of a terminal's controlling side until `until` shows, or it closes, or 10 s pass.
static std::string ReadTerminal(int master, const std::string& until) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Polling for 100 ms at a time lets the deadline be checked even when the program writes
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO: the program closed the terminal
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

TEST_F(CommandLine, OnATerminalThePasswordIsAskedForWithoutEcho) {
    const std::filesystem::path file = dir / "customer.conf";
    int master = -1;
    // forkpty gives the child a new pseudo-terminal as its standard streams, so the program
    // believes a user is typing.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TIDORAN_CUSTOMER_FILE", file.c_str(), 1);
        ::execl(TIDORAN_PROGRAM, TIDORAN_PROGRAM, "--set-customer", "Kund", "1", "K-1", nullptr);
        ::_exit(127);
    }
    // The answer is written only after the prompt has appeared, after the program has had its
    // chance to turn echo off.
    std::string seen = ReadTerminal(master, "Password: ");
    ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
    const std::string typed = "hemligt-lösen\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // This marker is not expected to appear, so the read goes on until the program closes the
    // terminal or the time runs out, collecting everything it wrote after the answer.
    seen += ReadTerminal(master, "\x04never");
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    // None of the typed text may come back through the terminal's output.
    EXPECT_EQ(seen.find("hemligt"), std::string::npos) << seen;  // not echoed
    const auto stored = tidoran::transfer::ReadCustomerFile(file);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->password, "hemligt-lösen");
}

// ---------------------------------------------------------------------------------------------
// The transfer history, and failed runs without a window.

namespace {

class HistoryCommand : public CommandLine {
protected:
    // ScopedEnv points this process's history at the same registry folder that Run passes to the
    // child, so the child lists exactly the two runs written here.
    void SetUp() override {
        ScopedEnv registry("TIDORAN_REGISTRY", (dir / "registry").string());
        tidoran::history::History h(tidoran::history::DefaultFile());
        tidoran::history::Run run;
        run.start = run.end = "2026-12-11 08:00:00";
        run.user = "anna";
        run.outcome = tidoran::history::Outcome::Sent;
        run.gatewayHost = "sms1.verdalund.se";
        run.smsSent = 2;
        run.bytesUploaded = 512;
        run.message = "2 SMS överfördes!";
        h.Add(run, {{{"NAMN", "Åsa \"A\""}, {"MOBILNR", "0701"}}, {{"NAMN", "Björn"}, {"MOBILNR", "0702"}}});
        run.start = run.end = "2026-12-12 08:00:00";
        run.outcome = tidoran::history::Outcome::NoConnection;
        run.smsSent = 0;
        run.bytesUploaded = 0;
        // The newlines and the escape byte show how control characters are printed. In the plain
        // listing each of these three bytes becomes a space, which gives the three spaces seen
        // after "Internet!".
        run.message = "Det gick inte att ansluta till Internet!\n\n\x1b[31mtimeout";
        h.Add(run);
    }
};

// A failed transfer (no booking database), with the gateway never reached.
std::vector<std::string> FailingTransfer(const TempDir& dir) {
    // Port 1 on the loopback address keeps any gateway from being reached. The registry folder is
    // empty, so the transfer fails before sending.
    return {"TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + dir.path().string(),
            "TIDORAN_GATEWAY_HOSTS=127.0.0.1:1", "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string()};
}

}  // namespace

TEST_F(HistoryCommand, RunsNewestFirstOneALineAndTheSmsOfOneRun) {
    const ProcessResult all = Run({"--history"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // Runs are numbered in the order they were added and listed newest first, one line each.
    EXPECT_EQ(all.out,
              "2  2026-12-12 08:00:00  Ingen anslutning  0 SMS, 0 passerade borttagna, 0 byte  anna  "
              "sms1.verdalund.se  Det gick inte att ansluta till Internet!   [31mtimeout\n"
              "1  2026-12-11 08:00:00  Skickad  2 SMS, 0 passerade borttagna, 512 byte  anna  sms1.verdalund.se  "
              "2 SMS överfördes!\n");
    const ProcessResult since = Run({"--history", "--since", "2026-12-12"});
    EXPECT_EQ(since.out.rfind("2  2026-12-12", 0), 0u);
    // --since keeps only the runs that started on or after the given day, so one line remains
    // here.
    EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 1);
    const ProcessResult json = Run({"--json", "--since", "2026-12-11", "--history"});
    EXPECT_EQ(json.exitCode, 2);  // --history comes first
    // In the JSON form the message keeps its newlines and the escape byte as JSON escapes rather
    // than spaces.
    const ProcessResult lines = Run({"--history", "--json", "--since", "2026-12-12"});
    EXPECT_EQ(lines.out,
              "{\"run\":2,\"start\":\"2026-12-12 08:00:00\",\"end\":\"2026-12-12 08:00:00\",\"user\":\"anna\","
              "\"outcome\":\"no-connection\",\"gateway\":\"sms1.verdalund.se\",\"sms_sent\":0,\"passed_removed\":0,"
              "\"bytes_uploaded\":0,\"message\":\"Det gick inte att ansluta till Internet!\\n\\n\\u001b[31mtimeout\"}\n");

    const ProcessResult sms = Run({"--history", "1"});
    EXPECT_EQ(sms.out, "SMS1: NAMN=Åsa \"A\"; MOBILNR=0701\nSMS2: NAMN=Björn; MOBILNR=0702\n");
    const ProcessResult smsJson = Run({"--history", "1", "--json"});
    EXPECT_EQ(smsJson.out, "{\"NAMN\":\"Åsa \\\"A\\\"\",\"MOBILNR\":\"0701\"}\n{\"NAMN\":\"Björn\",\"MOBILNR\":\"0702\"}\n");
    // A run that exists but has no SMS prints nothing and is not an error, unlike the missing run
    // below.
    EXPECT_EQ(Run({"--history", "2"}).out, "");
    const ProcessResult missing = Run({"--history", "3"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "tidoran-sms: no run 3 in the history\n");
}

// history.db is written by every member of the group: nothing in it may reach the terminal as a
// control sequence, whichever column it is in.
TEST_F(HistoryCommand, EveryColumnPrintedIsFilteredForControlCharacters) {
    {
        ScopedEnv registry("TIDORAN_REGISTRY", (dir / "registry").string());
        tidoran::history::History h(tidoran::history::DefaultFile());
        tidoran::history::Run run;
        // Every column carries a control sequence. This becomes run 3, because SetUp has already
        // added two.
        run.start = "2026-12-13 08:00:00\x1b]0;x\x07";
        run.end = "2026-12-13 08:00:01\x1b[2J";
        run.user = "anna\x1b[8m";
        run.outcome = tidoran::history::Outcome::Sent;
        run.gatewayHost = "gw\x07";
        run.message = "1 SMS överfördes!\x1b[31m";
        // The second list of rows is printed under its own label, as the last check shows.
        h.Add(run, {{{"NAMN\x1b[1m", "Eva\x07"}}}, {{{"NAMN", "Karin\x1b[5m"}}});
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--history"}, {"--history", "--json"}, {"--history", "3"}, {"--history", "3", "--json"}}) {
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // No raw escape or bell byte may reach the output in any of the four forms.
        EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << args.back() << ": " << r.out;
    }
    const ProcessResult one = Run({"--history", "3"});
    // The escape byte in the name and the bell byte in the value each become a space.
    EXPECT_NE(one.out.find("SMS1: NAMN [1m=Eva "), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("Borttagen utan SMS 1: NAMN=Karin [5m"), std::string::npos) << one.out;
}

TEST_F(HistoryCommand, ArgumentsThatAreNotUnderstoodGiveStatusTwo) {
    // Each case is either a missing or malformed --since, an extra or negative run number, a run
    // number combined with --since, a repeated --json or a word that is not a number.
    const std::vector<std::vector<std::string>> bad = {
        {"--history", "--since"},           {"--history", "--since", "12/11/2026"},
        {"--history", "1", "2"},            {"--history", "-1"},
        {"--history", "1", "--since", "2026-12-01"}, {"--history", "--json", "--json"},
        {"--history", "everything"},
    };
    for (const auto& args : bad) {
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << args[1];
        EXPECT_NE(r.err.find("'--history'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Try 'tidoran-sms --help'."), std::string::npos) << r.err;
    }
}

// A date shaped right that the calendar has not would match nothing, silently: it is named instead.
TEST_F(HistoryCommand, ADateThatDoesNotExistIsRefusedByName) {
    // Each date has the right shape, but its month, day or leap day does not exist.
    for (const char* date : {"2026-13-01", "2026-00-10", "2026-02-29", "2026-04-31", "2026-12-00"}) {
        const ProcessResult r = Run({"--history", "--since", date});
        EXPECT_EQ(r.exitCode, 2) << date;
        EXPECT_EQ(r.err, std::string("tidoran-sms: '") + date +
                             "' given to --since is no date of the calendar (YYYY-MM-DD)\nTry 'tidoran-sms --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    // The leap day of a leap year and the last day of a month must still be accepted.
    for (const char* date : {"2028-02-29", "2026-12-31"}) EXPECT_EQ(Run({"--history", "--since", date}).exitCode, 0) << date;
}

TEST_F(CommandLine, NoHistoryYetPrintsNothing) {
    const ProcessResult r = Run({"--history"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // Reading the history must not create its file.
    EXPECT_FALSE(std::filesystem::exists(dir / "registry" / "HKEY_LOCAL_MACHINE" / "history.db"));
}

TEST_F(CommandLine, StandardErrorThatIsTheJournalCarriesPriorities) {
    // JOURNAL_STREAM names the stream by device and inode, as systemd sets it.
    const std::string script = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" --transfer";
    const ProcessResult journal = RunProcess({"/bin/sh", "-c", script, TIDORAN_PROGRAM}, FailingTransfer(dir));
    EXPECT_EQ(journal.exitCode, 1);
    ASSERT_FALSE(journal.err.empty());
    size_t lines = 0;
    // The loop steps from line start to line start and checks each one. It ends when the position
    // after the last '\n' equals the size.
    for (size_t pos = 0; pos < journal.err.size(); pos = journal.err.find('\n', pos) + 1, ++lines)
        EXPECT_EQ(journal.err.compare(pos, 3, "<3>"), 0) << journal.err;
    EXPECT_GE(lines, 2u);
    EXPECT_NE(journal.err.find("<3>Information: Det gick inte att öppna databasen"), std::string::npos);
    EXPECT_EQ(journal.out.rfind("0 SMS skickade", 0), 0u);  // standard output is another stream

    std::vector<std::string> elsewhere = FailingTransfer(dir);
    // When the device and inode do not match standard error, the plain form without priorities is
    // used.
    elsewhere.push_back("JOURNAL_STREAM=1:1");  // a stream that standard error is not
    const ProcessResult plain = RunProcess({TIDORAN_PROGRAM, "--transfer"}, elsewhere);
    EXPECT_EQ(plain.err.rfind("Information: Det gick inte att öppna databasen", 0), 0u) << plain.err;
    EXPECT_EQ(plain.err.find("<3>"), std::string::npos);
}

TEST(JournalPriorities, EachNonBlankLineStartsWithItsPriority) {
    // A true flag gives error priority <3> and false gives informational <6>. Blank lines are
    // dropped and the others keep their order.
    EXPECT_EQ(tidoran::app::WithPriority("Error: a\nb\n\n", true), "<3>Error: a\n<3>b\n");
    EXPECT_EQ(tidoran::app::WithPriority("Information: 3 SMS överfördes!\n\n", false),
              "<6>Information: 3 SMS överfördes!\n");
    // Sent bookings that stay in the table are no failure, yet a warning.
    std::ostringstream journal;
    tidoran::app::ConsoleUserInterface ui(journal, true);
    // Carriage returns also end lines. The two of them leave one blank line, which is dropped, and
    // the warning carries priority <4>.
    ui.Warning("2 skickade bokningar ligger kvar\r\rx", "Information");
    EXPECT_EQ(journal.str(), "<4>Information: 2 skickade bokningar ligger kvar\n<4>x\n");
    // A warning must not count as a failure, so it cannot turn the run's result into an error.
    EXPECT_EQ(ui.failures(), 0);
}

TEST_F(CommandLine, FailedTransferShowsADesktopNotificationOnTheSessionBus) {
    const std::string out = (dir / "notifications").string();
    // dbus-run-session gives the run a private session bus. The fake notifier on that bus writes
    // each notification it receives to the file as '|'-separated fields.
    const ProcessResult r = RunProcess({"/usr/bin/dbus-run-session", "--", TIDORAN_FAKE_NOTIFIER, out, "--", TIDORAN_PROGRAM,
                                        "--transfer"},
                                       FailingTransfer(dir), 60);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string calls = ReadFile(out);
    EXPECT_EQ(calls.rfind("tidoran-sms|SMS-överföringen misslyckades|Det gick inte att öppna databasen !\n\n", 0), 0u)
        << calls;
    // The last field is the urgency, and 2 is critical in the desktop notification specification.
    EXPECT_EQ(calls.substr(calls.size() - 3), "|2\n");  // critical: it stays until someone reads it
    // Exactly three separators means exactly one notification with four fields, and none of the
    // fields holds a '|'.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '|'), 3);
}
