// Faults during a transfer run of the real program against the gateway stand-in: whatever happens,
// no booking leaves the table unless the gateway stored a batch holding it, a failed run says so
// (exit status 1 and a message), and once the fault is gone one more run delivers the rest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <set>

#include "reliability/harness.h"
#include "support/sqlite_db.h"

namespace tidoran::reliability {
namespace {

constexpr int kBookings = 300;
constexpr size_t kMidUpload = 16384;  // client bytes on one connection: past the probes, inside the upload
constexpr const char* kNoUpload = "Det gick inte att skicka data till Verdalund!";
constexpr const char* kNoInternet = "Det gick inte att ansluta till Internet!";
constexpr const char* kNoTable = "Det gick inte att öppna tabellen SMSBOKNINGAR!";
constexpr const char* kJournal = "accepted-rows.journal";  // what runs before the ledger left behind

// How many rows the computer's delivery ledger holds back from being sent again.
int64_t LedgerRows(Installation& inst) {
    const fs::path file = inst.root() / "registry" / "HKEY_LOCAL_MACHINE" / "history.db";
    if (!fs::exists(file)) return 0;
    try {
        test::SqliteDb db(file.string(), false);
        db.SetBusyTimeout(2000);
        return db.Scalar("SELECT COALESCE(SUM(rows), 0) FROM ledger");
    } catch (const std::exception&) {
        return 0;  // being written (asked again while polling), or not made yet
    }
}

std::vector<int> AllBookings() {
    std::vector<int> v;
    for (int i = 1; i <= kBookings; ++i) v.push_back(i);
    return v;
}

void ExpectNoSecrets(const Installation::Result& r, const std::string& when) {
    for (const std::string& s : Secrets()) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << when << ": standard output shows a credential";
        EXPECT_EQ(r.err.find(s), std::string::npos) << when << ": the messages show a credential";
    }
}

// The files of a run that hold bookings or credentials (batch, upload, journal) are the owner's alone.
void ExpectPrivateFiles(const fs::path& folder) {
    for (const char* name : {"whoz987.zi~", "errors.zip", "accepted-rows.journal", "accepted-rows.journal.tmp"}) {
        struct stat st {};
        if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        EXPECT_EQ(st.st_mode & 077, 0u) << name << " is readable by others";
    }
}

// No booking left the table without the gateway having stored it.
void ExpectNothingLost(Installation& inst, const std::string& when) {
    const std::vector<int> left = inst.db().Remaining();
    const std::set<int> remaining(left.begin(), left.end());
    const std::map<int, int> delivered = Delivered(inst.gatewayOut());
    int lost = 0;
    for (int b : AllBookings())
        if (!remaining.count(b) && !delivered.count(b)) ++lost;
    EXPECT_EQ(lost, 0) << when << ": bookings left the table without reaching the gateway";
}

// With the fault gone, one more run delivers what is still in the table. Returns how many bookings
// the gateway now holds twice.
int HealthyRun(Installation& inst, const std::string& name) {
    auto gateway = inst.StartGateway();
    const auto r = inst.Run({"--transfer"}, gateway->port());
    EXPECT_EQ(r.exit, 0) << name << ": the run after the fault: " << r.err;
    ExpectNoSecrets(r, name + ", run after the fault");
    EXPECT_TRUE(inst.db().Remaining().empty()) << name << ": bookings are still in the table";
    const std::map<int, int> delivered = Delivered(inst.gatewayOut());
    int twice = 0, missing = 0;
    for (int b : AllBookings()) {
        auto it = delivered.find(b);
        if (it == delivered.end()) ++missing;
        else if (it->second > 1) ++twice;
    }
    EXPECT_EQ(missing, 0) << name << ": bookings never reached the gateway";
    EXPECT_FALSE(fs::exists(inst.work() / kJournal)) << name << ": the journal was left behind";
    ExpectPrivateFiles(inst.work());
    std::cout << "[reliability] " << name << ": " << kBookings << " bookings, delivered twice: " << twice << "\n";
    return twice;
}

// ---------------------------------------------------------------------------------------------
// Faults that end a run on their own.

struct FaultCase {
    const char* name;
    std::vector<std::string> gatewayArgs;
    Relay::Mode relay = Relay::Mode::Pass;  // Pass: no relay
    bool refused = false;                   // nothing listens
    std::function<void(Installation&)> setUp{}, tearDown{};
    int exit = 1;
    const char* message = kNoUpload;
    bool gatewayStores = false;  // the gateway kept the batch although the run failed
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, LosesNothingAndReportsTheFailure) {
    const FaultCase& c = GetParam();
    Installation inst(kBookings);
    if (c.setUp) c.setUp(inst);
    {
        std::unique_ptr<Gateway> gateway;
        std::unique_ptr<Relay> relay;
        int port = test::ClosedPort();
        if (!c.refused) {
            gateway = inst.StartGateway(c.gatewayArgs);
            port = gateway->port();
            if (c.relay != Relay::Mode::Pass) {
                relay = std::make_unique<Relay>(port, c.relay, kMidUpload);
                port = relay->port();
            }
        }
        const auto r = inst.Run({"--transfer"}, port);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        ExpectNoSecrets(r, c.name);
        if (relay) {
            EXPECT_TRUE(relay->Tripped());
        }
    }
    const auto delivered = Delivered(inst.gatewayOut());
    if (c.exit != 0) {
        EXPECT_EQ(inst.db().Remaining().size(), size_t{kBookings}) << "a failed run deleted bookings";
        EXPECT_EQ(delivered.size(), c.gatewayStores ? size_t{kBookings} : 0u);
    }
    ExpectNothingLost(inst, c.name);
    ExpectPrivateFiles(inst.work());
    if (c.tearDown) c.tearDown(inst);
    const int twice = HealthyRun(inst, c.name);
    // Only a gateway that stored the batch without the program hearing of it makes a second copy.
    EXPECT_EQ(twice, c.gatewayStores ? kBookings : 0);
}

void Block(const fs::path& p) {
    fs::create_directories(p / "blocked");
}
void Unblock(const fs::path& p) { fs::remove_all(p); }

const FaultCase kFaults[] = {
    {"CloseMidUpload", {}, Relay::Mode::CutUp},
    {"Status500", {"--fault", "status-500", "--fault-on", "post"}},
    {"NoMarker", {"--fault", "no-marker", "--fault-on", "post"}},
    {"Status500OnTheProbe", {"--fault", "status-500"}, Relay::Mode::Pass, false, {}, {}, 1, kNoInternet},
    {"CloseMidReplyAfterStoring",
     {"--fault", "close-mid-reply", "--fault-on", "post"},
     Relay::Mode::Pass,
     false,
     {},
     {},
     1,
     kNoUpload,
     true},
    {"ConnectionRefused", {}, Relay::Mode::Pass, true, {}, {}, 1, kNoInternet},
    {"Always401", {"--fault", "always-401"}, Relay::Mode::Pass, false, {}, {}, 1, kNoInternet},
    // Root may write anywhere, so the files the run must create are taken by folders instead.
    {"WorkFolderUnwritableForTheBatch",
     {},
     Relay::Mode::Pass,
     false,
     [](Installation& i) {
         Block(i.work() / "whoz987.zi~");
         fs::permissions(i.work(), fs::perms::owner_read | fs::perms::owner_exec);
     },
     [](Installation& i) {
         fs::permissions(i.work(), fs::perms::owner_all);
         Unblock(i.work() / "whoz987.zi~");
     },
     1,
     kNoTable},
    {"WorkFolderUnwritableForTheUpload",
     {},
     Relay::Mode::Pass,
     false,
     [](Installation& i) { Block(i.work() / "errors.zip"); },
     [](Installation& i) { Unblock(i.work() / "errors.zip"); },
     1,
     "Error in SendSMSData!"},
    // The delivery ledger cannot be read (something else stands where it is): nothing is sent, as
    // what it holds must not go out twice.
    {"LedgerCannotBeRead",
     {},
     Relay::Mode::Pass,
     false,
     [](Installation& i) { Block(i.root() / "registry" / "HKEY_LOCAL_MACHINE" / "history.db"); },
     [](Installation& i) { Unblock(i.root() / "registry" / "HKEY_LOCAL_MACHINE" / "history.db"); },
     1,
     "Det gick inte att läsa leveransloggen"},
};

INSTANTIATE_TEST_SUITE_P(Gateway, Fault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The gateway takes the upload and then says nothing: the program gives up at its read limit.
TEST(FaultSlow, StallPastTheReadLimit) {
    Installation inst(kBookings);
    {
        auto gateway = inst.StartGateway({"--fault", "stall", "--fault-on", "post", "--stall-seconds", "3600"});
        const auto r = inst.Run({"--transfer"}, gateway->port(), 240);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find(kNoUpload), std::string::npos) << r.err;
        ExpectNoSecrets(r, "stall");
        gateway->Kill();  // the stalled request is never answered
    }
    EXPECT_EQ(inst.db().Remaining().size(), size_t{kBookings});
    ExpectNothingLost(inst, "stall");
    EXPECT_EQ(HealthyRun(inst, "StallPastTheReadLimit"), 0);
}

// Another program holds the database's write lock: the upload is accepted, the deletions fail
// after the busy timeout. The run says the bookings stay and are not sent again, and succeeds: all
// that was due went out. The next run deletes the delivered rows instead of sending them again.
TEST(FaultDatabase, LockedDuringTheDeletes) {
    Installation inst(kBookings);
    {
        auto gateway = inst.StartGateway();
        inst.db().Lock();
        const auto r = inst.Run({"--transfer"}, gateway->port());
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find(std::to_string(kBookings) + " SMS överfördes!"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::to_string(kBookings) + " skickade bokningar ligger kvar i tabellen SMSBOKNINGAR och "
                                                          "skickas inte igen."),
                  std::string::npos)
            << r.err;
        ExpectNoSecrets(r, "locked");
        inst.db().Unlock();
    }
    EXPECT_EQ(Delivered(inst.gatewayOut()).size(), size_t{kBookings});
    EXPECT_EQ(inst.db().Remaining().size(), size_t{kBookings});
    EXPECT_EQ(LedgerRows(inst), kBookings);
    ExpectNothingLost(inst, "locked");
    EXPECT_EQ(HealthyRun(inst, "DatabaseLockedDuringTheDeletes"), 0);
    EXPECT_EQ(LedgerRows(inst), 0);
}

// While the lock is still held, a second run neither sends the delivered rows again nor forgets them.
TEST(FaultDatabase, StillLockedOnTheNextRun) {
    Installation inst(kBookings);
    auto gateway = inst.StartGateway();
    inst.db().Lock();
    EXPECT_EQ(inst.Run({"--transfer"}, gateway->port()).exit, 0);
    const auto again = inst.Run({"--transfer"}, gateway->port());
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(Delivered(inst.gatewayOut()).size(), size_t{kBookings});
    for (const auto& [booking, times] : Delivered(inst.gatewayOut())) EXPECT_EQ(times, 1) << booking;
    EXPECT_EQ(LedgerRows(inst), kBookings);
    inst.db().Unlock();
    gateway.reset();
    EXPECT_EQ(HealthyRun(inst, "DatabaseStillLockedOnTheNextRun"), 0);
}

// ---------------------------------------------------------------------------------------------
// The program killed (SIGKILL) at each step of a run, then run again.

// The step is held up where the run is killed: the stand-in stalls its answer, a relay holds the
// upload or the reply, or another writer holds the database's lock during the deletions.
struct KillCase {
    const char* name;
    std::vector<std::string> gatewayArgs;
    Relay::Mode relay = Relay::Mode::Pass;  // Pass: no relay
    bool lockDatabase = false;
    const char* step;                       // for the messages
    // True once the run stands at the step.
    std::function<bool(Installation&, Gateway&, Relay*)> reached;
    bool delivered;        // the gateway stored the batch before the kill
    int deliveredTwice;    // by the run after the kill
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

bool Requested(Gateway& gateway, const char* request) {
    return gateway.RequestsLog().find(request) != std::string::npos;
}

class Killed : public ::testing::TestWithParam<KillCase> {};

TEST_P(Killed, LosesNothingAndTheNextRunDeliversTheRest) {
    const KillCase& c = GetParam();
    Installation inst(kBookings);
    {
        auto gateway = inst.StartGateway(c.gatewayArgs);
        std::unique_ptr<Relay> relay;
        if (c.relay != Relay::Mode::Pass) relay = std::make_unique<Relay>(gateway->port(), c.relay, kMidUpload);
        if (c.lockDatabase) inst.db().Lock();
        auto run = inst.Start({"--transfer"}, relay ? relay->port() : gateway->port());
        ASSERT_TRUE(WaitUntil([&] { return c.reached(inst, *gateway, relay.get()) || !run->Running(); }, 90))
            << c.step << " never came";
        ASSERT_TRUE(run->Running()) << "the run ended before " << c.step << ": " << inst.Output().err;
        run->Kill();
        ExpectNoSecrets(inst.Output(), c.step);
        if (c.lockDatabase) inst.db().Unlock();
        if (relay && c.relay == Relay::Mode::HoldUp) relay->CloseAll();  // the gateway sees the body cut short
        if (!c.gatewayArgs.empty()) gateway->Kill();  // the stalled request is never answered
    }
    EXPECT_EQ(Delivered(inst.gatewayOut()).size(), c.delivered ? size_t{kBookings} : 0u);
    if (!c.lockDatabase) {
        EXPECT_EQ(inst.db().Remaining().size(), size_t{kBookings});
    }
    if (c.relay == Relay::Mode::HoldDown) {
        EXPECT_FALSE(fs::exists(inst.work() / kJournal));
    }
    ExpectNothingLost(inst, c.name);
    EXPECT_EQ(HealthyRun(inst, std::string("Killed") + c.name), c.deliveredTwice);
}

const KillCase kKills[] = {
    {"BeforeTheUpload", {"--fault", "stall", "--stall-seconds", "3600"}, Relay::Mode::Pass, false, "the probe",
     [](Installation&, Gateway& g, Relay*) { return Requested(g, "GET /connect"); }, false, 0},
    {"DuringTheUpload", {}, Relay::Mode::HoldUp, false, "the middle of the upload",
     [](Installation&, Gateway&, Relay* r) { return r->Tripped(); }, false, 0},
    {"WaitingForTheReply", {"--fault", "stall", "--fault-on", "post", "--stall-seconds", "3600"}, Relay::Mode::Pass,
     false, "the reply", [](Installation&, Gateway& g, Relay*) { return Requested(g, "POST /POSTSMSDATA"); }, false, 0},
    // The one window in which a booking is delivered twice: the gateway has stored the batch, the
    // program has not yet heard so (or not yet written its journal) when it dies.
    {"AfterTheGatewayStoredBeforeTheProgramHeard", {}, Relay::Mode::HoldDown, false, "acceptance",
     [](Installation& i, Gateway&, Relay*) { return Delivered(i.gatewayOut()).size() == size_t{kBookings}; }, true,
     kBookings},
    // After acceptance, with the ledger written, during the deletions (held up by another writer).
    {"DuringTheDeletes", {}, Relay::Mode::Pass, true, "the deletions",
     [](Installation& i, Gateway&, Relay*) { return LedgerRows(i) > 0; }, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Step, Killed, ::testing::ValuesIn(kKills),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidoran::reliability
