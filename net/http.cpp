#include "net/http.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <vector>

#include "net/auth.h"
#include "net/charset.h"
#include "net/cookies.h"
#include "net/headers.h"
#include "net/tls.h"

namespace tidoran::net {

namespace {

constexpr int kMaxAuthRetries = 3;
constexpr size_t kMaxHeaderLines = 1000;
constexpr int64_t kMaxUnframedBody = 16 * 1024 * 1024;  // a body read until close, or chunked
constexpr int kShortWaitMs = 100;
constexpr size_t kReadChunk = 16384;
constexpr size_t kSendChunk = 512 * 1024;  // large writes; progress still counts 2048-byte blocks

struct TUrlParts {
    std::string scheme, user, password, host, port, path, document, params;
    bool hasPassword = false;
};

TUrlParts SplitUrl(std::string url) {
    TUrlParts u;
    const size_t hash = url.find('#');
    if (hash != std::string::npos) url.erase(hash);
    std::string rest = url;
    const size_t sep = url.find("://");
    if (sep != std::string::npos) {
        u.scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
        const size_t authEnd = rest.find_first_of("/?");
        std::string authority = rest.substr(0, authEnd);
        rest = authEnd == std::string::npos ? std::string() : rest.substr(authEnd);
        const size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            const std::string userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            const size_t colon = userinfo.find(':');
            u.user = userinfo.substr(0, colon);
            if (colon != std::string::npos) {
                u.password = userinfo.substr(colon + 1);
                u.hasPassword = true;
            }
        }
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            u.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
                u.port = authority.substr(close + 2);
            }
        } else {
            const size_t colon = authority.rfind(':');
            u.host = authority.substr(0, colon);
            if (colon != std::string::npos) u.port = authority.substr(colon + 1);
        }
    }
    const size_t q = rest.find('?');
    if (q != std::string::npos) {
        u.params = rest.substr(q + 1);
        rest.erase(q);
    }
    const size_t slash = rest.rfind('/');
    if (slash == std::string::npos) {
        u.document = rest;
    } else {
        u.path = rest.substr(0, slash + 1);
        u.document = rest.substr(slash + 1);
    }
    return u;
}

// "a/b/../c/" style paths folded to their plain form.
std::string NormalizePath(const std::string& path) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from < path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string seg = path.substr(from, slash - from);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        from = slash + 1;
    }
    std::string out = "/";
    for (const auto& p : parts) out += p + "/";
    return out;
}

struct TResponse {
    std::string ResponseText;
    int ResponseCode = -1;
    std::string Version;
    THeaderList RawHeaders;
    int64_t ContentLength = -1;
    std::string TransferEncoding, Connection, ProxyConnection, ContentEncoding, Location, Server;
    std::string ContentType, CharSet;
    std::vector<std::string> WWWAuthenticate, ProxyAuthenticate;
    TProtocolVersion SentVersion = TProtocolVersion::pv1_1;
    bool Valid = false;

    void TakeFields() {
        ContentLength = StrToInt64Def(RawHeaders.Values("Content-Length"), -1);
        TransferEncoding = RawHeaders.Values("Transfer-Encoding");
        Connection = RawHeaders.Values("Connection");
        ProxyConnection = RawHeaders.Values("Proxy-Connection");
        ContentEncoding = RawHeaders.Values("Content-Encoding");
        Location = RawHeaders.Values("Location");
        Server = RawHeaders.Values("Server");
        SplitContentType(RawHeaders.Values("Content-Type"), ContentType, CharSet);
        WWWAuthenticate = RawHeaders.AllValues("WWW-Authenticate");
        ProxyAuthenticate = RawHeaders.AllValues("Proxy-Authenticate");
    }
};

int ParseResponseCode(const std::string& statusLine) {
    const size_t space = statusLine.find(' ');
    if (space == std::string::npos) return -1;
    const std::string rest = Trim(statusLine.substr(space + 1));
    const long long code = StrToInt64Def(rest.substr(0, rest.find(' ')), -1);
    return code < INT32_MIN || code > INT32_MAX ? -1 : static_cast<int>(code);
}

using TSink = std::function<void(const char*, size_t)>;

enum class TConnType { ctNormal, ctSSL, ctProxy, ctSSLProxy };

}  // namespace

struct THttpClient::Impl {
    explicit Impl(THttpClient& owner) : self(owner) {
        // The program's channel: TLS 1.2 or newer, with the chain and the host name checked.
        transport.SSLOptions.Mode = TTlsMode::sslmClient;
        transport.SSLOptions.SetSSLVersions({TTlsVersion::sslvTLSv1_2, TTlsVersion::sslvTLSv1_3});
        transport.SSLOptions.VerifyPeer = true;
        transport.SSLOptions.VerifyHostName = true;
    }

    THttpClient& self;
    TRequestSettings request;
    TProxySettings proxy;
    TTlsTransport transport;
    TProtocolVersion protocolVersion = TProtocolVersion::pv1_1;
    TProtocolVersion callVersion = TProtocolVersion::pv1_1;  // in force during a call

    // The URI, kept from call to call.
    std::string uScheme, uHost, uPort, uPath = "/", uDocument, uParams;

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

    std::string inbuf;
    size_t inpos = 0;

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
    struct WorkScope {
        Impl& impl;
        TWorkMode mode;
        WorkScope(Impl& i, TWorkMode m, int64_t max) : impl(i), mode(m) { impl.BeginWork(m, max); }
        ~WorkScope() { impl.EndWork(mode); }
    };

    // ---- connection --------------------------------------------------------------------------
    void Disconnect() {
        transport.Close();
        tunnelTarget.clear();
        inbuf.clear();
        inpos = 0;
        if (auth && auth->CurrentStep == auth->Steps()) auth.reset();
        if (proxyAuth && proxyAuth->CurrentStep == proxyAuth->Steps()) proxyAuth->Reset();
    }

    size_t Buffered() const { return inbuf.size() - inpos; }

    void Compact() {
        if (inpos > 0 && inpos == inbuf.size()) {
            inbuf.clear();
            inpos = 0;
        } else if (inpos > 65536) {
            inbuf.erase(0, inpos);
            inpos = 0;
        }
    }

    // Without waiting: has the peer closed the connection? Bytes that arrived are kept.
    void CheckForDisconnect() {
        if (!transport.Connected()) return;
        char buf[kReadChunk];
        for (;;) {
            const long n = transport.ReadWithin(buf, sizeof buf, 0);
            if (n < 0) return;
            if (n == 0) {
                Disconnect();
                return;
            }
            inbuf.append(buf, static_cast<size_t>(n));
        }
    }

    bool KeepAliveOf(const TResponse& r) {
        if (transport.Connected()) {
            try {
                CheckForDisconnect();
            } catch (const Exception&) {
                Disconnect();
            }
        }
        if (!transport.Connected() || !r.Valid) return false;
        const std::string c = Trim(r.Connection), pc = Trim(r.ProxyConnection);
        if (r.SentVersion == TProtocolVersion::pv1_0) return SameText(c, "keep-alive") || SameText(pc, "keep-alive");
        return !(SameText(c, "close") || SameText(pc, "close"));
    }

    void ConnectStep(bool lastKeepAlive) {
        if (!lastKeepAlive) Disconnect();
        inbuf.clear();
        inpos = 0;
        CheckForDisconnect();
        inbuf.clear();
        inpos = 0;
        if (!transport.Connected()) {
            tunnelTarget.clear();
            transport.TlsHostName = uHost;
            transport.Connect(connectHost, connectPort);
        }
    }

    // ---- reading -----------------------------------------------------------------------------
    // Fills the buffer; false when the peer has closed the connection.
    bool Fill() {
        Compact();
        char buf[kReadChunk];
        const size_t n = transport.Read(buf, sizeof buf);
        if (n == 0) return false;
        inbuf.append(buf, n);
        return true;
    }

    // One line without its line end; false when the connection closed before a line end.
    // `consumed` gets the bytes taken, line end included.
    bool ReadLn(std::string& line, size_t* consumed = nullptr) {
        size_t scanFrom = inpos;
        for (;;) {
            const size_t lf = inbuf.find('\n', scanFrom);
            if (lf != std::string::npos) {
                size_t end = lf;
                if (end > inpos && inbuf[end - 1] == '\r') --end;
                if (end - inpos > TTlsTransport::MaxLineLength) throw EMaxLineLengthExceeded();
                line.assign(inbuf, inpos, end - inpos);
                if (consumed) *consumed = lf + 1 - inpos;
                inpos = lf + 1;
                Compact();
                return true;
            }
            if (Buffered() > TTlsTransport::MaxLineLength + 1) throw EMaxLineLengthExceeded();
            scanFrom = inbuf.size();
            const size_t before = inpos;
            if (!transport.Connected() || !Fill()) {
                line.assign(inbuf, inpos, std::string::npos);
                if (consumed) *consumed = inbuf.size() - inpos;
                inpos = inbuf.size();
                return false;
            }
            scanFrom -= before - inpos;  // Fill may have moved the buffer
        }
    }

    std::string ReadStatusLine() {
        std::string line;
        if (!ReadLn(line)) {
            Disconnect();
            throw EConnClosedGracefully();
        }
        return line;
    }

    void ReadHeaderLines(THeaderList& headers, int64_t* counted = nullptr) {
        std::string line;
        for (;;) {
            size_t used = 0;
            const bool complete = ReadLn(line, &used);
            if (counted) *counted += static_cast<int64_t>(used);
            if (!complete) {
                // Closed while the headers were read: keep what came.
                if (!line.empty()) headers.AddLine(line);
                Disconnect();
                return;
            }
            if (line.empty()) return;
            if (headers.Count() >= kMaxHeaderLines) {
                Disconnect();
                throw EMaxHeaderLinesExceeded();
            }
            headers.AddLine(line);
        }
    }

    void ReadResponse(TResponse& r, bool tunnel) {
        r = TResponse();
        r.SentVersion = callVersion;
        for (;;) {
            r.RawHeaders.Clear();
            r.ResponseText = ReadStatusLine();
            if (tunnel && r.ResponseText.empty()) {
                r.ResponseText = "HTTP/1.0 200 OK";
                r.RawHeaders.SetValue("Connection", "close");
            } else {
                ReadHeaderLines(r.RawHeaders);
            }
            r.ResponseCode = ParseResponseCode(r.ResponseText);
            r.Version = r.ResponseText.size() >= 8 ? r.ResponseText.substr(5, 3) : std::string();
            if (r.ResponseCode != 100) break;
        }
        r.TakeFields();
        r.Valid = true;
        TakeCookies(r);
    }

    // Moves up to `max` bytes into the sink, from the buffer first. Returns the bytes moved; 0 at
    // the end of the connection, -1 when nothing arrived within waitMs (waitMs >= 0 only).
    int64_t ReadSome(const TSink& sink, int64_t max, int waitMs) {
        if (Buffered() > 0) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(max, static_cast<int64_t>(Buffered())));
            sink(inbuf.data() + inpos, n);
            inpos += n;
            Compact();
            return static_cast<int64_t>(n);
        }
        if (!transport.Connected()) return 0;
        char buf[TTlsTransport::RecvBufferSize];
        const size_t want = static_cast<size_t>(std::min<int64_t>(max, sizeof buf));
        if (waitMs >= 0) {
            const long n = transport.ReadWithin(buf, want, waitMs);
            if (n < 0) return -1;
            if (n > 0) sink(buf, static_cast<size_t>(n));
            return n;
        }
        const size_t n = transport.Read(buf, want);
        if (n > 0) sink(buf, n);
        return static_cast<int64_t>(n);
    }

    // waitMs < 0: read in full as the framing says; else wait at most that long for data.
    void ReadBody(TResponse& r, const TSink& sink, int waitMs) {
        if (LowerCase(r.TransferEncoding).find("chunked") != std::string::npos) {
            ReadChunked(r, sink);
            return;
        }
        if (r.ContentLength == 0) return;
        const bool known = r.ContentLength > 0;
        if (waitMs >= 0 && Buffered() == 0) {
            // Only what arrives within the wait; nothing at all means no transfer.
            char probe[TTlsTransport::RecvBufferSize];
            const int64_t want = known ? std::min<int64_t>(r.ContentLength, sizeof probe) : int64_t(sizeof probe);
            const long n = transport.Connected() ? transport.ReadWithin(probe, static_cast<size_t>(want), waitMs) : 0;
            if (n <= 0) return;
            inbuf.append(probe, static_cast<size_t>(n));
        }
        WorkScope scope(*this, TWorkMode::wmRead, known ? r.ContentLength : 0);
        int64_t done = 0;
        for (;;) {
            int64_t max = TTlsTransport::RecvBufferSize;
            if (known) {
                if (done >= r.ContentLength) break;
                max = r.ContentLength - done;
                if (Buffered() == 0) max = std::min<int64_t>(max, TTlsTransport::RecvBufferSize);
            } else if (Buffered() > 0) {
                max = static_cast<int64_t>(Buffered());
            }
            const int64_t n = ReadSome(sink, max, waitMs);
            if (n <= 0) {
                if (n == 0) Disconnect();  // the peer closed: the body ends here
                break;
            }
            done += n;
            if (!known && done > kMaxUnframedBody) {
                Disconnect();
                throw EResponseTooLarge();
            }
            DoWork(TWorkMode::wmRead, n);
        }
    }

    void ReadChunked(TResponse& r, const TSink& sink) {
        WorkScope scope(*this, TWorkMode::wmRead, 0);
        int64_t body = 0;
        std::string line;
        for (;;) {
            int64_t counted = 0;
            size_t used = 0;
            if (!ReadLn(line, &used)) {
                Disconnect();
                throw EConnClosedGracefully();
            }
            DoWork(TWorkMode::wmRead, static_cast<int64_t>(used));
            std::string size = Trim(line.substr(0, line.find(';')));
            int64_t n = 0;
            bool hex = !size.empty() && size.size() <= 15;
            // A longer size is no size: reading it on would overflow.
            for (char c : hex ? size : std::string()) {
                const int d = std::isdigit(static_cast<unsigned char>(c))   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
                if (d < 0) {
                    hex = false;
                    break;
                }
                n = n * 16 + d;
            }
            if (!hex) n = 0;
            if (n == 0) break;
            body += n;
            if (body > kMaxUnframedBody) {
                Disconnect();
                throw EResponseTooLarge();
            }
            int64_t left = n;
            while (left > 0) {
                const int64_t got = ReadSome(sink, left, -1);
                if (got <= 0) {
                    Disconnect();
                    throw EConnClosedGracefully();
                }
                left -= got;
                DoWork(TWorkMode::wmRead, got);
            }
            if (!ReadLn(line, &used)) {
                Disconnect();
                throw EConnClosedGracefully();
            }
            DoWork(TWorkMode::wmRead, static_cast<int64_t>(used));
            (void)counted;
        }
        int64_t trailer = 0;
        ReadHeaderLines(r.RawHeaders, &trailer);
        if (trailer > 0) DoWork(TWorkMode::wmRead, trailer);
    }

    std::string BodyText(const TResponse& r, const std::string& body) {
        const std::string lowerType = LowerCase(r.ContentType);
        if (lowerType.empty() || lowerType.find("html") != std::string::npos) metaCharset = FindHtmlMetaCharset(body);
        const std::string charset = !r.CharSet.empty() ? r.CharSet : metaCharset;
        return DecodeText(body, charset);
    }

    [[noreturn]] void RaiseProtocolError(TResponse& r, int waitMs) {
        std::string scratch;
        ReadBody(r, [&](const char* p, size_t n) { scratch.append(p, n); }, waitMs);
        throw EHTTPProtocolException(r.ResponseText, r.ResponseCode, BodyText(r, scratch));
    }

    void Discard(TResponse& r) {
        ReadBody(r, [](const char*, size_t) {}, -1);
    }

    // ---- cookies -----------------------------------------------------------------------------
    TCookieUri CookieUri() const {
        TCookieUri u;
        u.Scheme = uScheme;
        u.Host = uHost;
        u.Port = static_cast<int>(StrToInt64Def(uPort, 80));
        u.Path = uPath;
        u.Document = uDocument;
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
        const TUrlParts u = SplitUrl(url);
        if (!u.user.empty()) {
            request.Username = u.user;
            request.Password = u.password;
        }
        if (!u.host.empty()) {
            uPath = u.path.empty() ? "/" : u.path;
        } else if (!u.path.empty()) {
            uPath = u.path[0] == '/' ? u.path : uPath + u.path;
        }
        if (uPath.find("/.") != std::string::npos || uPath.find("//") != std::string::npos) uPath = NormalizePath(uPath);
        uDocument = u.document;
        uParams = u.params;
        if (!u.host.empty()) uHost = u.host;
        if (!u.scheme.empty()) {
            uScheme = u.scheme;
        } else {
            uScheme = SameText(uScheme, "https") ? "https" : "http";
        }
        if (!u.port.empty()) {
            uPort = u.port;
        } else if (u.host.empty() && u.scheme.empty() && !uPort.empty()) {
            // A relative URL stays on the port of the current host.
        } else if (SameText(uScheme, "http")) {
            uPort = "80";
        } else if (SameText(uScheme, "https")) {
            uPort = "443";
        } else if (uPort.empty()) {
            throw EUnknownProtocol();
        }
        target = uPath + uDocument + (uParams.empty() ? "" : "?" + uParams);
        if (source) {
            source->clear();
            source->seekg(0, std::ios::end);
            const std::streamoff size = source->tellg();
            contentLength = size < 0 ? 0 : static_cast<int64_t>(size);
            source->seekg(0, std::ios::beg);
        } else {
            contentLength = -1;
        }
        const bool defaultPort = (SameText(uScheme, "http") && uPort == "80") || (SameText(uScheme, "https") && uPort == "443");
        const std::string host = uHost.find(':') != std::string::npos ? "[" + uHost + "]" : uHost;
        hostHeader = defaultPort ? host : host + ":" + uPort;
    }

    void ChooseConnection() {
        const bool https = SameText(uScheme, "https");
        connection.clear();
        proxyConnection.clear();
        if (proxy.ProxyServer.empty()) {
            connectHost = uHost;
            connectPort = static_cast<int>(StrToInt64Def(uPort, 80));
            if (transport.Connected() && (!SameText(transport.Host(), connectHost) || transport.Port() != connectPort ||
                                          !tunnelTarget.empty() || transport.PassThrough() == https)) {
                Disconnect();
            }
            transport.SetPassThrough(!https);
            connType = https ? TConnType::ctSSL : TConnType::ctNormal;
        } else {
            connectHost = proxy.ProxyServer;
            connectPort = proxy.ProxyPort;
            if (transport.Connected() && (!SameText(transport.Host(), connectHost) || transport.Port() != connectPort)) {
                Disconnect();
            }
            if (https) {
                connType = TConnType::ctSSLProxy;
                if (transport.Connected() && !tunnelTarget.empty() && !SameText(tunnelTarget, TunnelTarget())) {
                    Disconnect();
                }
                if (!transport.Connected()) transport.SetPassThrough(true);
            } else {
                connType = TConnType::ctProxy;
                if (transport.Connected() && !tunnelTarget.empty()) Disconnect();
                transport.SetPassThrough(true);
                target = uScheme + "://" + hostHeader + target;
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
        acceptEncoding = LowerCase(acceptEncoding).find("identity") != std::string::npos
                             ? acceptEncoding
                             : (acceptEncoding.empty() ? "identity" : acceptEncoding + ", identity");
    }

    std::string TunnelTarget() const {
        const std::string host = uHost.find(':') != std::string::npos ? "[" + uHost + "]" : uHost;
        return host + ":" + std::to_string(StrToInt64Def(uPort, 443));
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
        WorkScope scope(*this, TWorkMode::wmWrite, contentLength);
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
        const bool goOn = forProxy ? static_cast<bool>(handler) : (handler || !Trim(request.Password).empty());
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
            const std::string head = BuildHead("CONNECT " + TunnelTarget() + " HTTP/" + VersionText(), h);
            transport.Write(head.data(), head.size());
            ReadResponse(tunnelResponse, true);
            TResponse& r = tunnelResponse;
            const int code = r.ResponseCode;
            if (code == 200) {
                inbuf.clear();
                inpos = 0;
                transport.TlsHostName = uHost;
                transport.SetPassThrough(false);
                tunnelTarget = TunnelTarget();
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
            ReadBody(r, sink, (method == "HEAD" || c == 204) ? kShortWaitMs : -1);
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
            }
        }
        try {
            for (;;) {
                url = aUrl;
                PrepareRequest();
                ChooseConnection();
                if (connType == TConnType::ctSSLProxy) {
                    bool reuse = transport.Connected() && SameText(tunnelTarget, TunnelTarget()) && KeepAliveOf(response);
                    if (reuse) {
                        inbuf.clear();
                        inpos = 0;
                    } else {
                        OpenTunnel();
                    }
                } else {
                    ConnectStep(KeepAliveOf(response));
                }
                SendRequest();
                ReadResponse(response, false);
                if (Decide(sink)) break;
            }
        } catch (const EHTTPProtocolException&) {
            // A refused tunnel leaves a plain connection to the proxy that no later call can use.
            if ((connType == TConnType::ctSSLProxy && tunnelTarget.empty()) || !KeepAliveOf(response)) Disconnect();
            callVersion = protocolVersion;
            throw;
        } catch (...) {
            // After any other failure the state of the stream is unknown.
            Disconnect();
            callVersion = protocolVersion;
            throw;
        }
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

void THttpClient::SetConnectTimeout(int ms) { impl_->transport.ConnectTimeout = ms; }
void THttpClient::SetReadTimeout(int ms) { impl_->transport.ReadTimeout = ms; }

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
    });
}

void THttpClient::Disconnect() { impl_->Disconnect(); }

}  // namespace tidoran::net
