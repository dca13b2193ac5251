#pragma once
// The HTTP client set up like the program, with a scripted peer on 127.0.0.1 that records each
// request it reads. One fixture for the tests of the client on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/http.h"
#include "net/net_test_support.h"
#include "support/program_client.h"

namespace tidoran::test {

// Polls `done` until it holds or `ms` have passed; whether it held.
inline bool PollUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { SetUpLikeTheProgram(http); }

    // A server that runs `handler` for each connection; tlsCert "" serves plain TCP.
    ScriptedServer& Serve(ScriptedServer::Handler handler, const std::string& tlsCert = "server") {
        server = std::make_unique<ScriptedServer>(tlsCert, std::move(handler));
        return *server;
    }

    // A server that records every request of a connection and answers each with `response`,
    // keeping the connection open.
    ScriptedServer& Answer(const std::string& response, const std::string& tlsCert = "server") {
        return Serve(
            [this, response](ScriptedConnection& c, int) {
                for (;;) {
                    const std::string req = c.ReadRequest();
                    if (req.empty()) return;
                    server->Record(req);
                    c.Send(response);
                }
            },
            tlsCert);
    }

    // https://localhost:PORT + path, on the server made last.
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(server->port()) + path;
    }

    net::THttpClient http;
    std::unique_ptr<ScriptedServer> server;  // ended before the client
};

}  // namespace tidoran::test
