// Upload throughput: a POST of several MiB over TLS to cpp-httplib's server on 127.0.0.1, by the
// program's HTTP client and by curl against the same server.
//   build/bin/net_upload_bench [--benchmark_filter=...]
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/http.h"
#include "support/program_client.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    Fixture() {
        dir = fs::temp_directory_path() / ("tidoran-net-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string cmd = std::string("'") + TIDORAN_SOURCE_DIR + "/scripts/make-test-ca' '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
        server->Post("/POSTSMSDATA", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
            size_t total = 0;
            read([&](const char*, size_t n) {
                total += n;
                return true;
            });
            res.set_content("Authentication is required! " + std::to_string(total), "text/plain");
        });
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Fixture() {
        server->stop();
        thread.join();
        fs::remove_all(dir);
    }
    std::string Url() const { return "https://localhost:" + std::to_string(port) + "/POSTSMSDATA"; }
};

Fixture& TheFixture() {
    static Fixture f;
    return f;
}

std::string Payload(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

void BM_UploadHttpClient(benchmark::State& state) {
    Fixture& f = TheFixture();
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::istringstream body(Payload(size));
    tidoran::net::THttpClient http;
    tidoran::test::SetProgramCredentials(http);
    http.Request().SetContentType("text/html");
    int64_t events = 0;
    http.OnWork = [&](tidoran::net::TWorkMode, int64_t) { ++events; };
    for (auto _ : state) {
        std::ostringstream reply;
        http.Post(f.Url(), body, reply);
        if (reply.str() != "Authentication is required! " + std::to_string(size)) state.SkipWithError("bad reply");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["progress_events"] = benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}

void BM_UploadCurl(benchmark::State& state) {
    Fixture& f = TheFixture();
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    const fs::path file = f.dir / "payload.bin";
    std::ofstream(file, std::ios::binary) << Payload(size);
    const std::string cmd = "curl -s -o /dev/null --cacert '" + (f.dir / "ca.pem").string() + "' -u " +
                            tidoran::test::kGatewayUserColonPassword +
                            " -H 'Content-Type: text/html' -H 'Expect:' --data-binary @'" + file.string() + "' '" +
                            f.Url() + "'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

BENCHMARK(BM_UploadHttpClient)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadCurl)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
