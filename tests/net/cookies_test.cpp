// The cookie store: what is kept from Set-Cookie and Set-Cookie2, and the lines sent back.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/cookies.h"
#include "net/http.h"
#include "net/http_fixture.h"
#include "net/net_test_support.h"

using namespace tidoran::net;
using tidoran::test::ScriptedConnection;
using tidoran::test::ScriptedServer;

namespace {

// Each table case starts its clock here, and only the advance fields of its responses move it, so
// every expiry in the table is judged against this one start.
constexpr std::time_t kNow = 4102444800;  // 2100-01-01, so that dates of the 2000s are past

TCookieUri Uri(const std::string& url) {
    TCookieUri u;
    const size_t sep = url.find("://");
    u.Scheme = url.substr(0, sep);
    const std::string rest = url.substr(sep + 3);
    const size_t slash = rest.find('/');
    u.Host = rest.substr(0, slash);
    u.Port = u.Scheme == "https" ? 443 : 80;
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    u.Path = path.substr(0, path.rfind('/') + 1);
    u.Document = path.substr(path.rfind('/') + 1);
    return u;
}

// One server reply as the store sees it. Both header lists go to AddCookies together, and the URL
// of the reply is the origin that the domain and path rules are checked against.
struct Response {
    std::string from;  // the URL the response came from
    std::vector<std::string> setCookie, setCookie2;
    // A response with both lists empty and only an advance just moves time, as in
    // ExpiresWhileStored.
    std::time_t advance = 0;  // seconds the clock moves before it
};

struct CookieCase {
    const char* name;
    std::vector<Response> responses;
    std::string request;
    // These are expected in the exact order CookieHeaders returns them. An empty list means the
    // request carries no cookie header at all, not even Cookie2.
    std::vector<std::string> lines;  // "Name: value" lines for the request
};

// gtest prints a parameter with this function in failure output, so a failing case shows its name
// rather than a dump of the struct.
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class Cookies : public ::testing::TestWithParam<CookieCase> {};

TEST_P(Cookies, LinesForTheRequest) {
    const CookieCase& c = GetParam();
    TCookieManager store;
    std::time_t now = kNow;
    // The lambda holds a reference to now, so moving the local variable below also moves the
    // store's clock; the store must not outlive this scope.
    store.Now = [&] { return now; };
    for (const Response& r : c.responses) {
        // The clock moves before this response's cookies are added, so an advance of 120 puts that
        // response, and the request after it, 120 seconds past kNow.
        now += r.advance;
        store.AddCookies(r.setCookie, r.setCookie2, Uri(r.from));
    }
    std::vector<std::string> lines;
    // CookieHeaders yields name and value pairs. They are joined into text lines here so that a
    // request's cookie headers compare as one vector, order included.
    for (const auto& [name, value] : store.CookieHeaders(Uri(c.request))) lines.push_back(name + ": " + value);
    EXPECT_EQ(lines, c.lines);
}

// In the table this line follows the Cookie lines whenever every sent cookie came from Set-Cookie.
// When a Set-Cookie2 cookie matches, the Cookie2 line carries it after the version, as in
// SetCookie2WinsOverSetCookieOfTheSameName.
const std::string kV1 = "Cookie2: $Version=\"1\"";

// Each generated test is named after its case, so case names must stay unique and hold only
// letters, digits and underscores. Two cases share one history to check both sides of a rule: p
// set for path /b replaces p for /a, so /a/x gets nothing and /b/x gets p=2.
INSTANTIATE_TEST_SUITE_P(
    Table, Cookies,
    ::testing::Values(
        CookieCase{"Plain", {{"https://gw.test/dir/doc", {"a=1"}, {}}}, "https://gw.test/dir/x", {"Cookie: a=1", kV1}},
        CookieCase{"DefaultPathIsTheRequestFolder", {{"https://gw.test/dir/doc", {"a=1"}, {}}}, "https://gw.test/other", {}},
        CookieCase{"SetCookie2WinsOverSetCookieOfTheSameName",
                   {{"https://gw.test/", {"s=old", "k=keep"}, {"s=new; Version=1"}}},
                   "https://gw.test/",
                   {"Cookie: k=keep", "Cookie2: $Version=\"1\"; s=\"new\""}},
        CookieCase{"SecureNeverOverHttp", {{"https://gw.test/", {"sec=1; secure"}, {}}}, "http://gw.test/", {}},
        CookieCase{"SecureOverHttps", {{"https://gw.test/", {"sec=1; Secure"}, {}}}, "https://gw.test/", {"Cookie: sec=1", kV1}},
        CookieCase{"SameNameOtherPathReplaces",
                   {{"https://gw.test/", {"p=1; path=/a"}, {}}, {"https://gw.test/", {"p=2; path=/b"}, {}}},
                   "https://gw.test/a/x",
                   {}},
        CookieCase{"SameNameOtherPathReplacedValue",
                   {{"https://gw.test/", {"p=1; path=/a"}, {}}, {"https://gw.test/", {"p=2; path=/b"}, {}}},
                   "https://gw.test/b/x",
                   {"Cookie: p=2", kV1}},
        CookieCase{"ExpiresWithACommaAndTwoCookiesInOneHeader",
                   {{"https://gw.test/", {"x=1; expires=Wed, 09 Jun 2150 10:18:14 GMT; path=/, y=2; path=/"}, {}}},
                   "https://gw.test/",
                   {"Cookie: x=1", "Cookie: y=2", kV1}},
        CookieCase{"ExpiredOnArrivalIsDroppedAndRemovesTheOld",
                   {{"https://gw.test/", {"old=1", "z=9"}, {}},
                    {"https://gw.test/", {"old=2; expires=Thu, 01-Jan-1970 00:00:01 GMT"}, {}}},
                   "https://gw.test/",
                   {"Cookie: z=9", kV1}},
        CookieCase{"ExpiresWhileStored",
                   {{"https://gw.test/", {"t=1; Max-Age=60", "u=1; expires=Fri, 01 Jan 2100 00:00:30 GMT"}, {}},
                    {"https://gw.test/", {}, {}, 120}},
                   "https://gw.test/",
                   {}},
        CookieCase{"CommaInsideQuotes", {{"https://gw.test/", {}, {"q=\"a,b\"; Version=1"}}}, "https://gw.test/",
                   {"Cookie2: $Version=\"1\"; q=\"a,b\""}},
        CookieCase{"Rfc2109WithVersionAndPath", {{"https://gw.test/", {"v=\"x\"; Version=1; Path=/"}, {}}}, "https://gw.test/",
                   {"Cookie: $Version=\"1\"; v=\"x\"; $Path=\"/\"", kV1}},
        CookieCase{"DomainCookieReachesOtherHostsOfTheDomain",
                   {{"https://www.example.com/", {"d=1; domain=.example.com"}, {}}},
                   "https://api.example.com/",
                   {"Cookie: d=1", kV1}},
        CookieCase{"DomainCookieStaysInItsDomain",
                   {{"https://www.example.com/", {"d=1; domain=.example.com"}, {}}},
                   "https://example.org/",
                   {}},
        CookieCase{"ForeignDomainIsRejected", {{"https://www.example.com/", {"f=1; domain=other.org"}, {}}},
                   "https://other.org/", {}},
        CookieCase{"TopLevelDomainIsRejected", {{"https://www.example.com/", {"f=1; domain=.com"}, {}}},
                   "https://www.example.com/", {}},
        CookieCase{"HostCookieOnlyForItsHost", {{"https://www.example.com/", {"h=1"}, {}}}, "https://a.www.example.com/", {}},
        // Max-Age: zero or less expires at once, any size of number keeps the cookie, and a value
        // that is no number leaves Expires in charge.
        CookieCase{"MaxAgeZeroAndBelowExpireAtOnce",
                   {{"https://gw.test/", {"a=1", "b=1", "c=1", "keep=1"}, {}},
                    {"https://gw.test/", {"a=2; Max-Age=0", "b=2; Max-Age=-1", "c=2; Max-Age=-99999999999999999999999"}, {}}},
                   "https://gw.test/",
                   {"Cookie: keep=1", kV1}},
        CookieCase{"MaxAgeOfAnySizeKeepsTheCookie",
                   {{"https://gw.test/", {"big=1; Max-Age=9223372036854775807", "huge=1; Max-Age=99999999999999999999999"}, {}},
                    {"https://gw.test/", {}, {}, 3600L * 24 * 365 * 100}},
                   "https://gw.test/",
                   {"Cookie: big=1", "Cookie: huge=1", kV1}},
        CookieCase{"MaxAgeWinsOverAPastExpires",
                   {{"https://gw.test/", {"m=1; expires=Thu, 01-Jan-1970 00:00:01 GMT; Max-Age=60"}, {}}},
                   "https://gw.test/",
                   {"Cookie: m=1", kV1}},
        CookieCase{"MaxAgeThatIsNoNumberIsIgnored",
                   {{"https://gw.test/", {"n=1; expires=Thu, 01-Jan-1970 00:00:01 GMT; Max-Age=+60", "o=1; Max-Age=6x0", "p=1; Max-Age="}, {}}},
                   "https://gw.test/",
                   {"Cookie: o=1", "Cookie: p=1", kV1}},
        CookieCase{"EmptyValueIsNotSent", {{"https://gw.test/", {"e="}, {}}}, "https://gw.test/", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// All three layouts must give the same instant. Text that fits none of them yields nullopt rather
// than a zero time.
TEST(CookieDates, CommonFormats) {
    const std::time_t t = 4085547494;  // Fri, 19 Jun 2099 10:18:14 GMT
    EXPECT_EQ(TCookieManager::ParseCookieDate("Fri, 19 Jun 2099 10:18:14 GMT"), t);
    EXPECT_EQ(TCookieManager::ParseCookieDate("Friday, 19-Jun-2099 10:18:14 GMT"), t);
    EXPECT_EQ(TCookieManager::ParseCookieDate("Fri Jun 19 10:18:14 2099"), t);
    EXPECT_EQ(TCookieManager::ParseCookieDate("not a date"), std::nullopt);
}

// The client without credentials: the cookie lines end each request.
class CookieWire : public tidoran::test::HttpClientTest {
protected:
    // Without credentials the client writes no authorization header. The request head then ends
    // with User-Agent followed by the cookie lines, which the exact tail comparison below relies
    // on.
    void SetUp() override {
        HttpClientTest::SetUp();
        http.Request().BasicAuthentication = false;
        http.Request().Username.clear();
        http.Request().Password.clear();
    }
};

TEST_F(CookieWire, StoredCookiesAreSentBack) {
    ScriptedServer& server = Answer("HTTP/1.1 200 OK\r\nSet-Cookie: session=abc; path=/\r\nSet-Cookie2: v2=\"z\"; Version=1\r\n"
                                    "Content-Length: 0\r\n\r\n");
    const std::string url = Url("/connect");
    // The first request goes out with an empty store. The reply's Set-Cookie and Set-Cookie2 are
    // stored, and the second request to the same URL sends them back.
    http.Get(url);
    http.Get(url);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // This searches the whole first request, so neither Cookie nor Cookie2 may appear anywhere in
    // it.
    EXPECT_EQ(reqs[0].find("Cookie"), std::string::npos);
    const std::string tail = reqs[1].substr(reqs[1].find("User-Agent:"));
    EXPECT_EQ(tail, "User-Agent: Mozilla/3.0 (compatible; Tidoran SMS transfer)\r\n"
                    "Cookie: session=abc\r\n"
                    "Cookie2: $Version=\"1\"; v2=\"z\"\r\n\r\n");
}

// A server cannot make the store, nor the requests, grow without bound.
TEST(CookieBounds, FiftyPerHostTheLeastRecentlyUsedGoFirst) {
    TCookieManager store;
    store.Now = [] { return kNow; };
    const TCookieUri gw = Uri("https://gw.test/");
    // Trace of the limit: keep and old arrive, and both are sent at the next line. Then keep is
    // stored again and becomes the most recent. Then 49 more arrive, giving 51 names for gw.test:
    // keep, old and c0 to c48. One must go, and old, used least recently, is the one.
    store.AddCookies({"keep=1", "old=1"}, {}, gw);
    store.CookieHeaders(gw);  // both sent: used
    // Storing a cookie under an existing name replaces it rather than adding one, so the count
    // stays at two here.
    store.AddCookies({"keep=2"}, {}, gw);  // stored again: the most recent
    std::vector<std::string> many;
    for (int i = 0; i < 49; ++i) many.push_back("c" + std::to_string(i) + "=v");
    store.AddCookies(many, {}, gw);
    // 51 cookies of gw.test came: "old", the least recently used, went.
    std::vector<std::string> names;
    for (const TCookie& c : store.Cookies()) names.push_back(c.Name);
    EXPECT_EQ(names.size(), TCookieManager::kMaxPerDomain);
    EXPECT_EQ(std::count(names.begin(), names.end(), "old"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "keep"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "c48"), 1);
    // Another host has its own fifty.
    store.AddCookies({"other=1"}, {}, Uri("https://other.test/"));
    EXPECT_EQ(store.Cookies().size(), TCookieManager::kMaxPerDomain + 1);
}

TEST(CookieBounds, ACookieOver4096BytesIsDroppedWhole) {
    TCookieManager store;
    store.Now = [] { return kNow; };
    // fits is exactly kMaxCookieBytes long with its name, and over is one byte longer.
    // overByAttributes has a short name and value but an over-long path. Only fits stays, so the
    // limit counts the whole header text, attributes included, and a cookie of exactly the limit
    // is kept.
    const std::string fits = "a=" + std::string(TCookieManager::kMaxCookieBytes - 2, 'x');
    const std::string over = "b=" + std::string(TCookieManager::kMaxCookieBytes - 1, 'x');
    const std::string overByAttributes = "c=1; path=/" + std::string(TCookieManager::kMaxCookieBytes, '/');
    // over is also passed as Set-Cookie2, so the byte limit holds for both header lists.
    store.AddCookies({fits, over, overByAttributes}, {over}, Uri("https://gw.test/"));
    ASSERT_EQ(store.Cookies().size(), 1u);
    EXPECT_EQ(store.Cookies()[0].Name, "a");
}

TEST_F(CookieWire, ThousandLargeCookiesDoNotFollowTheNextRequest) {
    // 990 Set-Cookie lines of 8 KB, then 990 of 4 KB: the next requests carry at most fifty.
    ScriptedServer& server = Serve([this](ScriptedConnection& c, int) {
        // Serves requests on one connection until ReadHead returns empty, which happens when the
        // client closes. n counts the requests, so only the first reply carries the 8000-byte
        // values.
        for (int n = 0;; ++n) {
            const std::string req = c.ReadHead();
            if (req.empty()) return;
            // The handler records each request itself, and server.requests() below reads these
            // records.
            this->server->Record(req);
            std::string reply = "HTTP/1.1 200 OK\r\n";
            const size_t size = n == 0 ? 8000 : 4000;
            for (int i = 0; i < 990; ++i)
                reply += "Set-Cookie: k" + std::to_string(i) + "=" + std::string(size, 'v') + "\r\n";
            c.Send(reply + "Content-Length: 0\r\n\r\n");
        }
    });
    const std::string url = Url("/connect");
    for (int i = 0; i < 3; ++i) http.Get(url);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Request 1 follows the reply with 8000-byte values, each over the byte limit, so none of them
    // was stored.
    EXPECT_EQ(reqs[1].find("Cookie:"), std::string::npos);  // every 8 KB cookie was dropped
    size_t lines = 0;
    // Counts "\r\nCookie:" in request 2, which follows a reply whose 4000-byte values fit. Of
    // those 990 cookies, only the per-host limit is sent. Searching from at + 1 moves past each
    // hit.
    for (size_t at = reqs[2].find("\r\nCookie:"); at != std::string::npos; at = reqs[2].find("\r\nCookie:", at + 1))
        ++lines;
    EXPECT_EQ(lines, TCookieManager::kMaxPerDomain) << reqs[2].substr(0, 2000);
    // Fifty cookies at the byte limit each, plus 4096 bytes of room for the request line and other
    // headers, bounds the whole request.
    EXPECT_LT(reqs[2].size(), TCookieManager::kMaxPerDomain * TCookieManager::kMaxCookieBytes + 4096);
}

}  // namespace
