// The customer's identity file: written atomically with its mode and group, read without trusting
// what lies at its place, and the build's presets when there is none.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/customer.h"
#include "common/build_config.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::transfer;
using namespace tidoran::test;
namespace fs = std::filesystem;

namespace {

class CustomerFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir / "etc" / "customer.conf";
    ScopedEnv env{"TIDORAN_CUSTOMER_FILE", file.string()};
    // Longer than the ten characters the window lets a user type, with the file's own signs.
    const CustomerIdentity identity{"Tandläkare Åsa Öberg", "12", "nr=4711#x;[y]", "  lösenord med blanka  "};

    static void ExpectSame(const CustomerIdentity& a, const CustomerIdentity& b) {
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.runningNumber, b.runningNumber);
        EXPECT_EQ(a.customerNumber, b.customerNumber);
        EXPECT_EQ(a.password, b.password);
    }
};

}  // namespace

// A build for packaging has no presets: without a file nothing may go out, and the computer's
// administrator is told the command. A private build with presets uses them.
TEST_F(CustomerFile, NoFileMeansTheBuildPresetsOrTheCommandThatSetsItUp) {
    EXPECT_FALSE(ReadCustomerFile(file).has_value());
    const CustomerLookup lookup = LoadCustomer();
    if (HasPresets()) {
        EXPECT_EQ(lookup.problem, "");
        ExpectSame(lookup.identity,
                   {build::kCustomerName, build::kRunningNumber, build::kCustomerNumber, build::kPassword});
    } else {
        EXPECT_EQ(lookup.problem, NoIdentityText());
        EXPECT_THAT(lookup.problem, testing::HasSubstr("Kundens identitet är inte inlagd"));
        EXPECT_THAT(lookup.problem,
                    testing::HasSubstr("\r\rsudo tidoran-sms --set-customer NAMN LÖPNUMMER KUNDNUMMER\r\r"));
        ExpectSame(lookup.identity, {});
    }
}

// What --set-customer refuses is refused in the file too, whoever wrote it there: a bare CR would
// otherwise start a line of its own in every SMS section.
TEST_F(CustomerFile, AValueThatSetCustomerRefusesMakesTheFileUnusable) {
    const struct {
        std::string text;
        const char* problem;
    } cases[] = {
        {"name=N\rFromName=x\nrunning-number=1\ncustomer-number=K\npassword=P\n", "name holds a control character"},
        {"name=N\nrunning-number=1\ncustomer-number=K\tL\npassword=P\n", "customer-number holds a control character"},
        {"name=N\nrunning-number=\ncustomer-number=K\npassword=P\n", "running-number is empty"},
        {"name=N\nrunning-number=1\ncustomer-number=K\npassword=" + std::string(kMaxCustomerValue + 1, 'p') + "\n",
         "password is longer than 256 bytes"},
    };
    fs::create_directories(file.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        WriteFile(file, c.text);
        EXPECT_THAT([&] { ReadCustomerFile(file); },
                    testing::ThrowsMessage<ECustomerFileError>(testing::StrEq(file.string() + ": " + c.problem)));
        ExpectSame(LoadCustomer().identity, {});
    }
    // Lines ended CR LF, as an editor on another system may leave them, are still one value each.
    WriteFile(file, "name=N\r\nrunning-number=1\r\ncustomer-number=K\r\npassword=P\r\n");
    ExpectSame(*ReadCustomerFile(file), {"N", "1", "K", "P"});
}

// A user outside the group tidoran-sms is told which group to join and the command for it.
TEST_F(CustomerFile, AnUnreadableFileNamesTheGroupAndTheCommand) {
    WriteCustomerFile(file, identity);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string problem;
    if (::geteuid() != 0) {
        problem = LoadCustomer().problem;
    } else {
        // Root reads every file: the lookup runs as another user in a child process.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            const std::string text = LoadCustomer().problem;
            [[maybe_unused]] const ssize_t n = ::write(fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) problem.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_THAT(problem, testing::StartsWith("Du får inte läsa kundens identitet i " + file.string() + "."));
    EXPECT_THAT(problem, testing::ContainsRegex("\r\rsudo adduser [^ ]+ tidoran-sms\r\rLogga sedan ut och in igen\\.$"));
}

TEST_F(CustomerFile, WrittenIdentityReadsBackWholeWithModeAndFolder) {
    WriteCustomerFile(file, identity);
    const std::optional<CustomerIdentity> back = ReadCustomerFile(file);
    ASSERT_TRUE(back.has_value());
    ExpectSame(*back, identity);
    ExpectSame(LoadCustomer().identity, identity);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // made here, whatever the umask

    // Written again: replaced, nothing left beside it.
    const CustomerIdentity other{"Ny kund", "2", "K-2", "P-2"};
    WriteCustomerFile(file, other);
    ExpectSame(*ReadCustomerFile(file), other);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// The file goes to the customer's group so that its members can read it. Where the computer has no
// such group, root makes one that only a child process sees: the child gets a mount namespace of its
// own with a copy of /etc/group naming the group bound over the real one.
TEST_F(CustomerFile, GivenToTheCustomersGroup) {
    auto written = [&]() -> int {  // 0 when the file is the group's
        const std::optional<gid_t> gid = [&]() -> std::optional<gid_t> {
            const struct group* g = ::getgrnam(kCustomerGroup);
            return g ? std::optional<gid_t>(g->gr_gid) : std::nullopt;
        }();
        if (!gid) return 3;
        WriteCustomerFile(file, identity);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return 4;
        return st.st_gid == *gid ? 0 : 5;
    };
    if (::getgrnam(kCustomerGroup)) {
        EXPECT_EQ(written(), 0);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "there is no group " << kCustomerGroup << ", and only root can make one";

    constexpr gid_t kGroup = 47110;  // any number no group of the computer has
    ASSERT_EQ(::getgrgid(kGroup), nullptr);
    const fs::path groups = dir / "group";
    WriteFile(groups, ReadFile("/etc/group") + kCustomerGroup + ":x:" + std::to_string(kGroup) + ":\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        try {
            ::_exit(written());
        } catch (...) {
            ::_exit(6);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here to make the group " << kCustomerGroup << " in";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child saw no group, 4: no file, 5: the file is not the group's, 6: the write failed";
}

TEST_F(CustomerFile, AnExistingFolderKeepsItsMode) {
    fs::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0750);
    WriteCustomerFile(file, identity);
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(CustomerFile, ALinkAtItsPlaceIsReplacedNotFollowed) {
    fs::create_directories(file.parent_path());
    WriteFile(dir / "elsewhere", "kept");
    fs::create_symlink(dir / "elsewhere", file);
    WriteCustomerFile(file, identity);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "kept");
}

TEST_F(CustomerFile, ValuesThatCannotBeStoredAreRefusedAndNothingIsWritten) {
    const struct {
        CustomerIdentity identity;
        const char* problem;
    } cases[] = {
        {{"", "1", "K", "P"}, "name is empty"},
        {{"N", "1", "K", ""}, "password is empty"},
        {{"N", "1\n2", "K", "P"}, "running-number holds a control character"},
        {{"N", "1", "K", std::string(kMaxCustomerValue + 1, 'p')}, "password is longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { WriteCustomerFile(file, c.identity); },
                    testing::ThrowsMessage<ECustomerFileError>(testing::StrEq(c.problem)));
        EXPECT_FALSE(fs::exists(file)) << c.problem;
    }
}

TEST_F(CustomerFile, WhatCannotBeUsedIsAProblemAndNeverThePresets) {
    fs::create_directories(file.parent_path());
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* problem;
    } cases[] = {
        {"link", [&] { fs::create_symlink(dir / "elsewhere", file); }, "a symbolic link, which is not followed"},
        {"folder", [&] { fs::create_directory(file); }, "not a regular file"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
        {"large", [&] { WriteFile(file, std::string(5000, '#')); }, "larger than 4096 bytes"},
        {"incomplete", [&] { WriteFile(file, "name=N\nrunning-number=1\npassword=P\n"); }, "customer-number is missing"},
    };
    WriteFile(dir / "elsewhere", "name=N\nrunning-number=1\ncustomer-number=K\npassword=P\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const CustomerLookup lookup = LoadCustomer();
        EXPECT_NE(lookup.problem.find(c.problem), std::string::npos) << lookup.problem;
        EXPECT_EQ(lookup.problem.rfind(file.string(), 0), 0u) << lookup.problem;
        ExpectSame(lookup.identity, {});
        fs::remove(file);
    }
}
