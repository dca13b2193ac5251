// The HTTP client against scripted peers on 127.0.0.1, over real TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/error_of.h"
#include "net/http_fixture.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/net_test_support.h"
#include "support/program_client.h"

using namespace tidoran;
using namespace tidoran::net;
using namespace tidoran::test;

namespace {

// One fixture, one name per group of cases.
using HttpWire = HttpClientTest;
using HttpProgress = HttpClientTest;
using HttpKeepAlive = HttpClientTest;
using HttpUri = HttpClientTest;
using HttpDeadline = HttpClientTest;
using HttpPorts = HttpClientTest;
using HttpMemory = HttpClientTest;

}  // namespace

// The expected texts fix every header and its order byte for byte, so adding, dropping or
// reordering one fails here. The GET goes out as HTTP/1.1 while the POST is sent as HTTP/1.0 with
// its body after the head.
TEST_F(HttpWire, ProgramGetAndPostAreSentExactly) {
    ScriptedServer& server = Answer(Ok("Authentication is required!"));
    // An empty content type gives the GET no Content-Type line; the POST below gets "text/html"
    // with a charset parameter the client adds.
    http.Request().SetContentType("");
    EXPECT_EQ(http.Get(Url("/connect")), "Authentication is required!");

    http.Request().SetContentType("text/html");
    // The explicit length of 6 keeps the 0x01, 0x02 and 0xff bytes as given; the POST's
    // Content-Length counts all six.
    std::istringstream body(std::string("\x01\x02zip\xff", 6));
    std::ostringstream reply;
    http.Post(Url("/POSTSMSDATA"), body, reply);
    EXPECT_EQ(reply.str(), "Authentication is required!");

    // Both requests carry the host name and port from the URL, not the address the socket reached.
    const std::string host = "Host: localhost:" + std::to_string(server.port()) + "\r\n";
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "GET /connect HTTP/1.1\r\n" + host +
                           "Accept: text/html, */*\r\n"
                           "Accept-Encoding: identity\r\n"
                           "User-Agent: " + kAgent + "\r\n"
                           "Authorization: " + kBasic + "\r\n\r\n");
    // In the POST, Content-Type and Content-Length come before Host, unlike in the GET.
    EXPECT_EQ(reqs[1], "POST /POSTSMSDATA HTTP/1.0\r\n"
                       "Content-Type: text/html; charset=ISO-8859-1\r\n"
                       "Content-Length: 6\r\n" + host +
                       "Accept: text/html, */*\r\n"
                       "Accept-Encoding: identity\r\n"
                       "User-Agent: " + kAgent + "\r\n"
                       "Authorization: " + kBasic + "\r\n\r\n" + std::string("\x01\x02zip\xff", 6));
    // Sending the POST as 1.0 leaves the client's own version setting at 1.1.
    EXPECT_EQ(http.ProtocolVersion(), TProtocolVersion::pv1_1);
}

// The empty certificate name serves plain TCP, matched by the http URL. A 1.0 request asks for
// keep-alive itself, and its Host line keeps the numeric address as written.
TEST_F(HttpWire, PlainHttpOnVersion10AsksForKeepAlive) {
    ScriptedServer& server = Answer(Ok("x"), "");
    http.SetProtocolVersion(TProtocolVersion::pv1_0);
    http.Get("http://127.0.0.1:" + std::to_string(server.port()) + "/a/b?x=1");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Only the head up to the blank line is compared.
    EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n\r\n")),
              "GET /a/b?x=1 HTTP/1.0\r\nConnection: keep-alive\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\nUser-Agent: " + kAgent +
                  "\r\nAuthorization: " + kBasic);
}

// ---- responses -------------------------------------------------------------------------------

struct ResponseCase {
    // Also used as the generated test name, so it must be made of letters, digits and underscores
    // only.
    const char* name;
    std::string response;       // what the server sends, then it closes (unless stall)
    std::string body;           // expected text of Get
    int errorCode = 0;          // expected EHTTPProtocolException code (0: none)
    std::string errorMessage;   // its message, or the message of another exception
    bool stall = false;         // the server sends the response and then nothing
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// The defaults make a plain success case a three-argument call.
ResponseCase Case(const char* name, std::string response, std::string body, int code = 0, std::string message = "",
                  bool stall = false) {
    return ResponseCase{name, std::move(response), std::move(body), code, std::move(message), stall};
}

class HttpResponses : public HttpClientTest, public ::testing::WithParamInterface<ResponseCase> {};

// The case picks one of three outcomes. A nonzero errorCode expects a protocol exception carrying
// the status code, the status line and the decoded body. A message alone expects some other
// exception and a dropped connection. Otherwise Get must return the body.
TEST_P(HttpResponses, AreReadAsTheFramingSays) {
    const ResponseCase& rc = GetParam();
    // Each connection answers only its first request. When the handler returns, the worker's
    // connection object closes the socket, so a response without framing ends at that close.
    Serve([&](ScriptedConnection& c, int) {
        if (c.ReadRequest().empty()) return;
        c.Send(rc.response);
        // A stalled case keeps the socket open for up to 5 s without sending more, so only the
        // client's read timeout can end the call.
        if (rc.stall) c.WaitClosed(5000);
    });
    // 300 ms is far below the server's 5 s hold, so the timeout fires first.
    if (rc.stall) http.SetReadTimeout(300);
    if (rc.errorCode != 0) {
        try {
            http.Get(Url("/"));
            FAIL() << "no protocol error";
        } catch (const EHTTPProtocolException& e) {
            EXPECT_EQ(e.ErrorCode, rc.errorCode);
            EXPECT_EQ(e.Message(), rc.errorMessage);
            // ErrorMessage holds the decoded response body; in the table, body doubles as this
            // expected text.
            EXPECT_EQ(e.ErrorMessage, rc.body);
        }
    } else if (!rc.errorMessage.empty()) {
        try {
            http.Get(Url("/"));
            FAIL() << "no error";
        } catch (const EHTTPProtocolException& e) {
            // A protocol exception here would mean a transport or framing failure was reported as
            // an HTTP status.
            FAIL() << "protocol error " << e.Message();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), rc.errorMessage);
        }
        // After a framing or transport failure the connection must not be kept for reuse.
        EXPECT_FALSE(http.Connected());
    } else {
        EXPECT_EQ(http.Get(Url("/")), rc.body);
    }
}

// n interim heads back to back, each with no body.
std::string Continues(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
    return s;
}

// n distinct header lines, so the 300 and 1001 cases count real lines.
std::string Headers(int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-Line-" + std::to_string(i) + ": value\r\n";
    return h;
}

// A nonzero code means an EHTTPProtocolException even for 200: a Location header turns one into an
// error, with the body cut to Content-Length 3, so "moved" gives "mov". An unusable chunk size
// ends the body at what was read, and an unreadable Content-Length reads to close. Differing
// lengths fail unless chunked encoding is present. In the reported value the control byte shows as
// "?". 300 header lines pass, 1001 fail. A 16400-byte line fails. Ten interim responses pass,
// eleven fail. A 204's body is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpResponses,
    ::testing::Values(
        Case("Continue", "HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n" + Ok("hello"), "hello"),
        Case("ChunkedWithExtensionAndTrailer",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n"
                     "abcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-Trailer: t\r\n\r\n",
                     "abcdefghijklmnopqrstuvwxyz123"),
        Case("ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n",
                     "hello"),
        Case("ContentLengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nuntil closed", "until closed"),
        Case("BodyShorterThanContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "", 0,
             "Connection closed after 5 of 100 bytes of the response body."),
        Case("ConflictingContentLengthLines", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", "", 0,
             "Conflicting Content-Length values in the response (2 and 5)."),
        Case("ConflictingContentLengthInOneLine", "HTTP/1.1 200 OK\r\nContent-Length: 5, 2\r\n\r\nhello", "", 0,
             "Conflicting Content-Length values in the response (5 and 2)."),
        Case("ConflictingContentLengthShownCleaned", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\x1b[2J\r\n\r\nhello",
             "", 0, "Conflicting Content-Length values in the response (5 and 2?[2J)."),
        Case("SameContentLengthRepeated", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", "ok"),
        Case("ChunkedOverridesConflictingLengths",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n",
             "ok"),
        // A refusal whose text broke off is still reported as that refusal.
        Case("RefusalShorterThanContentLength", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nnot you", "not you", 403,
             "HTTP/1.1 403 Forbidden"),
        Case("OkWithLocation", "HTTP/1.1 200 OK\r\nLocation: /else\r\nContent-Length: 3\r\n\r\nmoved", "mov", 200,
                     "HTTP/1.1 200 OK"),
        Case("Redirect", "HTTP/1.1 302 Found\r\nLocation: /else\r\nContent-Length: 4\r\n\r\ngone", "gone", 302,
                     "HTTP/1.1 302 Found"),
        Case("StatusWithoutNumber", "HTTP/1.1 abc Nonsense\r\nContent-Length: 2\r\n\r\nno", "no", -1,
                     "HTTP/1.1 abc Nonsense"),
        Case("NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", "", 304, "HTTP/1.1 304 Not Modified"),
        Case("ServerError", "HTTP/1.1 500 Internal Error\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfel: \xc3\xa5",
                     "fel: \xc3\xa5", 500, "HTTP/1.1 500 Internal Error"),
        Case("TabContinuedHeader",
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain;\r\n\tcharset=utf-8\r\nContent-Length: 2\r\n\r\n\xc3\xa5",
                     "\xc3\xa5"),
        Case("Latin1ByDefault", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n\xe5",
                     "\xc3\xa5"),
        Case("Windows1252", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1252\r\nContent-Length: 1\r\n\r\n\x80",
                     "\xe2\x82\xac"),
        Case("Iso88595", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=ISO-8859-5\r\nContent-Length: 1\r\n\r\n\xb0",
                     "\xd0\x90"),
        Case("HtmlMetaCharset",
                     Ok("<html><head><meta charset=\"utf-8\"></head>\xc3\xa5</html>"),
                     "<html><head><meta charset=\"utf-8\"></head>\xc3\xa5</html>"),
        Case("ThreeHundredHeaderLines", "HTTP/1.1 200 OK\r\n" + Headers(300) + "Content-Length: 2\r\n\r\nok", "ok"),
        Case("TooManyHeaderLines", "HTTP/1.1 200 OK\r\n" + Headers(1001) + "\r\n", "", 0, "Max header lines exceeded."),
        Case("HeaderLineTooLong", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(16400, 'a') + "\r\n\r\n", "", 0,
                     "Max line length exceeded."),
        Case("ClosedBeforeStatus", "HTTP/1.1 20", "", 0, "Connection Closed Gracefully."),
        Case("ServerStalls", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", 0, "Read timed out.", true),
        Case("TenContinues", Continues(10) + Ok("hello"), "hello"),
        Case("ElevenContinues", Continues(11) + Ok("hello"), "", 0, "Too many interim (1xx) responses."),
        Case("ContentLengthOverTheBound", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + std::string(65536, 'x'),
             "", 0, "Response body too large."),
        // No content: what comes with it is dropped, never taken as the body.
        Case("NoContentWithABody", "HTTP/1.1 204 No Content\r\nContent-Length: 27\r\n\r\nAuthentication is required!", "")),
    [](const auto& info) { return std::string(info.param.name); });

// Without framing, the body of a 200 runs until close. The server offers up to 400 blocks of 64
// KiB (25 MiB), and the client must stop with EResponseTooLarge and drop the connection.
TEST_F(HttpWire, EndlessBodyIsCutAtTheBound) {
    Serve([&](ScriptedConnection& c, int) {
        if (c.ReadRequest().empty()) return;
        c.Send("HTTP/1.1 200 OK\r\n\r\n");
        const std::string block(65536, 'x');
        for (int i = 0; i < 400; ++i) c.Send(block);  // 25 MiB at most
    });
    try {
        http.Get(Url("/"));
        FAIL() << "no error";
    } catch (const EResponseTooLarge& e) {
        EXPECT_EQ(e.Message(), "Response body too large.");
    }
    EXPECT_FALSE(http.Connected());
}

// A 404 to a POST throws with the body decoded, Latin-1 being the default without a charset.
// Nothing is written to the caller's reply stream.
TEST_F(HttpWire, ProtocolErrorOnPostLeavesTheCallersStreamEmpty) {
    Serve([&](ScriptedConnection& c, int) {
        if (c.ReadRequest().empty()) return;
        c.Send("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNo \xe5lder.");
    });
    std::istringstream body("data");
    std::ostringstream reply;
    try {
        http.Post(Url("/POSTSMSDATA"), body, reply);
        FAIL() << "no error";
    } catch (const EHTTPProtocolException& e) {
        EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(e.ErrorCode, 404);
        EXPECT_EQ(e.ErrorMessage, "No \xc3\xa5lder.");
    }
    EXPECT_EQ(reply.str(), "");
    EXPECT_EQ(http.ProtocolVersion(), TProtocolVersion::pv1_1);
}

// Content-Length 10, not 3, shows the client rewinds to the stream's start. The reply is appended
// after "before:" rather than replacing it.
TEST_F(HttpWire, PostBodyIsSentFromItsStartAndTheReplyAppended) {
    ScriptedServer& server = Answer(Ok("reply"));
    std::istringstream body("0123456789");
    // Leaves the read position at 7 of 10 bytes.
    body.seekg(7);
    std::ostringstream reply;
    reply << "before:";
    http.Post(Url("/p"), body, reply);
    EXPECT_EQ(reply.str(), "before:reply");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(reqs[0].substr(reqs[0].size() - 10), "0123456789");
}

// OneWay keeps the base class's seekoff, which fails, so the client can only learn the length of
// 11 bytes by reading the whole stream.
TEST_F(HttpWire, PostFromAStreamThatCannotSeek) {
    ScriptedServer& server = Answer(Ok("reply"));
    // A stream buffer without seeking, like a pipe.
    struct OneWay : std::streambuf {
        // setg exposes the whole string as the get area: reads succeed while seekg and tellg fail.
        explicit OneWay(std::string s) : data(std::move(s)) { setg(data.data(), data.data(), data.data() + data.size()); }
        std::string data;
    } buf("from a pipe");
    std::istream body(&buf);
    std::ostringstream reply;
    http.Post(Url("/p"), body, reply);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(reqs[0].substr(reqs[0].size() - 11), "from a pipe");
}

// ---- progress --------------------------------------------------------------------------------

struct Recorder {
    // Events in arrival order, each prefixed "r:" for reading or "w:" for writing.
    std::vector<std::string> events;
    void Attach(THttpClient& http) {
        // Begin records the total the client announces, 0 when the length is unknown.
        http.OnWorkBegin = [this](TWorkMode m, int64_t max) { events.push_back(Name(m) + "begin " + std::to_string(max)); };
        http.OnWork = [this](TWorkMode m, int64_t n) { events.push_back(Name(m) + std::to_string(n)); };
        http.OnWorkEnd = [this](TWorkMode m) { events.push_back(Name(m) + "end"); };
    }
    static std::string Name(TWorkMode m) { return m == TWorkMode::wmRead ? "r:" : "w:"; }
    // Returns the events that start with prefix, with the prefix removed; rfind at position 0
    // tests only the start.
    std::vector<std::string> Of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        }
        return out;
    }
};

// Begin announces 5000. Each progress event gives a running total that grows by at most 16384 per
// step and ends at 5000. A GET reports no writes.
TEST_F(HttpProgress, GetBodyOfKnownLength) {
    Answer(Ok(std::string(5000, 'g')));
    Recorder rec;
    rec.Attach(http);
    EXPECT_EQ(http.Get(Url("/")).size(), 5000u);
    const auto reads = rec.Of("r:");
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads.front(), "begin 5000");
    EXPECT_EQ(reads.back(), "end");
    long last = 0;
    // Skips the first (begin) and last (end) entries to check the running totals between them.
    for (size_t i = 1; i + 1 < reads.size(); ++i) {
        const long n = std::stol(reads[i]);
        EXPECT_GT(n, last);
        EXPECT_LE(n - last, 16384);
        last = n;
    }
    EXPECT_EQ(last, 5000);
    EXPECT_TRUE(rec.Of("w:").empty());
}

// The 5000-byte body goes out as 2048 + 2048 + 904 bytes, giving the totals 2048, 4096 and 5000.
// The 2-byte reply "ok" is one read step.
TEST_F(HttpProgress, PostBodyInBlocksOf2048) {
    Answer(Ok("ok"));
    Recorder rec;
    rec.Attach(http);
    std::istringstream body(std::string(5000, 'p'));
    std::ostringstream reply;
    http.Post(Url("/"), body, reply);
    EXPECT_EQ(rec.Of("w:"), (std::vector<std::string>{"begin 5000", "2048", "4096", "5000", "end"}));
    EXPECT_EQ(rec.Of("r:"), (std::vector<std::string>{"begin 2", "2", "end"}));
}

// A chunked body has no announced length, so begin reports 0. The last total, 13, counts every
// byte of framing, not the 3 bytes of body.
TEST_F(HttpProgress, ChunkedBodyCountsItsFraming) {
    Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    Recorder rec;
    rec.Attach(http);
    EXPECT_EQ(http.Get(Url("/")), "abc");
    const auto reads = rec.Of("r:");
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads.front(), "begin 0");
    EXPECT_EQ(reads[reads.size() - 2], "13");  // "3\r\n" "abc" "\r\n" "0\r\n" "\r\n"
}

// ---- keep-alive ------------------------------------------------------------------------------

TEST_F(HttpKeepAlive, TwoGetsShareOneConnection) {
    // The reply is 1.1 with no Connection header, so the client keeps the connection, and the
    // server sees both requests on one accepted connection.
    ScriptedServer& server = Answer(Ok("one"));
    http.Get(Url("/connect"));
    EXPECT_TRUE(http.Connected());
    http.Get(Url("/connect"));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 1);
}

// The POST, sent as 1.0, does not reuse the GET's connection: the server accepts a second one.
TEST_F(HttpKeepAlive, PostAfterGetOpensANewConnection) {
    ScriptedServer& server = Answer(Ok("one", "Connection: keep-alive\r\n"));
    http.Get(Url("/connect"));
    std::istringstream body("b");
    std::ostringstream reply;
    http.Post(Url("/POSTSMSDATA"), body, reply);
    EXPECT_EQ(server.connections(), 2);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].substr(0, reqs[1].find("\r\n")), "POST /POSTSMSDATA HTTP/1.0");
    EXPECT_EQ(http.ProtocolVersion(), TProtocolVersion::pv1_1);
    // The reply said keep-alive to the 1.0 request: the connection stays.
    EXPECT_TRUE(http.Connected());
}

// A 1.0 reply without a keep-alive header ends the connection.
TEST_F(HttpKeepAlive, Version10ReplyWithoutKeepAliveDisconnects) {
    Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::istringstream body("b");
    std::ostringstream reply;
    http.Post(Url("/"), body, reply);
    EXPECT_FALSE(http.Connected());
}

// The server closes after one answer. The client's next GET must notice the dead connection and
// succeed on a new one.
TEST_F(HttpKeepAlive, ServerThatClosesBetweenCallsGetsANewConnection) {
    std::atomic<bool> closed{false};
    ScriptedServer& server = Serve([&](ScriptedConnection& c, int) {
        if (c.ReadRequest().empty()) return;
        c.Send(Ok("x"));
        c.Close();  // after one answer
        closed = true;
    });
    http.Get(Url("/"));
    // Waits until the close has happened, so the second call meets a closed connection instead of
    // racing it.
    ASSERT_TRUE(PollUntil([&] { return closed.load(); }, 5000)) << "the server did not close";
    EXPECT_EQ(http.Get(Url("/")), "x");
    EXPECT_EQ(server.connections(), 2);
}

// Whether the connection stays after a reply: the reply's version and its Connection header decide.
TEST_F(HttpKeepAlive, IsJudgedByTheReply) {
    // Connection tokens match whatever their case, and "close" wins even next to keep-alive. A 1.0
    // reply needs keep-alive in Connection or Proxy-Connection. An unreadable version is never
    // kept.
    struct Case {
        const char* head;
        bool kept;
    } const cases[] = {
        {"HTTP/1.1 200 OK\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: Upgrade, CLOSE\r\n", false},
        {"HTTP/1.0 200 OK\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", true},
        {"HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\n", false},
        {"HTTP/x.y 200 OK\r\n", false},
    };
    for (const Case& c : cases) {
        // The server keeps every connection open: only the client's judgement ends one.
        Answer(std::string(c.head) + "Content-Length: 2\r\n\r\nok");
        EXPECT_EQ(http.Get(Url("/connect")), "ok") << c.head;
        EXPECT_EQ(http.Connected(), c.kept) << c.head;
        // Each case then starts on a new connection to the new server.
        http.Disconnect();
    }
}

// Twenty probes in a row against servers that end connections in the ways real ones do.
struct ClosingServer {
    const char* name;
    // Runs once for each connection the server accepts.
    ScriptedServer::Handler handler;
    int pauseMs;  // idle time between probes: part of the scenario, not a wait for the server
};

void PrintTo(const ClosingServer& c, std::ostream* os) { *os << c.name; }

class HttpKeepAliveProbes : public HttpClientTest, public ::testing::WithParamInterface<ClosingServer> {};

// Every probe must return the text despite the server ending connections. The pause grows by 1 ms
// per probe, so in the 290 ms case the gaps sweep from 290 to 309 ms across the server's 300 ms
// idle close.
TEST_P(HttpKeepAliveProbes, TwentyInARowAllPass) {
    Serve(GetParam().handler);
    for (int i = 0; i < 20; ++i) {
        if (GetParam().pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().pauseMs + i));
        EXPECT_EQ(http.Get(Url("/connect")), "Authentication is required!") << "probe " << i;
    }
}

// A 1.0 reply with no keep-alive header, so the client should drop the connection after reading
// it.
const std::string kProbeReply10 = "HTTP/1.0 200 OK\r\nContent-Length: 27\r\n\r\nAuthentication is required!";

INSTANTIATE_TEST_SUITE_P(
    Servers, HttpKeepAliveProbes,
    ::testing::Values(
        ClosingServer{"Http10ClosesAfterItsReply",
                      [](ScriptedConnection& c, int) {
                          // Returning closes the connection right after the reply.
                          if (!c.ReadRequest().empty()) c.Send(kProbeReply10);
                      },
                      0},
        ClosingServer{"Http10Closes300msAfterItsReply",
                      [](ScriptedConnection& c, int) {
                          if (c.ReadRequest().empty()) return;
                          c.Send(kProbeReply10);
                          c.WaitClosed(300);  // what the client sends meanwhile is never answered
                      },
                      0},
        ClosingServer{"Http11ClosesAnIdleConnectionAfter300ms",
                      [](ScriptedConnection& c, int) {
                          // The first request is read at once. Later ones are read only if data
                          // arrives within 300 ms; otherwise the handler returns and closes the
                          // connection. There are at most 100 requests per connection.
                          for (int n = 0; n < 100 && (n == 0 || c.WaitReadable(300)); ++n) {
                              if (c.ReadRequest().empty()) return;
                              c.Send(Ok("Authentication is required!"));
                          }
                      },
                      290},
        // The race made certain: the idle close comes just as the next request arrives.
        ClosingServer{"Http11DropsTheSecondRequestOfEachConnection",
                      [](ScriptedConnection& c, int) {
                          if (c.ReadRequest().empty()) return;
                          c.Send(Ok("Authentication is required!"));
                          // The second request is read and then dropped: returning closes the
                          // connection without an answer.
                          c.ReadRequest();
                      },
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that got no reply is sent again only when it is a GET on a connection used before.
TEST_F(HttpKeepAlive, OnlyAGetOnAReusedConnectionIsSentAgain) {
    // Counts requests that were read but never answered.
    std::atomic<int> unanswered{0};
    // Each connection answers its first request and closes on the next; with `silent` it answers none.
    std::atomic<bool> silent{false};
    Serve([&](ScriptedConnection& c, int) {
        if (c.ReadRequest().empty()) return;
        if (silent) {
            ++unanswered;
            return;
        }
        c.Send(Ok("x"));
        // A second request on the same connection is read and counted, then the handler returns
        // and closes the connection unanswered.
        if (!c.ReadRequest().empty()) ++unanswered;
    });
    EXPECT_EQ(http.Get(Url("/connect")), "x");
    EXPECT_EQ(http.Get(Url("/connect")), "x");  // reused, dropped, sent again on a new connection
    // Only the dropped second GET went unanswered, and its resend on a new connection got a reply.
    EXPECT_EQ(unanswered.load(), 1);

    silent = true;
    http.Disconnect();
    EXPECT_THROW(http.Get(Url("/connect")), EConnClosedGracefully);  // a new connection: not sent again
    // The single unanswered request was not retried, so the count rises by exactly one.
    EXPECT_EQ(unanswered.load(), 2);
    std::istringstream body("b");
    std::ostringstream reply;
    // A POST is never sent again, even on failure: one more unanswered request, three in all.
    EXPECT_THROW(http.Post(Url("/POSTSMSDATA"), body, reply), EConnClosedGracefully);
    EXPECT_EQ(unanswered.load(), 3);
}

// Relative URLs resolve against the last one: "other?q=1" after /dir/doc gives /dir/other?q=1, and
// "/top" replaces the whole path. Host and scheme are kept.
TEST_F(HttpUri, RelativeUrlKeepsHostAndScheme) {
    ScriptedServer& server = Answer(Ok("x"));
    http.Get(Url("/dir/doc"));
    http.Get("other?q=1");
    http.Get("/top");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].substr(0, reqs[1].find("\r\n")), "GET /dir/other?q=1 HTTP/1.1");
    EXPECT_EQ(reqs[2].substr(0, reqs[2].find("\r\n")), "GET /top HTTP/1.1");
    // A new client with no earlier URL; an ftp scheme is refused.
    THttpClient fresh;
    EXPECT_THROW(fresh.Get("ftp://localhost/x"), EUnknownProtocol);
}

// ---- a hostile or broken server ---------------------------------------------------------------

// Sends the head, then one body byte every 50 ms for as long as the client listens.
ScriptedServer::Handler Dripping(const std::string& head) {
    // Sends up to 400 body bytes, waiting 50 ms before each; WaitClosed both paces the bytes and
    // stops early once the client closes.
    return [head](ScriptedConnection& c, int) {
        if (c.ReadRequest().empty()) return;
        c.Send(head);
        for (int i = 0; i < 400 && !c.WaitClosed(50); ++i) c.Send("x");
    };
}

// Content-Length 100000 is never reached, and each byte arrives well inside the read timeout, so
// only the 600 ms whole-request deadline ends the call. The connection is dropped and the message
// shows 0.6 s.
TEST_F(HttpDeadline, ADrippingBodyEndsAtTheRequestsDeadline) {
    ScriptedServer& server = Serve(Dripping("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));  // each read alone is well within its limit
    http.SetRequestDeadline(600);
    EXPECT_EQ(ErrorOf<ERequestTimeout>([&] { http.Get(Url("/connect")); }),
              "Request timed out: the GET to localhost:" + std::to_string(server.port()) + " did not finish within 0.6 s.");
    EXPECT_FALSE(http.Connected());
}

TEST_F(HttpDeadline, APostHasTheTimeOfItsBodyOnTop) {
    // A 1.0 head without a length: the body runs to close, and the dripping keeps it open.
    Serve(Dripping("HTTP/1.0 200 OK\r\n\r\n"));
    http.SetRequestDeadline(200);
    std::istringstream body(std::string(4000, 'b'));  // half a second at 8 kB/s
    std::ostringstream reply;
    // 0.7 s is the 200 ms deadline plus 0.5 s allowed for the 4000-byte body at 8 kB/s.
    const std::string message = ErrorOf<ERequestTimeout>([&] { http.Post(Url("/POSTSMSDATA"), body, reply); });
    EXPECT_NE(message.find("the POST to localhost:"), std::string::npos) << message;
    EXPECT_NE(message.find("within 0.7 s."), std::string::npos) << message;
}

TEST_F(HttpPorts, OutsideOneTo65535AreRefusedBeforeAnyConnection) {
    // Past 65535 the port would wrap round to this server's.
    ScriptedServer& server = Answer(Ok("x"));
    // Truncated to 16 bits, port + 65536 equals the server's port, so a missing range check would
    // reach this server.
    const int wrapped = server.port() + 65536;
    EXPECT_EQ(ErrorOf<EInvalidPort>([&] { http.Get("https://localhost:" + std::to_string(wrapped) + "/connect"); }),
              "Invalid port " + std::to_string(wrapped) + " for localhost: a port is a number from 1 to 65535.");
    // The proxy port gets the same range check, with a message of its own.
    http.ProxyParams().ProxyServer = "127.0.0.1";
    http.ProxyParams().ProxyPort = wrapped;
    EXPECT_EQ(ErrorOf<EInvalidPort>([&] { http.Get(Url("/connect")); }),
              "Invalid proxy port " + std::to_string(wrapped) + ": a port is a number from 1 to 65535.");
    // Neither call reached the server.
    EXPECT_EQ(server.connections(), 0);
}

// Every write to the reply fails, and the POST must report that with EResponseNotStored.
TEST_F(HttpMemory, AStreamThatRefusesTheReplyFailsThePost) {
    Answer(Ok("reply"));
    struct Full : std::streambuf {
        // With no put area every character goes through overflow, and eof from it marks the stream
        // bad.
        int_type overflow(int_type) override { return traits_type::eof(); }
    } full;  // like a stream whose memory ran out
    std::ostream reply(&full);
    std::istringstream body("data");
    EXPECT_EQ(ErrorOf<EResponseNotStored>([&] { http.Post(Url("/POSTSMSDATA"), body, reply); }),
              "The response could not be stored.");
}

// The first connection announces a 16-byte chunk (hex 10) and closes after 5, so that call fails
// with EConnClosedGracefully even though OnWorkEnd throws. The second connection answers in full,
// so the same bad_alloc there becomes EOutOfMemory.
TEST_F(HttpMemory, AFailingWorkEndNeverLeavesADestructor) {
    // On the error path the call's own error stays; on the normal path the failure is the call's.
    Serve([&](ScriptedConnection& c, int index) {
        if (c.ReadRequest().empty()) return;
        // index counts connections in order of acceptance, 0 for the first.
        c.Send(index == 0 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort" : Ok("fine"));
    });
    // Throws on every call, on both the failing and the normal path.
    http.OnWorkEnd = [](TWorkMode) { throw std::bad_alloc(); };
    EXPECT_THROW(http.Get(Url("/")), EConnClosedGracefully);
    EXPECT_EQ(ErrorOf<EOutOfMemory>([&] { http.Get(Url("/")); }), "Out of memory while reading the response.");
}
