// The client and the whole program against servers nobody here wrote, started on 127.0.0.1 by the
// fixture `net_real_servers` (real_servers_fixture.sh): nginx in front of the gateway stand-in with
// TLS 1.2 only and TLS 1.3 only, and squid as a CONNECT proxy, open or asking for credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "net/auth.h"
#include "net/errors.h"
#include "net/http.h"
#include "support/program_client.h"
#include "support/sqlite_db.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::test;

namespace {

// NAME=value lines the fixture wrote.
const std::map<std::string, std::string>& Servers() {
    // The map is filled once, on the first call, and kept for the whole process, so later changes
    // to the env file are not seen; when the file is missing or unreadable the loop reads nothing
    // and the map stays empty.
    static const std::map<std::string, std::string> env = [] {
        std::map<std::string, std::string> m;
        std::ifstream in(std::string(TIDORAN_REAL_SERVERS_STATE) + "/env");
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            // Splitting at the first '=' lets a value contain '=' itself; lines without '=' are
            // dropped, and a name written twice keeps its last value.
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }();
    return env;
}

// Returns "" for a name the fixture did not write, so a caller such as std::stoi on a missing port
// throws std::invalid_argument instead of getting a number.
std::string Server(const std::string& name) {
    const auto it = Servers().find(name);
    return it == Servers().end() ? std::string() : it->second;
}

class RealServers : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty map means the env file could not be read, which is taken as the fixture not
        // running, so every test of this fixture is skipped rather than failed.
        if (Servers().empty()) GTEST_SKIP() << "the servers of the fixture net_real_servers are not running";
        ::setenv("SSL_CERT_FILE", Server("CA").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
};

// The string fields are keys into Servers(), not ports or addresses; each test turns them into
// values through Server().
struct Route {
    const char* name;
    const char* gateway;  // the fixture's port of the server the client talks to
    const char* proxy;    // the fixture's port of the proxy, or "" for none
    bool credentials;     // proxy credentials provisioned
};

// Lets gtest print a parameter as its route name instead of its raw bytes.
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class Routes : public RealServers, public ::testing::WithParamInterface<Route> {};

const std::string kMarker = "Authentication is required!";

// Five probes in a row on one client, so every later probe runs on whatever the first left behind
// (kept connection, tunnel, proxy credentials); each must still get the marker page.
TEST_P(Routes, ProbesInARowAllReachTheGateway) {
    const Route& r = GetParam();
    net::THttpClient http;
    SetUpLikeTheProgram(http);
    // An empty proxy key (first character zero) means the client goes straight to nginx.
    if (*r.proxy) {
        http.ProxyParams().ProxyServer = "127.0.0.1";
        http.ProxyParams().ProxyPort = std::stoi(Server(r.proxy));
    }
    // Routes without credentials still answer the proxy's question, with empty names, and mark it
    // handled; an open proxy never asks, so there the handler does not run.
    http.OnProxyAuthorization = [&](net::THttpAuthentication& auth, bool& handled) {
        auth.Username = r.credentials ? Server("SQUID_USER") : "";
        auth.Password = r.credentials ? Server("SQUID_PASSWORD") : "";
        handled = true;
    };
    const std::string url = "https://127.0.0.1:" + Server(r.gateway) + "/connect";
    // EXPECT rather than ASSERT, so a failing probe is reported with its index and the remaining
    // probes still run.
    for (int i = 0; i < 5; ++i) EXPECT_NE(http.Get(url).find(kMarker), std::string::npos) << "probe " << i;
}

TEST_P(Routes, AWholeTransferIsAccepted) {
    const Route& r = GetParam();
    TempDir dir;
    // The route's name in the booking tells the records of the four routes apart in the gateway's
    // shared output file, which the check below searches for this exact name.
    const std::string name = std::string("Åsa ") + r.name;
    {
        // The database handle lives only in this block, so it is closed before the program opens
        // the same file.
        SqliteDb db((dir / "Tidora.db").string());
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20), NAMN TEXT(50), "
                "MEDDELANDE MEMO, SENDSMS TEXT(1))");
        // The booking is dated one day ahead and marked 'T', so the transfer sends it instead of
        // removing it as past.
        db.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES "
                "(datetime('now','localtime','+1 day'), '0701234567', '" + name + "', 'Välkommen!', 'T')");
    }
    // The credentials file is always written, but the program is pointed at it only on routes with
    // credentials; the others get a file name that does not exist.
    WriteFile(dir / "proxy.conf", "user=" + Server("SQUID_USER") + "\npassword=" + Server("SQUID_PASSWORD") + "\n");
    const std::vector<std::string> env = {
        "TIDORAN_REGISTRY=" + (dir / "registry").string(),
        "TIDORAN_WORK_DIR=" + (dir / "work").string(),
        "TIDORAN_GATEWAY_HOSTS=127.0.0.1:" + Server(r.gateway),
        "SSL_CERT_FILE=" + Server("CA"),
        "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string(),
        "TIDORAN_PROXY_CREDENTIALS_FILE=" + (dir / (r.credentials ? "proxy.conf" : "no-proxy.conf")).string()};
    std::filesystem::create_directories(dir / "work");
    // ASSERT_EQ inside the lambda only leaves the lambda, so the test carries on after a failed
    // --reg-set; p.err shows why it failed.
    auto set = [&](const char* root, const char* key, const char* value, const std::string& text) {
        const ProcessResult p = RunProcess({TIDORAN_PROGRAM, "--reg-set", root, key, value, text}, env);
        ASSERT_EQ(p.exitCode, 0) << p.err;
    };
    const char* server = "SOFTWARE\\Verdalund\\SMSServer";
    set("HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", (dir / "Tidora.db").string());
    set("HKLM", server, "AlwaysConnectedToInternet", "YES");
    // The proxy values go into the registry only for routes through squid.
    if (*r.proxy) {
        set("HKLM", server, "UseProxy", "YES");
        set("HKLM", server, "ProxyServer", "127.0.0.1");
        set("HKLM", server, "ProxyPort", Server(r.proxy));
    }
    const ProcessResult run = RunProcess({TIDORAN_PROGRAM, "--transfer"}, env, 60);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "1 SMS skickat, 0 passerade bokningar borttagna, 0 bokningar kvar\n") << run.err;
    // The upload is checked where it landed: the gateway's sms.jsonl must hold a JSON NAMN field
    // with this route's name.
    EXPECT_NE(ReadFile(std::filesystem::path(Server("GATEWAY_OUT")) / "sms.jsonl").find("\"NAMN\":\"" + name + "\""),
              std::string::npos);
    // Afterwards the sent booking is gone from the table.
    EXPECT_EQ(SqliteDb((dir / "Tidora.db").string()).Text("SELECT COUNT(*) FROM SMSBOKNINGAR"), "0");
}

// Four routes: both TLS versions direct, TLS 1.3 through the open proxy, and TLS 1.2 through the
// proxy that asks for credentials; the last lambda names each instance after its route.
INSTANTIATE_TEST_SUITE_P(Servers, Routes,
                         ::testing::Values(Route{"NginxTls12", "NGINX_TLS12", "", false},
                                           Route{"NginxTls13", "NGINX_TLS13", "", false},
                                           Route{"SquidToNginxTls13", "NGINX_TLS13", "SQUID_OPEN", false},
                                           Route{"SquidWithCredentialsToNginxTls12", "NGINX_TLS12", "SQUID_AUTH", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without credentials, a proxy that asks for them is reported with its 407, by the client and by
// the program, and nothing is sent.
TEST_F(RealServers, AProxyAskingForCredentialsWithoutAnyIsReported) {
    // First the in-process client: with empty credentials it must get an EHTTPProtocolException
    // carrying the proxy's status.
    net::THttpClient http;
    SetUpLikeTheProgram(http);
    http.ProxyParams().ProxyServer = "127.0.0.1";
    http.ProxyParams().ProxyPort = std::stoi(Server("SQUID_AUTH"));
    http.OnProxyAuthorization = [](net::THttpAuthentication& auth, bool& handled) {
        auth.Username.clear();
        auth.Password.clear();
        handled = true;
    };
    try {
        http.Get("https://127.0.0.1:" + Server("NGINX_TLS12") + "/connect");
        // Reached only when Get returns; any other exception type escapes the try and fails the
        // test as well.
        FAIL() << "no error";
    } catch (const net::EHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 407);
    }

    TempDir dir;
    // The credentials file named here is never created, so the program has no proxy credentials to
    // offer.
    const std::vector<std::string> env = {
        "TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + (dir / "work").string(),
        "TIDORAN_GATEWAY_HOSTS=127.0.0.1:" + Server("NGINX_TLS12"), "SSL_CERT_FILE=" + Server("CA"),
        "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string(),
        "TIDORAN_PROXY_CREDENTIALS_FILE=" + (dir / "none.conf").string()};
    std::filesystem::create_directories(dir / "work");
    const char* server = "SOFTWARE\\Verdalund\\SMSServer";
    // Only the connection values are set: always connected, the proxy that asks for credentials,
    // and its port.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"AlwaysConnectedToInternet", "YES"}, {"UseProxy", "YES"}, {"ProxyServer", "127.0.0.1"},
             {"ProxyPort", Server("SQUID_AUTH")}}) {
        ASSERT_EQ(RunProcess({TIDORAN_PROGRAM, "--reg-set", "HKLM", server, name, value}, env).exitCode, 0);
    }
    const ProcessResult probe = RunProcess({TIDORAN_PROGRAM, "--test-connection"}, env, 60);
    // The connection test must end with exit code 1 and name the 407 in its error output.
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_NE(probe.err.find("407"), std::string::npos) << probe.err;
}

}  // namespace
