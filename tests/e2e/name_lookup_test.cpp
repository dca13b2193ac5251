// The connection test of the program against a name server that never answers: it ends with the
// requests' deadlines, and says which host it could not look up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/testsupport.h"

namespace {

using namespace tidoran::test;

TEST(NameLookup, AnUnansweringNameServerEndsTheConnectionTestNamingTheHost) {
    // Takes every query and answers none.
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(dns, reinterpret_cast<sockaddr*>(&addr), &len);
    TempDir dir;
    const std::vector<std::string> env = {
        "TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + (dir / "work").string(),
        "TIDORAN_GATEWAY_HOSTS=sms-gateway.test", "TIDORAN_TEST_DNS_SERVER=127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
        "TIDORAN_TEST_REQUEST_DEADLINE_MS=800", "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string()};
    ASSERT_EQ(RunProcess({TIDORAN_PROGRAM, "--reg-set", "HKLM", "SOFTWARE\\Verdalund\\SMSServer",
                          "AlwaysConnectedToInternet", "YES"},
                         env)
                  .exitCode,
              0);
    const ProcessResult r = RunProcess({TIDORAN_PROGRAM, "--test-connection"}, env, 60);
    ::close(dns);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("no answer to the name lookup of sms-gateway.test"), std::string::npos) << r.err;
}

}  // namespace
