#pragma once
// Servers on 127.0.0.1 for the network tests: a scripted HTTP(S) peer, the test certificates,
// and helpers to run outside servers (openssl s_server, tinyproxy).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tidoran::test {

// The folder with the test authority and certificates (made once, shared by the test binaries).
const std::filesystem::path& TestCaDir();

// gtest environment: makes the certificates and trusts the test authority (SSL_CERT_FILE).
void InstallTestCaEnvironment();

// One accepted connection, plain or TLS.
class ScriptedConnection {
public:
    ScriptedConnection(int fd, SSL_CTX* tls);
    ~ScriptedConnection();
    bool ok() const { return ok_; }
    // The request head and body (by Content-Length); "" when the peer closed first.
    std::string ReadRequest();
    // Reads until the head's blank line only.
    std::string ReadHead();
    void Send(const std::string& bytes);
    // Starts TLS as the server on this connection (after a CONNECT reply).
    bool StartTls(SSL_CTX* tls);
    // Waits (bounded) until the peer closes; true when it did.
    bool WaitClosed(int ms);
    // Waits (bounded) until bytes are there to read, without reading them; false when none came.
    bool WaitReadable(int ms);
    std::string ServerName() const { return serverName_; }
    void Close();

private:
    long Recv(char* buf, size_t n);
    int fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
    std::string pending_;
    std::string serverName_;
};

SSL_CTX* MakeServerContext(const std::string& certName);  // "server", "expired", ...

class ScriptedServer {
public:
    using Handler = std::function<void(ScriptedConnection&, int index)>;
    // tls: the certificate name to serve with, or "" for plain TCP.
    ScriptedServer(const std::string& tlsCert, Handler handler);
    ~ScriptedServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const;
    void Record(const std::string& request);
    SSL_CTX* tls() const { return ctx_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    Handler handler_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
};

// A child process, killed and reaped at the end.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output,
                 const std::vector<std::string>& env = {});
    ~ChildProcess();
    bool running();

private:
    int pid_ = -1;
};

int FreePort();
// Waits (bounded) until something listens on 127.0.0.1:port.
bool WaitForPort(int port, int ms);

}  // namespace tidoran::test
