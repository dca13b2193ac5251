#include "net/cookies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "net/headers.h"
#include "common/text.h"

namespace tidoran::net {

namespace {

std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

bool IsIpAddress(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Host `host` is within cookie domain `domain` (both lower case).
bool DomainMatches(const std::string& host, const std::string& domain, bool exactOnly) {
    if (host == domain) return true;
    if (exactOnly || IsIpAddress(host)) return false;
    const std::string d = domain.empty() || domain[0] == '.' ? domain : "." + domain;
    return d.size() > 1 && host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0;
}

std::string RequestPath(const TCookieUri& uri) {
    std::string p = uri.Path + uri.Document;
    return p.empty() ? "/" : p;
}

// Max-Age: an optional "-" and digits, else the attribute is ignored. Long digit strings saturate
// instead of failing: a cookie meant to last for ever must not be lost.
std::optional<long long> MaxAgeSeconds(const std::string& value) {
    size_t i = !value.empty() && value[0] == '-' ? 1 : 0;
    if (i == value.size()) return std::nullopt;
    const bool negative = i == 1;
    long long v = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v > (std::numeric_limits<long long>::max() - (c - '0')) / 10 ? std::numeric_limits<long long>::max()
                                                                          : v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace

std::vector<std::string> TCookieManager::SplitCookies(const std::string& headerValue) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : headerValue) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            // Inside an Expires date the comma after the weekday belongs to the date.
            const size_t semi = cur.rfind(';');
            const std::string attr = text::AsciiLower(text::Trim(cur.substr(semi == std::string::npos ? 0 : semi + 1)));
            if (semi != std::string::npos && attr.rfind("expires", 0) == 0) {
                const size_t eq = attr.find('=');
                if (eq != std::string::npos && attr.find(',', eq) == std::string::npos) {
                    cur += c;
                    continue;
                }
            }
            if (!text::Trim(cur).empty()) out.push_back(text::Trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!text::Trim(cur).empty()) out.push_back(text::Trim(cur));
    return out;
}

std::optional<std::time_t> TCookieManager::ParseCookieDate(const std::string& text) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '-' || c == '\t') {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    int day = -1, month = -1, year = -1, hh = -1, mm = 0, ss = 0;
    for (const std::string& t : tokens) {
        const std::string l = text::AsciiLower(t);
        int h = 0, m = 0, sec = 0;
        if (hh < 0 && l.find(':') != std::string::npos && std::sscanf(l.c_str(), "%d:%d:%d", &h, &m, &sec) >= 2) {
            hh = h;
            mm = m;
            ss = sec;
            continue;
        }
        if (month < 0 && l.size() >= 3) {
            bool found = false;
            for (int m = 0; m < 12; ++m) {
                if (l.compare(0, 3, kMonths[m]) == 0) {
                    month = m;
                    found = true;
                }
            }
            if (found) continue;
        }
        if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) {
            const int v = std::atoi(l.c_str());
            if (day < 0 && l.size() <= 2 && v >= 1 && v <= 31) {
                day = v;
            } else if (year < 0) {
                year = v;
            }
        }
    }
    if (day < 0 || month < 0 || year < 0) return std::nullopt;
    if (year < 70) year += 2000;
    else if (year < 100) year += 1900;
    if (hh < 0) hh = 0;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    return ::timegm(&tm);
}

std::optional<TCookie> TCookieManager::ParseCookie(const std::string& text, TCookieKind kind, std::time_t now) {
    const std::vector<std::string> parts = SplitOutsideQuotes(text, ';');
    const size_t eq = parts[0].find('=');
    if (eq == std::string::npos) return std::nullopt;
    TCookie c;
    c.Kind = kind;
    c.Name = text::Trim(parts[0].substr(0, eq));
    c.Value = text::Trim(parts[0].substr(eq + 1));
    if (c.Name.empty()) return std::nullopt;
    std::optional<long long> maxAge;
    bool versionGiven = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string p = text::Trim(parts[i]);
        const size_t e = p.find('=');
        const std::string name = text::AsciiLower(text::Trim(p.substr(0, e)));
        const std::string value = e == std::string::npos ? std::string() : Unquote(text::Trim(p.substr(e + 1)));
        if (name == "expires") {
            c.Expires = ParseCookieDate(value);
        } else if (name == "max-age") {
            if (const auto v = MaxAgeSeconds(value)) maxAge = v;
        } else if (name == "domain") {
            if (!value.empty()) {
                c.Domain = text::AsciiLower(value);
                c.DomainGiven = true;
            }
        } else if (name == "path") {
            c.Path = value;
            c.PathGiven = true;
        } else if (name == "secure") {
            c.Secure = true;
        } else if (name == "version") {
            c.Version = static_cast<int>(StrToInt64Def(value, 0));
            versionGiven = true;
        } else if (name == "comment") {
            c.Comment = value;
        } else if (name == "commenturl") {
            c.CommentURL = value;
        } else if (name == "discard") {
            c.Discard = true;
        } else if (name == "port") {
            c.PortList = value;
            c.PortGiven = true;
        }
    }
    if (kind == TCookieKind::Netscape && versionGiven) c.Kind = TCookieKind::Rfc2109;
    if (c.Kind != TCookieKind::Netscape) c.Value = Unquote(c.Value);
    // Max-Age wins over Expires. Zero or less expires at once; a sum past the last time there is
    // stops at it instead of wrapping round into the past.
    if (maxAge) {
        constexpr std::time_t kLast = std::numeric_limits<std::time_t>::max();
        if (*maxAge <= 0) {
            c.Expires = std::numeric_limits<std::time_t>::min();
        } else {
            c.Expires = *maxAge >= kLast - std::max<std::time_t>(now, 0) ? kLast : now + static_cast<std::time_t>(*maxAge);
        }
    }
    return c;
}

bool TCookieManager::Accept(TCookie& c, const TCookieUri& uri) const {
    const std::string host = text::AsciiLower(uri.Host);
    if (!c.DomainGiven) {
        c.Domain = host;
    } else if (c.Kind == TCookieKind::Netscape) {
        if (!DomainMatches(host, c.Domain, false)) return false;
        // A domain needs an inner dot: ".com" or "com" would reach every site under it.
        const std::string d = c.Domain[0] == '.' ? c.Domain.substr(1) : c.Domain;
        if (d != host && d.find('.') == std::string::npos) return false;
    } else {
        // RFC 2109 / 2965: an explicit domain starts with a dot, holds an inner dot, and the host
        // minus it holds no dot.
        if (c.Domain != host) {
            if (c.Domain[0] != '.') c.Domain = "." + c.Domain;
            if (c.Domain.find('.', 1) == std::string::npos && c.Domain != ".local") return false;
            if (!DomainMatches(host, c.Domain, false)) return false;
            const std::string prefix = host.substr(0, host.size() - c.Domain.size());
            if (prefix.find('.') != std::string::npos) return false;
        }
    }
    if (!c.PathGiven) {
        c.Path = uri.Path;
        if (!c.Path.empty() && c.Path.back() == '/') c.Path.pop_back();
    } else if (c.Kind != TCookieKind::Netscape) {
        if (RequestPath(uri).rfind(c.Path, 0) != 0) return false;
    }
    if (c.Kind == TCookieKind::Rfc2965 && c.PortGiven && !c.PortList.empty()) {
        bool listed = false;
        std::string list = c.PortList + ",";
        size_t from = 0, comma;
        while ((comma = list.find(',', from)) != std::string::npos) {
            if (StrToInt64Def(list.substr(from, comma - from), -1) == uri.Port) listed = true;
            from = comma + 1;
        }
        if (!listed) return false;
    }
    if (c.Kind == TCookieKind::Rfc2965 && c.PortGiven && c.PortList.empty()) c.PortList = std::to_string(uri.Port);
    return true;
}

template <class Pred>
void TCookieManager::DropLeastRecentlyUsed(Pred in) {
    auto oldest = cookies_.end();
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
        if (in(*it) && (oldest == cookies_.end() || it->LastUsed < oldest->LastUsed)) oldest = it;
    }
    if (oldest != cookies_.end()) cookies_.erase(oldest);
}

void TCookieManager::Store(TCookie c) {
    const bool expired = c.Expires && *c.Expires <= Now();
    c.LastUsed = ++uses_;
    const std::string domain = c.Domain;
    bool replaced = false;
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
        if (it->Name != c.Name) continue;
        if (expired) {
            cookies_.erase(it);
        } else {
            *it = std::move(c);
        }
        replaced = true;
        break;
    }
    if (!replaced && !expired) cookies_.push_back(std::move(c));
    const auto sameDomain = [&](const TCookie& k) { return k.Domain == domain; };
    while (static_cast<size_t>(std::count_if(cookies_.begin(), cookies_.end(), sameDomain)) > kMaxPerDomain)
        DropLeastRecentlyUsed(sameDomain);
    while (cookies_.size() > kMaxCookies) DropLeastRecentlyUsed([](const TCookie&) { return true; });
}

void TCookieManager::AddCookies(const std::vector<std::string>& setCookie, const std::vector<std::string>& setCookie2,
                                const TCookieUri& uri) {
    std::vector<TCookie> first, second;
    const std::time_t now = Now();
    // A cookie longer than a store need keep is dropped whole: cut, it would be another cookie.
    for (const auto& value : setCookie) {
        for (const auto& text : SplitCookies(value)) {
            if (text.size() > kMaxCookieBytes) continue;
            if (auto c = ParseCookie(text, TCookieKind::Netscape, now)) first.push_back(std::move(*c));
        }
    }
    for (const auto& value : setCookie2) {
        for (const auto& text : SplitCookies(value)) {
            if (text.size() > kMaxCookieBytes) continue;
            if (auto c = ParseCookie(text, TCookieKind::Rfc2965, now)) second.push_back(std::move(*c));
        }
    }
    // A Set-Cookie2 cookie supersedes a Set-Cookie cookie of the same name.
    std::erase_if(first, [&](const TCookie& c) {
        for (const auto& c2 : second) {
            if (c2.Name == c.Name) return true;
        }
        return false;
    });
    std::unique_lock<std::shared_mutex> lock(lock_);
    for (auto* list : {&first, &second}) {
        for (TCookie& c : *list) {
            if (Accept(c, uri)) Store(std::move(c));
        }
    }
}

std::vector<std::pair<std::string, std::string>> TCookieManager::CookieHeaders(const TCookieUri& uri) {
    // The write lock throughout: sending a cookie marks it used.
    std::unique_lock<std::shared_mutex> lock(lock_);
    const std::time_t now = Now();
    std::erase_if(cookies_, [&](const TCookie& c) { return c.Expires && *c.Expires <= now; });
    const std::string host = text::AsciiLower(uri.Host);
    const std::string path = RequestPath(uri);
    const bool https = text::EqualsNoCase(uri.Scheme, "https");
    std::vector<std::pair<std::string, std::string>> out;
    bool any = false, any2965 = false;
    for (TCookie& c : cookies_) {
        if (c.Value.empty()) continue;
        if (!DomainMatches(host, c.Domain, !c.DomainGiven)) continue;
        if (path.rfind(c.Path, 0) != 0) continue;
        if (c.Secure && !https) continue;
        any = true;
        c.LastUsed = ++uses_;
        if (c.Kind == TCookieKind::Rfc2965) {
            any2965 = true;
            std::string v = "$Version=\"" + std::to_string(c.Version < 1 ? 1 : c.Version) + "\"; " + c.Name + "=\"" +
                            c.Value + "\"";
            if (c.PathGiven) v += "; $Path=\"" + c.Path + "\"";
            if (c.DomainGiven) v += "; $Domain=\"" + c.Domain + "\"";
            if (c.PortGiven) v += "; $Port=\"" + c.PortList + "\"";
            out.emplace_back("Cookie2", v);
        } else if (c.Kind == TCookieKind::Rfc2109 && c.Version >= 1) {
            std::string v = "$Version=\"" + std::to_string(c.Version) + "\"; " + c.Name + "=\"" + c.Value + "\"";
            if (c.PathGiven) v += "; $Path=\"" + c.Path + "\"";
            if (c.DomainGiven) v += "; $Domain=\"" + c.Domain + "\"";
            out.emplace_back("Cookie", v);
        } else {
            out.emplace_back("Cookie", c.Name + "=" + c.Value);
        }
    }
    if (any && !any2965) out.emplace_back("Cookie2", "$Version=\"1\"");
    return out;
}

std::vector<TCookie> TCookieManager::Cookies() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return cookies_;
}

}  // namespace tidoran::net
