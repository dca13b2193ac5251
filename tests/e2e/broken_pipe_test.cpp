// The program whose reader went away: a closed pipe on standard output or standard error must not
// end it by SIGPIPE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/servers.h"
#include "support/testsupport.h"

namespace {

using namespace tidoran::test;

struct BrokenPipeCase {
    const char* name;
    const char* command;
    int brokenFd;  // 1 or 2: a pipe whose reader is gone
};

void PrintTo(const BrokenPipeCase& c, std::ostream* os) { *os << c.name; }

class BrokenPipe : public ::testing::TestWithParam<BrokenPipeCase> {};

TEST_P(BrokenPipe, TheProgramEndsByItselfNotBySigpipe) {
    const BrokenPipeCase& c = GetParam();
    TempDir dir;
    const std::string registry = (dir / "registry").string(), work = (dir / "work").string();
    const std::string gateway = "127.0.0.1:" + std::to_string(ClosedPort());
    int broken[2];
    ASSERT_EQ(pipe(broken), 0);
    close(broken[0]);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this test process does
        dup2(broken[1], c.brokenFd);
        setenv("TIDORAN_REGISTRY", registry.c_str(), 1);
        setenv("TIDORAN_WORK_DIR", work.c_str(), 1);
        setenv("TIDORAN_GATEWAY_HOSTS", gateway.c_str(), 1);
        execl(TIDORAN_PROGRAM, TIDORAN_PROGRAM, c.command, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(broken[1]);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the program did not end";
    }
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status));
}

INSTANTIATE_TEST_SUITE_P(Commands, BrokenPipe,
                         ::testing::Values(BrokenPipeCase{"HelpToAClosedStandardOutput", "--help", 1},
                                           // The run fails (nothing answers there) and says so on stderr.
                                           BrokenPipeCase{"TransferToAClosedStandardError", "--transfer", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
