#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <iterator>
#include <new>
#include <ostream>
#include <sstream>
#include <vector>

#include "net/auth.h"
#include "net/charset.h"
#include "net/cookies.h"
#include "net/errors.h"
#include "net/headers.h"
#include "net/response_reader.h"
#include "net/tls.h"
#include "net/url.h"
#include "common/text.h"

namespace tidoran::net {

namespace {

constexpr int kMaxAuthRetries = 3;
constexpr int kShortWaitMs = 100;
constexpr size_t kReadChunk = 16384;
constexpr size_t kPeekLimit = 4 * kReadChunk;  // read by a look at the connection, at most
constexpr size_t kSendChunk = 512 * 1024;  // large writes; progress still counts 2048-byte blocks
constexpr int kRequestDeadlineMs = 120000;  // a request in all, beside each read's own limit
constexpr int64_t kPostBytesPerSecond = 8000;  // and a POST's body at this rate on top

enum class TConnType { ctNormal, ctSSL, ctProxy, ctSSLProxy };

// The peer closed or reset the connection (not a time limit, not a refusal).
bool LostConnection(const Exception& e) {
    return dynamic_cast<const EConnClosedGracefully*>(&e) || dynamic_cast<const ESocketError*>(&e) ||
           dynamic_cast<const ETlsApiError*>(&e) || dynamic_cast<const ETlsUnderlyingCryptoError*>(&e);
}

const Clock& DefaultClock() {
    static const SystemClock clock;
    return clock;
}

std::string Seconds(int64_t ms) {
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000 != 0) s += "." + std::to_string(ms % 1000 / 100);
    return s + " s";
}

}  // namespace

struct THttpClient::Impl final : IResponseSource {
    explicit Impl(THttpClient& owner) : self(owner) {
        // The program's channel: TLS 1.2 or newer, with the chain and the host name checked.
        transport.SSLOptions.Mode = TTlsMode::sslmClient;
        transport.SSLOptions.SetSSLVersions({TTlsVersion::sslvTLSv1_2, TTlsVersion::sslvTLSv1_3});
        transport.SSLOptions.VerifyPeer = true;
        transport.SSLOptions.VerifyHostName = true;
        // A run's upload opens a new connection to the host its probe talked to: resumed, it saves a round trip.
        transport.ResumeSessions = true;
        reader.Events = WorkEvents(TWorkMode::wmRead);
    }

    THttpClient& self;
    TRequestSettings request;
    TProxySettings proxy;
    TTlsTransport transport;
    const Clock* clock = &DefaultClock();
    TResponseReader reader{*this, *clock};
    int requestDeadlineMs = kRequestDeadlineMs;
    int64_t deadlineMs = 0;  // of the call under way
    TProtocolVersion protocolVersion = TProtocolVersion::pv1_1;
    TProtocolVersion callVersion = TProtocolVersion::pv1_1;  // in force during a call

    TUri uri;  // kept from call to call

    // The request as prepared for the next send.
    std::string method, url, target, hostHeader, acceptEncoding, connection, proxyConnection;
    int64_t contentLength = -1;
    std::istream* source = nullptr;
    std::unique_ptr<THttpAuthentication> auth, proxyAuth;

    TResponse response, tunnelResponse;
    TConnType connType = TConnType::ctNormal;
    std::string connectHost;
    int connectPort = 0;
    std::string tunnelTarget;  // "host:port" of the tunnel the connection carries, if any

    struct TWork {
        int level = 0;
        int64_t total = 0, pos = 0;
    } work[2];

    int authCount = 0, proxyAuthCount = 0, redirectCount = 0;
    std::unique_ptr<TCookieManager> cookies;
    std::string metaCharset;  // of the last HTML body read

    // ---- work events -------------------------------------------------------------------------
    void BeginWork(TWorkMode mode, int64_t max) {
        TWork& w = work[static_cast<int>(mode)];
        if (w.level++ == 0) {
            w.total = max;
            w.pos = 0;
            if (self.OnWorkBegin) self.OnWorkBegin(mode, max);
        }
    }
    void DoWork(TWorkMode mode, int64_t count) {
        TWork& w = work[static_cast<int>(mode)];
        w.pos += count;
        if (self.OnWork) self.OnWork(mode, w.pos);
    }
    void EndWork(TWorkMode mode) {
        TWork& w = work[static_cast<int>(mode)];
        if (w.level > 0 && --w.level == 0 && self.OnWorkEnd) self.OnWorkEnd(mode);
    }
    TWorkEvents WorkEvents(TWorkMode mode) {
        return {[this, mode](int64_t max) { BeginWork(mode, max); }, [this, mode](int64_t n) { DoWork(mode, n); },
                [this, mode] { EndWork(mode); }};
    }

    // ---- the connection, as the reader sees it ------------------------------------------------
    bool Connected() const override { return transport.Connected(); }
    size_t Read(char* buffer, size_t size) override { return transport.Read(buffer, size); }
    long ReadWithin(char* buffer, size_t size, int waitMs) override {
        return transport.ReadWithin(buffer, size, waitMs);
    }

    void Disconnect() override {
        transport.Close();
        tunnelTarget.clear();
        reader.Clear();
        if (auth && auth->CurrentStep == auth->Steps()) auth.reset();
        if (proxyAuth && proxyAuth->CurrentStep == proxyAuth->Steps()) proxyAuth->Reset();
    }

    // Without waiting: has the peer closed the connection? Bytes that arrived are kept, up to a
    // bound: a peer that never stops sending must not keep this look going.
    void CheckForDisconnect() {
        if (!transport.Connected()) return;
        char buf[kReadChunk];
        for (size_t taken = 0; taken < kPeekLimit;) {
            const long n = transport.ReadWithin(buf, sizeof buf, 0);
            if (n < 0) return;
            if (n == 0) {
                Disconnect();
                return;
            }
            reader.Append(buf, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
        }
        // Still sending past the bound: what is left unread would be taken for the next reply.
        Disconnect();
    }

    // Keep-alive is judged by the reply as well as by the request: an HTTP/1.0 reply (or one to an
    // HTTP/1.0 request) keeps the connection only when it says keep-alive, and "close" always ends it.
    bool KeepAliveOf(const TResponse& r) {
        if (transport.Connected()) {
            try {
                CheckForDisconnect();
            } catch (const Exception&) {
                Disconnect();
            }
        }
        if (!transport.Connected() || !r.Valid) return false;
        if (HasToken(r.Connection, "close") || HasToken(r.ProxyConnection, "close")) return false;
        const bool keepAlive = HasToken(r.Connection, "keep-alive") || HasToken(r.ProxyConnection, "keep-alive");
        if (r.SentVersion == TProtocolVersion::pv1_0 || !AtLeastHttp11(r.Version)) return keepAlive;
        return true;
    }

    // A comma-separated header value holds `token` (any letter case).
    static bool HasToken(const std::string& value, const char* token) {
        size_t start = 0;
        for (;;) {
            const size_t comma = value.find(',', start);
            if (text::EqualsNoCase(text::Trim(value.substr(start, comma - start)), token)) return true;
            if (comma == std::string::npos) return false;
            start = comma + 1;
        }
    }

    // "1.1" and later; anything else, unreadable versions included, counts as 1.0.
    static bool AtLeastHttp11(const std::string& version) {
        if (version.size() != 3 || version[1] != '.' || !std::isdigit(static_cast<unsigned char>(version[0])) ||
            !std::isdigit(static_cast<unsigned char>(version[2]))) {
            return false;
        }
        return version[0] > '1' || (version[0] == '1' && version[2] >= '1');
    }

    // true: the request goes out on a connection that an earlier request used.
    bool ConnectStep(bool lastKeepAlive) {
        if (!lastKeepAlive) Disconnect();
        // Twice: first the unread rest of the last response, then whatever the look for a close
        // found on the connection. Neither belongs to the response this request will get.
        reader.Clear();
        CheckForDisconnect();
        reader.Clear();
        if (transport.Connected()) return true;
        tunnelTarget.clear();
        transport.TlsHostName = uri.Host;
        transport.Connect(connectHost, connectPort);
        return false;
    }

    void ReadResponse(TResponse& r, bool tunnel) {
        reader.ReadResponse(r, tunnel, callVersion);
        TakeCookies(r);
    }

    void ReadBody(TResponse& r, const TSink& sink, int waitMs) { reader.ReadBody(r, sink, waitMs); }

    std::string BodyText(const TResponse& r, const std::string& body) {
        const std::string lowerType = text::AsciiLower(r.ContentType);
        if (lowerType.empty() || lowerType.find("html") != std::string::npos) metaCharset = FindHtmlMetaCharset(body);
        const std::string charset = !r.CharSet.empty() ? r.CharSet : metaCharset;
        return DecodeText(body, charset);
    }

    // The status is what the caller needs: a refusal whose text broke off is still that refusal.
    [[noreturn]] void RaiseProtocolError(TResponse& r, int waitMs) {
        std::string scratch;
        try {
            ReadBody(r, [&](const char* p, size_t n) { scratch.append(p, n); }, waitMs);
        } catch (const EResponseFraming&) {
        }
        throw EHTTPProtocolException(r.ResponseText, r.ResponseCode, BodyText(r, scratch));
    }

    // A body nobody reads: one that broke off only means the connection is gone (it is closed).
    void Discard(TResponse& r, int waitMs = -1) {
        try {
            ReadBody(r, [](const char*, size_t) {}, waitMs);
        } catch (const EResponseFraming&) {
        }
    }

    // ---- cookies -----------------------------------------------------------------------------
    TCookieUri CookieUri() const {
        TCookieUri u;
        u.Scheme = uri.Scheme;
        u.Host = uri.Host;
        u.Port = PortNumber(uri.Port, 80, uri.Host);
        u.Path = uri.Path;
        u.Document = uri.Document;
        return u;
    }

    void TakeCookies(const TResponse& r) {
        if (!cookies) cookies = std::make_unique<TCookieManager>();
        const auto c1 = r.RawHeaders.AllValues("Set-Cookie");
        const auto c2 = r.RawHeaders.AllValues("Set-Cookie2");
        if (!c1.empty() || !c2.empty()) cookies->AddCookies(c1, c2, CookieUri());
    }

    // ---- preparing ---------------------------------------------------------------------------
    void PrepareRequest() {
        const TUrlParts u = uri.Resolve(url);
        if (!u.user.empty()) {
            request.Username = u.user;
            request.Password = u.password;
        }
        target = uri.Target();
        if (source) {
            source->clear();
            source->seekg(0, std::ios::end);
            const std::streamoff size = source->tellg();
            contentLength = size < 0 ? 0 : static_cast<int64_t>(size);
            source->seekg(0, std::ios::beg);
        } else {
            contentLength = -1;
        }
        hostHeader = uri.HostHeader();
        transport.DeadlineMessage = "Request timed out: the " + method + " to " + hostHeader.substr(0, 256) +
                                    " did not finish within " + Seconds(deadlineMs) + ".";
    }

    void ChooseConnection() {
        const bool https = uri.Https();
        connection.clear();
        proxyConnection.clear();
        if (proxy.ProxyServer.empty()) {
            connectHost = uri.Host;
            connectPort = PortNumber(uri.Port, 80, uri.Host);
            if (transport.Connected() && (!text::EqualsNoCase(transport.Host(), connectHost) || transport.Port() != connectPort ||
                                          !tunnelTarget.empty() || transport.PassThrough() == https)) {
                Disconnect();
            }
            transport.SetPassThrough(!https);
            connType = https ? TConnType::ctSSL : TConnType::ctNormal;
        } else {
            // Refused before anything connects: a port past 65535 would wrap round to another one.
            CheckPort(proxy.ProxyPort, "proxy port");
            connectHost = proxy.ProxyServer;
            connectPort = proxy.ProxyPort;
            if (transport.Connected() && (!text::EqualsNoCase(transport.Host(), connectHost) || transport.Port() != connectPort)) {
                Disconnect();
            }
            if (https) {
                connType = TConnType::ctSSLProxy;
                if (transport.Connected() && !tunnelTarget.empty() && !text::EqualsNoCase(tunnelTarget, uri.TunnelTarget())) {
                    Disconnect();
                }
                if (!transport.Connected()) transport.SetPassThrough(true);
            } else {
                connType = TConnType::ctProxy;
                if (transport.Connected() && !tunnelTarget.empty()) Disconnect();
                transport.SetPassThrough(true);
                target = uri.Scheme + "://" + hostHeader + target;
            }
        }
        switch (connType) {
            case TConnType::ctNormal:
                if (callVersion == TProtocolVersion::pv1_0) connection = "keep-alive";
                break;
            case TConnType::ctProxy:
                if (callVersion == TProtocolVersion::pv1_0) proxyConnection = "keep-alive";
                break;
            default: connection.clear(); break;
        }
        acceptEncoding = text::AsciiLower(acceptEncoding).find("identity") != std::string::npos
                             ? acceptEncoding
                             : (acceptEncoding.empty() ? "identity" : acceptEncoding + ", identity");
    }

    // ---- sending -----------------------------------------------------------------------------
    std::string VersionText() const { return callVersion == TProtocolVersion::pv1_0 ? "1.0" : "1.1"; }

    // The method of a challenge answered before, or else Basic from the settings where they ask
    // for it (kept for the requests that follow).
    static void AddAuthorization(THeaderList& h, const char* header, std::unique_ptr<THttpAuthentication>& method,
                                 bool basic, const std::string& username, const std::string& password) {
        if (!method) {
            if (!basic) return;
            auto b = std::make_unique<TBasicAuthentication>();
            b->Username = username;
            b->Password = password;
            method = std::move(b);
        }
        const std::string v = method->Authentication();
        if (!v.empty()) h.Add(header, v);
    }

    void AddProxyAuthorization(THeaderList& h) {
        AddAuthorization(h, "Proxy-Authorization", proxyAuth, proxy.BasicAuthentication, proxy.ProxyUsername,
                         proxy.ProxyPassword);
    }

    std::string BuildHead(const std::string& requestLine, const THeaderList& h) {
        std::string out = requestLine + "\r\n";
        for (const std::string& line : h.Lines()) {
            if (line.empty()) continue;
            for (const std::string& folded : THeaderList::Fold(line)) out += folded + "\r\n";
        }
        out += "\r\n";
        // Header text goes out as 7-bit ASCII.
        for (char& c : out) {
            if (static_cast<unsigned char>(c) > 127) c = '?';
        }
        return out;
    }

    void SendRequest() {
        THeaderList h;
        if (!connection.empty()) h.Add("Connection", connection);
        if (!request.ContentType.empty()) h.Add("Content-Type", JoinContentType(request.ContentType, request.CharSet));
        if (contentLength >= 0) h.Add("Content-Length", std::to_string(contentLength));
        if (!proxyConnection.empty()) h.Add("Proxy-Connection", proxyConnection);
        if (!hostHeader.empty()) h.Add("Host", hostHeader);
        if (!request.Accept.empty()) h.Add("Accept", request.Accept);
        if (!acceptEncoding.empty()) h.Add("Accept-Encoding", acceptEncoding);
        if (!request.UserAgent.empty()) h.Add("User-Agent", request.UserAgent);
        AddAuthorization(h, "Authorization", auth, request.BasicAuthentication, request.Username, request.Password);
        // Proxy credentials go only to the proxy: never inside a tunnel or straight to a server.
        if (connType == TConnType::ctProxy) AddProxyAuthorization(h);
        if (cookies) {
            for (const auto& [name, value] : cookies->CookieHeaders(CookieUri())) h.Add(name, value);
        }
        std::string head = BuildHead(method + " " + target + " HTTP/" + VersionText(), h);
        if (!source) {
            transport.Write(head.data(), head.size());
            return;
        }
        WriteBody(std::move(head));
    }

    // The head and the body go out in large writes; progress is told per 2048-byte block.
    void WriteBody(std::string head) {
        const TWorkEvents events = WorkEvents(TWorkMode::wmWrite);
        TWorkScope scope(events, contentLength);
        source->clear();
        source->seekg(0, std::ios::beg);
        std::string buffer = std::move(head);
        const size_t headSize = buffer.size();
        int64_t sent = 0, reported = 0;
        const int64_t block = TTlsTransport::SendBufferSize;
        bool first = true;
        while (sent < contentLength || first) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(contentLength - sent, kSendChunk));
            const size_t offset = first ? headSize : 0;
            buffer.resize(offset + want);
            size_t got = 0;
            while (got < want) {
                source->read(buffer.data() + offset + got, static_cast<std::streamsize>(want - got));
                const std::streamsize n = source->gcount();
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < want) throw ENoDataToRead();
            transport.Write(buffer.data(), offset + got);
            first = false;
            sent += static_cast<int64_t>(got);
            while (reported + block <= sent) {
                DoWork(TWorkMode::wmWrite, block);
                reported += block;
            }
            if (sent == contentLength && reported < sent) {
                DoWork(TWorkMode::wmWrite, sent - reported);
                reported = sent;
            }
            if (contentLength == 0) break;
        }
        scope.End();
    }

    // ---- authentication ----------------------------------------------------------------------
    bool Answer(bool forProxy, TResponse& r) {
        int& count = forProxy ? proxyAuthCount : authCount;
        if (count >= kMaxAuthRetries) return false;
        ++count;
        std::unique_ptr<THttpAuthentication>& obj = forProxy ? proxyAuth : auth;
        const auto& challenges = forProxy ? r.ProxyAuthenticate : r.WWWAuthenticate;
        if (!obj) {
            obj = FindAuthenticationMethod(challenges);
            if (!obj) return false;
        }
        const auto& handler = forProxy ? self.OnProxyAuthorization : self.OnAuthorization;
        const bool goOn = forProxy ? static_cast<bool>(handler) : (handler || !text::Trim(request.Password).empty());
        auto fail = [&] {
            obj->Reset();
            return false;
        };
        if (!goOn) return fail();
        auto copyIn = [&] {
            obj->Username = forProxy ? proxy.ProxyUsername : request.Username;
            obj->Password = forProxy ? proxy.ProxyPassword : request.Password;
        };
        copyIn();
        obj->AuthParams = challenges;
        bool asked = false;
        for (;;) {
            switch (obj->Next()) {
                case TAuthWhatsNext::wnDoRequest: return true;
                case TAuthWhatsNext::wnFail: return fail();
                case TAuthWhatsNext::wnAskTheProgram: {
                    // The program is asked once per challenge; what it gave goes out as it is,
                    // and the retry count ends a challenge that keeps coming back.
                    if (asked) return true;
                    if (!handler) return fail();
                    copyIn();
                    bool handled = false;
                    handler(*obj, handled);
                    if (!handled) return fail();
                    if (forProxy) {
                        proxy.ProxyUsername = obj->Username;
                        proxy.ProxyPassword = obj->Password;
                    } else {
                        request.BasicAuthentication = true;
                        request.Username = obj->Username;
                        request.Password = obj->Password;
                    }
                    asked = true;
                    break;
                }
            }
        }
    }

    // ---- the tunnel --------------------------------------------------------------------------
    void OpenTunnel() {
        tunnelResponse = TResponse();
        for (;;) {
            ConnectStep(KeepAliveOf(tunnelResponse));
            transport.SetPassThrough(true);
            THeaderList h;
            h.Add("Pragma", "no-cache");
            h.Add("Proxy-Connection", "keep-alive");
            if (!hostHeader.empty()) h.Add("Host", hostHeader);
            h.Add("Accept", "text/html, */*");
            if (!request.UserAgent.empty()) h.Add("User-Agent", request.UserAgent);
            AddProxyAuthorization(h);
            const std::string head = BuildHead("CONNECT " + uri.TunnelTarget() + " HTTP/" + VersionText(), h);
            transport.Write(head.data(), head.size());
            ReadResponse(tunnelResponse, true);
            TResponse& r = tunnelResponse;
            const int code = r.ResponseCode;
            if (code == 200) {
                reader.Clear();
                transport.TlsHostName = uri.Host;
                transport.SetPassThrough(false);
                tunnelTarget = uri.TunnelTarget();
                return;
            }
            if (code / 100 == 2) RaiseProtocolError(r, kShortWaitMs);
            if ((code / 100 == 3 && code != 304) || (!r.Location.empty() && code != 201)) RaiseProtocolError(r, -1);
            if (code == 407 || code == 401) {
                if (!Answer(code == 407, r)) RaiseProtocolError(r, -1);
                Discard(r);
                continue;
            }
            if (code / 100 == 1 || code == 304) RaiseProtocolError(r, kShortWaitMs);
            RaiseProtocolError(r, -1);
        }
    }

    // ---- the call ----------------------------------------------------------------------------
    // true: finished; false: send again with credentials.
    bool Decide(const TSink& sink) {
        TResponse& r = response;
        const int c = r.ResponseCode;
        const int d = c / 100;
        if ((d == 3 && c != 304) || (!r.Location.empty() && c != 201)) {
            ++redirectCount;
            RaiseProtocolError(r, -1);
        }
        if (d == 2) {
            // A 204 (or a HEAD) has no content: whatever comes within the short wait is dropped.
            if (method == "HEAD" || c == 204) {
                Discard(r, kShortWaitMs);
            } else {
                ReadBody(r, sink, -1);
            }
            return true;
        }
        if (c == 401 || c == 407) {
            if (!Answer(c == 407, r)) RaiseProtocolError(r, -1);
            Discard(r);
            return false;
        }
        if (d == 1 || c == 304) RaiseProtocolError(r, kShortWaitMs);
        RaiseProtocolError(r, -1);
    }

    void DoRequest(const std::string& aMethod, const std::string& aUrl, std::istream* aSource, const TSink& sink) {
        if (aMethod == "POST" && transport.Connected()) Disconnect();
        callVersion = aMethod == "POST" ? TProtocolVersion::pv1_0 : protocolVersion;
        redirectCount = authCount = proxyAuthCount = 0;
        method = aMethod;
        source = aSource;
        std::unique_ptr<std::istringstream> owned;
        int64_t bodySize = 0;
        if (aSource) {
            aSource->clear();
            aSource->seekg(0, std::ios::end);
            if (aSource->fail() || aSource->tellg() < 0) {
                // A stream that cannot tell its size is taken whole first, so that its size is known
                // and a resend after a challenge can start it again.
                aSource->clear();
                owned = std::make_unique<std::istringstream>(
                    std::string(std::istreambuf_iterator<char>(*aSource), std::istreambuf_iterator<char>()));
                source = owned.get();
                bodySize = static_cast<int64_t>(owned->str().size());
            } else {
                bodySize = static_cast<int64_t>(aSource->tellg());
            }
        }
        // One deadline for the whole call, challenges answered and tunnel included.
        deadlineMs = requestDeadlineMs + bodySize * 1000 / kPostBytesPerSecond;
        transport.SetDeadline(*clock, clock->MonotonicMs() + deadlineMs);
        struct DeadlineEnd {
            TTlsTransport& t;
            ~DeadlineEnd() { t.ClearDeadline(); }
        } deadlineEnd{transport};
        // A server may close an idle connection just as the next request goes out on it. A GET that
        // got no byte of a reply there is sent once more on a new connection; a POST never is.
        bool resent = false;
        try {
            for (;;) {
                url = aUrl;
                PrepareRequest();
                ChooseConnection();
                bool reused = false;
                if (connType == TConnType::ctSSLProxy) {
                    reused = transport.Connected() && text::EqualsNoCase(tunnelTarget, uri.TunnelTarget()) && KeepAliveOf(response);
                    if (reused) {
                        reader.Clear();
                    } else {
                        OpenTunnel();
                    }
                } else {
                    reused = ConnectStep(KeepAliveOf(response));
                }
                const uint64_t received = reader.Received();
                try {
                    SendRequest();
                    ReadResponse(response, false);
                } catch (const Exception& e) {
                    if (!reused || resent || method != "GET" || reader.Received() != received || !LostConnection(e)) throw;
                    resent = true;
                    Disconnect();
                    response = TResponse();
                    continue;
                }
                if (Decide(sink)) break;
            }
        } catch (const EHTTPProtocolException&) {
            // A refused tunnel leaves a plain connection to the proxy that no later call can use.
            if ((connType == TConnType::ctSSLProxy && tunnelTarget.empty()) || !KeepAliveOf(response)) Disconnect();
            callVersion = protocolVersion;
            throw;
        } catch (const std::bad_alloc&) {
            Disconnect();
            callVersion = protocolVersion;
            throw EOutOfMemory();
        } catch (...) {
            // After any other failure the state of the stream is unknown.
            Disconnect();
            callVersion = protocolVersion;
            throw;
        }
        transport.ClearDeadline();  // the look for a close below must not be taken for a late answer
        if (!KeepAliveOf(response)) Disconnect();
        callVersion = protocolVersion;
    }
};

// ---- public surface ------------------------------------------------------------------------

void THttpClient::TRequestSettings::SetContentType(const std::string& value) {
    SplitContentType(value, ContentType, CharSet);
}

THttpClient::THttpClient() : impl_(std::make_unique<Impl>(*this)) {}
THttpClient::~THttpClient() = default;

THttpClient::TRequestSettings& THttpClient::Request() { return impl_->request; }
THttpClient::TProxySettings& THttpClient::ProxyParams() { return impl_->proxy; }

bool THttpClient::SessionReused() const { return impl_->transport.SessionReused(); }
void THttpClient::SetConnectTimeout(int ms) { impl_->transport.ConnectTimeout = ms; }
void THttpClient::SetReadTimeout(int ms) { impl_->transport.ReadTimeout = ms; }
void THttpClient::SetRequestDeadline(int ms) { impl_->requestDeadlineMs = ms; }
void THttpClient::SetNameServers(const std::string& servers) { impl_->transport.NameServers = servers; }
void THttpClient::SetClock(const Clock& clock) {
    impl_->clock = &clock;
    impl_->reader.SetClock(clock);
}

TProtocolVersion THttpClient::ProtocolVersion() const { return impl_->protocolVersion; }
void THttpClient::SetProtocolVersion(TProtocolVersion version) {
    impl_->protocolVersion = version;
    impl_->callVersion = version;
}
bool THttpClient::Connected() const { return impl_->transport.Connected(); }
std::string THttpClient::ResponseText() const { return impl_->response.ResponseText; }
int THttpClient::ResponseCode() const { return impl_->response.ResponseCode; }

std::string THttpClient::Get(const std::string& url) {
    std::string body;
    impl_->DoRequest("GET", url, nullptr, [&](const char* p, size_t n) { body.append(p, n); });
    return impl_->BodyText(impl_->response, body);
}

void THttpClient::Post(const std::string& url, std::istream& source, std::ostream& response) {
    impl_->DoRequest("POST", url, &source, [&](const char* p, size_t n) {
        response.write(p, static_cast<std::streamsize>(n));
        // A stream that could not take the bytes (out of memory, disk full) would leave a short reply.
        if (!response) throw EResponseNotStored();
    });
}

void THttpClient::Disconnect() { impl_->Disconnect(); }

}  // namespace tidoran::net
