// Running nmcli: the time limit and the end of a run, against small shell scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "dialup/nmcli/process.h"
#include "support/testsupport.h"

namespace {

using tidoran::ras::RunProcess;
using tidoran::test::TempDir;

// Gone, or a zombie nobody reaped yet: either way no longer running.
bool Running(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state != "Z" && state != "X";
}

bool GoneWithin(pid_t pid, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Running(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct ProcessCase {
    const char* name;
    const char* script;  // $1: a file for the pid of a process the script leaves behind
    bool timedOut;
    int exitCode;
    const char* out;
    const char* err;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class RunProcessCases : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(RunProcessCases, EndAtTheChildsExitOrTheLimitAndLeaveNothingBehind) {
    const ProcessCase& c = GetParam();
    TempDir dir;
    const std::string script = (dir / "fake").string(), pidFile = (dir / "left.pid").string();
    tidoran::test::WriteFile(script, std::string("#!/bin/sh\n") + c.script + "\n");
    chmod(script.c_str(), 0755);
    // The limit is far beyond what a script that ends needs, and far below its sleeps.
    const auto r = RunProcess(script, {"fake", pidFile}, std::chrono::milliseconds(1500));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (std::filesystem::exists(pidFile)) {
        const pid_t left = std::stoi(tidoran::test::ReadFile(pidFile));
        EXPECT_TRUE(GoneWithin(left, 5000)) << "a process of the run outlived it";
        if (Running(left)) kill(left, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RunProcessCases,
    ::testing::Values(
        ProcessCase{"Ends", "echo hej; echo fel >&2; exit 3", false, 3, "hej\n", "fel\n"},
        ProcessCase{"HangsAndIsKilledAtTheLimit", "echo start; exec sleep 60", true, -1, "start\n", ""},
        // Its pipes close at once; the limit still ends it.
        ProcessCase{"ClosesItsOutputAndSleeps", "echo start; exec >&- 2>&-; exec sleep 60", true, -1, "start\n", ""},
        ProcessCase{"LeavesAProcessInItsGroupAtTheLimit",
                    "sleep 60 & echo $! > \"$1\"; exec >&- 2>&-; wait", true, -1, "", ""},
        // A process it left behind holds the pipes: the child's own exit ends the run.
        ProcessCase{"ExitsAndLeavesAProcessHoldingItsOutput", "sleep 60 & echo $! > \"$1\"; echo done; exit 4", false, 4,
                    "done\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
