#pragma once
// The transport of the HTTP client: a TCP connection with an optional TLS client layer (OpenSSL).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "net/errors.h"

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace tidoran::net {

// Times OpenSSL was initialised in this process (once at most: LoadTlsLibrary is idempotent).
int TlsLibraryInitCount();

enum class TTlsVersion { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };
enum class TTlsMode { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
using TTlsVersions = std::set<TTlsVersion>;

// The method and the version set keep each other consistent.
class TTlsOptions {
public:
    TTlsVersion Method() const { return method_; }
    const TTlsVersions& SSLVersions() const { return versions_; }
    void SetMethod(TTlsVersion method);
    void SetSSLVersions(TTlsVersions versions);

    TTlsMode Mode = TTlsMode::sslmUnassigned;
    bool VerifyPeer = false;      // check the chain against the trusted authorities
    bool VerifyHostName = false;  // and the name the connection was opened to
    int VerifyDepth = 0;          // 0: OpenSSL's default
    std::string CipherList;       // empty: the default list

private:
    TTlsVersion method_ = TTlsVersion::sslvTLSv1;
    TTlsVersions versions_{TTlsVersion::sslvTLSv1};
};

class TTlsTransport {
public:
    TTlsTransport();
    ~TTlsTransport();
    TTlsTransport(const TTlsTransport&) = delete;
    TTlsTransport& operator=(const TTlsTransport&) = delete;

    TTlsOptions SSLOptions;
    // The server's name for SNI and the certificate check when it differs from the host the
    // socket goes to (a tunnel through a proxy).
    std::string TlsHostName;
    // Name servers ("ip[:port],...") in place of the system's; TIDORAN_TEST_DNS_SERVER sets them
    // for tests. Empty: /etc/resolv.conf.
    std::string NameServers;
    // Offers the session of the last connection to the same server (host, port, name and checks
    // alike) on the next one: an abbreviated handshake, one round trip less than a full one. Held
    // in memory only, for the life of this transport.
    bool ResumeSessions = false;
    int ConnectTimeout = 30000;  // ms; 0 or less: the system's limit
    int ReadTimeout = 60000;     // ms for each read (and each stalled write); 0 or less: none
    static constexpr size_t RecvBufferSize = 2048;
    static constexpr size_t SendBufferSize = 2048;
    static constexpr size_t MaxLineLength = 16384;

    // Opens the TCP connection and, unless in pass-through mode, performs the handshake.
    void Connect(const std::string& host, int port);
    bool Connected() const { return static_cast<bool>(fd_); }
    const std::string& Host() const { return host_; }
    int Port() const { return port_; }

    bool PassThrough() const { return passThrough_; }
    // Switching to TLS on an open connection starts the handshake.
    void SetPassThrough(bool value);

    // Writes all bytes or throws.
    void Write(const char* data, size_t size);
    // Blocks up to ReadTimeout; 0 means the peer closed the connection in order.
    size_t Read(char* buffer, size_t size);
    // Waits at most waitMs (0: not at all): -1 nothing arrived, 0 closed, else bytes read.
    long ReadWithin(char* buffer, size_t size, int waitMs);

    // Ends the TLS layer, frees the context and closes the socket.
    void Close();

    // The overall deadline of the request under way (milliseconds of `clock`): every wait ends by
    // then, and its passing raises ERequestTimeout with DeadlineMessage.
    void SetDeadline(const Clock& clock, int64_t atMs);
    void ClearDeadline() noexcept { deadlineClock_ = nullptr; }
    std::string DeadlineMessage;

    bool SessionReused() const { return sessionReused_; }
    static uint64_t ContextsCreated();

    std::function<void(const std::string&)> OnStatusInfo;

    // Used by the socket layer under OpenSSL.
    struct Io;

private:
    void CreateContext();
    void Handshake();
    long DoRead(char* buffer, size_t size, int waitMs);
    [[noreturn]] void RaiseSslError(int ret, const char* stepMessage, int stepKind);
    [[noreturn]] void RaiseSocketError(int err);
    // A wait of waitMs (< 0: for ever) cut short at the deadline; `cut` says whether it was.
    int Cap(int waitMs, bool& cut) const;
    bool DeadlinePassed() const;
    [[noreturn]] void RaiseDeadline();
    void ResetErrors();
    // What a kept session is good for: the server and the checks it was made with.
    std::string SessionScope() const;
    static int KeepSession(SSL* ssl, SSL_SESSION* session);

    struct SslFree {
        void operator()(SSL* ssl) const;
    };
    struct SslCtxFree {
        void operator()(SSL_CTX* ctx) const;
    };
    struct SessionFree {
        void operator()(SSL_SESSION* session) const;
    };

    UniqueFd fd_;
    std::string host_;
    int port_ = 0;
    bool passThrough_ = true;
    bool sessionReused_ = false;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::unique_ptr<SSL_SESSION, SessionFree> session_;  // the last resumable one the server gave
    std::string sessionScope_;
    const Clock* deadlineClock_ = nullptr;
    int64_t deadlineAt_ = 0;
    bool deadlineHit_ = false;  // a wait inside OpenSSL ended at the deadline
    int waitMs_ = 0;        // the wait of the read now under way
    bool timedOut_ = false;
    bool closing_ = false;
    int lastErrno_ = 0;
};

}  // namespace tidoran::net
