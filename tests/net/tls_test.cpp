// The TLS channel against servers we did not write: cpp-httplib's SSLServer and openssl s_server.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <sstream>
#include <thread>

#include "net/errors.h"
#include "net/http.h"
#include "net/net_test_support.h"
#include "net/tls.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::net;
using tidoran::test::ScriptedConnection;
using tidoran::test::ScriptedServer;
using tidoran::test::TestCaDir;

namespace {

// cpp-httplib's HTTPS server on 127.0.0.1 with one of the test certificates.
class HttplibServer {
public:
    explicit HttplibServer(const std::string& cert)
        : server_((TestCaDir() / (cert + ".pem")).c_str(), (TestCaDir() / (cert + ".key")).c_str()) {
        // Answers with the same marker text the program's probe looks for.
        server_.Get("/connect", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("Authentication is required!", "text/html");
        });
        // Echoes the body's length, so a test can see the whole upload arrived: a 100000-byte body
        // gives "got 100000".
        server_.Post("/POSTSMSDATA", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("got " + std::to_string(req.body.size()), "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // stop() must come first: it makes listen_after_bind return, without which join would block
    // forever.
    ~HttplibServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

// Five-second limits, so a hung peer fails the test instead of blocking it.
void Limits(THttpClient& http) {
    http.SetConnectTimeout(5000);
    http.SetReadTimeout(5000);
}

// Turns the library's Exception into its message; "(no error)" when f returns, so a comparison
// with an expected message fails readably; exceptions of other types pass through.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no error)";
}

}  // namespace

// The second call must succeed without initializing again; the count is process-wide, so it stays
// 1 whatever other tests of this binary loaded the library first.
TEST(TlsLibrary, LoadsOnceAndReportsYesAgain) {
    EXPECT_TRUE(LoadTlsLibrary());
    EXPECT_TRUE(LoadTlsLibrary());
    EXPECT_EQ(TlsLibraryInitCount(), 1);
}

// A default TTlsOptions holds TLSv1 alone; a set of several versions maps Method to SSLv23, a
// single version maps to itself, SSLv23 in a set expands it to six versions, and SetMethod
// replaces the set with its one version.
TEST(TlsVersions, MethodAndSetKeepEachOtherConsistent) {
    TTlsOptions o;
    EXPECT_EQ(o.Method(), TTlsVersion::sslvTLSv1);
    EXPECT_EQ(o.SSLVersions(), TTlsVersions{TTlsVersion::sslvTLSv1});
    o.SetSSLVersions({TTlsVersion::sslvTLSv1_2, TTlsVersion::sslvTLSv1_3});
    EXPECT_EQ(o.Method(), TTlsVersion::sslvSSLv23);
    o.SetSSLVersions({TTlsVersion::sslvTLSv1_3});
    EXPECT_EQ(o.Method(), TTlsVersion::sslvTLSv1_3);
    o.SetSSLVersions({TTlsVersion::sslvSSLv23});
    EXPECT_EQ(o.Method(), TTlsVersion::sslvSSLv23);
    EXPECT_EQ(o.SSLVersions().size(), 6u);
    o.SetMethod(TTlsVersion::sslvTLSv1_2);
    EXPECT_EQ(o.SSLVersions(), TTlsVersions{TTlsVersion::sslvTLSv1_2});
}

// Depends on the test authority being trusted by the process, as the gtest environment arranges.
TEST(TlsChannel, TrustedCertificateIsAccepted) {
    HttplibServer server("server");
    THttpClient http;
    Limits(http);
    const std::string base = "https://localhost:" + std::to_string(server.port());
    EXPECT_EQ(http.Get(base + "/connect"), "Authentication is required!");
    // The 100000-byte body is larger than one TLS record (16 KiB at most), so the upload must span
    // many records.
    std::istringstream body(std::string(100000, 'z'));
    std::ostringstream reply;
    http.Post(base + "/POSTSMSDATA", body, reply);
    EXPECT_EQ(reply.str(), "got 100000");
    // An address is checked against the certificate's IP names.
    EXPECT_EQ(http.Get("https://127.0.0.1:" + std::to_string(server.port()) + "/connect"), "Authentication is required!");
}

class TlsRefused : public ::testing::TestWithParam<const char*> {};

// Each bad certificate must fail the handshake with a message that starts with the fixed line and
// holds OpenSSL's verify reason, and must leave the client disconnected.
TEST_P(TlsRefused, BadCertificateFailsTheHandshake) {
    HttplibServer server(GetParam());
    THttpClient http;
    Limits(http);
    try {
        http.Get("https://localhost:" + std::to_string(server.port()) + "/connect");
        FAIL() << "accepted";
    } catch (const ETlsError& e) {
        // rfind at position 0 returning 0 is a prefix test.
        EXPECT_EQ(e.Message().rfind("Error connecting with SSL.\r\n", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(http.Connected());
}

// The three refused certificates; each instance is named after its certificate.
INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefused, ::testing::Values("selfsigned", "expired", "wronghost"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TlsChannel, Tls10OnlyServerIsRefused) {
    tidoran::test::TempDir tmp;
    const int port = tidoran::test::FreePort();
    const auto dir = TestCaDir();
    // The server offers TLS 1.0 alone, with security level 0 so OpenSSL allows it at all, and
    // OPENSSL_CONF=/dev/null keeps the system's OpenSSL configuration from changing that; the
    // client must refuse it.
    tidoran::test::ChildProcess server(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", (dir / "server.pem").string(),
         "-key", (dir / "server.key").string(), "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0", "-www", "-quiet"},
        tmp / "s_server.log", {"OPENSSL_CONF=/dev/null"});
    // On failure the server's log is printed, showing why s_server did not start listening.
    ASSERT_TRUE(tidoran::test::WaitForPort(port, 5000)) << tidoran::test::ReadFile(tmp / "s_server.log");
    THttpClient http;
    Limits(http);
    const std::string msg = ErrorOf([&] { http.Get("https://localhost:" + std::to_string(port) + "/"); });
    // The message must be the fixed line followed by an OpenSSL error string that names the
    // protocol.
    EXPECT_EQ(msg.rfind("Error connecting with SSL.\r\nerror:", 0), 0u) << msg;
    EXPECT_NE(msg.find("protocol"), std::string::npos) << msg;
}

// With default options the channel and s_server must agree on TLS 1.3, which the status page
// names.
TEST(TlsChannel, OpensslServerAcceptsTheProgramsChannel) {
    tidoran::test::TempDir tmp;
    const int port = tidoran::test::FreePort();
    const auto dir = TestCaDir();
    tidoran::test::ChildProcess server(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", (dir / "server.pem").string(),
         "-key", (dir / "server.key").string(), "-www", "-quiet"},
        tmp / "s_server.log");
    ASSERT_TRUE(tidoran::test::WaitForPort(port, 5000));
    THttpClient http;
    Limits(http);
    // -www answers with a status page over HTTP/1.0 and closes.
    const std::string page = http.Get("https://localhost:" + std::to_string(port) + "/");
    EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
    // The server closes after the page, so the client must end up disconnected.
    EXPECT_FALSE(http.Connected());
}

TEST(TlsChannel, SniCarriesTheHostName) {
    // Starts as "(none)" so a handler that never ran is told apart from one that saw an empty
    // name.
    std::string name = "(none)";
    ScriptedServer server("server", [&](ScriptedConnection& c, int) {
        name = c.ServerName();
        // An empty request means the peer closed first; the handler then ends without replying.
        if (c.ReadRequest().empty()) return;
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    THttpClient http;
    Limits(http);
    http.Get("https://localhost:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(name, "localhost");
}

// Uses the transport directly; with pass-through off, Connect itself makes the handshake.
TEST(TlsChannel, EveryConnectionGetsANewContext) {
    HttplibServer server("server");
    TTlsTransport t;
    t.SSLOptions.Mode = TTlsMode::sslmClient;
    // Limited to TLS 1.2 so that a shared context would resume by session ID and show up as
    // SessionReused.
    t.SSLOptions.SetSSLVersions({TTlsVersion::sslvTLSv1_2});  // sessions resume by ID in TLS 1.2
    t.SSLOptions.VerifyPeer = true;
    t.SSLOptions.VerifyHostName = true;
    t.ReadTimeout = 5000;
    std::string status;
    t.OnStatusInfo = [&](const std::string& s) { status = s; };
    t.SetPassThrough(false);
    // ContextsCreated is a counter across all transports, so only the difference over the two
    // connections is checked.
    const uint64_t before = TTlsTransport::ContextsCreated();
    for (int i = 0; i < 2; ++i) {
        t.Connect("localhost", server.port());
        const std::string req = "GET /connect HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        t.Write(req.data(), req.size());
        char buf[4096];
        std::string got;
        size_t n;
        while ((n = t.Read(buf, sizeof buf)) > 0) got.append(buf, n);
        EXPECT_NE(got.find("Authentication is required!"), std::string::npos);
        EXPECT_FALSE(t.SessionReused());
        t.Close();
    }
    EXPECT_EQ(TTlsTransport::ContextsCreated() - before, 2u);
    // status holds the report of the last connection only; it must name the cipher and TLS 1.2.
    EXPECT_EQ(status.rfind("Cipher: name = ", 0), 0u) << status;
    EXPECT_NE(status.find("; version = TLSv1.2; "), std::string::npos) << status;
}

// A transport that keeps sessions offers the last one on its next connection to the same server,
// with either version; to another name for the server it offers none.
TEST(TlsChannel, KeptSessionIsResumedOnTheNextConnectionToTheSameServer) {
    HttplibServer server("server");
    struct Case {
        const char* name;
        TTlsVersion version;
        const char* second;  // the name the second connection opens
        bool resumed;
    };
    const Case cases[] = {
        {"TLS 1.2", TTlsVersion::sslvTLSv1_2, "localhost", true},
        {"TLS 1.3", TTlsVersion::sslvTLSv1_3, "localhost", true},
        {"TLS 1.3, another name", TTlsVersion::sslvTLSv1_3, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each case, so no session carries over from the previous case.
        TTlsTransport t;
        t.SSLOptions.Mode = TTlsMode::sslmClient;
        t.SSLOptions.SetSSLVersions({c.version});
        t.SSLOptions.VerifyPeer = true;
        t.ReadTimeout = 5000;
        t.ResumeSessions = true;
        t.SetPassThrough(false);
        // The first connection always goes to localhost; the second to the case's name.
        const char* hosts[] = {"localhost", c.second};
        for (int i = 0; i < 2; ++i) {
            t.Connect(hosts[i], server.port());
            const std::string req = "GET /connect HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
            t.Write(req.data(), req.size());
            char buf[4096];
            std::string got;
            for (size_t n; (n = t.Read(buf, sizeof buf)) > 0;) got.append(buf, n);
            EXPECT_NE(got.find("Authentication is required!"), std::string::npos);
            // Only the first connection is checked inside the loop; the second one is checked
            // after it.
            if (i == 0) {
                EXPECT_FALSE(t.SessionReused()) << "the first connection has nothing to resume";
            }
            t.Close();
        }
        // Read after the second connection's Close: true only when that connection resumed the
        // first one's session.
        EXPECT_EQ(t.SessionReused(), c.resumed);
    }
}

// The program's client: the probe's connection and the upload's new one make one full handshake.
TEST(TlsChannel, ClientResumesTheSessionForItsNextConnection) {
    // The client keeps sessions on its own: Disconnect forces the Post onto a new connection,
    // which must resume the session of the Get.
    HttplibServer server("server");
    THttpClient http;
    Limits(http);
    const std::string url = "https://localhost:" + std::to_string(server.port());
    EXPECT_EQ(http.Get(url + "/connect"), "Authentication is required!");
    EXPECT_FALSE(http.SessionReused());
    http.Disconnect();
    std::istringstream body("x=1");
    std::ostringstream reply;
    http.Post(url + "/POSTSMSDATA", body, reply);
    EXPECT_EQ(reply.str(), "got 3");
    EXPECT_TRUE(http.SessionReused());
}

// Socket errors are reported as "Socket Error # number", a line break, then the text.
TEST(TlsChannel, SocketErrorsCarryNumberAndText) {
    THttpClient http;
    Limits(http);
    const int port = tidoran::test::FreePort();  // nobody listens there
    EXPECT_EQ(ErrorOf([&] { http.Get("https://127.0.0.1:" + std::to_string(port) + "/"); }),
              "Socket Error # 111\r\nConnection refused.");
    // A name the resolver rejects without asking any server.
    EXPECT_EQ(ErrorOf([&] { http.Get("https://no..such.host/"); }), "Socket Error # 11001\r\nHost not found.");
}

// Listening with a backlog of 0 and never accepting, four non-blocking connects fill the queue, so
// the client's own connect waits and must end at its 300 ms limit.
TEST(TlsChannel, ConnectGivesUpAtItsTimeLimit) {
    // A listener that never accepts: once its queue is full, further connection attempts wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so each filler's connect returns at once instead of waiting.
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    THttpClient http;
    http.SetConnectTimeout(300);
    EXPECT_EQ(ErrorOf([&] { http.Get("https://127.0.0.1:" + std::to_string(port) + "/"); }),
              "Socket Error # 110\r\nConnection timed out.");
    // The fillers are closed before the listener they queued on.
    for (int f : fillers) ::close(f);
    ::close(fd);
}

// The server reads a plain head, replies "go", then starts TLS on the same socket and echoes the
// next head prefixed with "tls:", which proves it came over TLS.
TEST(TlsChannel, PlainConnectionSwitchesToTls) {
    ScriptedServer server("", [&](ScriptedConnection& c, int) {
        const std::string hello = c.ReadHead();
        if (hello.empty()) return;
        c.Send("go\r\n\r\n");
        // A new server context per connection, freed after Close; when StartTls fails the handler
        // goes straight to closing.
        SSL_CTX* ctx = tidoran::test::MakeServerContext("server");
        if (c.StartTls(ctx)) {
            const std::string req = c.ReadHead();
            c.Send("tls:" + req);
        }
        c.Close();
        SSL_CTX_free(ctx);
    });
    TTlsTransport t;
    t.SSLOptions.SetSSLVersions({TTlsVersion::sslvTLSv1_2, TTlsVersion::sslvTLSv1_3});
    t.SSLOptions.VerifyPeer = true;
    t.SSLOptions.VerifyHostName = true;
    t.ReadTimeout = 5000;
    // Pass-through on: Connect makes no handshake, so the first exchange is plain text.
    t.SetPassThrough(true);
    t.Connect("127.0.0.1", server.port());
    t.Write("hi\r\n\r\n", 6);
    char buf[256];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        const size_t n = t.Read(buf, sizeof buf);
        // A close before the reply's blank line stops the test instead of looping forever.
        ASSERT_GT(n, 0u);
        got.append(buf, n);
    }
    // Connected by address, so the name to verify and send must be set before the switch; the
    // certificate is checked against localhost.
    t.TlsHostName = "localhost";
    // Turning pass-through off here makes the client handshake on the open connection.
    t.SetPassThrough(false);
    EXPECT_FALSE(t.PassThrough());
    t.Write("x\r\n\r\n", 5);
    got.clear();
    size_t n;
    while ((n = t.Read(buf, sizeof buf)) > 0) got.append(buf, n);
    EXPECT_EQ(got, "tls:x\r\n\r\n");
}

// ---- name lookup -------------------------------------------------------------------------------

// A name server on 127.0.0.1 that takes every query and answers none.
class SilentNameServer {
public:
    // A UDP socket on loopback with port 0, so the system picks a free port; it never reads, so
    // queries pile up unanswered. SOCK_CLOEXEC keeps child processes from inheriting it.
    SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentNameServer() { ::close(fd_); }
    // The "address:port" form passed to SetNameServers.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    int port_ = 0;
};

TEST(NameLookup, AnUnansweringNameServerEndsTheRequestAtItsDeadline) {
    SilentNameServer dns;
    THttpClient http;
    Limits(http);
    http.SetNameServers(dns.Address());
    // The 700 ms deadline covers the whole request; its message gives the time in seconds, 0.7 s,
    // and names the unanswered lookup as the cause.
    http.SetRequestDeadline(700);
    try {
        http.Get("https://sms-gateway.test/connect");
        FAIL() << "no error";
    } catch (const ERequestTimeout& e) {
        EXPECT_EQ(e.Message(),
                  "Request timed out: the GET to sms-gateway.test did not finish within 0.7 s (no answer to the name "
                  "lookup of sms-gateway.test).");
    }
    // Without a deadline, the time limit of connecting ends the lookup.
    http.SetRequestDeadline(60000);
    // With the deadline far off, the 400 ms connect limit ends the lookup first, and the message
    // carries no deadline part.
    http.SetConnectTimeout(400);
    EXPECT_EQ(ErrorOf([&] { http.Get("https://sms-gateway.test/connect"); }),
              "Request timed out: no answer to the name lookup of sms-gateway.test.");
}

// localhost is found in the hosts file, so the silent name server is never asked and the 5 s
// deadline is not reached.
TEST(NameLookup, NamesOfTheHostsFileNeedNoNameServer) {
    SilentNameServer dns;
    ScriptedServer server("server", [](ScriptedConnection& c, int) {
        if (!c.ReadRequest().empty()) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    THttpClient http;
    Limits(http);
    http.SetNameServers(dns.Address());
    http.SetRequestDeadline(5000);
    EXPECT_EQ(http.Get("https://localhost:" + std::to_string(server.port()) + "/connect"), "ok");
}
