#include "support/servers.h"

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace tidoran::test {
namespace fs = std::filesystem;

GatewayStandIn::GatewayStandIn(std::vector<std::string> extraArgs) {
    const fs::path ca = TestAuthorityDir();
    std::vector<std::string> args{(BinaryDir() / "bin" / "tidoran-gateway").string(),
                                  "--port", "0", "--cert", (ca / "server.pem").string(), "--key",
                                  (ca / "server.key").string(), "--out", out().string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const fs::path stdoutFile = dir_ / "stdout", stderrFile = dir_ / "stderr";
    child_ = std::make_unique<Child>(args, std::vector<std::string>{}, stdoutFile, stderrFile);
    // "listening on ADDRESS:PORT": 127.0.0.1 unless the extra arguments chose another address.
    const std::string prefix = "listening on ";
    const bool listening = WaitUntil(
        [&] {
            const std::string text = ReadFile(stdoutFile);
            const size_t end = text.find('\n');
            if (text.rfind(prefix, 0) != 0 || end == std::string::npos) return !child_->Running();
            const std::string where = text.substr(prefix.size(), end - prefix.size());
            address_ = where.substr(0, where.rfind(':'));
            port_ = std::stoi(where.substr(where.rfind(':') + 1));
            return true;
        },
        15);
    if (listening && port_ > 0) return;
    Stop();
    throw std::runtime_error("the gateway stand-in did not start: " + ReadFile(stderrFile));
}

GatewayStandIn::~GatewayStandIn() { Stop(); }

int GatewayStandIn::Stop() {
    if (!child_) return -1;
    child_->Signal(SIGTERM);
    return WaitExit(10);
}

int GatewayStandIn::WaitExit(int seconds) {
    if (!child_) return -1;
    const int status = child_->Wait(seconds);
    child_.reset();
    return status;
}

std::vector<std::string> GatewayStandIn::Lines(const std::string& file) const {
    return test::Lines(out() / file);
}

ScriptedHttpsServer::ScriptedHttpsServer(std::vector<Reply> script) : script_(std::move(script)) {
    const fs::path ca = TestAuthorityDir();
    server_ = std::make_unique<httplib::SSLServer>((ca / "server.pem").c_str(), (ca / "server.key").c_str());
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
        const int n = requests_.fetch_add(1);
        const Reply& reply = script_[std::min<size_t>(static_cast<size_t>(n), script_.size() - 1)];
        res.status = reply.status;
        if (reply.chunked) {
            auto body = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider("text/html", [body](size_t, httplib::DataSink& sink) {
                sink.write(body->data(), body->size());
                sink.done();
                return true;
            });
        } else {
            res.set_content(reply.body, "text/html");
        }
    };
    server_->set_keep_alive_max_count(1);  // no idle connection to wait for when stopping
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
    server_->stop();
    thread_.join();
}

}  // namespace tidoran::test
