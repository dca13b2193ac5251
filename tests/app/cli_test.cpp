// The program as a separate process: the command-line options that need no gateway.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <filesystem>

#include "app/customer.h"
#include "support/testsupport.h"

using namespace tidoran::test;

namespace {

class CommandLine : public ::testing::Test {
protected:
    TempDir dir;
    ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), TIDORAN_PROGRAM);
        return RunProcess(args, {"TIDORAN_REGISTRY=" + (dir / "registry").string(),
                                 "TIDORAN_WORK_DIR=" + dir.path().string(), "QT_QPA_PLATFORM=offscreen"});
    }
};

}  // namespace

TEST_F(CommandLine, SetThenQueryWithTheKeyPathInOtherLetterCase) {
    const ProcessResult set = Run({"--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", "/tmp/a b/ö.db"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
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
        {{"--set-customer", "Kund", "1", "K-1", "password"}, "'--set-customer' takes 3 arguments"},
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
        EXPECT_EQ(r.err.rfind("tidoran-sms: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.substr(0, lineEnd).find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(lineEnd + 1), "Try 'tidoran-sms --help'.\n");
        EXPECT_EQ(r.out, "");
    }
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
    EXPECT_NE(set.out.find(file.string()), std::string::npos) << set.out;
    const std::optional<tidoran::app::CustomerIdentity> stored = tidoran::app::ReadCustomerFile(file);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, "Kund AB");
    EXPECT_EQ(stored->runningNumber, "7");
    EXPECT_EQ(stored->customerNumber, "KN-0123456789");
    EXPECT_EQ(stored->password, "Hemligt-lösen-123");

    // No password: nothing is stored.
    const std::filesystem::path other = dir / "other.conf";
    const ProcessResult none =
        RunProcess({TIDORAN_PROGRAM, "--set-customer", "Kund", "1", "K"}, {"TIDORAN_CUSTOMER_FILE=" + other.string()});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "tidoran-sms: no password on standard input\n");
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(CommandLine, HelpAndVersion) {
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
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TIDORAN_CUSTOMER_FILE", file.c_str(), 1);
        ::execl(TIDORAN_PROGRAM, TIDORAN_PROGRAM, "--set-customer", "Kund", "1", "K-1", nullptr);
        ::_exit(127);
    }
    std::string seen = ReadTerminal(master, "Password: ");
    ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
    const std::string typed = "hemligt-lösen\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    seen += ReadTerminal(master, "\x04never");
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_EQ(seen.find("hemligt"), std::string::npos) << seen;  // not echoed
    const auto stored = tidoran::app::ReadCustomerFile(file);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->password, "hemligt-lösen");
}
