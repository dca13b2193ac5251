#pragma once
// The command line: runs without a window, and the settings store for administrators and scripts.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tidoran::app {

enum class Command { Window, Transfer, TestConnection, RegQuery, RegSet, SetCustomer, SetProxyCredentials, History, Help, Version };

struct CommandLine {
    Command command = Command::Window;
    std::vector<std::string> args;  // ROOT KEYPATH NAME [TEXT], NAME RUNNING-NUMBER CUSTOMER-NUMBER, USER, or what follows --history
};

// Nothing when the arguments are not understood; `problem` then says which one, in one line.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& argv, std::string* problem = nullptr);

// What a bad argument gets on standard error: the problem and where to find the usage.
std::string BadArgumentsText(const std::string& problem);

std::string UsageText();

// A transfer that gave way to another run under way: the scheduler should try again (EX_TEMPFAIL).
inline constexpr int kExitTryAgain = 75;

// Runs every command but the window. Exit status: 0 success, 1 failure, 2 bad arguments,
// kExitTryAgain for a transfer that found another under way.
int RunCommand(const CommandLine& cmd, std::ostream& out, std::ostream& err);

}  // namespace tidoran::app
