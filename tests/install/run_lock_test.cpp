// One transfer at a time: the lock on its own, and the program against the gateway stand-in with
// two runs started together and with a run killed in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/run_lock.h"
#include "support/testsupport.h"

using tidoran::transfer::ERunLockError;
using tidoran::transfer::RunLock;
using tidoran::test::ReadFile;
using tidoran::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kUnderWay = "En överföring pågår redan. Försök igen senare.";

// ---------------------------------------------------------------------------------------------
// The lock in this process

TEST(RunLock, HeldUntilReleasedThenFreeAgain) {
    TempDir dir;
    const fs::path file = dir / tidoran::transfer::kRunLockFileName;
    {
        std::optional<RunLock> first = RunLock::TryAcquire(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(fs::exists(file));
        // Another open file of the same lock is turned away, in this process as in any other.
        EXPECT_FALSE(RunLock::TryAcquire(file).has_value());
        // Moving the lock keeps it held.
        std::optional<RunLock> moved = std::move(first);
        first.reset();
        EXPECT_FALSE(RunLock::TryAcquire(file).has_value());
    }
    // Released, and the file left behind blocks nobody.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(RunLock::TryAcquire(file).has_value());
}

TEST(RunLock, AFolderThatIsNotThereIsAnErrorNamingTheFile) {
    TempDir dir;
    const fs::path file = dir / "missing" / tidoran::transfer::kRunLockFileName;
    try {
        RunLock::TryAcquire(file);
        FAIL() << "no error";
    } catch (const ERunLockError& e) {
        EXPECT_NE(e.Message().find(file.string()), std::string::npos) << e.Message();
    }
}

TEST(RunLock, ALinkPlantedInPlaceOfTheFileIsNotFollowed) {
    TempDir dir;
    const fs::path target = dir / "elsewhere";
    const fs::path file = dir / tidoran::transfer::kRunLockFileName;
    fs::create_symlink(target, file);
    EXPECT_THROW(RunLock::TryAcquire(file), ERunLockError);
    EXPECT_FALSE(fs::exists(target));
}

TEST(RunLock, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
    TempDir dir;
    const fs::path file = dir / tidoran::transfer::kRunLockFileName;
    ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    EXPECT_THAT([&] { RunLock::TryAcquire(file); },
                testing::ThrowsMessage<ERunLockError>(testing::StrEq(file.string() + ": not a regular file")));
}

TEST(RunLock, AnExistingFileKeepsItsModeAndAnotherNameOfItsContent) {
    TempDir dir;
    const fs::path file = dir / tidoran::transfer::kRunLockFileName, other = dir / "other";
    tidoran::test::WriteFile(other, "kept");
    ::chmod(other.c_str(), 0600);
    fs::create_hard_link(other, file);
    ASSERT_TRUE(RunLock::TryAcquire(file).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(other), "kept");
}

// ---------------------------------------------------------------------------------------------
// The program and the stand-in as processes

using tidoran::test::Child;
using tidoran::test::Lines;
using tidoran::test::WaitUntil;
using tidoran::test::Which;

// Waits up to `seconds` for a line of `file` that begins with `prefix`.
bool WaitForLine(const fs::path& file, const std::string& prefix, int seconds) {
    return WaitUntil(
        [&] {
            for (const auto& line : Lines(file))
                if (line.rfind(prefix, 0) == 0) return true;
            return false;
        },
        seconds);
}

int CountLines(const fs::path& file, const std::string& prefix) {
    int n = 0;
    for (const auto& line : Lines(file)) n += line.rfind(prefix, 0) == 0;
    return n;
}

// A booking database with two reminders due, a certificate authority, a stand-in whose upload answer
// stalls (so that a run stays in flight), and the settings that point the program at them.
class TwoRuns : public ::testing::Test {
protected:
    TempDir dir;
    fs::path work = dir / "work";
    fs::path received = dir / "received";
    fs::path database = dir / "Tidora.db";
    std::optional<Child> gateway;
    std::vector<std::string> env;

    void SetUp() override {
        const std::string sqlite = Which("sqlite3");
        ASSERT_FALSE(sqlite.empty()) << "sqlite3 is missing (scripts/setup installs it)";
        const auto made = tidoran::test::RunProcess(
            {sqlite, database.string(),
             "CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20),"
             " NAMN TEXT(50), MEDDELANDE MEMO, SENDSMS TEXT(1));"
             "INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES"
             " (datetime('now', 'localtime', '+1 day'), '0701234567', 'Åsa Öberg', 'Välkommen i morgon!', 'T'),"
             " (datetime('now', 'localtime', '+2 days'), '0739876543', 'Björn Ärlig', 'Påminnelse.', '');"});
        ASSERT_EQ(made.exitCode, 0) << made.err;

        const std::string ca = tidoran::test::TestAuthorityDir().string();
        gateway.emplace(std::vector<std::string>{TIDORAN_GATEWAY, "--port", "0", "--cert", ca + "/server.pem",
                                                 "--key", ca + "/server.key", "--out", received.string(),
                                                 "--fault", "stall", "--fault-on", "post", "--stall-seconds", "3"},
                        std::vector<std::string>{}, dir / "gateway.out", dir / "gateway.err");
        ASSERT_TRUE(WaitForLine(dir / "gateway.out", "listening on 127.0.0.1:", 15)) << ReadFile(dir / "gateway.err");
        const std::string first = Lines(dir / "gateway.out").front();
        const std::string port = first.substr(first.rfind(':') + 1);

        fs::create_directories(work);
        env = {"TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + work.string(),
               "TIDORAN_GATEWAY_HOSTS=127.0.0.1:" + port, "SSL_CERT_FILE=" + ca + "/ca.pem",
               "QT_QPA_PLATFORM=offscreen"};
        for (const auto& set : std::vector<std::vector<std::string>>{
                 {"HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", database.string()},
                 {"HKLM", "SOFTWARE\\Verdalund\\SMSServer", "AlwaysConnectedToInternet", "YES"}}) {
            std::vector<std::string> args{TIDORAN_PROGRAM, "--reg-set"};
            args.insert(args.end(), set.begin(), set.end());
            const auto r = tidoran::test::RunProcess(args, env, 30);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
    }

    std::unique_ptr<Child> StartTransfer(const std::string& name) {
        return std::make_unique<Child>(std::vector<std::string>{TIDORAN_PROGRAM, "--transfer"}, env,
                                       dir / (name + ".out"), dir / (name + ".err"));
    }
    std::string Err(const std::string& name) { return ReadFile(dir / (name + ".err")); }

    int RowsLeft() {
        const auto r = tidoran::test::RunProcess({Which("sqlite3"), database.string(), "SELECT COUNT(*) FROM SMSBOKNINGAR"});
        return r.exitCode == 0 ? std::stoi(r.out) : -1;
    }
    int Uploads() { return CountLines(received / "requests.log", "POST /POSTSMSDATA"); }
};

TEST_F(TwoRuns, StartedTogetherExactlyOneUploadsAndTheOtherGivesWayAtOnce) {
    auto a = StartTransfer("a");
    auto b = StartTransfer("b");
    // The one that gives way ends first, while the other is still in flight: the runs overlapped.
    ASSERT_TRUE(WaitUntil([&] { return !a->Running() || !b->Running(); }, 90)) << Err("a") << Err("b");
    const bool aEnded = !a->Running();
    EXPECT_TRUE(aEnded ? b->Running() : a->Running()) << "both ended before either gave way";
    const int statusA = a->Wait(90), statusB = b->Wait(90);

    // One succeeded, the other was refused with the message and status 75 (try again later), and said
    // nothing else.
    ASSERT_TRUE((statusA == 0 && statusB == 75) || (statusA == 75 && statusB == 0))
        << "a: " << statusA << " " << Err("a") << "\nb: " << statusB << " " << Err("b");
    const std::string winner = statusA == 0 ? Err("a") : Err("b");
    const std::string loser = statusA == 0 ? Err("b") : Err("a");
    EXPECT_EQ(loser, "Error: " + kUnderWay + "\n\n");
    EXPECT_EQ(winner.find(kUnderWay), std::string::npos) << winner;

    // The gateway got one upload holding both reminders, and they left the table once.
    EXPECT_EQ(Uploads(), 1);
    const auto sms = Lines(received / "sms.jsonl");
    EXPECT_EQ(sms.size(), 2u);
    for (const auto& line : sms) EXPECT_NE(line.find("\"batch\":\"batch-0001.ini\""), std::string::npos) << line;
    EXPECT_EQ(RowsLeft(), 0);

    // Neither left a lock that holds: a third run goes ahead (and finds nothing due).
    auto c = StartTransfer("c");
    EXPECT_EQ(c->Wait(90), 0) << Err("c");
    EXPECT_EQ(Err("c").find(kUnderWay), std::string::npos);
}

TEST_F(TwoRuns, ALockLeftByAKilledRunDoesNotBlockTheNext) {
    const fs::path lockFile = work / tidoran::transfer::kRunLockFileName;
    auto killed = StartTransfer("killed");
    // In flight: the upload has reached the stand-in, which holds its answer back.
    ASSERT_TRUE(WaitForLine(received / "requests.log", "POST /POSTSMSDATA", 60)) << Err("killed");
    EXPECT_FALSE(RunLock::TryAcquire(lockFile).has_value()) << "the run in flight does not hold the lock";
    killed->Kill();
    ASSERT_TRUE(fs::exists(lockFile));

    auto next = StartTransfer("next");
    EXPECT_EQ(next->Wait(90), 0) << Err("next");
    EXPECT_EQ(Err("next").find(kUnderWay), std::string::npos) << Err("next");
    EXPECT_EQ(Uploads(), 2);
    EXPECT_EQ(RowsLeft(), 0);
}

}  // namespace
