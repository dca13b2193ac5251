// The URL unit: splitting, path folding, ports, and URLs read against the URI kept from the last.
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "net/errors.h"
#include "net/url.h"

using namespace tidoran::net;
using tidoran::test::ErrorOf;

// The path keeps its trailing slash and the last segment is split off as the document; the
// bracketed IPv6 host comes back without brackets, and params stop before the fragment.
TEST(SplitUrl, EveryPart) {
    const TUrlParts u = SplitUrl("https://user:pass@[::1]:8443/a/b/doc.html?x=1&y=2#frag");
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.user, "user");
    EXPECT_EQ(u.password, "pass");
    EXPECT_TRUE(u.hasPassword);
    EXPECT_EQ(u.host, "::1");
    EXPECT_EQ(u.port, "8443");
    EXPECT_EQ(u.path, "/a/b/");
    EXPECT_EQ(u.document, "doc.html");
    EXPECT_EQ(u.params, "x=1&y=2");

    // A relative reference has no scheme, host or port, and its ".." stays in the path unfolded.
    const TUrlParts r = SplitUrl("../c/d?e");
    EXPECT_EQ(r.scheme + r.host + r.port, "");
    EXPECT_EQ(r.path, "../c/");
    EXPECT_EQ(r.document, "d");
    EXPECT_EQ(r.params, "e");
}

TEST(NormalizePath, FoldsDotsAndDoubleSlashes) {
    EXPECT_EQ(NormalizePath("/a/./b/../c/"), "/a/c/");
    // ".." above the root is dropped rather than refused, and the doubled slash folds to one.
    EXPECT_EQ(NormalizePath("/../../x//y/"), "/x/y/");
    EXPECT_EQ(NormalizePath(""), "/");
}

TEST(Ports, OneTo65535OrRefusedBeforeConnecting) {
    struct {
        const char* port;
        int expected;  // 0: refused
    } const cases[] = {{"1", 1},      {"443", 443}, {"65535", 65535}, {" 8443 ", 8443}, {"0", 0},
                       {"65536", 0},  {"100000", 0}, {"-1", 0},       {"99999999999999999999999", 0},
                       {"http", 80},  {"", 80}};  // not a number: the fallback
    // An expected value of 0 means PortNumber must throw EInvalidPort; text that is not a number
    // at all takes the fallback 80 instead of being refused, while surrounding spaces are
    // tolerated.
    for (const auto& c : cases) {
        if (c.expected == 0) {
            EXPECT_THROW(PortNumber(c.port, 80, "gw.test"), EInvalidPort) << c.port;
        } else {
            EXPECT_EQ(PortNumber(c.port, 80, "gw.test"), c.expected) << c.port;
        }
    }
    // The message quotes the port text as given and names the host it was meant for.
    EXPECT_EQ(ErrorOf<EInvalidPort>([] { PortNumber("100000", 80, "127.0.0.1"); }),
              "Invalid port 100000 for 127.0.0.1: a port is a number from 1 to 65535.");
    EXPECT_EQ(ErrorOf<EInvalidPort>([] { CheckPort(100000, "proxy port"); }),
              "Invalid proxy port 100000: a port is a number from 1 to 65535.");
    EXPECT_NO_THROW(CheckPort(65535, "proxy port"));
    EXPECT_THROW(CheckPort(0, "proxy port"), EInvalidPort);
}

// A relative URL is read against the last one and keeps its host and port; the Host header leaves
// out the scheme's own port, but the tunnel target always carries one, e.g. "[::1]:80".
TEST(Uri, RelativeUrlsKeepHostPortAndScheme) {
    TUri uri;
    uri.Resolve("https://gw.test:8443/dir/doc?x=1");
    EXPECT_EQ(uri.Target(), "/dir/doc?x=1");
    EXPECT_EQ(uri.HostHeader(), "gw.test:8443");
    EXPECT_EQ(uri.TunnelTarget(), "gw.test:8443");
    uri.Resolve("other");
    EXPECT_EQ(uri.Target(), "/dir/other");
    EXPECT_EQ(uri.HostHeader(), "gw.test:8443");
    uri.Resolve("../up/./x");
    EXPECT_EQ(uri.Target(), "/up/x");
    uri.Resolve("https://second.test/p");  // another host, on the scheme's own port
    EXPECT_EQ(uri.HostHeader(), "second.test");
    EXPECT_TRUE(uri.Https());
    uri.Resolve("http://[::1]/");
    EXPECT_EQ(uri.HostHeader(), "[::1]");
    EXPECT_EQ(uri.TunnelTarget(), "[::1]:80");
}

TEST(Uri, ARefusedUrlLeavesTheUriAsItWas) {
    TUri uri;
    EXPECT_THROW(uri.Resolve("ftp://gw.test/x"), EUnknownProtocol);
    uri.Resolve("https://gw.test/connect");
    EXPECT_THROW(uri.Resolve("https://gw.test:100000/POSTSMSDATA"), EInvalidPort);
    EXPECT_THROW(uri.Resolve("https://gw.test:0/"), EInvalidPort);
    EXPECT_EQ(uri.HostHeader(), "gw.test");
    EXPECT_EQ(uri.Target(), "/connect");
    // The same scheme refused at the start is accepted once an explicit port is given.
    uri.Resolve("ftp://gw.test:21/x");  // another scheme with its port is taken
    EXPECT_EQ(uri.HostHeader(), "gw.test:21");
}
