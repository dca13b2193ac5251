#pragma once
// The HTTPS client: a blocking HTTP/1.x client over a TLS transport (OpenSSL), with Basic
// authentication, an HTTP proxy tunnel and a cookie store.
//
// This is the surface the program uses; the rest of the client lives in net/'s own headers.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace tidoran::net {

// Loads and initialises the TLS library once per process; safe to call again.
bool LoadTlsLibrary();

// A status that the client does not accept. Message: the whole status line.
class EHTTPProtocolException : public Exception {
public:
    EHTTPProtocolException(const std::string& statusLine, int errorCode, std::string errorMessage)
        : Exception(statusLine), ErrorCode(errorCode), ErrorMessage(std::move(errorMessage)) {}
    int ErrorCode;
    std::string ErrorMessage;  // the response body as text
};

enum class TWorkMode { wmRead, wmWrite };
enum class TProtocolVersion { pv1_0, pv1_1 };

class THttpAuthentication;  // user name, password and the challenge state (net/auth.h)

class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    struct TRequestSettings {
        bool BasicAuthentication = false;
        std::string Username, Password;
        std::string Accept = "text/html, */*";
        std::string UserAgent = "Mozilla/3.0 (compatible; Tidoran SMS transfer)";
        // Sets ContentType and CharSet together (a "charset" parameter moves to CharSet; text/* gets
        // ISO-8859-1; empty clears both).
        void SetContentType(const std::string& value);
        std::string ContentType, CharSet;
    };
    struct TProxySettings {
        std::string ProxyServer;  // empty: no proxy
        int ProxyPort = 0;
        bool BasicAuthentication = false;
        std::string ProxyUsername, ProxyPassword;
    };

    TRequestSettings& Request();
    TProxySettings& ProxyParams();

    // Time limits in milliseconds: connecting, and each read.
    void SetConnectTimeout(int ms);
    void SetReadTimeout(int ms);
    // Each call has a deadline in all: this (120 s unless set; shorter in tests), and for a POST
    // the time its body takes at 8 kB/s on top. Time is read from `clock` (the system's unless set).
    void SetRequestDeadline(int ms);
    // Name servers ("ip[:port],...") in place of the system's, for tests; /etc/hosts still comes first.
    void SetNameServers(const std::string& servers);
    void SetClock(const Clock& clock);

    // HTTP/1.1 unless set; a POST is sent as 1.0 and leaves this setting as it was.
    TProtocolVersion ProtocolVersion() const;
    void SetProtocolVersion(TProtocolVersion version);
    bool Connected() const;
    // Whether the connection's TLS handshake resumed the session of an earlier connection.
    bool SessionReused() const;
    // The last response: its status line and code (-1 when the line holds no number).
    std::string ResponseText() const;
    int ResponseCode() const;

    std::string Get(const std::string& url);  // the body, decoded by its charset to UTF-8
    void Post(const std::string& url, std::istream& source, std::ostream& response);
    void Disconnect();

    std::function<void(TWorkMode, int64_t countMax)> OnWorkBegin;
    std::function<void(TWorkMode, int64_t count)> OnWork;
    std::function<void(TWorkMode)> OnWorkEnd;
    std::function<void(THttpAuthentication&, bool& handled)> OnAuthorization;
    std::function<void(THttpAuthentication&, bool& handled)> OnProxyAuthorization;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tidoran::net
