/*
 * Runs a client connection over a plain socket with optional TLS through OpenSSL, under per-read
 * timeouts and an overall request deadline. Connect resolves the host through LookUp, tries each
 * address with a non-blocking connect and, unless pass-through is set, creates an SSL_CTX and
 * handshakes. OpenSSL does its I/O through a custom BIO (Io) whose callbacks poll within the
 * transport's limits and record timeouts and errno in timedOut_, deadlineHit_ and lastErrno_.
 * RaiseSslError and DoRead read those flags back after each SSL call to choose the exception.
 * Sessions are kept by the transport, reused only when SessionScope matches, and Close shuts TLS
 * down without waiting before releasing SSL, context and socket.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/resolver.h"
#include "net/url.h"

namespace tidoran::net {

namespace {

// gLibraryLock guards the load flag and the count, so OpenSSL init succeeds at most once per
// process.
std::mutex gLibraryLock;
bool gLibraryLoaded = false;
int gLibraryInitCount = 0;
// Counts SSL_CTX creations across all transports; read through ContextsCreated.
std::atomic<uint64_t> gContextsCreated{0};

const char* const kDefaultCipherList = "AES:ALL:!aNULL:!eNULL:+RC4:@STRENGTH";

// Makes sure the system's error text ends with a period.
std::string SocketErrorText(int err) {
    std::string text = SystemErrorText(err);
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// OpenSSL's text for a queued error code; 0 means nothing was queued.
std::string OpenSslErrorText(unsigned long code) {
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Waits for `events` on fd: 1 ready, 0 time is up, -1 error (errno set). waitMs < 0 waits for ever.
int WaitFd(int fd, short events, int waitMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is used only when waitMs > 0; for 0 or a negative value, poll gets waitMs
    // itself.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        pollfd p{fd, events, 0};
        int left = waitMs;
        if (waitMs > 0) {
            // Recomputed after each EINTR so interruptions do not stretch the total wait: a 500 ms
            // wait interrupted after 200 ms polls again for about 300 ms.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms < 0 ? 0 : static_cast<int>(ms);
        }
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

// A timeout of 0 or less means no limit and becomes -1 for poll.
int WaitOf(int timeoutMs) { return timeoutMs > 0 ? timeoutMs : -1; }

enum StepKind { kStepConnect, kStepApi };

}  // namespace

// OpenSSL reads and writes through this socket layer, so that every wait has a limit and a
// vanished peer never raises SIGPIPE.
struct TTlsTransport::Io {
    // Waits for input within waitMs_, capped by the deadline. With waitMs_ 0, an empty socket is a
    // retry for OpenSSL. Otherwise an empty socket is a timeout flagged for the caller, with
    // deadlineHit_ telling whether the deadline, not the read timeout, ran out.
    static int Read(BIO* b, char* out, int len) {
        auto* t = static_cast<TTlsTransport*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        bool cut = false;
        const int w = WaitFd(t->fd_.get(), POLLIN, t->Cap(t->waitMs_, cut));
        if (w == 0) {
            if (t->waitMs_ == 0) {
                BIO_set_retry_read(b);
            } else {
                t->timedOut_ = true;
                t->deadlineHit_ = cut;
            }
            return -1;
        }
        if (w < 0) {
            t->lastErrno_ = errno;
            return -1;
        }
        ssize_t n;
        do {
            // A return of 0 passes the peer's close to OpenSSL as end of file.
            n = ::recv(t->fd_.get(), out, static_cast<size_t>(len), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // A wake-up with no data is reported as a retry, not an error.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                BIO_set_retry_read(b);
            } else {
                t->lastErrno_ = errno;
            }
            return -1;
        }
        return static_cast<int>(n);
    }

    static int Write(BIO* b, const char* in, int len) {
        auto* t = static_cast<TTlsTransport*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        ssize_t n;
        for (;;) {
            bool cut = false;
            // While closing, the write does not wait at all, so SSL_shutdown toward a stuck peer
            // cannot block Close; otherwise the read timeout, capped by the deadline, bounds it.
            const int w = WaitFd(t->fd_.get(), POLLOUT, t->closing_ ? 0 : t->Cap(WaitOf(t->ReadTimeout), cut));
            if (w == 0) {
                t->timedOut_ = true;
                t->deadlineHit_ = cut;
                t->lastErrno_ = ETIMEDOUT;
                return -1;
            }
            if (w < 0) {
                t->lastErrno_ = errno;
                return -1;
            }
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; EAGAIN after poll loops back
            // to wait again.
            n = ::send(t->fd_.get(), in, static_cast<size_t>(len), MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            break;
        }
        if (n < 0) {
            t->lastErrno_ = errno;
            return -1;
        }
        return static_cast<int>(n);
    }

    // Only a flush is reported as handled; every other control command returns 0.
    static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int Create(BIO* b) {
        // Marks the BIO initialised; its data pointer is set later by Handshake.
        BIO_set_init(b, 1);
        return 1;
    }

    // The method is built once per process and shared by every BIO; the callbacks find their
    // transport through the BIO's data.
    static BIO_METHOD* Method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidoran socket");
            BIO_meth_set_read(m, &Io::Read);
            BIO_meth_set_write(m, &Io::Write);
            BIO_meth_set_ctrl(m, &Io::Ctrl);
            BIO_meth_set_create(m, &Io::Create);
            return m;
        }();
        return method;
    }
};

bool LoadTlsLibrary() {
    std::lock_guard<std::mutex> lock(gLibraryLock);
    if (gLibraryLoaded) return true;
    // A failed init leaves gLibraryLoaded false, so the next call tries again.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return false;
    }
    ++gLibraryInitCount;
    gLibraryLoaded = true;
    return true;
}

int TlsLibraryInitCount() {
    std::lock_guard<std::mutex> lock(gLibraryLock);
    return gLibraryInitCount;
}

// The message is "Socket Error # <number>", then CRLF, then the text.
ESocketError::ESocketError(int lastError, const std::string& text)
    : Exception("Socket Error # " + std::to_string(lastError) + "\r\n" + text), LastError(lastError) {}

// ---- options ---------------------------------------------------------------------------------

void TTlsOptions::SetMethod(TTlsVersion method) {
    method_ = method;
    // sslvSSLv23 stands for every version, listed one by one so CreateContext enables each of
    // them.
    if (method == TTlsVersion::sslvSSLv23) {
        versions_ = {TTlsVersion::sslvSSLv2,   TTlsVersion::sslvSSLv3,   TTlsVersion::sslvTLSv1,
                     TTlsVersion::sslvTLSv1_1, TTlsVersion::sslvTLSv1_2, TTlsVersion::sslvTLSv1_3};
    } else {
        versions_ = {method};
    }
}

void TTlsOptions::SetSSLVersions(TTlsVersions versions) {
    // sslvSSLv23 given alone acts like SetMethod(sslvSSLv23), and next to other versions it is
    // dropped. A single remaining version becomes the method, and several make it sslvSSLv23.
    if (versions.erase(TTlsVersion::sslvSSLv23) > 0 && versions.empty()) {
        SetMethod(TTlsVersion::sslvSSLv23);
        return;
    }
    versions_ = std::move(versions);
    method_ = versions_.size() == 1 ? *versions_.begin() : TTlsVersion::sslvSSLv23;
}

// ---- transport -------------------------------------------------------------------------------

TTlsTransport::TTlsTransport() {
    // A non-empty TIDORAN_TEST_DNS_SERVER environment variable sets NameServers, in the
    // "ip[:port],..." form LookUp takes.
    if (const char* servers = std::getenv("TIDORAN_TEST_DNS_SERVER"); servers && *servers) NameServers = servers;
}

// Destruction closes the connection, shutting TLS down and releasing the socket.
TTlsTransport::~TTlsTransport() { Close(); }

void TTlsTransport::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }
void TTlsTransport::SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void TTlsTransport::SessionFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

std::string TTlsTransport::SessionScope() const {
    const TTlsOptions& o = SSLOptions;
    // A session is reused only when host, port, TLS name, ciphers, verification settings and
    // versions all match the connection that got it; the newline separators keep fields from
    // running together.
    std::string scope = host_ + '\n' + std::to_string(port_) + '\n' + TlsHostName + '\n' + o.CipherList + '\n';
    scope += o.VerifyPeer ? 'P' : '-';
    scope += o.VerifyHostName ? 'H' : '-';
    scope += std::to_string(o.VerifyDepth) + '\n' + std::to_string(static_cast<int>(o.Method()));
    for (TTlsVersion v : o.SSLVersions()) scope += ',' + std::to_string(static_cast<int>(v));
    return scope;
}

// A session the server gave (with TLS 1.3 after the handshake, when the ticket arrives): kept for
// the next connection. Returning 1 takes the reference.
int TTlsTransport::KeepSession(SSL* ssl, SSL_SESSION* session) {
    // ex_data slot 0 holds the transport, set in Handshake. Returning 0 leaves the session with
    // OpenSSL.
    auto* self = static_cast<TTlsTransport*>(SSL_get_ex_data(ssl, 0));
    if (!self || !self->ResumeSessions || !SSL_SESSION_is_resumable(session)) return 0;
    // Replaces, and so frees, any earlier session, and records the scope of the current settings.
    self->session_.reset(session);
    self->sessionScope_ = self->SessionScope();
    return 1;
}

void TTlsTransport::SetDeadline(const Clock& clock, int64_t atMs) {
    deadlineClock_ = &clock;
    deadlineAt_ = atMs;
}

// Shrinks a wait to what is left before the deadline, and sets cut when the deadline rather than
// waitMs is the limit. With 2000 ms left, waitMs 5000 gives 2000 and cut, waitMs -1 also gives
// 2000 and cut, and waitMs 1000 is kept. A passed deadline gives 0 and cut.
int TTlsTransport::Cap(int waitMs, bool& cut) const {
    cut = false;
    if (!deadlineClock_ || waitMs == 0) return waitMs;  // a look without waiting is never cut
    const int64_t left = std::max<int64_t>(deadlineAt_ - deadlineClock_->MonotonicMs(), 0);
    if (waitMs > 0 && waitMs <= left) return waitMs;
    cut = true;
    return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

bool TTlsTransport::DeadlinePassed() const {
    // Without a deadline clock the deadline never passes.
    return deadlineClock_ && deadlineClock_->MonotonicMs() >= deadlineAt_;
}

void TTlsTransport::RaiseDeadline() {
    // DeadlineMessage, when set, becomes the exception's text.
    throw ERequestTimeout(DeadlineMessage.empty() ? std::string("Request timed out.") : DeadlineMessage);
}

// Clears the flags the BIO callbacks set, and OpenSSL's error queue, before each SSL call, so the
// errors read afterwards belong to that call.
void TTlsTransport::ResetErrors() {
    timedOut_ = false;
    deadlineHit_ = false;
    lastErrno_ = 0;
    ERR_clear_error();
}

uint64_t TTlsTransport::ContextsCreated() { return gContextsCreated.load(); }

void TTlsTransport::RaiseSocketError(int err) {
    // An errno of 0 means the peer went away with no error; it is reported as a reset.
    if (err == 0) err = ECONNRESET;
    throw ESocketError(err, SocketErrorText(err));
}

void TTlsTransport::Connect(const std::string& host, int port) {
    // Any earlier connection is closed first, its context included.
    Close();
    CheckPort(port, "port");
    // The lookup waits no longer than connecting may, and never past the request's deadline.
    bool cut = false;
    // ConnectTimeout bounds the lookup too: 3000 ms with 1200 ms spent leaves 1800, which Cap may
    // cut further to the deadline.
    const int lookupMs = WaitOf(ConnectTimeout);
    const int64_t lookupStart = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    const TLookup lookup = LookUp(host, port, NameServers, [&] {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        const int64_t spent = now - lookupStart;
        const int own = lookupMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(lookupMs - spent, 0));
        // Gives 0 once the lookup's own time is gone; cut records whether the deadline was the
        // tighter limit, which picks the message below.
        return own == 0 ? 0 : Cap(own, cut);
    });
    if (lookup.addresses.empty()) {
        // The name shown in messages is cut to 256 characters.
        const std::string name = host.substr(0, 256);
        // Only when the deadline ended the lookup and DeadlineMessage ends with a period is the
        // host appended: "Request timed out." becomes "Request timed out (no answer to the name
        // lookup of host)."
        if (lookup.failure == TLookupFailure::TimedOut && cut && !DeadlineMessage.empty() && DeadlineMessage.back() == '.') {
            throw ERequestTimeout(DeadlineMessage.substr(0, DeadlineMessage.size() - 1) + " (no answer to the name lookup of " +
                                  name + ").");
        }
        if (lookup.failure == TLookupFailure::TimedOut) {
            throw ERequestTimeout("Request timed out: no answer to the name lookup of " + name + ".");
        }
        // The resolver's failures keep the numbers the program has always shown for them.
        if (lookup.failure == TLookupFailure::ServerFailure) throw ESocketError(11002, "Non-authoritative host not found.");
        throw ESocketError(11001, "Host not found.");
    }

    // Reported if every address fails. Each failing address overwrites it, so the last error wins.
    int lastErr = ECONNREFUSED;
    for (const TAddress& ai : lookup.addresses) {
        UniqueFd fd(::socket(ai.family, ai.socktype | SOCK_CLOEXEC, ai.protocol));
        if (!fd) {
            lastErr = errno;
            continue;
        }
        const int flags = ::fcntl(fd.get(), F_GETFL, 0);
        ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        int err = 0;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ai.addr), ai.length) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // A timeout caused by the deadline ends the request at once; one caused by
                // ConnectTimeout moves on to the next address.
                const int w = WaitFd(fd.get(), POLLOUT, Cap(WaitOf(ConnectTimeout), cut));
                if (w == 0) {
                    if (cut) RaiseDeadline();
                    err = ETIMEDOUT;
                } else if (w < 0) {
                    err = errno;
                } else {
                    socklen_t len = sizeof err;
                    // Once poll reports the socket writable, SO_ERROR holds the connect's outcome;
                    // 0 is success.
                    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err != 0) {
            lastErr = err;
            continue;
        }
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = std::move(fd);
        break;
    }
    if (!fd_) RaiseSocketError(lastErr);
    host_ = host;
    port_ = port;
    // In pass-through mode the connection stays plain until SetPassThrough(false) handshakes over
    // it.
    if (!passThrough_) {
        try {
            // Close at the top has dropped any context, so one is created for each connection.
            if (!ctx_) CreateContext();
            Handshake();
        } catch (...) {
            // A failed handshake leaves no half-open socket behind.
            Close();
            throw;
        }
    }
}

void TTlsTransport::CreateContext() {
    if (!LoadTlsLibrary()) throw ETlsCouldNotLoadLibrary();
    TTlsMode mode = SSLOptions.Mode;
    // An unassigned mode is treated as client.
    if (mode == TTlsMode::sslmUnassigned) mode = TTlsMode::sslmClient;
    if (SSLOptions.Method() == TTlsVersion::sslvSSLv2) {
        // No OpenSSL this program links has SSL 2.0.
        throw ETlsCreatingContextError("Error creating SSL context.");
    }
    const SSL_METHOD* method = nullptr;
    switch (mode) {
        case TTlsMode::sslmClient: method = TLS_client_method(); break;
        case TTlsMode::sslmServer: method = TLS_server_method(); break;
        case TTlsMode::sslmBoth: method = TLS_method(); break;
        default: throw ETlsGetMethodError("Mode has not been set.");
    }
    // The context is owned by ctx_ and freed by Close.
    ctx_.reset(SSL_CTX_new(method));
    if (!ctx_) throw ETlsCreatingContextError("Error creating SSL context.");
    ++gContextsCreated;

    const auto& versions = SSLOptions.SSLVersions();
    // Each version not asked for is switched off by its option, and the first one asked for, in
    // table order from SSL 3.0 up, becomes the lowest. For example, {TLSv1_2, TLSv1_3} switches
    // off SSL 3.0, TLS 1.0 and TLS 1.1 and sets lowest to TLS1_2_VERSION.
    uint64_t options = SSL_OP_IGNORE_UNEXPECTED_EOF;
    struct {
        TTlsVersion v;
        uint64_t off;
    } const table[] = {{TTlsVersion::sslvSSLv3, SSL_OP_NO_SSLv3},     {TTlsVersion::sslvTLSv1, SSL_OP_NO_TLSv1},
                       {TTlsVersion::sslvTLSv1_1, SSL_OP_NO_TLSv1_1}, {TTlsVersion::sslvTLSv1_2, SSL_OP_NO_TLSv1_2},
                       {TTlsVersion::sslvTLSv1_3, SSL_OP_NO_TLSv1_3}};
    int lowest = 0;
    // Same order as table, index for index.
    const int protoOf[] = {SSL3_VERSION, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
    for (size_t i = 0; i < std::size(table); ++i) {
        if (versions.count(table[i].v) == 0) {
            options |= table[i].off;
        } else if (lowest == 0) {
            lowest = protoOf[i];
        }
    }
    SSL_CTX_set_options(ctx_.get(), options);
    // The system's configuration may raise the floor; a lower one asked for here is honoured.
    if (lowest != 0) SSL_CTX_set_min_proto_version(ctx_.get(), lowest);
    // AUTO_RETRY makes SSL_read and SSL_write retry internally after non-application records
    // instead of returning a retry.
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
    if (ResumeSessions) {
        // The context lives only as long as its connection: the session is kept by the transport.
        SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // New sessions from the server go to KeepSession.
        SSL_CTX_sess_set_new_cb(ctx_.get(), &TTlsTransport::KeepSession);
    }
    // Loads the system's default CA locations for peer verification.
    SSL_CTX_set_default_verify_paths(ctx_.get());
    const std::string cipherList = SSLOptions.CipherList.empty() ? kDefaultCipherList : SSLOptions.CipherList;
    // A rejected cipher list drops the context before throwing.
    if (SSL_CTX_set_cipher_list(ctx_.get(), cipherList.c_str()) <= 0) {
        const std::string detail = OpenSslErrorText(ERR_get_error());
        ctx_.reset();
        throw ETlsLoadingKeyError("SetCipher failed.\r\n" + detail);
    }
    if (SSLOptions.VerifyPeer) {
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        // Only a positive depth replaces OpenSSL's default.
        if (SSLOptions.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx_.get(), SSLOptions.VerifyDepth);
    }
}

void TTlsTransport::Handshake() {
    ERR_clear_error();
    // A fresh SSL object for each handshake; reset frees the previous one.
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) throw ETlsCreatingSessionError("Error creating SSL session.");
    // Slot 0 lets KeepSession find this transport from the SSL object.
    if (SSL_set_ex_data(ssl_.get(), 0, this) < 1) {
        throw ETlsDataBindingError("Error binding data to SSL socket.\r\n" + OpenSslErrorText(ERR_get_error()));
    }
    BIO* bio = BIO_new(Io::Method());
    if (!bio) {
        throw ETlsFDSetError("Error setting File Descriptor for SSL\r\n" + OpenSslErrorText(ERR_get_error()));
    }
    BIO_set_data(bio, this);
    // One BIO serves both reading and writing; SSL_set_bio hands its ownership to the SSL object.
    SSL_set_bio(ssl_.get(), bio, bio);

    // TlsHostName, when set, replaces host_ for SNI and the name check.
    const std::string& name = TlsHostName.empty() ? host_ : TlsHostName;
    in6_addr addr6;
    in_addr addr4;
    const bool isAddress = ::inet_pton(AF_INET, name.c_str(), &addr4) == 1 ||
                           ::inet_pton(AF_INET6, name.c_str(), &addr6) == 1;
    // SNI is sent only for names, never for IP literals.
    if (!isAddress) SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    if (SSLOptions.VerifyHostName) {
        if (isAddress) {
            // An IP literal is checked against the certificate's IP addresses, and a name against
            // its DNS names.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str());
        } else {
            SSL_set1_host(ssl_.get(), name.c_str());
        }
    }

    // A kept session is offered only when SessionScope matches the connection it came from.
    if (ResumeSessions && session_ && sessionScope_ == SessionScope()) SSL_set_session(ssl_.get(), session_.get());

    // The handshake's reads wait up to ReadTimeout, capped by the deadline inside the BIO.
    waitMs_ = WaitOf(ReadTimeout);
    timedOut_ = false;
    deadlineHit_ = false;
    lastErrno_ = 0;
    const int r = SSL_connect(ssl_.get());
    if (r < 1) {
        session_.reset();  // the next connection starts afresh
        RaiseSslError(r, "Error connecting with SSL.", kStepConnect);
    }
    // Read after the handshake, so callers can tell whether the kept session was used.
    sessionReused_ = SSL_session_reused(ssl_.get()) == 1;
    passThrough_ = false;

    if (OnStatusInfo) {
        const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
        char desc[256] = {};
        SSL_CIPHER_description(c, desc, sizeof desc);
        std::string d = desc;
        while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
        OnStatusInfo(std::string("Cipher: name = ") + SSL_CIPHER_get_name(c) + "; description = " + d +
                     "; bits = " + std::to_string(SSL_CIPHER_get_bits(c, nullptr)) +
                     "; version = " + SSL_CIPHER_get_version(c) + "; ");
    }
}

void TTlsTransport::RaiseSslError(int ret, const char* stepMessage, int stepKind) {
    // A deadline hit during the call comes before any error text.
    if (deadlineHit_) RaiseDeadline();
    const int e = SSL_get_error(ssl_.get(), ret);
    const unsigned long queued = ERR_get_error();
    auto compose = [&](const std::string& detail) {
        return stepMessage ? std::string(stepMessage) + "\r\n" + detail : detail;
    };
    auto raiseStep = [&](const std::string& detail) {
        if (stepKind == kStepConnect) throw ETlsConnectError(compose(detail));
        throw ETlsApiError(compose(detail));
    };
    // An OpenSSL error, or a system-call error with an OpenSSL error queued, is raised as a crypto
    // error with the queued text; a failed certificate check adds the verify result's text.
    if (e == SSL_ERROR_SSL || (e == SSL_ERROR_SYSCALL && queued != 0)) {
        std::string detail = OpenSslErrorText(queued);
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK && ERR_GET_REASON(queued) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        }
        ERR_clear_error();
        throw ETlsUnderlyingCryptoError(compose(detail));
    }
    if (e == SSL_ERROR_SYSCALL) {
        // A system-call error with nothing queued: a BIO timeout gives EReadTimeout, an errno
        // gives a socket error, and neither means the peer closed in mid-protocol.
        if (timedOut_ && lastErrno_ == 0) throw EReadTimeout();
        if (lastErrno_ == 0) raiseStep("EOF was observed that violates the protocol");
        RaiseSocketError(lastErrno_);
    }
    // A clean closure during the handshake is reported as an EOF that breaks the protocol; other
    // codes fall back to OpenSSL's text for the code.
    const std::string detail = e == SSL_ERROR_ZERO_RETURN && stepKind == kStepConnect
                                   ? std::string("EOF was observed that violates the protocol")
                                   : OpenSslErrorText(static_cast<unsigned long>(e));
    if (stepKind == kStepConnect) throw ETlsConnectError(compose(detail));
    throw ETlsApiError(compose(detail));
}

void TTlsTransport::SetPassThrough(bool value) {
    if (value == passThrough_) return;
    // Turning pass-through on, or changing it with no socket, only sets the flag; turning it off
    // on an open socket handshakes TLS over that socket.
    if (value || !fd_) {
        passThrough_ = value;
        return;
    }
    try {
        if (!ctx_) CreateContext();
        // Any earlier SSL object is freed before the new handshake.
        ssl_.reset();
        Handshake();
    } catch (...) {
        Close();
        throw;
    }
}

void TTlsTransport::Write(const char* data, size_t size) {
    if (!fd_) throw EConnClosedGracefully();
    // A write after the deadline ends the request before a byte goes out.
    if (DeadlinePassed()) RaiseDeadline();
    // On the plain path each send waits for writability within ReadTimeout, capped by the
    // deadline, and the loop runs until every byte is sent.
    if (passThrough_ || !ssl_) {
        while (size > 0) {
            bool cut = false;
            const int w = WaitFd(fd_.get(), POLLOUT, Cap(WaitOf(ReadTimeout), cut));
            if (w == 0 && cut) RaiseDeadline();
            if (w == 0) RaiseSocketError(ETIMEDOUT);
            if (w < 0) RaiseSocketError(errno);
            const ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                RaiseSocketError(errno);
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return;
    }
    while (size > 0) {
        ResetErrors();
        // Chunks stay within int, since SSL_write takes an int length.
        const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
        const int r = SSL_write(ssl_.get(), data, chunk);
        if (r > 0) {
            data += r;
            size -= static_cast<size_t>(r);
            continue;
        }
        if (deadlineHit_) RaiseDeadline();
        const int e = SSL_get_error(ssl_.get(), r);
        // Retry conditions loop; ResetErrors at the top clears the flags for the next try.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        if (e == SSL_ERROR_ZERO_RETURN) throw EConnClosedGracefully();
        // A socket error with nothing queued in OpenSSL is raised with its errno directly.
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && lastErrno_ != 0) RaiseSocketError(lastErrno_);
        RaiseSslError(r, nullptr, kStepApi);
    }
}

long TTlsTransport::DoRead(char* buffer, size_t size, int waitMs) {
    if (!fd_) return 0;
    // A waiting read after the deadline ends the request, even while bytes keep trickling in.
    if (waitMs != 0 && DeadlinePassed()) RaiseDeadline();
    if (passThrough_ || !ssl_) {
        bool cut = false;
        const int w = WaitFd(fd_.get(), POLLIN, Cap(waitMs, cut));
        if (w == 0 && cut) RaiseDeadline();
        // -1 means nothing arrived within the wait, the same contract ReadWithin gives.
        if (w == 0) return -1;
        if (w < 0) RaiseSocketError(errno);
        ssize_t n;
        do {
            n = ::recv(fd_.get(), buffer, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            RaiseSocketError(errno);
        }
        return static_cast<long>(n);
    }
    for (;;) {
        // The BIO's Read waits per waitMs_, so the caller's wait also covers the records SSL_read
        // reads internally.
        waitMs_ = waitMs;
        ResetErrors();
        const int r = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX / 2)));
        if (r > 0) return r;
        if (deadlineHit_) RaiseDeadline();
        const int e = SSL_get_error(ssl_.get(), r);
        switch (e) {
            case SSL_ERROR_ZERO_RETURN: return 0;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                // A look without waiting returns -1 instead of looping.
                if (waitMs == 0) return -1;
                continue;
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0) {
                    // A BIO timeout not caused by the deadline means nothing arrived, so -1.
                    if (timedOut_) return -1;
                    if (lastErrno_ != 0) RaiseSocketError(lastErrno_);
                    // A close by the peer with no close_notify is taken as the end of the stream.
                    if (r == 0) return 0;
                }
                break;
            default: break;
        }
        RaiseSslError(r, nullptr, kStepApi);
    }
}

size_t TTlsTransport::Read(char* buffer, size_t size) {
    // The blocking read turns "nothing arrived" into EReadTimeout.
    const long n = DoRead(buffer, size, WaitOf(ReadTimeout));
    if (n < 0) throw EReadTimeout();
    return static_cast<size_t>(n);
}

long TTlsTransport::ReadWithin(char* buffer, size_t size, int waitMs) { return DoRead(buffer, size, waitMs); }

void TTlsTransport::Close() {
    if (ssl_) {
        // Runs only after a finished handshake, and without waiting: closing_ makes the BIO's
        // write give up at once and waitMs_ 0 stops reads from waiting, so a stuck peer cannot
        // hold Close.
        if (!passThrough_ && fd_ && SSL_is_init_finished(ssl_.get())) {
            closing_ = true;
            waitMs_ = 0;
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            closing_ = false;
        }
        ssl_.reset();
        ERR_clear_error();
    }
    // The context is freed on every Close, so each Connect creates a new one.
    ctx_.reset();
    fd_.reset();
}

}  // namespace tidoran::net
