#pragma once
// URLs as the HTTP client reads them: split into their parts, and read against the URI the client
// kept from its last call (a relative URL, a URL without a port).
#include <string>

namespace tidoran::net {

struct TUrlParts {
    std::string scheme, user, password, host, port, path, document, params;
    bool hasPassword = false;
};

// Splits without decoding anything; a fragment is dropped. `path` ends in "/" when not empty.
TUrlParts SplitUrl(std::string url);

// "/a/b/../c/" style paths folded to their plain form; the result starts and ends with "/".
std::string NormalizePath(const std::string& path);

// The port a port text names, for connecting: a number from 1 to 65535; a text that is not a
// number gives `fallback`. A number outside that range (digits of any length, a sign) throws
// EInvalidPort naming `host`.
int PortNumber(const std::string& port, int fallback, const std::string& host);

// Throws EInvalidPort unless 1 <= port <= 65535. `what` says where it came from ("proxy port").
void CheckPort(long long port, const std::string& what);

// The client's current URI, kept from one call to the next.
struct TUri {
    std::string Scheme, Host, Port, Path = "/", Document, Params;

    // Reads `url` against this URI and takes it over. Returns the URL's parts (its credentials).
    // Throws EUnknownProtocol for another scheme with no port known, EInvalidPort for a port
    // outside 1 to 65535.
    TUrlParts Resolve(const std::string& url);

    std::string Target() const;      // path, document and "?parameters": the request target
    std::string HostHeader() const;  // the host, with ":port" unless the scheme's own port
    std::string TunnelTarget() const;  // "host:port" of a CONNECT
    bool Https() const;

private:
    void Take(const TUrlParts& u);
};

}  // namespace tidoran::net
