// The real program (--transfer) against a hostile or broken gateway: a scripted TLS server on
// 127.0.0.1 that answers the probe as the gateway does and the upload (or the probe) the way an
// attacker or a broken server would. Every case ends in a clear failure: exit status 1, the
// bookings kept, no crash, within its (shortened) deadline, and, outside the sanitizer build,
// under a 512 MiB address-space limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/net_test_support.h"
#include "reliability/harness.h"

namespace tidoran::reliability {
namespace {

using test::ScriptedConnection;
using test::ScriptedServer;

constexpr int kBookings = 5;
constexpr const char* kMarker = "Authentication is required!";
constexpr const char* kNoUpload = "Det gick inte att skicka data till Verdalund!";
constexpr const char* kNoInternet = "Det gick inte att ansluta till Internet!";

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kAddressSpaceMiB = 0;  // the sanitizer's shadow memory alone is larger
#else
constexpr size_t kAddressSpaceMiB = 512;
#endif

std::string Ok(const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `bytes` again and again (`times`); once the client has gone each send fails at once.
void Flood(ScriptedConnection& c, const std::string& bytes, int times) {
    for (int i = 0; i < times; ++i) c.Send(bytes);
}

using Upload = std::function<void(ScriptedConnection&)>;

struct HostileCase {
    const char* name;
    std::string probeHeaders;  // with the probe's normal answer
    Upload upload;             // the answer to the upload
    std::string message;       // shown on standard error
    int deadlineMs = 0;        // the requests' deadline for the test (0: the program's own)
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"HugeContentLengthStreamed", "",
     [](ScriptedConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
         Flood(c, std::string(65536, 'x'), 2048);  // 128 MiB at most
     },
     "Response body too large."},
    {"EndlessChunkedBody", "",
     [](ScriptedConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         Flood(c, "10000\r\n" + std::string(65536, 'x') + "\r\n", 2048);
     },
     "Response body too large."},
    {"BodyDripsOneByteAtATime", "",
     [](ScriptedConnection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         for (int i = 0; i < 1200 && !c.WaitClosed(50); ++i) c.Send("x");
     },
     "Request timed out: the POST to 127.0.0.1:", 2000},
    {"EndlessInterimReplies", "",
     [](ScriptedConnection& c) {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += "HTTP/1.1 100 Continue\r\n\r\n";
         Flood(c, many, 100);
     },
     "Too many interim (1xx) responses."},
    {"EscapeSequencesInTheReply", "",
     [](ScriptedConnection& c) {
         c.Send("HTTP/1.1 503 \x1b]0;hacked\x07 Unavailable\r\nContent-Length: 30\r\n\r\n"
                "\x1b[2J\x1b[31m4 SMS \xc3\xb6verf\xc3\xb6rdes!\x1b[0m\x9b");
     },
     "?]0;hacked? Unavailable"},
    {"ThousandLargeCookies", [] {
         std::string h;
         for (int i = 0; i < 990; ++i) h += "Set-Cookie: k" + std::to_string(i) + "=" + std::string(8000, 'v') + "\r\n";
         return h;
     }(),
     [](ScriptedConnection& c) { c.Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"); },
     "HTTP/1.1 500 Internal Server Error"},
    {"NoContentCarryingTheMarker", "",
     [](ScriptedConnection& c) {
         c.Send("HTTP/1.1 204 No Content\r\nContent-Length: 27\r\n\r\n" + std::string(kMarker));
         c.WaitClosed(5000);
     },
     kNoUpload},
};

class HostileGateway : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileGateway, TheRunFailsClearlyAndKeepsTheBookings) {
    const HostileCase& hc = GetParam();
    ScriptedServer* self = nullptr;
    ScriptedServer server("server", [&](ScriptedConnection& c, int) {
        for (;;) {
            const std::string req = c.ReadRequest();
            if (req.empty()) return;
            self->Record(req);
            if (req.rfind("POST ", 0) == 0) {
                hc.upload(c);
                return;
            }
            c.Send(Ok(kMarker, hc.probeHeaders));
        }
    });
    self = &server;
    Installation inst(kBookings);
    inst.addressSpaceMiB = kAddressSpaceMiB;
    inst.extraEnv = {"SSL_CERT_FILE=" + (test::TestCaDir() / "ca.pem").string()};
    if (hc.deadlineMs > 0) inst.extraEnv.push_back("TIDORAN_TEST_REQUEST_DEADLINE_MS=" + std::to_string(hc.deadlineMs));
    const auto r = inst.Run({"--transfer"}, server.port(), 90);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find(kNoUpload), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(hc.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_EQ(inst.db().Remaining().size(), static_cast<size_t>(kBookings));

    const auto reqs = server.requests();
    const auto post = std::find_if(reqs.begin(), reqs.end(), [](const std::string& q) { return q.rfind("POST ", 0) == 0; });
    ASSERT_NE(post, reqs.end()) << "the upload was never sent";
    // No cookie of 8 KB was kept: the upload's head stays small.
    const std::string head = post->substr(0, post->find("\r\n\r\n"));
    EXPECT_LT(head.size(), 4096u) << head.substr(0, 400);
    EXPECT_EQ(head.find("Cookie:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Gateway, HostileGateway, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ports past 65535 would wrap round to the server's own port: refused before any connection.
TEST(HostileSettings, PortsOutsideTheRangeAreRefusedBeforeConnecting) {
    ScriptedServer server("server", [](ScriptedConnection& c, int) {
        if (!c.ReadRequest().empty()) c.Send(Ok(kMarker));
    });
    Installation inst(kBookings);
    inst.addressSpaceMiB = kAddressSpaceMiB;
    inst.extraEnv = {"SSL_CERT_FILE=" + (test::TestCaDir() / "ca.pem").string()};
    const int wrapped = server.port() + 65536;
    const auto viaHosts = inst.Run({"--transfer"}, wrapped, 60);
    EXPECT_EQ(viaHosts.exit, 1) << viaHosts.err;
    EXPECT_NE(viaHosts.err.find(kNoInternet), std::string::npos) << viaHosts.err;
    EXPECT_NE(viaHosts.err.find("Invalid port " + std::to_string(wrapped) + " for 127.0.0.1: a port is a number from 1 to 65535."),
              std::string::npos)
        << viaHosts.err;

    // The window's proxy port goes up to 100000, which wraps round to 34464.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"UseProxy", "YES"}, {"ProxyServer", "127.0.0.1"}, {"ProxyPort", "100000"}}) {
        ASSERT_EQ(inst.Run({"--reg-set", "HKLM", "SOFTWARE\\Verdalund\\SMSServer", name, value}, 0).exit, 0);
    }
    const auto viaProxy = inst.Run({"--transfer"}, server.port(), 60);
    EXPECT_EQ(viaProxy.exit, 1) << viaProxy.err;
    EXPECT_NE(viaProxy.err.find("Invalid proxy port 100000: a port is a number from 1 to 65535."), std::string::npos)
        << viaProxy.err;
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(inst.db().Remaining().size(), static_cast<size_t>(kBookings));
}

}  // namespace
}  // namespace tidoran::reliability
