/*
 * Sets up the network tests: it builds a throwaway certificate authority once per build tree and
 * makes OpenSSL in every test program trust it through a global gtest environment. It runs a
 * loopback server, plain or TLS, whose accept thread hands each connection to its own worker
 * thread running a caller's handler. A ScriptedConnection reads requests framed by the blank line
 * and Content-Length, keeping any extra bytes for the next read. The server's request log and
 * descriptor list are shared between threads under one mutex. Its destructor shuts sockets down
 * before joining, so handlers blocked in a read return. Child processes and port probes complete
 * the support.
 */
#include "net/net_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/testsupport.h"

namespace tidoran::test {

namespace fs = std::filesystem;

// The function-local static runs the body at most once per process, and the flock serialises
// separate test processes, so only one of them runs the script while the others wait and then
// reuse its result.
const fs::path& TestCaDir() {
    static const fs::path dir = [] {
        // Made once per build tree: the script costs a second or more, and every test case runs
        // in its own process.
        const fs::path dir = BinaryDir() / "tests" / "net" / "test-ca";
        fs::create_directories(dir.parent_path());
        const fs::path lockPath = dir.parent_path() / "test-ca.lock";
        const int lockFd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ::flock(lockFd, LOCK_EX);
        const fs::path script = SourceDir() / "scripts" / "make-test-ca";
        const fs::path stamp = dir / "done";
        // The CA is reused only if the stamp exists, is newer than the script and is under a week
        // old; editing the script or letting a week pass forces a rebuild.
        bool fresh = fs::exists(stamp) && fs::last_write_time(stamp) > fs::last_write_time(script) &&
                     fs::last_write_time(stamp) > fs::file_time_type::clock::now() - std::chrono::hours(24 * 7);
        if (!fresh) {
            // Anything a failed or older run left in the directory is removed first, so old and
            // new files never mix.
            fs::remove_all(dir);
            const std::string cmd = "'" + script.string() + "' '" + dir.string() + "' >/dev/null";
            // On a nonzero exit the lock is released before throwing and no stamp is written, so
            // the next process tries again.
            if (std::system(cmd.c_str()) != 0) {
                ::close(lockFd);
                throw std::runtime_error("make-test-ca failed");
            }
            // The stamp is written only after the script succeeded, so a run cut short earlier is
            // redone rather than trusted.
            WriteFile(stamp, "ok");
        }
        ::flock(lockFd, LOCK_UN);
        ::close(lockFd);
        return dir;
    }();
    return dir;
}

namespace {

class CaEnvironment : public ::testing::Environment {
public:
    // SSL_CERT_FILE names the test CA for OpenSSL's default verify paths, and any directory
    // override in the environment is removed.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", (TestCaDir() / "ca.pem").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        ::signal(SIGPIPE, SIG_IGN);  // for the test servers' own writes
    }
};

}  // namespace

void InstallTestCaEnvironment() { ::testing::AddGlobalTestEnvironment(new CaEnvironment); }

namespace {
// Runs during static initialisation, so every test program linked with this file registers the CA
// environment before gtest starts its tests.
[[maybe_unused]] const bool kInstalled = (InstallTestCaEnvironment(), true);
}  // namespace

// certName selects a file pair in the CA directory, for example "server" gives server.pem for the
// chain and server.key for the key.
SSL_CTX* MakeServerContext(const std::string& certName) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const fs::path dir = TestCaDir();
    SSL_CTX_use_certificate_chain_file(ctx, (dir / (certName + ".pem")).c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir / (certName + ".key")).c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// ---- connection -------------------------------------------------------------------------------

ScriptedConnection::ScriptedConnection(int fd, SSL_CTX* tls) : fd_(fd) {
    timeval tv{10, 0};  // a stuck test ends instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The TLS handshake runs here, on the worker thread; a failed handshake leaves ok_ false and
    // the server never calls the handler for that connection.
    if (tls) ok_ = StartTls(tls);
}

ScriptedConnection::~ScriptedConnection() { Close(); }

// After a successful handshake it records the SNI host name the client sent, or "" when none was
// sent.
bool ScriptedConnection::StartTls(SSL_CTX* tls) {
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        ERR_clear_error();
        return false;
    }
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    serverName_ = name ? name : "";
    return true;
}

// Errors and end of stream both come back as 0, so callers treat any non-positive result as a
// closed peer.
long ScriptedConnection::Recv(char* buf, size_t n) {
    if (ssl_) {
        const int r = SSL_read(ssl_, buf, static_cast<int>(n));
        return r > 0 ? r : 0;
    }
    const ssize_t r = ::recv(fd_, buf, n, 0);
    return r > 0 ? r : 0;
}

// Bytes after the blank line stay in pending_ for the body or the next request on this connection.
// An empty result means the peer closed before a complete head arrived.
std::string ScriptedConnection::ReadHead() {
    for (;;) {
        const size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        char buf[65536];
        const long n = Recv(buf, sizeof buf);
        if (n <= 0) return {};
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// The head is lowercased to find Content-Length whatever its case, and the search includes the
// leading CRLF so the request line cannot match. The offset 17 is that CRLF (2) plus
// "content-length:" (15). With no such header the length is 0 and only the head is returned. A
// peer that closes early yields a short body.
std::string ScriptedConnection::ReadRequest() {
    std::string head = ReadHead();
    if (head.empty()) return {};
    size_t length = 0;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    while (pending_.size() < length) {
        char buf[65536];
        const long n = Recv(buf, sizeof buf);
        if (n <= 0) break;
        pending_.append(buf, static_cast<size_t>(n));
    }
    const size_t take = std::min(length, pending_.size());
    head += pending_.substr(0, take);
    pending_.erase(0, take);
    return head;
}

// Plain TCP loops over partial sends and stops at the first error; MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE. The TLS branch makes one SSL_write call.
void ScriptedConnection::Send(const std::string& bytes) {
    if (ssl_) {
        SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
}

// Returns true once a read shows the peer closed, discarding any data that arrives meanwhile, and
// false when ms pass first. Data already decrypted inside the TLS object does not show on the
// socket, so in that case it reads without polling. Polls run 50 ms at a time so the deadline is
// checked often.
bool ScriptedConnection::WaitClosed(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            if (::poll(&p, 1, 50) <= 0) continue;
        }
        char buf[4096];
        if (Recv(buf, sizeof buf) <= 0) return true;
    }
    return false;
}

// Bytes already in pending_ or buffered inside the TLS object count as readable without touching
// the socket.
bool ScriptedConnection::WaitReadable(int ms) {
    if (!pending_.empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Resetting ssl_ and fd_ lets the destructor call this again after an explicit Close without
// freeing or closing anything twice.
void ScriptedConnection::Close() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- server ----------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(const std::string& tlsCert, Handler handler) : handler_(std::move(handler)) {
    // An empty certificate name leaves ctx_ unset, and connections then stay plain TCP.
    if (!tlsCert.empty()) ctx_ = MakeServerContext(tlsCert);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed port asks the kernel for any free loopback port, which getsockname then reads
    // back into port_.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor sets stopping_ and shuts the listener down, so accept fails, or a
            // connection that slips in late is closed unserved, and the thread ends.
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // index numbers connections from 0 in order of acceptance, and connections_ is the
            // count that tests compare.
            const int index = connections_++;
            std::lock_guard<std::mutex> lock(lock_);
            // fds_ keeps the original descriptors so the destructor can shut them down. The worker
            // works on a dup, so its own Close cannot release a descriptor number the destructor
            // still holds.
            fds_.push_back(fd);
            workers_.emplace_back([this, fd, index] {
                ScriptedConnection conn(::dup(fd), ctx_);
                if (conn.ok()) handler_(conn, index);
            });
        }
    });
}

// The acceptor stops first so no worker is added during the joins. Shutting every connection makes
// blocked reads return, so the joins finish before the originals are closed and the TLS context is
// freed.
ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    if (ctx_) SSL_CTX_free(ctx_);
}

// Returns a copy taken under the lock, so tests can read the log while workers are still
// recording.
std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

void ScriptedServer::Record(const std::string& request) {
    std::lock_guard<std::mutex> lock(lock_);
    requests_.push_back(request);
}

// ---- processes -------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& output,
                           const std::vector<std::string>& env) {
    // In the child, stdout and stderr go to output and stdin to /dev/null. The env entries are
    // added before execvp, and exit code 127 reports that exec failed.
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(output.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

// Sends SIGTERM and polls every 20 ms for up to about 2 s. If the child is still there, it sends
// SIGKILL and waits until the child is reaped.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            ::usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

// A child that has exited is reaped here, after which waitpid fails and this returns false.
bool ChildProcess::running() {
    int status;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Binds port 0 on loopback, reads the chosen port and releases it; nothing holds the port
// afterwards.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Tries to connect every 20 ms until a connection succeeds or ms pass; each attempt's socket is
// closed at once.
bool WaitForPort(int port, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        ::usleep(20000);
    }
    return false;
}

}  // namespace tidoran::test
