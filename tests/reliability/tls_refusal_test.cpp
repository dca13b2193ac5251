// The program refuses gateways it must not talk to before it sends a single request byte: real
// TLS servers (openssl s_server) on 127.0.0.1 with an untrusted, expired or wrong-host certificate,
// TLS 1.0 only, or anonymous ciphers only, reached by address and by host name ("localhost", which
// the certificates name as well). The server prints whatever it receives, so a request that got
// through would show in its output.
#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "reliability/harness.h"

namespace tidoran::reliability {
namespace {

struct TlsCase {
    const char* name;
    const char* cert;  // in the test authority's folder, without ".pem"
    std::vector<std::string> options;
    std::vector<std::string> willingClient;  // s_client options that do get a session: the server really offers it
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class OpenSslServer {
public:
    OpenSslServer(const fs::path& dir, const TlsCase& c)
        : out_(dir / (std::string(c.name) + ".server")), err_(dir / (std::string(c.name) + ".server-err")) {
        const fs::path ca = test::TestAuthorityDir();
        std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                      (ca / (std::string(c.cert) + ".pem")).string(), "-key",
                                      (ca / (std::string(c.cert) + ".key")).string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        child_ = std::make_unique<Child>(argv, std::vector<std::string>{"OPENSSL_CONF=/dev/null"}, out_, err_,
                                         Child::Options{.openStdin = true});
        const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
        std::smatch m;
        std::string text;
        WaitUntil(
            [&] {
                text = test::ReadFile(out_);
                return std::regex_search(text, m, accept) || !child_->Running();
            },
            15);
        if (!std::regex_search(text, m, accept)) throw std::runtime_error("s_server did not start: " + text);
        port_ = std::stoi(m[1]);
    }
    int port() const { return port_; }
    std::string Output() const { return test::ReadFile(out_); }  // what it received, among its notes
    std::string Errors() const { return test::ReadFile(err_); }
    bool SawRequest() const {
        const std::string o = Output();
        return o.find("GET /") != std::string::npos || o.find("POST /") != std::string::npos ||
               o.find("Authorization") != std::string::npos;
    }

private:
    fs::path out_, err_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

const TlsCase kRefused[] = {
    {"Untrusted", "selfsigned", {}, {}},
    {"Expired", "expired", {}, {}},
    {"WrongHost", "wronghost", {}, {}},
    {"Tls10Only", "server", {"-tls1", "-cipher", "ALL:@SECLEVEL=0"}, {"-tls1", "-cipher", "ALL:@SECLEVEL=0"}},
    {"AnonymousCiphersOnly",
     "server",
     {"-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"},
     {"-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"}},
};

// How the program names the gateway: the address is checked against the certificate's addresses,
// the host name against its names.
struct Reach {
    const char* name;
    const char* host;
};
void PrintTo(const Reach& r, std::ostream* os) { *os << r.name; }

class TlsRefusal : public ::testing::TestWithParam<std::tuple<TlsCase, Reach>> {};

TEST_P(TlsRefusal, NoRequestByteReachesTheServer) {
    const auto& [c, reach] = GetParam();
    Installation inst(1);
    OpenSslServer server(inst.root(), c);
    inst.extraEnv = {std::string("TIDORAN_GATEWAY_HOSTS=") + reach.host + ":" + std::to_string(server.port()),
                     // A refusal is final: a short deadline keeps any waiting from hiding one.
                     "TIDORAN_TEST_REQUEST_DEADLINE_MS=5000"};
    const auto r = inst.Run({"--test-connection"}, server.port(), 60);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("Det gick inte att ansluta till Internet"), std::string::npos) << r.err;
    EXPECT_FALSE(server.SawRequest()) << server.Output();
    // It was this server that refused or was refused, not an empty port.
    EXPECT_NE(server.Errors().find("ERROR"), std::string::npos) << server.Errors();
    for (const std::string& s : Secrets()) EXPECT_EQ(r.err.find(s), std::string::npos);

    if (!c.willingClient.empty()) {
        // The same server does make a session with a client that accepts its terms.
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(server.port())};
        argv.insert(argv.end(), c.willingClient.begin(), c.willingClient.end());
        const test::ProcessResult client = test::RunProcess(argv, {"OPENSSL_CONF=/dev/null"}, 30);
        EXPECT_NE(client.out.find("Cipher is "), std::string::npos) << client.out << client.err;
        EXPECT_EQ(client.out.find("Cipher is (NONE)"), std::string::npos) << client.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Server, TlsRefusal,
                         ::testing::Combine(::testing::ValuesIn(kRefused),
                                            ::testing::Values(Reach{"ByAddress", "127.0.0.1"},
                                                              Reach{"ByHostName", "localhost"})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// The control: against a trusted server the same run does send its request, so the check above
// would see one.
TEST(TlsRefusalControl, ATrustedServerSeesTheRequest) {
    Installation inst(1);
    OpenSslServer server(inst.root(), {"Trusted", "server", {}, {}});
    auto run = inst.Start({"--test-connection"}, server.port());
    EXPECT_TRUE(WaitUntil([&] { return server.SawRequest(); }, 60)) << server.Output();
    run->Kill();
}

}  // namespace
}  // namespace tidoran::reliability
