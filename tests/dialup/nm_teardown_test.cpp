// The stop of the NetworkManager fixture (run as the fixture's clean-up): everything it started ends,
// and no namespace, link, mount or file of it is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/dialup/nm_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tidoran::test;

struct Process {
    std::string pid, command;
};

// The processes whose network namespace is one of `namespaces` (inode numbers). A process that has
// ended and waits to be reaped has no namespace any more.
std::vector<Process> ProcessesIn(const std::vector<ino_t>& namespaces) {
    std::vector<Process> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (stat((entry.path() / "ns" / "net").c_str(), &st) != 0) continue;
        if (std::find(namespaces.begin(), namespaces.end(), st.st_ino) == namespaces.end()) continue;
        std::string command;
        try {
            command = ReadFile(entry.path() / "comm");
        } catch (...) {
        }
        found.push_back({pid, command.substr(0, command.find('\n'))});
    }
    return found;
}

std::vector<std::string> Commands(const std::vector<Process>& processes) {
    std::vector<std::string> commands;
    for (const Process& p : processes) commands.push_back(p.pid + " " + p.command);
    return commands;
}

// Processes anywhere whose command line names `text`.
std::vector<std::string> ProcessesNaming(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string cmdline;
        try {
            cmdline = ReadFile(entry.path() / "cmdline");
        } catch (...) {
            continue;
        }
        if (cmdline.find(text) != std::string::npos) found.push_back(entry.path().filename().string());
    }
    return found;
}

TEST(NmFixtureStop, LeavesNoNamespaceLinkProcessMountOrFileBehind) {
    NmFixture nm;
    if (!nm.skipReason().empty()) GTEST_SKIP() << nm.skipReason();
    ASSERT_TRUE(nm.error().empty()) << nm.error();
    const std::string data = nm["DATA"];
    std::vector<std::string> names{nm["CLIENT_NS"], nm["SERVER_NS"]};
    std::vector<ino_t> namespaces;
    for (const std::string& name : names) {
        struct stat st {};
        ASSERT_EQ(stat(("/run/netns/" + name).c_str(), &st), 0) << name;
        namespaces.push_back(st.st_ino);
    }
    // What runs before the stop, so that the look after it is known to see them.
    const std::vector<std::string> before = Commands(ProcessesIn(namespaces));
    for (const char* daemon : {"NetworkManager", "dbus-daemon", "openvpn"})
        EXPECT_THAT(before, ::testing::Contains(::testing::EndsWith(std::string(" ") + daemon)));

    const ProcessResult stop = NmFixture::Script({"stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.err, "");

    // The processes end at the stop; only their reaping by init may lag behind it.
    std::vector<Process> left = ProcessesIn(namespaces);
    for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !left.empty() && std::chrono::steady_clock::now() < giveUp; left = ProcessesIn(namespaces))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(Commands(left), ::testing::IsEmpty());
    EXPECT_THAT(ProcessesNaming(data), ::testing::IsEmpty());

    for (const std::string& name : names) EXPECT_FALSE(fs::exists("/run/netns/" + name)) << name;
    for (const char* link : {"veth-c", "veth-s"})
        EXPECT_FALSE(fs::exists(fs::path("/sys/class/net") / link)) << link;
    EXPECT_THAT(ReadFile("/proc/self/mountinfo"), ::testing::Not(::testing::HasSubstr(data)));
    EXPECT_FALSE(fs::exists(data));
    for (const char* file : {"datadir", "fixture.env"})
        EXPECT_FALSE(fs::exists(fs::path(TIDORAN_NM_STATE) / file)) << file;
}

}  // namespace
