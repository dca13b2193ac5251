// Authentication, the CONNECT tunnel through a proxy, on the wire.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "net/auth.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/http_fixture.h"
#include "net/net_test_support.h"
#include "support/program_client.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::net;
using namespace tidoran::test;

namespace {

// The program's proxy settings and authorization handlers, on top of its credentials.
void SetUpWithTheProgramsHandlers(THttpClient& http) {
    // SetUpLikeTheProgram sets up the gateway credentials, and the proxy credentials are then
    // cleared, so the proxy gets none unless a test sets them again. The proxy handler marks the
    // request as handled but leaves the name and password empty, which is why
    // ProxyAuthenticationEndsAfterTheBound sees the value for empty credentials on each retry.
    SetUpLikeTheProgram(http);
    http.ProxyParams().BasicAuthentication = false;
    http.ProxyParams().ProxyUsername.clear();
    http.ProxyParams().ProxyPassword.clear();
    http.OnAuthorization = [](THttpAuthentication& a, bool& handled) {
        a.Username = test::kGatewayUser;
        a.Password = test::kGatewayPassword;
        handled = true;
    };
    http.OnProxyAuthorization = [](THttpAuthentication& a, bool& handled) {
        a.Username.clear();
        a.Password.clear();
        handled = true;
    };
}

// A handler that only counts how often the client asks for credentials, and adds none.
void CountAsksWithoutAnswer(THttpClient& http, int& asked) {
    // Sets handled and fills in nothing, so whatever credentials the request already holds stay as
    // they were. The counter lets a test prove that the client never asked while it already had a
    // user name.
    http.OnAuthorization = [&asked](THttpAuthentication&, bool& handled) {
        ++asked;
        handled = true;
    };
}

// Searching for CRLF plus the name and ": " matches only a whole header line, never the request
// line. The value starts after the two-byte CRLF, the name and the two-byte ": ". For "Cookie" at
// p, that is p + 4 + 6, and it runs to the next CRLF. A missing header gives "(none)", so its
// absence compares as a plain string.
std::string Header(const std::string& request, const std::string& name) {
    const size_t p = request.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "(none)";
    const size_t b = p + 4 + name.size();
    return request.substr(b, request.find("\r\n", b) - b);
}

// Gives the request line, e.g. "GET /connect HTTP/1.1", or the whole text if it holds no CRLF.
std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }


// A server that answers the first `unauthorized` requests with 401 and `challenge`, then 200.
struct ChallengingServer {
    // Each request is recorded before it is answered, so the size of the server's whole record
    // decides the reply. With unauthorized = 1, the first request makes the size 1 (1 ≤ 1, so 401)
    // and the second makes it 2 (so 200). An empty read means the client closed, and the loop for
    // that connection ends.
    ChallengingServer(int unauthorized, std::string challenge)
        : server("server", [this, unauthorized, challenge](ScriptedConnection& c, int) {
              for (;;) {
                  const std::string req = c.ReadRequest();
                  if (req.empty()) return;
                  server.Record(req);
                  if (static_cast<int>(server.requests().size()) <= unauthorized) {
                      c.Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge +
                             "\r\nContent-Length: 6\r\n\r\ndenied");
                  } else {
                      c.Send(Ok("welcome"));
                  }
              }
          }) {}
    // The port is the one the scripted server was given, so no fixed port is needed.
    std::string Url() const { return "https://localhost:" + std::to_string(server.port()) + "/connect"; }
    ScriptedServer server;
};

// The client as the program sets it up, with the program's handlers.
class HttpAuthTest : public HttpClientTest {
protected:
    // Every HttpAuth and HttpProxy test starts from the program's credentials and handlers, and
    // each test changes only what it checks.
    void SetUp() override { SetUpWithTheProgramsHandlers(http); }
};
using HttpAuth = HttpAuthTest;
using HttpProxy = HttpAuthTest;

}  // namespace

// User and password are joined with a colon and reduced to Latin-1 before Base64. The two UTF-8
// bytes of å become the one byte E5, and Ł, which has no Latin-1 byte, becomes '?'. Empty user and
// password still encode the lone colon. The last two checks cover padding: two bytes need one '=',
// three bytes need none.
TEST(BasicValue, Base64OfLatin1WithQuestionMarks) {
    EXPECT_EQ(BasicAuthorizationValue(test::kGatewayUser, test::kGatewayPassword), kBasic);
    EXPECT_EQ(BasicAuthorizationValue("", ""), "Basic Og==");
    EXPECT_EQ(BasicAuthorizationValue("\xc3\xa5", "x"), "Basic " + Base64Encode("\xe5:x"));  // å stays one byte
    EXPECT_EQ(BasicAuthorizationValue("Tor\xc5\x81", "pw"), "Basic " + Base64Encode("Tor?:pw"));  // Ł
    EXPECT_EQ(Base64Encode("ab"), "YWI=");
    EXPECT_EQ(Base64Encode("abc"), "YWJj");
}

// Next picks the Basic challenge out of the list, passes over Digest, and takes the realm from its
// quoted value. Without a user name it asks the program; with one it sends. CurrentStep = 1 means
// one attempt was already made, so it fails, and Reset brings it back to step 0.
TEST(BasicNext, ParsesTheRealmAndAsksOnlyWithoutAUserName) {
    TBasicAuthentication a;
    a.AuthParams = {"Digest nonce=1", "Basic realm=\"SMS gateway\", charset=UTF-8"};
    EXPECT_EQ(a.Next(), TAuthWhatsNext::wnAskTheProgram);
    EXPECT_EQ(a.Realm, "SMS gateway");
    a.Username = "u";
    EXPECT_EQ(a.Next(), TAuthWhatsNext::wnDoRequest);
    a.CurrentStep = 1;
    EXPECT_EQ(a.Next(), TAuthWhatsNext::wnFail);
    a.Reset();
    EXPECT_EQ(a.Next(), TAuthWhatsNext::wnDoRequest);
}

// A Bearer challenge ahead of Basic still yields a TBasicAuthentication, while a list with no
// Basic challenge at all yields nullptr.
TEST(SchemeRegistry, KnowsBasicAndFailsOthersCleanly) {
    auto basic = FindAuthenticationMethod({"Negotiate", "Basic realm=x"});
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(basic->Next(), TAuthWhatsNext::wnFail);  // Negotiate came first and is not answered
    auto b = FindAuthenticationMethod({"Bearer x", "Basic realm=x"});
    ASSERT_NE(dynamic_cast<TBasicAuthentication*>(b.get()), nullptr);
    EXPECT_EQ(FindAuthenticationMethod({"Bearer x"}), nullptr);
}

// The fixture sends Basic credentials before any challenge, so even the first request carries
// kBasic. The Digest 401 is retried with the same Basic value, and the handler is never asked
// because a user name is already set.
TEST_F(HttpAuth, DigestChallengeIsAnsweredWithBasic) {
    ChallengingServer s(1, "Digest realm=\"r\", nonce=\"abc\"");
    int asked = 0;
    CountAsksWithoutAnswer(http, asked);
    EXPECT_EQ(http.Get(s.Url()), "welcome");
    const auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(Header(reqs[0], "Authorization"), kBasic);
    EXPECT_EQ(Header(reqs[1], "Authorization"), kBasic);
    EXPECT_EQ(asked, 0);
}

// With 0 unauthorized the server answers 200 at once, so only the Authorization header sent up
// front is checked. The password in the expected value comes from the program's set-up.
TEST_F(HttpAuth, UserNameAboveLatin1IsSentWithQuestionMark) {
    ChallengingServer s(0, "");
    http.Request().Username = "Tor\xc5\x81";  // Ł
    http.Get(s.Url());
    EXPECT_EQ(Header(s.server.requests().at(0), "Authorization"), "Basic " + Base64Encode("Tor?:vindlapp"));
}

// With 1000 the server never gets to 200. Each Get sends the first request plus three retries,
// then throws with the status line as Message and the 401 body as ErrorMessage. The second Get
// adds four more, so the retry count belongs to one call.
TEST_F(HttpAuth, AlwaysUnauthorizedGetsFourRequests) {
    ChallengingServer s(1000, "Basic realm=\"gw\"");
    int asked = 0;
    CountAsksWithoutAnswer(http, asked);
    try {
        http.Get(s.Url());
        FAIL() << "no error";
    } catch (const EHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 401);
        EXPECT_EQ(e.Message(), "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(e.ErrorMessage, "denied");
    }
    EXPECT_EQ(s.server.requests().size(), 4u);
    EXPECT_EQ(asked, 0);
    // The count starts again with the next call.
    EXPECT_THROW(http.Get(s.Url()), EHTTPProtocolException);
    EXPECT_EQ(s.server.requests().size(), 8u);
}

// With Basic off and no credentials, the first request goes out bare. The 401 makes the client ask
// the handler once, and its answer is kept on the request: BasicAuthentication is switched on and
// the user name stored for later requests.
TEST_F(HttpAuth, ChallengeWithoutCredentialsAsksTheProgram) {
    ChallengingServer s(1, "Basic realm=\"gw\"");
    http.Request().BasicAuthentication = false;
    http.Request().Username.clear();
    http.Request().Password.clear();
    int asked = 0;
    http.OnAuthorization = [&](THttpAuthentication& a, bool& handled) {
        ++asked;
        a.Username = test::kGatewayUser;
        a.Password = test::kGatewayPassword;
        handled = true;
    };
    EXPECT_EQ(http.Get(s.Url()), "welcome");
    const auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(Header(reqs[0], "Authorization"), "(none)");
    EXPECT_EQ(Header(reqs[1], "Authorization"), kBasic);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(http.Request().BasicAuthentication);
    EXPECT_EQ(http.Request().Username, test::kGatewayUser);
}

// Each case needs the server to keep refusing, so a 401 is all it can end with. The requests
// column shows where the client stops: at once when nothing can answer, after four when a handler
// keeps giving an empty user.
TEST_F(HttpAuth, UnansweredChallengesEnd) {
    struct Case {
        const char* challenge;
        bool handler;
        bool leavesUserEmpty;
        size_t requests;
    } const cases[] = {
        {"Basic realm=x", false, false, 1},      // no handler, no password: not answered
        {"Digest nonce=1", true, false, 1},      // a scheme this client does not answer
        {"Basic realm=x", true, true, 4},        // the handler gives nothing: bounded
    };
    // A new server and a new client for each case, so request counts start at zero and no
    // credentials from an earlier case carry over.
    for (const Case& c : cases) {
        ChallengingServer s(1000, c.challenge);
        THttpClient http;
        SetUpWithTheProgramsHandlers(http);
        http.Request().BasicAuthentication = false;
        http.Request().Username.clear();
        http.Request().Password.clear();
        if (!c.handler) {
            http.OnAuthorization = nullptr;
        } else if (c.leavesUserEmpty) {
            http.OnAuthorization = [](THttpAuthentication&, bool& handled) { handled = true; };
        }
        try {
            http.Get(s.Url());
            ADD_FAILURE() << c.challenge;
        } catch (const EHTTPProtocolException& e) {
            EXPECT_EQ(e.ErrorCode, 401) << c.challenge;
        }
        EXPECT_EQ(s.server.requests().size(), c.requests) << c.challenge;
    }
}

// ---- proxy -----------------------------------------------------------------------------------

namespace {

// A proxy that acts out one script per CONNECT, then ends the tunnel itself as the TLS server.
struct ScriptedProxy {
    using Script = std::function<bool(ScriptedConnection&, ScriptedProxy&)>;  // true: tunnel opened
    // After the script accepts a CONNECT, the same socket is taken over as the TLS server with
    // ctx, so the proxy also plays the target host. Requests inside the tunnel are recorded with a
    // "tunnel:" prefix, which lets Connects and Tunnelled split one shared record. Every tunnelled
    // reply sets cookie t=1, so tests can see where that cookie is sent back.
    explicit ScriptedProxy(Script script)
        : ctx(tidoran::test::MakeServerContext("server")),
          server("", [this, script](ScriptedConnection& c, int) {
              if (!script(c, *this)) return;
              if (!c.StartTls(ctx)) return;
              for (;;) {
                  const std::string req = c.ReadRequest();
                  if (req.empty()) return;
                  server.Record("tunnel:" + req);
                  c.Send("HTTP/1.1 200 OK\r\nSet-Cookie: t=1\r\nContent-Length: 18\r\n\r\nthrough the tunnel");
              }
          }) {}
    // ctx is declared before server, so it is made before the server and its handler exist.
    ~ScriptedProxy() { SSL_CTX_free(ctx); }
    std::vector<std::string> Connects() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.rfind("CONNECT", 0) == 0) out.push_back(r);
        }
        return out;
    }
    // Drops the seven-character "tunnel:" prefix, leaving the request as the client sent it.
    std::vector<std::string> Tunnelled() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.rfind("tunnel:", 0) == 0) out.push_back(r.substr(7));
        }
        return out;
    }
    SSL_CTX* ctx;
    ScriptedServer server;
};

// A script that records the CONNECT and gives `reply` to it.
ScriptedProxy::Script AnswerConnect(std::string reply) {
    // Reads only the CONNECT head. An empty head means the client closed, and returning false then
    // skips TLS.
    return [reply = std::move(reply)](ScriptedConnection& c, ScriptedProxy& p) {
        const std::string head = c.ReadHead();
        if (head.empty()) return false;
        p.server.Record(head);
        c.Send(reply);
        return true;
    };
}

// Pointing the client at a proxy on loopback is all it takes for it to use CONNECT for https and
// send absolute URLs for http.
void UseProxy(THttpClient& http, int port) {
    http.ProxyParams().ProxyServer = "127.0.0.1";
    http.ProxyParams().ProxyPort = port;
}

}  // namespace

// The first GET opens a tunnel with an HTTP/1.1 CONNECT, and the second GET reuses it. The POST
// goes out as HTTP/1.0 on a new tunnel whose CONNECT is also HTTP/1.0, hence two CONNECTs and two
// connections. The cookie set in the first tunnelled reply comes back on the later tunnelled
// requests. The tunnelled GET carries Authorization but no Connection header.
TEST_F(HttpProxy, TunnelRequestHeadersAndReuse) {
    ScriptedProxy proxy(AnswerConnect("HTTP/1.0 200 Connection established\r\n\r\n"));
    UseProxy(http, proxy.server.port());
    const std::string url = "https://localhost:4443/connect";  // the proxy stands in for this host
    EXPECT_EQ(http.Get(url), "through the tunnel");
    EXPECT_EQ(http.Get(url), "through the tunnel");
    std::istringstream body("upload");
    std::ostringstream reply;
    http.Post("https://localhost:4443/POSTSMSDATA", body, reply);
    EXPECT_EQ(reply.str(), "through the tunnel");

    const auto connects = proxy.Connects();
    ASSERT_EQ(connects.size(), 2u);  // the second GET went through the open tunnel
    EXPECT_EQ(connects[0], "CONNECT localhost:4443 HTTP/1.1\r\n"
                           "Pragma: no-cache\r\n"
                           "Proxy-Connection: keep-alive\r\n"
                           "Host: localhost:4443\r\n"
                           "Accept: text/html, */*\r\n"
                           "User-Agent: " + kAgent + "\r\n\r\n");
    EXPECT_EQ(FirstLine(connects[1]), "CONNECT localhost:4443 HTTP/1.0");
    EXPECT_EQ(Header(connects[1], "Cookie"), "(none)");  // cookies never go to the proxy
    const auto tunnelled = proxy.Tunnelled();
    ASSERT_EQ(tunnelled.size(), 3u);
    EXPECT_EQ(FirstLine(tunnelled[0]), "GET /connect HTTP/1.1");
    EXPECT_EQ(FirstLine(tunnelled[2]), "POST /POSTSMSDATA HTTP/1.0");
    EXPECT_EQ(Header(tunnelled[0], "Authorization"), kBasic);
    EXPECT_EQ(Header(tunnelled[0], "Connection"), "(none)");
    EXPECT_EQ(Header(tunnelled[0], "Cookie"), "(none)");
    EXPECT_EQ(Header(tunnelled[1], "Cookie"), "t=1");
    EXPECT_EQ(Header(tunnelled[2], "Cookie"), "t=1");
    EXPECT_EQ(proxy.server.connections(), 2);
}

// When the URL has no port, the CONNECT line names 443 while the Host header keeps the bare host.
TEST_F(HttpProxy, DefaultPortIsWrittenInTheConnectLine) {
    ScriptedProxy proxy(AnswerConnect("HTTP/1.1 200 OK\r\n\r\n"));
    UseProxy(http, proxy.server.port());
    http.Get("https://localhost/connect");
    const auto connects = proxy.Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(FirstLine(connects[0]), "CONNECT localhost:443 HTTP/1.1");
    EXPECT_EQ(Header(connects[0], "Host"), "localhost");
}

// Proxy-Authorization is the last header of the CONNECT, right after User-Agent, and the request
// inside the tunnel does not repeat it.
TEST_F(HttpProxy, ProxyCredentialsGoOnlyToTheProxy) {
    ScriptedProxy proxy(AnswerConnect("HTTP/1.1 200 OK\r\n\r\n"));
    UseProxy(http, proxy.server.port());
    http.ProxyParams().BasicAuthentication = true;
    http.ProxyParams().ProxyUsername = "pu";
    http.ProxyParams().ProxyPassword = "pp";
    http.Get("https://localhost:4443/connect");
    const auto connects = proxy.Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].substr(connects[0].find("User-Agent:")),
              "User-Agent: " + kAgent + "\r\nProxy-Authorization: Basic cHU6cHA=\r\n\r\n");
    ASSERT_EQ(proxy.Tunnelled().size(), 1u);
    EXPECT_EQ(Header(proxy.Tunnelled()[0], "Proxy-Authorization"), "(none)");
}

// For plain http there is no CONNECT, so the 407 answers the request itself and the client resends
// it with the handler's credentials. Those credentials are then kept in ProxyParams.
TEST_F(HttpProxy, PlainProxyChallengeIsAnswered) {
    ScriptedServer proxy("", [&](ScriptedConnection& c, int) {
        for (;;) {
            const std::string req = c.ReadRequest();
            if (req.empty()) return;
            proxy.Record(req);
            if (proxy.requests().size() == 1) {
                c.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                       "Content-Length: 0\r\n\r\n");
            } else {
                c.Send(Ok("via proxy"));
            }
        }
    });
    UseProxy(http, proxy.port());
    http.OnProxyAuthorization = [](THttpAuthentication& a, bool& handled) {
        a.Username = "pu";
        a.Password = "pp";
        handled = true;
    };
    EXPECT_EQ(http.Get("http://example.test/"), "via proxy");
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(Header(reqs[0], "Proxy-Authorization"), "(none)");
    EXPECT_EQ(Header(reqs[1], "Proxy-Authorization"), "Basic cHU6cHA=");
    EXPECT_EQ(http.ProxyParams().ProxyUsername, "pu");
}

// A reply that is only a blank line is taken as an open tunnel, and TLS goes ahead on it.
TEST_F(HttpProxy, EmptyConnectReplyCountsAsSuccess) {
    ScriptedProxy proxy(AnswerConnect("\r\n"));
    UseProxy(http, proxy.server.port());
    EXPECT_EQ(http.Get("https://localhost:4443/connect"), "through the tunnel");
}

// The script answers every CONNECT on the same connection with 407 and never returns true, so no
// TLS starts. The first CONNECT goes without credentials. The next three carry the
// empty-credentials value from the program's handler, which the wrapper counts while still calling
// it.
TEST_F(HttpProxy, ProxyAuthenticationEndsAfterTheBound) {
    ScriptedProxy proxy([](ScriptedConnection& c, ScriptedProxy& p) {
        for (;;) {
            const std::string head = c.ReadHead();
            if (head.empty()) return false;
            p.server.Record(head);
            c.Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                   "Content-Length: 2\r\n\r\nno");
        }
    });
    UseProxy(http, proxy.server.port());
    int asked = 0;
    auto programHandler = http.OnProxyAuthorization;
    http.OnProxyAuthorization = [&](THttpAuthentication& a, bool& handled) {
        ++asked;
        programHandler(a, handled);
    };
    try {
        http.Get("https://localhost:4443/connect");
        FAIL() << "no error";
    } catch (const EHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 407);
        EXPECT_EQ(e.Message(), "HTTP/1.1 407 Proxy Authentication Required");
    }
    const auto connects = proxy.Connects();
    ASSERT_EQ(connects.size(), 4u);
    EXPECT_EQ(Header(connects[0], "Proxy-Authorization"), "(none)");
    for (size_t i = 1; i < connects.size(); ++i) EXPECT_EQ(Header(connects[i], "Proxy-Authorization"), "Basic Og==");
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(proxy.Tunnelled().empty());
}

// A 2xx other than 200 does not open a tunnel: the client throws with 204 and does not retry. The
// script waits for the client to close and returns false so that no TLS is tried.
TEST_F(HttpProxy, NoContentReplyToConnectIsAnError) {
    ScriptedProxy proxy([](ScriptedConnection& c, ScriptedProxy& p) {
        const std::string head = c.ReadHead();
        if (head.empty()) return false;
        p.server.Record(head);
        c.Send("HTTP/1.1 204 No Content\r\n\r\n");
        c.WaitClosed(3000);
        return false;
    });
    UseProxy(http, proxy.server.port());
    try {
        http.Get("https://localhost:4443/connect");
        FAIL() << "no error";
    } catch (const EHTTPProtocolException& e) {
        EXPECT_EQ(e.ErrorCode, 204);
        EXPECT_EQ(e.Message(), "HTTP/1.1 204 No Content");
    }
    EXPECT_EQ(proxy.Connects().size(), 1u);
}

// Through a proxy, a plain http request carries the absolute URL with its query in the request
// line.
TEST_F(HttpProxy, PlainHttpGoesToTheProxyWithTheWholeUrl) {
    ScriptedServer& proxy = Answer(Ok("via proxy"), "");
    UseProxy(http, proxy.port());
    EXPECT_EQ(http.Get("http://example.test/page?x=1"), "via proxy");
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(FirstLine(reqs[0]), "GET http://example.test/page?x=1 HTTP/1.1");
}

// The real proxy: Debian's tinyproxy on loopback, in front of the scripted TLS server.
TEST_F(HttpProxy, ThroughTinyproxy) {
    // The configuration binds tinyproxy to loopback, allows CONNECT only to the scripted server's
    // port, and logs CONNECT lines for the checks at the end. A 70000-byte body shows that a large
    // POST passes through the tunnel whole.
    ScriptedServer& server = Answer(Ok("Authentication is required!"));
    tidoran::test::TempDir tmp;
    const int proxyPort = tidoran::test::FreePort();
    tidoran::test::WriteFile(tmp / "tinyproxy.conf",
                             "Port " + std::to_string(proxyPort) + "\nListen 127.0.0.1\nTimeout 30\n"
                             "LogFile \"" + (tmp / "tinyproxy.log").string() + "\"\nLogLevel Connect\n"
                             "PidFile \"" + (tmp / "tinyproxy.pid").string() + "\"\nMaxClients 10\n"
                             "Allow 127.0.0.1\nConnectPort " + std::to_string(server.port()) + "\n");
    tidoran::test::ChildProcess tinyproxy({"tinyproxy", "-d", "-c", (tmp / "tinyproxy.conf").string()},
                                          tmp / "tinyproxy.out");
    ASSERT_TRUE(tidoran::test::WaitForPort(proxyPort, 5000)) << tidoran::test::ReadFile(tmp / "tinyproxy.out");

    UseProxy(http, proxyPort);
    const std::string base = "https://localhost:" + std::to_string(server.port());
    EXPECT_EQ(http.Get(base + "/connect"), "Authentication is required!");
    std::istringstream body(std::string(70000, 'u'));
    std::ostringstream reply;
    http.Post(base + "/POSTSMSDATA", body, reply);
    EXPECT_EQ(reply.str(), "Authentication is required!");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(FirstLine(reqs[0]), "GET /connect HTTP/1.1");
    EXPECT_EQ(FirstLine(reqs[1]), "POST /POSTSMSDATA HTTP/1.0");
    // Body length is the request's size minus the position of the blank line and its four bytes.
    EXPECT_EQ(reqs[1].size() - reqs[1].find("\r\n\r\n") - 4, 70000u);
    const std::string log = tidoran::test::ReadFile(tmp / "tinyproxy.log");
    EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.0"), std::string::npos) << log;
}
