#include "net/headers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/text.h"

namespace tidoran::net {

std::vector<std::string> SplitOutsideQuotes(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == separator && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

long long StrToInt64Def(const std::string& digits, long long fallback) {
    const std::string t = text::Trim(digits);
    if (t.empty()) return fallback;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return fallback;
    for (size_t j = i; j < t.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(t[j]))) return fallback;
    }
    errno = 0;
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    return errno == ERANGE ? fallback : v;
}

namespace {

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

bool NameMatches(const std::string& line, const std::string& name) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    return text::EqualsNoCase(text::Trim(line.substr(0, colon)), name);
}

}  // namespace

bool THeaderList::Find(const std::string& name, size_t from, size_t& first, size_t& end) const {
    for (size_t i = from; i < lines_.size(); ++i) {
        if (IsContinuation(lines_[i]) || !NameMatches(lines_[i], name)) continue;
        first = i;
        end = i + 1;
        while (end < lines_.size() && IsContinuation(lines_[end])) ++end;
        return true;
    }
    return false;
}

std::vector<std::string> THeaderList::AllValues(const std::string& name) const {
    std::vector<std::string> out;
    size_t from = 0, first, end;
    while (Find(name, from, first, end)) {
        std::string value = text::Trim(lines_[first].substr(lines_[first].find(':') + 1));
        for (size_t i = first + 1; i < end; ++i) {
            const std::string more = text::Trim(lines_[i]);
            if (more.empty()) continue;
            value += value.empty() ? more : " " + more;
        }
        out.push_back(std::move(value));
        from = end;
    }
    return out;
}

std::string THeaderList::Values(const std::string& name) const {
    size_t first, end;
    if (!Find(name, 0, first, end)) return {};
    std::string value = text::Trim(lines_[first].substr(lines_[first].find(':') + 1));
    for (size_t i = first + 1; i < end; ++i) {
        const std::string more = text::Trim(lines_[i]);
        if (more.empty()) continue;
        value += value.empty() ? more : " " + more;
    }
    return value;
}

void THeaderList::SetValue(const std::string& name, const std::string& value) {
    size_t first, end;
    const bool found = Find(name, 0, first, end);
    if (value.empty()) {
        if (found) lines_.erase(lines_.begin() + static_cast<long>(first), lines_.begin() + static_cast<long>(end));
        return;
    }
    if (!found) {
        Add(name, value);
        return;
    }
    lines_[first] = name + ": " + value;
    lines_.erase(lines_.begin() + static_cast<long>(first + 1), lines_.begin() + static_cast<long>(end));
}

void THeaderList::Add(const std::string& name, const std::string& value) { lines_.push_back(name + ": " + value); }

std::vector<std::string> THeaderList::Fold(const std::string& line, size_t width) {
    std::vector<std::string> out;
    std::string rest = line;
    while (rest.size() > width) {
        auto isBreak = [&](size_t i) { return rest[i] == ' ' || rest[i] == '\t' || rest[i] == ','; };
        size_t cut = std::string::npos;
        for (size_t i = width; i > 1; --i) {
            if (isBreak(i - 1)) {
                cut = i - 1;
                break;
            }
        }
        if (cut == std::string::npos) {
            for (size_t i = width; i < rest.size(); ++i) {
                if (isBreak(i)) {
                    cut = i;
                    break;
                }
            }
        }
        if (cut == std::string::npos) break;
        // A comma stays at the end of its line; blanks become the continuation's one leading space.
        const size_t headEnd = rest[cut] == ',' ? cut + 1 : cut;
        size_t tail = cut + 1;
        while (tail < rest.size() && (rest[tail] == ' ' || rest[tail] == '\t')) ++tail;
        if (tail >= rest.size()) break;
        out.push_back(rest.substr(0, headEnd));
        rest = " " + rest.substr(tail);
    }
    out.push_back(rest);
    return out;
}

}  // namespace tidoran::net
