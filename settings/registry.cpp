#include "settings/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "common/safe_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "settings/store_file.h"

namespace tidoran::settings {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreFile = "settings.reg";
constexpr const char* kLockFile = ".lock";

bool WithinLimit(const std::string& text) { return text::Utf8ToUtf16(text).size() <= kMaxRegistryText; }

bool Machine(RegistryRoot root) { return root == RegistryRoot::HKEY_LOCAL_MACHINE; }

// The computer's settings belong to the program's users (the group that owns the folder); a user's
// own are private. The lock needs no reading by others: anyone who could open it could hold it.
mode_t FolderMode(RegistryRoot root) { return Machine(root) ? 0755 : 0700; }
mode_t StoreMode(RegistryRoot root) { return Machine(root) ? 0664 : 0600; }
mode_t LockMode(RegistryRoot root) { return Machine(root) ? 0660 : 0600; }

std::chrono::milliseconds LockWait() {
    if (const char* s = std::getenv("TIDORAN_TEST_REGISTRY_LOCK_WAIT"); s && *s) {
        char* end = nullptr;
        const double seconds = std::strtod(s, &end);
        if (end && *end == '\0' && seconds >= 0 && seconds <= kLockWaitSeconds)
            return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    return std::chrono::seconds(kLockWaitSeconds);
}

// Names a refused store file on standard error, once per file and process: a read has no other way
// to say why the values are missing.
void ReportOnce(const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::lock_guard<std::mutex> hold(mutex);
    if (told.insert(message).second) std::cerr << "tidoran-sms: " << message << "\n";
}

// The lock of the folder `dir`, held: it serialises read-modify-write between processes; readers
// need none, as the store file is replaced by rename. Nothing when this user may not take it (not a
// member of the group that owns the folder). Waits at most LockWait() for another holder.
UniqueFd TakeLock(RegistryRoot root, int dir, const std::string& shown) {
    UniqueFd fd;
    try {
        fd = safe_file::OpenLockFile(dir, kLockFile, LockMode(root), shown);
    } catch (const safe_file::EFileRefused& e) {
        if (e.Errno() == 0) throw ERegistrySecurityError(e.Message());  // a link or no regular file
        return {};  // not a member of the folder's group: no writing here
    }
    const auto deadline = std::chrono::steady_clock::now() + LockWait();
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return {};
        if (std::chrono::steady_clock::now() >= deadline)
            throw ERegistrySecurityError(shown + ": another program has held this lock for " +
                                         std::to_string(LockWait().count() / 1000) +
                                         " s; the settings were not changed");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fd;
}

}  // namespace

std::optional<RegistryRoot> ParseRoot(std::string_view text) {
    const std::string f = text::FoldLatin1Case(text);
    if (f == "hkcu" || f == "hkey_current_user") return RegistryRoot::HKEY_CURRENT_USER;
    if (f == "hklm" || f == "hkey_local_machine") return RegistryRoot::HKEY_LOCAL_MACHINE;
    return std::nullopt;
}

const char* RootName(RegistryRoot root) {
    return root == RegistryRoot::HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

fs::path RootFolder(RegistryRoot root) {
    if (const char* dir = std::getenv("TIDORAN_REGISTRY"); dir && *dir) return fs::path(dir) / RootName(root);
    if (root == RegistryRoot::HKEY_LOCAL_MACHINE) return "/var/lib/tidoran-sms";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "tidoran-sms";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "tidoran-sms";
}

RegistryValues ReadRegistryKey(RegistryRoot root, const std::string& keyPath) {
    try {
        if (!WithinLimit(keyPath)) return {};
        const std::string file = (RootFolder(root) / kStoreFile).string();
        std::optional<std::string> content;
        try {
            content = safe_file::ReadRegularFile(AT_FDCWD, file, file, kMaxStoreBytes);
        } catch (const safe_file::EFileRefused& e) {
            if (e.Errno() != ENOTDIR) ReportOnce(e.Message() + "; the settings in it are not read");
            return {};
        }
        if (!content) return {};
        StoreData data = ParseStore(*content);
        StoreKey* key = FindKey(data, keyPath);
        if (!key) return {};
        std::vector<std::pair<std::string, std::string>> values;
        for (StoreValue& v : key->values) values.emplace_back(std::move(v.name), std::move(v.text));
        return RegistryValues(std::move(values));
    } catch (const std::exception&) {
        return {};  // an unreadable store reads as missing values
    }
}

std::string RegistryValues::Get(const std::string& valueName) const {
    if (!WithinLimit(valueName)) return {};
    // The store's own rule: names compare without regard to letter case.
    const std::string folded = text::FoldLatin1Case(valueName);
    for (const auto& [name, text] : values_)
        if (text::FoldLatin1Case(name) == folded) return WithinLimit(text) ? text : std::string();
    return {};
}

std::string ReadRegistryString(RegistryRoot root, const std::string& keyPath, const std::string& valueName) {
    return ReadRegistryKey(root, keyPath).Get(valueName);
}

bool WriteRegistryString(RegistryRoot root, const std::string& keyPath, const std::string& valueName,
                         const std::string& value) {
    if (keyPath.empty() || !WithinLimit(keyPath) || !WithinLimit(valueName) || !WithinLimit(value)) return false;
    const fs::path folder = RootFolder(root);
    if (!safe_file::MakeFolder(folder, FolderMode(root))) return false;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    const UniqueFd lock = TakeLock(root, dir.get(), (folder / kLockFile).string());
    if (!lock) return false;
    const std::string file = (folder / kStoreFile).string();
    try {
        std::optional<std::string> content;
        try {
            content = safe_file::ReadRegularFile(dir.get(), kStoreFile, file, kMaxStoreBytes);
        } catch (const safe_file::EFileRefused& e) {
            if (e.Errno() != 0) return false;
            throw ERegistrySecurityError(e.Message() + "; the settings were not changed");
        }
        StoreData data = ParseStore(content.value_or(""));
        StoreKey* key = FindKey(data, keyPath);
        if (!key) {
            data.push_back({keyPath, {}});
            key = &data.back();
        }
        if (StoreValue* existing = FindValue(*key, valueName)) existing->text = value;
        else key->values.push_back({valueName, value});
        safe_file::ReplaceFile(dir.get(), kStoreFile, SerializeStore(data), StoreMode(root), folder.string());
        return true;
    } catch (const safe_file::EFileRefused&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool MayChangeRoot(RegistryRoot root) {
    fs::path folder = RootFolder(root);
    std::error_code ec;
    // A missing folder is made on the first write, where the folder above it allows.
    for (int i = 0; i < 64 && !fs::exists(folder, ec) && folder.has_relative_path(); ++i) folder = folder.parent_path();
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace tidoran::settings
