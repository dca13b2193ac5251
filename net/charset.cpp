/*
 * Turns response bytes into UTF-8 by charset name, and finds that name in Content-Type values and
 * HTML. Every name goes through Canonical, which folds spellings and aliases into one lower-case
 * name, before it is compared with utf-8 or the names of the single-byte tables kSets.
 * FindHtmlMetaCharset reads meta tags with TagAttribute and hands their content value to
 * SplitContentType.
 */
#include "net/charset.h"

#include <array>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "net/headers.h"

namespace tidoran::net {

namespace {

// high maps the bytes 0x80 to 0xFF, indexed by byte minus 0x80, to code points. An entry of 0
// keeps the byte as the Latin-1 code point of the same value.
struct SingleByteSet {
    const char* name;
    std::array<uint16_t, 128> high;
};

const SingleByteSet kSets[] = {
#include "net/charset_tables.inc"
};

struct Alias {
    const char* alias;
    const char* name;
};

// Names other than the canonical ones that servers send.
const Alias kAliases[] = {
    {"cp1250", "windows-1250"}, {"cp1251", "windows-1251"}, {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"cp1254", "windows-1254"}, {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"cp1257", "windows-1257"}, {"cp1258", "windows-1258"},
    {"x-cp1250", "windows-1250"}, {"x-cp1251", "windows-1251"}, {"x-cp1252", "windows-1252"},
    {"latin2", "iso-8859-2"},   {"latin3", "iso-8859-3"},   {"latin4", "iso-8859-4"},
    {"cyrillic", "iso-8859-5"}, {"arabic", "iso-8859-6"},   {"greek", "iso-8859-7"},
    {"hebrew", "iso-8859-8"},   {"latin5", "iso-8859-9"},   {"latin6", "iso-8859-10"},
    {"latin7", "iso-8859-13"},  {"latin8", "iso-8859-14"},  {"latin9", "iso-8859-15"},
    {"latin10", "iso-8859-16"}, {"tis-620", "iso-8859-11"},
};

std::string Canonical(const std::string& charset) {
    std::string n = text::AsciiLower(text::Trim(charset));
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    // "iso8859-2", "iso_8859-2", "iso-8859-2:1987" all name one set.
    if (n.rfind("iso", 0) == 0) {
        std::string digits;
        size_t i = 3;
        while (i < n.size() && (n[i] == '-' || n[i] == '_')) ++i;
        if (n.compare(i, 4, "8859") == 0) {
            i += 4;
            while (i < n.size() && (n[i] == '-' || n[i] == '_')) ++i;
            while (i < n.size() && n[i] >= '0' && n[i] <= '9') digits += n[i++];
            if (!digits.empty()) return "iso-8859-" + digits;
        }
    }
    for (const Alias& a : kAliases) {
        if (n == a.alias) return a.name;
    }
    if (n == "utf8") return "utf-8";
    if (n == "latin1" || n == "l1" || n == "us-ascii" || n == "ascii" || n == "iso-ir-100") return "iso-8859-1";
    if (n == "koi8r") return "koi8-r";
    // A name matched by nothing comes back lower-cased and unquoted, and is compared with the
    // table names in that form.
    return n;
}

}  // namespace

bool IsKnownCharset(const std::string& charset) {
    const std::string n = Canonical(charset);
    // utf-8 and iso-8859-1 are decoded without a table, so they count as known even when kSets has
    // no entry for them.
    if (n == "utf-8" || n == "iso-8859-1") return true;
    for (const auto& s : kSets) {
        if (n == s.name) return true;
    }
    return false;
}

std::string DecodeText(std::string_view bytes, const std::string& charset) {
    const std::string n = Canonical(charset);
    if (n == "utf-8") {
        std::string out;
        out.reserve(bytes.size());
        // UTF-8 input is decoded and encoded again rather than copied, so the output is rebuilt
        // from code points by text::AppendUtf8.
        for (char32_t cp : text::DecodeUtf8(bytes)) text::AppendUtf8(out, cp);
        return out;
    }
    for (const auto& s : kSets) {
        if (n != s.name) continue;
        std::string out;
        out.reserve(bytes.size());
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                const uint16_t cp = s.high[c - 0x80];
                text::AppendUtf8(out, cp != 0 ? cp : c);
            }
        }
        return out;
    }
    // Any name that is neither utf-8 nor found in kSets, including unknown names, is read as
    // Latin-1.
    return text::Latin1ToUtf8(bytes);
}

namespace {

// The value of attribute `attr` inside one tag's text (lower-cased copy in `lower`).
std::string TagAttribute(const std::string& tag, const std::string& lower, const std::string& attr) {
    // Names count only outside quoted values.
    std::vector<bool> quoted(lower.size(), false);
    // quoted marks each index after an opening quote, up to and including its closing quote. In
    // content="text/html; charset=utf-8" the word charset is therefore marked, so a search for the
    // charset attribute skips it.
    char q = 0;
    for (size_t i = 0; i < lower.size(); ++i) {
        if (q != 0) {
            quoted[i] = true;
            if (lower[i] == q) q = 0;
        } else if (lower[i] == '"' || lower[i] == '\'') {
            q = lower[i];
        }
    }
    size_t pos = 0;
    while ((pos = lower.find(attr, pos)) != std::string::npos) {
        // A match counts only when it begins a name (after whitespace or a quote) and is followed
        // by optional spaces and '='. Otherwise the search goes on past it.
        const bool startsWord = pos > 0 && !quoted[pos] &&
                                (std::isspace(static_cast<unsigned char>(lower[pos - 1])) || lower[pos - 1] == '"' ||
                                 lower[pos - 1] == '\'');
        size_t i = pos + attr.size();
        while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
        if (!startsWord || i >= lower.size() || lower[i] != '=') {
            pos += attr.size();
            continue;
        }
        ++i;
        while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
        // The value is cut from `tag`, not `lower`, so its case is kept; this relies on both
        // strings having the same length.
        if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
            const char q = tag[i];
            const size_t e = tag.find(q, i + 1);
            // A quoted value runs to the matching quote, or to the end when unclosed. An unquoted
            // value stops at whitespace, '>' or '/'.
            return tag.substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
        }
        size_t e = i;
        while (e < tag.size() && !std::isspace(static_cast<unsigned char>(tag[e])) && tag[e] != '>' && tag[e] != '/') ++e;
        return tag.substr(i, e - i);
    }
    return {};
}

}  // namespace

std::string FindHtmlMetaCharset(std::string_view body) {
    // Only the first 64 KiB of the body is searched.
    const std::string text(body.substr(0, 64 * 1024));
    const std::string lower = text::AsciiLower(text);
    size_t pos = 0;
    while ((pos = lower.find("<meta", pos)) != std::string::npos) {
        const size_t end = lower.find('>', pos);
        const std::string tag = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const std::string tagLower = text::AsciiLower(tag);
        std::string cs = TagAttribute(tag, tagLower, "charset");
        if (!cs.empty()) return text::Trim(cs);
        if (text::EqualsNoCase(text::Trim(TagAttribute(tag, tagLower, "http-equiv")), "content-type")) {
            std::string type, charset;
            SplitContentType(TagAttribute(tag, tagLower, "content"), type, charset);
            const std::string ctLower = text::AsciiLower(TagAttribute(tag, tagLower, "content"));
            // The charset is returned only when content actually names one, because
            // SplitContentType supplies ISO-8859-1 for any text type without it.
            if (ctLower.find("charset") != std::string::npos) return charset;
        }
        if (end == std::string::npos) break;
        // The next search starts at this tag's '>'; a tag with no '>' ends the search.
        pos = end;
    }
    return {};
}

void SplitContentType(const std::string& value, std::string& contentType, std::string& charset) {
    contentType.clear();
    charset.clear();
    if (text::Trim(value).empty()) return;
    // Parameters are separated by ";" outside quotes.
    const std::vector<std::string> parts = SplitOutsideQuotes(value, ';');
    // parts[0] is the media type. Charset parameters are taken out and the rest are joined back
    // with "; "; when several are given, the last charset wins.
    std::string kept = text::Trim(parts[0]);
    bool found = false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string p = text::Trim(parts[i]);
        const size_t eq = p.find('=');
        if (eq != std::string::npos && text::EqualsNoCase(text::Trim(p.substr(0, eq)), "charset")) {
            std::string v = text::Trim(p.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            charset = v;
            found = true;
            continue;
        }
        if (!p.empty()) kept += "; " + p;
    }
    contentType = kept;
    // Without a charset parameter, a text type gets ISO-8859-1. For example "text/html; q=1" gives
    // ISO-8859-1, while "application/json" gives an empty charset.
    if (!found) {
        const std::string top = text::AsciiLower(text::Trim(kept.substr(0, kept.find('/'))));
        if (top == "text") charset = "ISO-8859-1";
    }
}

std::string JoinContentType(const std::string& contentType, const std::string& charset) {
    if (charset.empty()) return contentType;
    bool quote = false;
    for (unsigned char c : charset) {
        // The charset is quoted when it holds a control character, a space or one of these
        // separator characters; for example "a b" becomes charset="a b".
        if (c < 32 || c == 127 || c == ' ' || std::strchr("()<>@,;:\\\"/[]?={}\t", c)) quote = true;
    }
    return contentType + "; charset=" + (quote ? "\"" + charset + "\"" : charset);
}

}  // namespace tidoran::net
