/*
 * Splits URLs into their parts and reads them against the URI kept from the previous call.
 * SplitUrl cuts the text apart without decoding it. TUri::Resolve hands those parts to Take, which
 * fills a missing host, scheme or port from the current fields, folds dot segments with
 * NormalizePath and checks the port with PortNumber. If Take throws, Resolve puts the old URI
 * back. Target, HostHeader and TunnelTarget then build the request target, the Host header and the
 * CONNECT target from the stored fields.
 */
#include "net/url.h"

#include <cctype>
#include <vector>

#include "net/errors.h"
#include "net/headers.h"
#include "common/text.h"

namespace tidoran::net {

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
        // The last '@' ends the user info and the first ':' inside it splits user from password,
        // so a password may hold ':' or '@'.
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
        // For a bracketed IPv6 host, the brackets are dropped, and a port is taken only when ':'
        // follows the ']'.
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            u.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
                u.port = authority.substr(close + 2);
            }
        } else {
            // The last ':' splits host from port. With no ':', substr(0, npos) keeps the whole
            // authority as host.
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
    // The text up to and including the last '/' is the path and the rest is the document; "/a/b"
    // gives "/a/" and "b".
    const size_t slash = rest.rfind('/');
    if (slash == std::string::npos) {
        u.document = rest;
    } else {
        u.path = rest.substr(0, slash + 1);
        u.document = rest.substr(slash + 1);
    }
    return u;
}

// ".." drops the segment before it but never climbs above the root; empty and "." segments vanish.
// Example: "/a/./b/../c" becomes "/a/c/".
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

namespace {

constexpr const char* kPortRange = ": a port is a number from 1 to 65535.";

// Digits with an optional sign: a number, however large.
bool IsNumber(const std::string& t) {
    // A lone sign or an empty text is not a number.
    const size_t from = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (from == t.size()) return false;
    for (size_t i = from; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

}  // namespace

void CheckPort(long long port, const std::string& what) {
    if (port < 1 || port > 65535) throw EInvalidPort("Invalid " + what + " " + std::to_string(port) + kPortRange);
}

// "+80" reads as 80, "x" gives fallback, and "-5" or "70000" throws.
int PortNumber(const std::string& port, int fallback, const std::string& host) {
    const std::string t = text::Trim(port);
    if (!IsNumber(t)) return fallback;
    const long long v = StrToInt64Def(t, -1);  // -1 also for a number too long to read
    if (v < 1 || v > 65535) {
        // A long text is cut: the message stays readable.
        throw EInvalidPort("Invalid port " + t.substr(0, 24) + " for " + host.substr(0, 256) + kPortRange);
    }
    return static_cast<int>(v);
}

TUrlParts TUri::Resolve(const std::string& url) {
    const TUrlParts u = SplitUrl(url);
    const TUri before = *this;  // a refused URL leaves the URI as it was
    try {
        Take(u);
    } catch (...) {
        *this = before;
        throw;
    }
    return u;
}

void TUri::Take(const TUrlParts& u) {
    if (!u.host.empty()) {
        // A URL with a host replaces the path outright. A relative path without a leading '/' is
        // appended to the current one.
        Path = u.path.empty() ? "/" : u.path;
    } else if (!u.path.empty()) {
        Path = u.path[0] == '/' ? u.path : Path + u.path;
    }
    // Example: Path "/a/" with "../b/" gives "/a/../b/", which folds to "/b/".
    if (Path.find("/.") != std::string::npos || Path.find("//") != std::string::npos) Path = NormalizePath(Path);
    Document = u.document;
    Params = u.params;
    if (!u.host.empty()) Host = u.host;
    if (!u.scheme.empty()) {
        Scheme = u.scheme;
    } else {
        // A URL without a scheme keeps https; any other current scheme becomes http.
        Scheme = text::EqualsNoCase(Scheme, "https") ? "https" : "http";
    }
    if (!u.port.empty()) {
        Port = u.port;
    } else if (u.host.empty() && u.scheme.empty() && !Port.empty()) {
        // A relative URL stays on the port of the current host.
    } else if (text::EqualsNoCase(Scheme, "http")) {
        Port = "80";
    } else if (text::EqualsNoCase(Scheme, "https")) {
        Port = "443";
    } else if (Port.empty()) {
        throw EUnknownProtocol();
    }
    // Refused here, before any connection: a port past 65535 would wrap round to another one.
    PortNumber(Port, 80, Host);
}

std::string TUri::Target() const { return Path + Document + (Params.empty() ? "" : "?" + Params); }

namespace {

std::string Bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string TUri::HostHeader() const {
    // The port is compared as text, so "080" is not treated as the default and still appears in
    // the header.
    const bool defaultPort = (text::EqualsNoCase(Scheme, "http") && Port == "80") || (text::EqualsNoCase(Scheme, "https") && Port == "443");
    return defaultPort ? Bracketed(Host) : Bracketed(Host) + ":" + Port;
}

// Uses the numeric port, so "0443" gives ":443", and a port text that is not a number gives 443.
std::string TUri::TunnelTarget() const { return Bracketed(Host) + ":" + std::to_string(PortNumber(Port, 443, Host)); }

bool TUri::Https() const { return text::EqualsNoCase(Scheme, "https"); }

}  // namespace tidoran::net
