/*
 * Converts one root's store between its line-based text and a list of keys, each holding named
 * text values. ParseStore walks the text line by line and sends each name=value line to the key
 * that the last valid header opened. SerializeStore writes the same shape back, percent-encoding
 * whatever would change a line's meaning, so that its output parses to equal data. The parser uses
 * the same case-folded lookups that callers use, so a key or value repeated in another letter case
 * merges into the first spelling seen.
 */
#include "settings/store_file.h"

#include <optional>
#include "common/text.h"

namespace tidoran::settings {
namespace {

std::string Escape(std::string_view s, bool isName) {
    // The callback returns true for each byte to encode, with i being its position. '%' is encoded
    // so that decoding is unambiguous, and control bytes so that a value holding a line end stays
    // on one line. In names '=' is encoded, so the first '=' of a line always ends the name;
    // values may keep a raw '='.
    return text::PercentEncode(s, [isName](unsigned char c, size_t i) {
        // A name's first '#' or '[' would make its line a comment or a key.
        const bool leading = isName && i == 0 && (c == '#' || c == '[');
        return c < 0x20 || c == 0x7F || c == '%' || c == ']' || (isName && c == '=') || leading;
    });
}

std::optional<std::string> Unescape(std::string_view s) { return text::PercentDecode(s); }

}  // namespace

StoreData ParseStore(std::string_view text) {
    StoreData data;
    StoreKey* current = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        // Only lines that end in '\n' are read; a final line without one is dropped.
        if (end == std::string_view::npos) break;  // cut short: the unfinished line is dropped
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // A header that fails to parse clears the target, so its value lines are skipped and
            // do not fall into the key before it.
            current = nullptr;
            if (line.size() < 2 || line.back() != ']') continue;
            auto path = Unescape(line.substr(1, line.size() - 2));
            if (!path || path->empty()) continue;
            current = FindKey(data, *path);
            if (!current) {
                data.push_back({*path, {}});
                current = &data.back();
            }
            continue;
        }
        if (!current) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = Unescape(line.substr(0, eq));
        auto value = Unescape(line.substr(eq + 1));
        if (!name || !value) continue;
        // A value repeated within one key keeps the text of its last line.
        if (StoreValue* existing = FindValue(*current, *name)) existing->text = *value;
        else current->values.push_back({*name, *value});
    }
    return data;
}

std::string SerializeStore(const StoreData& data) {
    std::string out = "# tidoran-sms settings\n";
    for (const StoreKey& key : data) {
        out += '[';
        out += Escape(key.path, false);
        out += "]\n";
        for (const StoreValue& v : key.values) {
            out += Escape(v.name, true);
            out += '=';
            out += Escape(v.text, false);
            out += '\n';
        }
    }
    return out;
}

StoreKey* FindKey(StoreData& data, std::string_view path) {
    // This is a linear scan that folds both sides on each comparison. It returns the first match,
    // and the pointer is invalidated by a later push_back into the same vector.
    const std::string folded = text::FoldLatin1Case(path);
    for (StoreKey& key : data)
        if (text::FoldLatin1Case(key.path) == folded) return &key;
    return nullptr;
}

StoreValue* FindValue(StoreKey& key, std::string_view name) {
    const std::string folded = text::FoldLatin1Case(name);
    for (StoreValue& v : key.values)
        if (text::FoldLatin1Case(v.name) == folded) return &v;
    return nullptr;
}

}  // namespace tidoran::settings
