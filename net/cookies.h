#pragma once
// The cookie store of the HTTP client: kept in memory for the life of the client.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tidoran::net {

enum class TCookieKind { Netscape, Rfc2109, Rfc2965 };

struct TCookie {
    std::string Name, Value;
    std::string Domain, Path;
    bool DomainGiven = false, PathGiven = false;  // by the server (else the request's)
    std::optional<std::time_t> Expires;
    bool Secure = false;
    TCookieKind Kind = TCookieKind::Netscape;
    int Version = 0;
    std::string Comment, CommentURL, PortList;
    bool PortGiven = false, Discard = false;
    uint64_t LastUsed = 0;  // the store's count when it was last stored or sent
};

// What a cookie is judged against: the request's URI.
struct TCookieUri {
    std::string Scheme, Host;
    int Port = 80;
    std::string Path;      // the folder part, ending in "/"
    std::string Document;  // the rest of the path
};

// The store keeps what a user agent must keep at least (RFC 6265, 6.1), and no more: a server
// cannot make it grow without bound, nor make every request carry megabytes of cookies.
class TCookieManager {
public:
    static constexpr size_t kMaxCookieBytes = 4096;  // name, value and attributes of one cookie
    static constexpr size_t kMaxPerDomain = 50;      // the least recently used go first
    static constexpr size_t kMaxCookies = 3000;

    // "Now" for expiry; replaceable in tests.
    std::function<std::time_t()> Now = [] { return std::time(nullptr); };

    // Takes the cookies of a response's Set-Cookie and Set-Cookie2 values.
    void AddCookies(const std::vector<std::string>& setCookie, const std::vector<std::string>& setCookie2,
                    const TCookieUri& uri);
    // The header lines (name, value) for a request to `uri`, in store order.
    std::vector<std::pair<std::string, std::string>> CookieHeaders(const TCookieUri& uri);

    std::vector<TCookie> Cookies() const;

    // One header value may hold several cookies separated by commas, but not commas inside
    // double quotes or inside an Expires date.
    static std::vector<std::string> SplitCookies(const std::string& headerValue);
    static std::optional<TCookie> ParseCookie(const std::string& text, TCookieKind kind, std::time_t now);
    static std::optional<std::time_t> ParseCookieDate(const std::string& text);

private:
    bool Accept(TCookie& c, const TCookieUri& uri) const;
    void Store(TCookie c);
    // Drops the least recently used cookie among those `in` selects.
    template <class Pred>
    void DropLeastRecentlyUsed(Pred in);

    mutable std::shared_mutex lock_;  // shared: reading; exclusive: changing (sending marks cookies used)
    std::vector<TCookie> cookies_;
    uint64_t uses_ = 0;
};

}  // namespace tidoran::net
