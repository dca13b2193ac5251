// The settings store's file reader: any bytes (a damaged or hand-edited file) must parse, and what
// it reads must come back unchanged through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "settings/store_file.h"

using namespace tidoran::settings;

namespace {

bool Same(const StoreData& a, const StoreData& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].values.size() != b[i].values.size()) return false;
        for (size_t j = 0; j < a[i].values.size(); ++j)
            if (a[i].values[j].name != b[i].values[j].name || a[i].values[j].text != b[i].values[j].text) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    StoreData parsed = ParseStore(input);
    const std::string written = SerializeStore(parsed);
    const StoreData again = ParseStore(written);
    if (!Same(parsed, again)) {
        std::fprintf(stderr, "the store changed on its way through the writer\n");
        std::abort();
    }
    for (StoreKey& key : parsed) {
        if (FindKey(parsed, tidoran::text::FoldLatin1Case(key.path)) == nullptr) {
            std::fprintf(stderr, "a key read from the file cannot be found by its own name\n");
            std::abort();
        }
        for (StoreValue& v : key.values) (void)FindValue(key, v.name);
    }
    return 0;
}
