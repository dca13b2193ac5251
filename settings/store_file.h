#pragma once
// The text form of one root's store file. Kept apart from the file handling so that the reader can
// be tested and fuzzed on its own.
//
//   # tidoran-sms settings
//   [SOFTWARE\Verdalund\SMSServer]
//   ProxyPort=8080
//
// '%', '=' (in names), ']', a name's leading '#' or '[' and control characters are written as %HH. A line without its line end
// (a file cut short) and any line that does not parse are ignored: damage costs values, not the store.
#include <string>
#include <string_view>
#include <vector>

namespace tidoran::settings {

struct StoreValue {
    std::string name;
    std::string text;
};

struct StoreKey {
    std::string path;
    std::vector<StoreValue> values;
};

using StoreData = std::vector<StoreKey>;

StoreData ParseStore(std::string_view fileText);
std::string SerializeStore(const StoreData& data);

StoreKey* FindKey(StoreData& data, std::string_view path);
StoreValue* FindValue(StoreKey& key, std::string_view name);

}  // namespace tidoran::settings
