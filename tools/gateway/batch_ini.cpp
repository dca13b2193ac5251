#include "tools/gateway/batch_ini.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "common/text.h"

namespace tidoran::gateway {

namespace {

bool IsBlank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

std::vector<IniSection> ParseBatch(std::string_view cp1252) {
    const std::string utf8 = text::Cp1252ToUtf8(cp1252);
    std::vector<IniSection> sections;
    std::unordered_map<std::string, size_t> sectionIndex;
    IniSection* current = nullptr;
    size_t lineNo = 0;
    for (size_t pos = 0; pos < utf8.size();) {
        size_t end = utf8.find('\n', pos);
        if (end == std::string::npos) end = utf8.size();
        std::string_view line(utf8.data() + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsBlank(line) || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            const std::string name(line.substr(1, line.size() - 2));
            // Looked up by folded name: a batch of 100,000 sections must not compare each with all.
            const auto [it, added] = sectionIndex.try_emplace(text::AsciiLower(name), sections.size());
            if (added) sections.push_back(IniSection{name, {}});
            current = &sections[it->second];
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            throw EBatchFormat("line " + std::to_string(lineNo) + " is neither a section nor key=value");
        if (!current) throw EBatchFormat("line " + std::to_string(lineNo) + " stands before the first section");
        std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
        auto it = std::find_if(current->values.begin(), current->values.end(),
                               [&](const auto& kv) { return text::EqualsNoCase(kv.first, key); });
        if (it != current->values.end()) it->second = std::move(value);
        else current->values.emplace_back(std::move(key), std::move(value));
    }
    if (std::none_of(sections.begin(), sections.end(), [](const IniSection& s) { return text::EqualsNoCase(s.name, "Message"); }))
        throw EBatchFormat("no [Message] section");
    return sections;
}

bool IsSmsSection(const std::string& name) {
    return name.size() > 3 && text::EqualsNoCase(std::string_view(name).substr(0, 3), "SMS") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SmsJsonLine(const std::string& batchName, const IniSection& section) {
    std::string line = "{\"batch\":" + text::JsonString(batchName) + ",\"section\":" + text::JsonString(section.name) + ",\"fields\":{";
    bool first = true;
    for (const auto& [key, value] : section.values) {
        if (!first) line += ',';
        first = false;
        line += text::JsonString(key) + ':' + text::JsonString(value);
    }
    return line + "}}";
}

}  // namespace tidoran::gateway
