#pragma once
// The settings store: text values under a root, a key path and a value name, kept in files.
// Key paths and value names compare without regard to letter case; values keep any text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tidoran::settings {

enum class RegistryRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };

// "HKCU", "HKEY_CURRENT_USER", "HKLM", "HKEY_LOCAL_MACHINE", any letter case.
std::optional<RegistryRoot> ParseRoot(std::string_view text);
const char* RootName(RegistryRoot root);

// The folder that holds one root's store: TIDORAN_REGISTRY/<root name>/ when that variable is set,
// otherwise the user's configuration folder (current user) or /var/lib/tidoran-sms (machine).
std::filesystem::path RootFolder(RegistryRoot root);

// The store could not be used safely: its file is a link, a FIFO, a device or larger than
// kMaxStoreBytes, or another program held its lock longer than the wait allows. The message names
// the file.
class ERegistrySecurityError : public Exception {
public:
    using Exception::Exception;
};

inline constexpr uint64_t kMaxStoreBytes = 1024 * 1024;
// How long a write waits for the lock that another program holds. TIDORAN_TEST_REGISTRY_LOCK_WAIT
// (seconds) shortens it, for tests only.
inline constexpr int kLockWaitSeconds = 30;

inline constexpr size_t kMaxRegistryText = 1024;  // characters (UTF-16 code units)

// The value's text, or empty when the key or value is missing, longer than the limit, or unreadable.
// A store file that is refused (see ERegistrySecurityError) reads as empty, and is named once on
// standard error.
std::string ReadRegistryString(RegistryRoot root, const std::string& keyPath, const std::string& valueName);

// The values of one key as read in one go: one parse of the store for many values.
class RegistryValues {
public:
    RegistryValues() = default;
    explicit RegistryValues(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}
    // As ReadRegistryString: empty when missing or longer than the limit.
    std::string Get(const std::string& valueName) const;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// The key's values; none when the key, the store or its file is missing or refused (as
// ReadRegistryString).
RegistryValues ReadRegistryKey(RegistryRoot root, const std::string& keyPath);

// Stores the value, creating the key when needed. False when it could not be stored (nothing is
// changed then), as when the user may not write in the store's folder. Raises only
// ERegistrySecurityError.
bool WriteRegistryString(RegistryRoot root, const std::string& keyPath, const std::string& valueName,
                         const std::string& value);

// Whether this user may change the root's values: the store's folder (or, while it does not exist
// yet, the nearest folder above it) is writable for them. The computer's settings are writable for
// the members of the group tidoran-sms.
bool MayChangeRoot(RegistryRoot root);

inline constexpr const char* kSettingsGroup = "tidoran-sms";

// Key paths and values of the program.
inline constexpr const char* kServerKey = "SOFTWARE\\Verdalund\\SMSServer";
inline constexpr const char* kCalendarKey = "Software\\Verdalund\\Tidora";

}  // namespace tidoran::settings
