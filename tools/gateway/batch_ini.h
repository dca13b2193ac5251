#pragma once
// What the gateway stand-in makes of a deciphered batch: INI sections in Windows-1252, and the
// JSON line it records for each SMS section.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tidoran::gateway {

struct IniSection {
    std::string name;                                         // UTF-8
    std::vector<std::pair<std::string, std::string>> values;  // in file order, UTF-8
};

class EBatchFormat : public Exception { public: using Exception::Exception; };

// Parses INI text in Windows-1252 with CR LF (or LF) line ends. A key written twice in a section
// (compared without regard to letter case) keeps its first place and takes the later value, as the
// program's INI writer does. Throws EBatchFormat for a line that is neither "[section]",
// "key=value", blank nor a ";" comment, for a value before the first section, and when there is no
// "Message" section.
std::vector<IniSection> ParseBatch(std::string_view cp1252);

// True for the sections that carry one SMS: "SMS" followed by decimal digits.
bool IsSmsSection(const std::string& name);

// One line of JSON (without the line end): {"batch":..., "section":..., "fields":{key: value, ...}}.
std::string SmsJsonLine(const std::string& batchName, const IniSection& section);

}  // namespace tidoran::gateway
