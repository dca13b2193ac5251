// The gateway stand-in as a process on 127.0.0.1, spoken to over HTTPS by cpp-httplib's client and curl.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "support/program_client.h"
#include "common/text.h"
#include "crypto/cipher.h"
#include "support/servers.h"
#include "support/testsupport.h"

using namespace tidoran;
using tidoran::test::ReadFile;
using tidoran::test::TempDir;
using tidoran::test::WriteFile;
namespace fs = std::filesystem;

namespace {

const char* const kMarker = "Authentication is required!";

// The executable is taken from the build tree's bin folder, so the tests run the program this
// build made, not one found on PATH.
fs::path GatewayBinary() { return tidoran::test::BinaryDir() / "bin" / "tidoran-gateway"; }

// Client trusts only ca.pem from this folder, so every HTTPS request fails unless the server's
// certificate was issued by the test authority.
const fs::path& CaDir() { return tidoran::test::TestAuthorityDir(); }

struct RunResult {
    int status;  // -1 when it did not end by itself
    std::string out, err;
};

// Runs the program to its end (for --help and bad options).
RunResult RunToEnd(const std::vector<std::string>& args) {
    // Options follow the program's path, so argv[0] is always the gateway executable and args are
    // passed unchanged.
    std::vector<std::string> argv{GatewayBinary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tidoran::test::ProcessResult r = tidoran::test::RunProcess(argv, {}, 10);
    return {r.exitCode, std::move(r.out), std::move(r.err)};
}

// A running stand-in with its own output folder, and clients for it.
class Gateway : public tidoran::test::GatewayStandIn {
public:
    using GatewayStandIn::GatewayStandIn;

    // Each call makes a new client that verifies the server against the test authority.
    // withCredentials=false leaves out Basic auth, so a test can send none or set wrong ones
    // itself. readTimeout is in seconds, as cpp-httplib's set_read_timeout takes it.
    std::unique_ptr<httplib::SSLClient> Client(bool withCredentials = true, int readTimeout = 10) const {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port());
        c->set_ca_cert_path((CaDir() / "ca.pem").string());
        c->enable_server_certificate_verification(true);
        c->set_connection_timeout(5);
        c->set_read_timeout(readTimeout);
        if (withCredentials) c->set_basic_auth(test::kGatewayUser, test::kGatewayPassword);
        return c;
    }
};

// Gives a label, not a bool, so a failed EXPECT_EQ prints which way the body went.
std::string Contains(const std::string& body) { return body.find(kMarker) != std::string::npos ? "marker" : "no marker"; }

// A batch as the program writes it: Windows-1252, CR LF.
std::string SampleBatch() {
    // Written as UTF-8 here and converted, so the bytes are Windows-1252 as the uploading program
    // sends them. The values hold non-ASCII letters, the euro sign, double quotes, '=' and a
    // backslash, and SMS2 has an empty MOBIL, so the JSON escaping and encoding are exercised.
    return text::Utf8ToCp1252(
        "[Message]\r\nType=SMS\r\nFromName=tB4-ok-mWz\r\nPassword=Hvm-Ra-qLe\r\nFromComputerName=\r\n"
        "Dorvex.exe-version=Verdalund 1.00\r\n"
        "[SMS1]\r\nID=17\r\nNAMN=Åsa Öberg\r\nMOBIL=0701234567\r\nSMSDATUM=2026-12-24 10:00:00\r\n"
        "NOTE=pris 5 € \"inkl\" a=b\\c\r\nSENDSMS=F\r\nKUNDLOPNR=1\r\nSMSTEXT=1\r\n"
        "[SMS2]\r\nID=18\r\nNAMN=Lill-Björn\r\nMOBIL=\r\nKUNDLOPNR=1\r\nSMSTEXT=1\r\n");
}

// The cipher works on paths, so the batch goes through two files in a temporary folder, and the
// enciphered file's bytes become the upload body.
std::string Encipher(const std::string& batch, const crypto::TKey128& key) {
    TempDir dir;
    WriteFile(dir / "batch", batch);
    crypto::TBlowfishCipher cipher;
    cipher.SetKey(key);
    cipher.EncryptFile(dir / "batch", dir / "errors.zip");
    return ReadFile(dir / "errors.zip");
}

// The key the build configures as hex; a gateway started without --cipher-key must decipher bodies
// enciphered with it.
const crypto::TKey128 kBuildKey = crypto::KeyFromHex(build::kCipherKeyHex);

}  // namespace

// Three requests go out in order: the right credentials, none at all, then the right user with a
// wrong password. Only the first may get the 200 and the marker.
TEST(Gateway, ConnectAnswersWithMarkerAndDemandsCredentials) {
    Gateway gw;
    auto ok = gw.Client()->Get("/connect");
    ASSERT_TRUE(ok) << httplib::to_string(ok.error());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(Contains(ok->body), "marker");

    auto none = gw.Client(false)->Get("/connect");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    // rfind with position 0 is a starts-with test, so the challenge must begin with Basic realm="
    // whatever realm name follows.
    EXPECT_EQ(none->get_header_value("WWW-Authenticate").rfind("Basic realm=\"", 0), 0u);
    EXPECT_EQ(Contains(none->body), "no marker");

    auto wrong = gw.Client(false);
    wrong->set_basic_auth(test::kGatewayUser, "wrong");
    auto refused = wrong->Get("/connect");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // The third line says auth=yes although the password was wrong, so the log records whether
    // credentials were sent, not whether they matched.
    EXPECT_EQ(gw.Lines("requests.log"), (std::vector<std::string>{"GET /connect auth=yes", "GET /connect auth=no",
                                                                   "GET /connect auth=yes"}));
    // 0 is the gateway's own exit status; a process that had to be killed reports -1.
    EXPECT_EQ(gw.Stop(), 0);
}

TEST(Gateway, CurlWithTheTestAuthority) {
    // command -v fails when curl is not on PATH, which skips the test instead of failing it.
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    Gateway gw;
    // The CA path is single-quoted for the shell, and the credentials go to -u as one
    // user:password word. -sS sends only errors to stderr, which popen does not capture.
    const std::string cmd = "curl -sS --max-time 10 --cacert '" + (CaDir() / "ca.pem").string() +
                            "' -u " + test::kGatewayUserColonPassword + " https://127.0.0.1:" + std::to_string(gw.port()) +
                            "/connect";
    // pclose as the deleter closes the pipe and waits for curl even when an ASSERT returns early.
    std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), &pclose);
    ASSERT_TRUE(p);
    std::string body;
    char buf[512];
    // fread returns 0 at the end of curl's output; body then holds all of stdout.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) body.append(buf, n);
    EXPECT_EQ(Contains(body), "marker") << body;
}

TEST(Gateway, CustomCredentials) {
    // Both forms are used: --user=value and --password followed by a separate argument. The
    // password holds a colon, so the 200 below shows the server splits the Basic credentials at
    // the first colon only.
    Gateway gw({"--user=alice", "--password", "s3cret:x"});
    // Once other credentials are configured, the built-in test ones are refused.
    EXPECT_EQ(gw.Client()->Get("/connect")->status, 401);
    auto c = gw.Client(false);
    c->set_basic_auth("alice", "s3cret:x");
    EXPECT_EQ(c->Get("/connect")->status, 200);
}

TEST(Gateway, UploadIsDecipheredStoredAndListed) {
    Gateway gw;
    const std::string batch = SampleBatch();
    auto res = gw.Client()->Post("/POSTSMSDATA", Encipher(batch, kBuildKey), "text/html");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Contains(res->body), "marker");
    // The stored file must equal the deciphered bytes exactly, still Windows-1252 with CR LF.
    // EXPECT_TRUE on == keeps those bytes out of a failure message.
    EXPECT_TRUE(ReadFile(gw.out() / "batch-0001.ini") == batch);

    // Each SMS section becomes one JSON line, with its fields in file order and converted to
    // UTF-8. The Message section is not listed.
    const std::vector<std::string> lines = gw.Lines("sms.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"batch":"batch-0001.ini","section":"SMS1","fields":{"ID":"17","NAMN":"Åsa Öberg",)"
              R"("MOBIL":"0701234567","SMSDATUM":"2026-12-24 10:00:00","NOTE":"pris 5 € \"inkl\" a=b\\c",)"
              R"("SENDSMS":"F","KUNDLOPNR":"1","SMSTEXT":"1"}})");
    EXPECT_EQ(lines[1], R"({"batch":"batch-0001.ini","section":"SMS2","fields":{"ID":"18","NAMN":"Lill-Björn",)"
                        R"("MOBIL":"","KUNDLOPNR":"1","SMSTEXT":"1"}})");

    // A batch without bookings is accepted too; batches are numbered.
    const std::string empty = text::Utf8ToCp1252("[Message]\r\nType=SMS\r\nFromName=x\r\nPassword=y\r\n");
    // The second upload is stored as batch-0002.ini. With only a Message section, it adds no line
    // to sms.jsonl.
    res = gw.Client()->Post("/POSTSMSDATA", Encipher(empty, kBuildKey), "text/html");
    ASSERT_TRUE(res);
    EXPECT_EQ(Contains(res->body), "marker");
    EXPECT_EQ(ReadFile(gw.out() / "batch-0002.ini"), empty);
    EXPECT_EQ(gw.Lines("sms.jsonl").size(), 2u);
}

TEST(Gateway, CipherKeyOption) {
    const crypto::TKey128 zero{};
    // The body is enciphered with the key given by the option rather than the build key, so a 200
    // and two listed sections show the option replaced it.
    Gateway gw({"--cipher-key", "00000000000000000000000000000000"});
    EXPECT_EQ(gw.Client()->Post("/POSTSMSDATA", Encipher(SampleBatch(), zero), "text/html")->status, 200);
    EXPECT_EQ(gw.Lines("sms.jsonl").size(), 2u);
}

TEST(Gateway, BodiesThatDoNotDecipherOrParseAreRefused) {
    Gateway gw;
    // The first three bodies fail at deciphering. The last three decipher but are rejected when
    // read as INI, as their names say.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"not a multiple of 8", "garbage"},
        {"count byte above 7", std::string(16, '\xff')},
        {"not INI", Encipher("just some text\r\nwithout sections\r\n", kBuildKey)},
        {"value before a section", Encipher("Type=SMS\r\n[Message]\r\n", kBuildKey)},
        {"no Message section", Encipher("[SMS1]\r\nID=1\r\n", kBuildKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = gw.Client()->Post("/POSTSMSDATA", c.body, "text/html");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(Contains(res->body), "no marker");
    }
    // No refused body leaves a batch or a JSON line behind, so storing happens only after
    // deciphering and parsing succeed.
    EXPECT_FALSE(fs::exists(gw.out() / "batch-0001.ini"));
    EXPECT_FALSE(fs::exists(gw.out() / "sms.jsonl"));
}

TEST(Gateway, FaultModes) {
    // One enciphered upload is reused by every case; each case starts a gateway of its own, so
    // batch-0001.ini and requests.log begin empty each time.
    const std::string upload = Encipher(SampleBatch(), kBuildKey);
    // What a client sees: a status, or 0 when the reply broke off.
    const struct {
        std::vector<std::string> options;
        int getStatus;
        std::string getBody;
        int postStatus;
        std::string postBody;
        bool stored;
    } cases[] = {
        {{"--fault=no-marker"}, 200, "no marker", 200, "no marker", false},
        {{"--fault=status-500"}, 500, "no marker", 500, "no marker", false},
        {{"--fault=always-401"}, 401, "no marker", 401, "no marker", false},
        {{"--fault=close-mid-reply"}, 0, "", 0, "", true},
        {{"--fault", "status-500", "--fault-on", "post"}, 200, "marker", 500, "no marker", false},
        {{"--fault=no-marker", "--fault-on=post"}, 200, "marker", 200, "no marker", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + (c.options.size() > 2 ? " on post" : ""));
        Gateway gw(c.options);
        auto get = gw.Client()->Get("/connect");
        auto post = gw.Client()->Post("/POSTSMSDATA", upload, "text/html");
        // A status of 0 in the table means the client got no response object at all.
        if (c.getStatus == 0) {
            EXPECT_FALSE(get);
        } else {
            ASSERT_TRUE(get) << httplib::to_string(get.error());
            EXPECT_EQ(get->status, c.getStatus);
            EXPECT_EQ(Contains(get->body), c.getBody);
        }
        if (c.postStatus == 0) {
            EXPECT_FALSE(post);
        } else {
            ASSERT_TRUE(post) << httplib::to_string(post.error());
            EXPECT_EQ(post->status, c.postStatus);
            EXPECT_EQ(Contains(post->body), c.postBody);
        }
        // A 401 must still carry the challenge header, even when it comes from a fault.
        if (c.getStatus == 401) {
            EXPECT_TRUE(get->has_header("WWW-Authenticate"));
        }
        // Only close-mid-reply expects the batch stored. The connection breaks after the upload
        // was kept, while every other row leaves nothing stored.
        EXPECT_EQ(fs::exists(gw.out() / "batch-0001.ini"), c.stored);
        // Both requests are logged in every mode, even when the reply breaks off, so logging comes
        // before the fault acts.
        EXPECT_EQ(gw.Lines("requests.log").size(), 2u);
        EXPECT_EQ(gw.Stop(), 0);
    }
}

TEST(Gateway, StallAnswersLateAndStopsAtOnceOnSigterm) {
    Gateway gw({"--fault=stall", "--stall-seconds=2"});
    // A 1 second read timeout is shorter than the 2 second stall, so this client gets no response.
    // The 10 second client below outlasts the stall and gets the marker.
    auto early = gw.Client(true, 1)->Get("/connect");
    EXPECT_FALSE(early);
    auto late = gw.Client(true, 10)->Get("/connect");
    ASSERT_TRUE(late) << httplib::to_string(late.error());
    EXPECT_EQ(Contains(late->body), "marker");

    Gateway longStall({"--fault=stall", "--stall-seconds=600"});
    // A 600 second stall with a 30 second client keeps the thread's request blocked in the server
    // while Stop is called.
    std::thread waiting([&] { longStall.Client(true, 30)->Get("/connect"); });
    // The request has arrived once it is logged.
    for (int i = 0; i < 250 && longStall.Lines("requests.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Polling up to 250 times at 20 ms, about 5 seconds, makes sure Stop meets a request that is
    // already stalled rather than racing its arrival.
    EXPECT_EQ(longStall.Stop(), 0);  // killed (-1) if the stall held it beyond 10 s
    // The thread is joined once its request has ended, either because the server went away or
    // because its own timeout ran out.
    waiting.join();
}

TEST(Gateway, MaxRequestsEndsTheServer) {
    // The refused request counts too. After the second request the process ends without Stop, and
    // WaitExit reports its exit status.
    Gateway gw({"--max-requests=2"});
    EXPECT_EQ(gw.Client()->Get("/connect")->status, 200);
    EXPECT_EQ(gw.Client(false)->Get("/connect")->status, 401);
    EXPECT_EQ(gw.WaitExit(10), 0);
}

TEST(GatewayOptions, HelpNamesEveryOption) {
    // The fault mode names must appear in the help text as well as the options.
    const RunResult r = RunToEnd({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--listen", "--port", "--cert", "--key", "--cipher-key", "--user", "--password",
                               "--out", "--fault", "--fault-on", "--stall-seconds", "--max-requests", "--help",
                               "no-marker", "status-500", "close-mid-reply", "stall", "always-401"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(GatewayOptions, BadOptionsGiveUsageAndStatus2) {
    // Most cases add --cert and --key, so the usage error comes from the option under test and not
    // from a missing certificate. The empty case shows that a certificate is required.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--port"},
        {"--port=abc", "--cert=c", "--key=k"},
        {"--port=70000", "--cert=c", "--key=k"},
        {"--fault=sideways", "--cert=c", "--key=k"},
        {"--fault-on=get", "--cert=c", "--key=k"},
        {"--cipher-key=1234", "--cert=c", "--key=k"},
        {"--max-requests=-1", "--cert=c", "--key=k"},
        {"stray", "--cert=c", "--key=k"},
        {},  // no certificate
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = RunToEnd(args);
        // Status 2 with the usage text on stderr sets option errors apart from failures at
        // start-up, which give 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Usage: tidoran-gateway"), std::string::npos) << r.err;
    }
}

TEST(GatewayOptions, UnreadableCertificateGivesStatus1) {
    TempDir dir;
    // The options are valid but name files that do not exist, so parsing passes and loading the
    // certificate fails.
    const RunResult r = RunToEnd({"--port=0", "--cert", (dir / "none.pem").string(), "--key", (dir / "none.key").string(),
                             "--out", (dir / "out").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
}
