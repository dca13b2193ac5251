#pragma once
// Real peers for the program's tests, all on 127.0.0.1: a throw-away certificate authority, the
// gateway stand-in as a separate process, and a small scripted HTTPS server (cpp-httplib).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

namespace httplib { class SSLServer; }

namespace tidoran::test {

// build/bin/tidoran-gateway on a free port, stopped with SIGTERM when the object goes. It listens on
// 127.0.0.1 unless `extraArgs` hold another --listen address.
class GatewayStandIn {
public:
    explicit GatewayStandIn(std::vector<std::string> extraArgs = {});
    ~GatewayStandIn();
    GatewayStandIn(const GatewayStandIn&) = delete;
    GatewayStandIn& operator=(const GatewayStandIn&) = delete;

    int port() const { return port_; }
    std::string host() const { return address_ + ":" + std::to_string(port_); }
    std::filesystem::path out() const { return dir_ / "out"; }
    std::vector<std::string> Lines(const std::string& file) const;  // of a file in out()
    std::vector<std::string> Requests() const { return Lines("requests.log"); }
    std::vector<std::string> Sms() const { return Lines("sms.jsonl"); }
    // SIGTERM, then the exit status as a shell reports it (-1 when it did not end within 10 s
    // and was killed, or was not running).
    int Stop();
    // Waits for the stand-in to end by itself; killed after `seconds`. The exit status as Stop's.
    int WaitExit(int seconds);

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    std::string address_;
    int port_ = 0;
};

// An HTTPS server that answers request n with the nth reply of its script (the last repeats).
class ScriptedHttpsServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool chunked = false;  // sent without a length, so the client cannot know the size
    };
    explicit ScriptedHttpsServer(std::vector<Reply> script);
    ~ScriptedHttpsServer();
    ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
    ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::vector<Reply> script_;
    std::atomic<int> requests_{0};
    int port_ = 0;
};

}  // namespace tidoran::test
