// The response reader over a scripted connection in memory: interim replies, the body bound of
// every framing, the short wait, and the end of the progress events on the error path.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <new>
#include <optional>

#include "support/error_of.h"
#include "net/errors.h"
#include "net/response_reader.h"

using namespace tidoran;
using namespace tidoran::net;
using tidoran::test::ErrorOf;

namespace {

// Hands out its parts in order; a missing part is a wait in which nothing arrives. After the
// last part the peer closes, or sends `endless` over and over.
class ScriptedSource final : public IResponseSource {
public:
    std::deque<std::optional<std::string>> parts;
    std::string endless;
    size_t endlessAt = 0;
    bool connected = true;
    int64_t delivered = 0;

    bool Connected() const override { return connected; }
    size_t Read(char* buffer, size_t size) override {
        const long n = Next(buffer, size);
        if (n < 0) throw EReadTimeout();
        return static_cast<size_t>(n);
    }
    long ReadWithin(char* buffer, size_t size, int) override { return Next(buffer, size); }
    void Disconnect() override { connected = false; }

private:
    long Next(char* buffer, size_t size) {
        if (!connected) return 0;
        if (parts.empty()) {
            if (endless.empty()) return 0;
            for (size_t i = 0; i < size; ++i, endlessAt = (endlessAt + 1) % endless.size()) buffer[i] = endless[endlessAt];
            delivered += static_cast<int64_t>(size);
            return static_cast<long>(size);
        }
        if (!parts.front()) {
            parts.pop_front();
            return -1;
        }
        std::string& p = *parts.front();
        const size_t n = std::min(size, p.size());
        std::memcpy(buffer, p.data(), n);
        p.erase(0, n);
        if (p.empty()) parts.pop_front();
        delivered += static_cast<int64_t>(n);
        return static_cast<long>(n);
    }
};

struct Reading {
    ScriptedSource source;
    SystemClock clock;
    TResponseReader reader{source, clock};
    TResponse response;
    std::string body;
    std::vector<std::string> events;

    Reading() {
        reader.Events = {[this](int64_t max) { events.push_back("begin " + std::to_string(max)); },
                         [this](int64_t n) { events.push_back(std::to_string(n)); },
                         [this] { events.push_back("end"); }};
    }
    void Read(int waitMs = -1) {
        reader.ReadResponse(response, false, TProtocolVersion::pv1_1);
        reader.ReadBody(response, [this](const char* p, size_t n) { body.append(p, n); }, waitMs);
    }
};

std::string Continues(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "HTTP/1.1 100 Continue\r\nX-N: " + std::to_string(i) + "\r\n\r\n";
    return s;
}

}  // namespace

TEST(InterimReplies, TenAreReadPastTheEleventhEndsTheCall) {
    Reading ten;
    ten.source.parts = {Continues(10) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    ten.Read();
    EXPECT_EQ(ten.response.ResponseCode, 200);
    EXPECT_EQ(ten.body, "ok");

    Reading endless;
    endless.source.parts = {Continues(11) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    EXPECT_EQ(ErrorOf<ETooManyInterimResponses>([&] { endless.Read(); }), "Too many interim (1xx) responses.");
    EXPECT_FALSE(endless.source.connected);
}

struct BoundCase {
    const char* name;
    std::string head, endless;
    int64_t mostRead;  // bytes the reader may take from the connection before it stops
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BodyBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BodyBound, EveryFramingStopsAt16MiB) {
    Reading r;
    r.source.parts = {GetParam().head};
    r.source.endless = GetParam().endless;
    EXPECT_EQ(ErrorOf<EResponseTooLarge>([&] { r.Read(); }), "Response body too large.");
    EXPECT_FALSE(r.source.connected);
    EXPECT_LE(r.source.delivered, GetParam().mostRead);
    EXPECT_LE(static_cast<int64_t>(r.body.size()), kMaxResponseBody);
    EXPECT_EQ(r.events.empty() ? "" : r.events.back(), r.events.empty() ? "" : "end");
}

INSTANTIATE_TEST_SUITE_P(
    Framing, BodyBound,
    ::testing::Values(
        // Refused on its header alone: nothing of the body is read.
        BoundCase{"ContentLengthOverTheBound", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", "x", 16384},
        BoundCase{"UntilClose", "HTTP/1.1 200 OK\r\n\r\n", "x", kMaxResponseBody + 65536},
        BoundCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "1000\r\n" + std::string(4096, 'c') + "\r\n", kMaxResponseBody + 65536},
        BoundCase{"OneHugeChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", "x", 16384}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShortWait, OnlyWhatArrivesWithinTheWait) {
    // Part of a body, then nothing within the wait: the rest could only be misread later.
    Reading part;
    part.source.parts = {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "abc", std::nullopt, "defghij"};
    part.Read(100);
    EXPECT_EQ(part.body, "abc");
    EXPECT_FALSE(part.source.connected);

    // Nothing at all: no transfer, and the connection stays.
    Reading none;
    none.source.parts = {"HTTP/1.1 304 Not Modified\r\n\r\n", std::nullopt};
    none.Read(100);
    EXPECT_EQ(none.body, "");
    EXPECT_TRUE(none.events.empty());
    EXPECT_TRUE(none.source.connected);
}

TEST(WorkEnd, ItsFailureOnTheErrorPathLeavesTheCallsErrorAndOnTheNormalPathIsTheCalls) {
    Reading failing;
    failing.source.parts = {"HTTP/1.1 200 OK\r\n\r\n"};
    failing.source.endless = "x";
    failing.reader.Events.End = [] { throw std::bad_alloc(); };
    EXPECT_THROW(failing.Read(), EResponseTooLarge);

    Reading ok;
    ok.source.parts = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    ok.reader.Events.End = [] { throw std::bad_alloc(); };
    EXPECT_THROW(ok.Read(), std::bad_alloc);
}
