// The nmcli provider and the program's dial-up against a real NetworkManager (nm_fixture.sh): profiles
// of every kind, and OpenVPN profiles whose server runs in a network namespace of its own, reached
// over a veth pair. Only the tunnel leads to the server's network 198.51.100.0/24.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "dialup/dialup.h"
#include "dialup/rasapi.h"
#include "dialup/raslibrary.h"
#include "settings/registry.h"
#include "support/servers.h"
#include "support/sqlite_db.h"
#include "support/testsupport.h"
#include "tests/dialup/dial_events.h"
#include "tests/dialup/nm_fixture.h"

namespace {

namespace fs = std::filesystem;
using tidoran::dialup::TDialMode;
using tidoran::dialup::TDialUp;
using namespace tidoran::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class RealNetworkManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nm.skipReason().empty()) GTEST_SKIP() << nm.skipReason();
        ASSERT_TRUE(nm.error().empty()) << nm.error();
        bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", nm["BUS"]);
        tidoran::dialup::detail::ResetRasLibrary();
        dialUp.DialMode = TDialMode::dmSync;
        events.Bind(dialUp);
    }
    void TearDown() override {
        // Every test starts with only the ethernet profile up, whatever the one before left.
        if (bus_) {
            for (const std::string& name : ActiveProfiles())
                if (name != nm["ETHERNET"]) Nmcli({"connection", "down", "id", name});
        }
        tidoran::dialup::detail::ResetRasLibrary();
    }

    static ProcessResult Nmcli(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/nmcli");
        return RunProcess(args, {}, 60);
    }
    static std::vector<std::string> ActiveProfiles() {
        std::vector<std::string> names;
        std::istringstream in(Nmcli({"-t", "-e", "no", "-f", "NAME", "connection", "show", "--active"}).out);
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    // Whether the server's tunnel address answers from the client's namespace.
    bool ServerAnswers() const {
        InNetworkNamespace client(nm["CLIENT_NS"]);
        return RunProcess({"/usr/bin/ping", "-c", "1", "-W", "2", "-n", nm["GATEWAY_ADDRESS"]}, {}, 10).exitCode == 0;
    }

    NmFixture nm;
    TDialUp dialUp;
    DialEvents events;

private:
    std::optional<ScopedEnv> bus_;
    ScopedEnv library_{"TIDORAN_RAS_LIBRARY", TIDORAN_RAS_NMCLI_LIBRARY};
    ScopedEnv fallback_{"TIDORAN_RAS_FALLBACK_LIBRARY", "/nonexistent/librnaph.so"};
    ScopedEnv timeout_{"TIDORAN_NMCLI_TIMEOUT", "20"};
};

// ---- The provider -----------------------------------------------------------------------------

TEST_F(RealNetworkManager, ListsTheProfilesOfDialUpKindsOnly) {
    ASSERT_EQ(dialUp.GetEntries(), 0);
    // Not the ethernet profile, a Bluetooth personal-area one or a Wi-Fi one.
    EXPECT_THAT(dialUp.Entries(), UnorderedElementsAre(nm["VPN"], nm["VPN_NO_KEY"], nm["VPN_NO_SERVER"], nm["GSM"],
                                                       "Hem:PPPoE\\1", "Verizon", "Tunnel", "Telefon DUN"));
}

TEST_F(RealNetworkManager, TheProviderBesideTheProgramIsLoadedByDefault) {
    ScopedEnv library("TIDORAN_RAS_LIBRARY", std::nullopt);
    ASSERT_TRUE(fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "libtidoran-ras.so"));
    ASSERT_EQ(dialUp.GetEntries(), 0);
    EXPECT_THAT(dialUp.Entries(), Contains(nm["VPN"]));
}

TEST_F(RealNetworkManager, ADialBringsTheTunnelUpAndItsHangUpTakesItDown) {
    ASSERT_FALSE(ServerAnswers()) << "the server's network must be out of reach without the tunnel";
    dialUp.Entry = nm["VPN"];
    EXPECT_EQ(dialUp.Dial(), 0);
    EXPECT_THAT(events.seen, ElementsAre("dialing", "connect"));
    EXPECT_THAT(ActiveProfiles(), Contains(nm["VPN"]));
    EXPECT_TRUE(ServerAnswers());

    EXPECT_EQ(dialUp.HangUp(), 0);
    EXPECT_THAT(ActiveProfiles(), ElementsAre(nm["ETHERNET"]));
    EXPECT_FALSE(ServerAnswers());
    // Once taken down, the handle is spent.
    EXPECT_EQ(dialUp.HangUp(), RAS_ERROR_INVALID_HANDLE);
}

TEST_F(RealNetworkManager, HangUpLeavesAProfileUpThatWasUpBeforeTheDial) {
    ASSERT_EQ(Nmcli({"--wait", "20", "connection", "up", "id", nm["VPN"]}).exitCode, 0);
    dialUp.Entry = nm["VPN"];
    EXPECT_EQ(dialUp.Dial(), 0);
    EXPECT_EQ(dialUp.HangUp(), 0);
    EXPECT_THAT(ActiveProfiles(), Contains(nm["VPN"]));
    EXPECT_TRUE(ServerAnswers());
}

TEST_F(RealNetworkManager, AnAsynchronousDialReportsItsStates) {
    dialUp.DialMode = TDialMode::dmAsync;
    std::vector<std::string> seen;
    dialUp.OnAsyncEvent = [&](int state, int error, const std::string& text) {
        seen.push_back(std::to_string(state) + "/" + std::to_string(error) + " " + text);
    };
    auto dial = [&](const std::string& entry) {
        seen.clear();
        dialUp.Entry = entry;
        EXPECT_EQ(dialUp.Dial(), 0);
        TickUntil(dialUp, [&] { return seen.size() >= 2; });
    };
    dial(nm["VPN"]);
    EXPECT_THAT(seen, ElementsAre("0/0 Opening port", "8192/0 Connected"));
    EXPECT_THAT(ActiveProfiles(), Contains(nm["VPN"]));
    EXPECT_EQ(dialUp.HangUp(), 0);
    EXPECT_THAT(ActiveProfiles(), ElementsAre(nm["ETHERNET"]));

    dial(nm["VPN_NO_KEY"]);
    EXPECT_THAT(seen, ElementsAre("0/0 Opening port",
                                  StartsWith("8193/651 The connection could not be established: Connection activation "
                                             "failed: ")));
}

struct FailureCase {
    const char* name;
    const char* profile;   // its name's key in fixture.env; nullptr: a name no profile has
    const char* timeout;   // TIDORAN_NMCLI_TIMEOUT
    bool dials;            // false: refused before dialling, through OnError
    int code;
    std::string text;      // the start of the component's message
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DialFailure : public RealNetworkManager, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DialFailure, IsReportedWithTheProvidersTextAndLeavesNothingUp) {
    const FailureCase& c = GetParam();
    ScopedEnv timeout("TIDORAN_NMCLI_TIMEOUT", c.timeout);
    const fs::path cwd = fs::current_path();
    dialUp.Entry = c.profile ? nm[c.profile] : "Finns inte";
    EXPECT_EQ(dialUp.Dial(), c.code);
    if (c.dials) {
        ASSERT_EQ(events.seen.size(), 2u);
        EXPECT_EQ(events.seen[0], "dialing");
        EXPECT_THAT(events.seen[1], StartsWith("not-connected " + std::to_string(c.code) + " " + c.text));
    } else {
        EXPECT_THAT(events.seen, ElementsAre("error " + std::to_string(c.code) + " " + c.text));
    }
    // A half-made connection is taken down; the ethernet profile stays.
    EXPECT_THAT(ActiveProfiles(), ElementsAre(nm["ETHERNET"]));
    // The name reached NetworkManager as it is, and no shell ran it.
    EXPECT_FALSE(fs::exists(cwd / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DialFailure,
    ::testing::Values(
        FailureCase{"MissingKeyFile", "VPN_NO_KEY", "20", true, RAS_ERROR_FROM_DEVICE,
                    "The connection could not be established: Connection activation failed: "},
        FailureCase{"NoServerAtThePort", "VPN_NO_SERVER", "2", true, RAS_ERROR_REQUEST_TIMEOUT,
                    "The connection attempt timed out: Timeout expired (2 seconds)"},
        FailureCase{"NoDeviceForTheProfile", "GSM", "20", true, RAS_ERROR_FROM_DEVICE,
                    "The connection could not be established: Connection activation failed: No suitable device"},
        FailureCase{"NotADialUpKind", "ETHERNET", "20", false, RAS_ERROR_CANNOT_FIND_PHONEBOOK_ENTRY,
                    "GetEntryDialParams failed"},
        FailureCase{"UnknownProfile", nullptr, "20", false, RAS_ERROR_CANNOT_FIND_PHONEBOOK_ENTRY,
                    "GetEntryDialParams failed"}),
    [](const auto& info) { return info.param.name; });

// A profile that goes between the look-up of its parameters and the dial: NetworkManager's own
// "unknown connection" comes back as the missing entry, and hanging up what never came up is no fault.
TEST_F(RealNetworkManager, AProfileUnknownToNetworkManagerAtTheDialIsTheMissingEntry) {
    using namespace tidoran::dialup::detail;
    RASDIALPARAMSA params{};
    params.dwSize = sizeof params;
    std::snprintf(params.szEntryName, sizeof params.szEntryName, "%s", "Borttagen");
    HRASCONN conn = 0;
    ASSERT_EQ(ResolveRas<PFN_RasDialA>("RasDialA")(nullptr, nullptr, &params, 0, nullptr, &conn),
              static_cast<uint32_t>(RAS_ERROR_CANNOT_FIND_PHONEBOOK_ENTRY));
    char text[200] = {};
    ResolveRas<PFN_RasGetErrorStringA>("RasGetErrorStringA")(RAS_ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, text, sizeof text);
    EXPECT_STREQ(text, "The dial-up connection was not found: unknown connection 'Borttagen'.");
    EXPECT_EQ(ResolveRas<PFN_RasHangUpA>("RasHangUpA")(conn), 0u);
}

// ---- The program ------------------------------------------------------------------------------

// `tidoran-sms --transfer` in the client's namespace, set to dial the VPN profile; the gateway
// stand-in listens on the server's tunnel address only.
class DialUpTransfer : public RealNetworkManager {
protected:
    void SetUp() override {
        RealNetworkManager::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SqliteDb db((dir / "Tidora.db").string());
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20), "
                "NAMN TEXT(50), MEDDELANDE MEMO, SENDSMS TEXT(1))");
        fs::create_directories(dir / "work");
        for (const auto& [root, key, name, value] : {
                 std::tuple{"HKCU", tidoran::settings::kCalendarKey, "DatabaseName", (dir / "Tidora.db").string()},
                 std::tuple{"HKLM", tidoran::settings::kServerKey, "AlwaysConnectedToInternet", std::string("NO")},
                 std::tuple{"HKLM", tidoran::settings::kServerKey, "RASConnection", nm["VPN"]},
             }) {
            const ProcessResult set = RunProcess({TIDORAN_PROGRAM, "--reg-set", root, key, name, value}, Env());
            ASSERT_EQ(set.exitCode, 0) << set.err;
        }
        InNetworkNamespace server(nm["SERVER_NS"]);
        gateway.emplace(std::vector<std::string>{"--listen", nm["GATEWAY_ADDRESS"], "--cert", nm["GATEWAY_CERT"],
                                                 "--key", nm["GATEWAY_KEY"]});
    }

    std::vector<std::string> Env() const {
        return {"TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + (dir / "work").string()};
    }
    void AddBooking(const std::string& name) {
        // Relative to the real clock: the program reads the time itself.
        SqliteDb((dir / "Tidora.db").string())
            .Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES "
                  "(datetime('now','localtime','+1 day'), '0701234567', '" + name + "', 'Välkommen!', 'T')");
    }
    int64_t Bookings() { return SqliteDb((dir / "Tidora.db").string()).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"); }
    ProcessResult Transfer() {
        std::vector<std::string> env = Env();
        env.insert(env.end(), {"TIDORAN_GATEWAY_HOSTS=" + gateway->host(), "SSL_CERT_FILE=" + nm["CA"],
                               "TIDORAN_TEST_REQUEST_DEADLINE_MS=10000", "TIDORAN_NMCLI_TIMEOUT=3"});
        InNetworkNamespace client(nm["CLIENT_NS"]);
        return RunProcess({TIDORAN_PROGRAM, "--transfer"}, env, 120);
    }

    TempDir dir;
    std::optional<GatewayStandIn> gateway;
};

TEST_F(DialUpTransfer, DialsTheVpnUploadsDeletesTheRowsAndHangsUp) {
    AddBooking("Åsa");
    AddBooking("Björn");
    const ProcessResult r = Transfer();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "Information: 2 SMS överfördes!\n\n");
    EXPECT_EQ(gateway->Sms().size(), 2u);
    EXPECT_EQ(Bookings(), 0);
    EXPECT_THAT(ActiveProfiles(), ElementsAre(nm["ETHERNET"]));
}

TEST_F(DialUpTransfer, WithTheVpnServerDownReportsTheFailureAndKeepsEveryRow) {
    struct ServerDown {
        ServerDown() { EXPECT_EQ(NmFixture::Script({"vpn-server", "stop"}).exitCode, 0); }
        ~ServerDown() { EXPECT_EQ(NmFixture::Script({"vpn-server", "start"}).exitCode, 0); }
    } down;
    AddBooking("Åsa");
    AddBooking("Björn");
    const ProcessResult r = Transfer();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr("Det gick inte att ansluta till Internet genom fjärranslutningen " + nm["VPN"] + "!"));
    EXPECT_THAT(r.err, HasSubstr("The connection attempt timed out: Timeout expired (3 seconds)"));
    EXPECT_TRUE(gateway->Requests().empty());
    EXPECT_EQ(Bookings(), 2);
    EXPECT_THAT(ActiveProfiles(), ElementsAre(nm["ETHERNET"]));
}

}  // namespace
