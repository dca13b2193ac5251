#include "support/servers.h"

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tidoran::test {
namespace fs = std::filesystem;

const fs::path& TestAuthorityDir() {
    static TempDir* dir = [] {
        auto* d = new TempDir;  // lives for the whole process
        const ProcessResult r =
            RunProcess({"/bin/bash", (SourceDir() / "scripts" / "make-test-ca").string(), d->path().string()});
        if (r.exitCode != 0) throw std::runtime_error("make-test-ca failed: " + r.err);
        setenv("SSL_CERT_FILE", (d->path() / "ca.pem").c_str(), 1);
        return d;
    }();
    return dir->path();
}

GatewayStandIn::GatewayStandIn(std::vector<std::string> extraArgs) {
    const fs::path ca = TestAuthorityDir();
    std::vector<std::string> args{(BinaryDir() / "bin" / "tidoran-gateway").string(),
                                  "--port", "0", "--cert", (ca / "server.pem").string(), "--key",
                                  (ca / "server.key").string(), "--out", out().string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const std::string stdoutFile = (dir_ / "stdout").string(), stderrFile = (dir_ / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    // "listening on ADDRESS:PORT": 127.0.0.1 unless the extra arguments chose another address.
    const std::string prefix = "listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text;
        try {
            text = ReadFile(stdoutFile);
        } catch (...) {
        }
        if (const size_t end = text.find('\n'); text.rfind(prefix, 0) == 0 && end != std::string::npos) {
            const std::string where = text.substr(prefix.size(), end - prefix.size());
            address_ = where.substr(0, where.rfind(':'));
            port_ = std::stoi(where.substr(where.rfind(':') + 1));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    throw std::runtime_error("the gateway stand-in did not start: " + ReadFile(stderrFile));
}

GatewayStandIn::~GatewayStandIn() { Stop(); }

int GatewayStandIn::Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return WaitExit(10);
}

int GatewayStandIn::WaitExit(int seconds) {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t waited = 0;  // the child once it has ended; -1 when it cannot be waited for
    for (int i = 0; i < seconds * 50 && waited == 0; ++i) {
        waited = waitpid(pid_, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waited == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    const bool exited = waited == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> GatewayStandIn::Lines(const std::string& file) const {
    std::vector<std::string> lines;
    if (!fs::exists(out() / file)) return lines;
    std::istringstream in(ReadFile(out() / file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int ClosedPort() {
    // Bind a port and close it again: nothing listens there afterwards.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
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
