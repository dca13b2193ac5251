#include "app/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/build_config.h"
#include "common/safe_file.h"
#include "common/text.h"

namespace tidoran::app {
namespace fs = std::filesystem;

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// The program's own folder holds the run's files only when it is the user's own: the batch file
// carries the customer's password, and a root run must not leave it in /usr/bin.
bool UsableProgramFolder(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(dir.c_str(), W_OK) != 0) return false;
    const std::string path = dir.string();
    for (const char* system : {"/usr", "/bin", "/sbin", "/lib"})
        if (path == system || path.rfind(std::string(system) + "/", 0) == 0) return false;
    return true;
}

// In a folder every user may write, anyone could plant a batch file, an upload file or a held lock
// under the run's names and stop every run, or read what a run leaves. The run works in a folder
// of its own there instead: made by this user, for this user alone. The folder is sticky in the
// usual case (/tmp), so nobody else can rename or remove it once it is there.
fs::path PrivateIfOpenToAll(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) == 0) return folder;
    const fs::path own = folder / ("tidoran-sms-" + std::to_string(::geteuid()));
    if (::mkdir(own.c_str(), 0700) == 0) return own;
    const int err = errno;
    struct stat mine {};
    if (err == EEXIST && ::lstat(own.c_str(), &mine) == 0 && S_ISDIR(mine.st_mode) && mine.st_uid == ::geteuid()) {
        // The user's own, from an earlier run: for this user alone again, whatever was done to it.
        if ((mine.st_mode & 077) != 0) ::chmod(own.c_str(), 0700);
        return own;
    }
    std::string why;
    if (err != EEXIST) why = "den kunde inte skapas (" + SystemErrorText(err) + ")";
    else if (S_ISLNK(mine.st_mode)) why = "där finns en länk, som inte följs";
    else if (!S_ISDIR(mine.st_mode)) why = "där finns något annat än en mapp";
    else why = "den mapp som finns där tillhör en annan användare";
    throw EWorkFolderRefused("Arbetsmappen " + folder.string() +
                             " får skrivas av alla användare, så överföringarna görs i en egen mapp i den, " +
                             own.string() + ", men " + why + ". Be datorns administratör att ta bort " +
                             own.string() + ", eller välj en annan arbetsmapp med TIDORAN_WORK_DIR.");
}

}  // namespace

std::string ResolveProgramFolder() {
    // A folder that is not there yet is made for this user alone: the run's files hold the password.
    if (const char* dir = std::getenv("TIDORAN_WORK_DIR"); dir && *dir) {
        const fs::path folder = fs::absolute(dir);
        safe_file::MakeFolder(folder, 0700);
        return WithSlash(PrivateIfOpenToAll(folder).string());
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && UsableProgramFolder(exe.parent_path()))
        return WithSlash(PrivateIfOpenToAll(exe.parent_path()).string());
    fs::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) state = xdg;
    else state = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".local" / "state";
    const fs::path folder = state / "tidoran-sms";
    safe_file::MakeFolder(folder, 0700);
    return WithSlash(PrivateIfOpenToAll(folder).string());
}

GatewayHosts ResolveGatewayHosts() {
    GatewayHosts hosts{build::kPrimaryGatewayHost, build::kFallbackGatewayHost};
    if (const char* env = std::getenv("TIDORAN_GATEWAY_HOSTS"); env && *env) {
        const std::string list = env;
        const size_t comma = list.find(',');
        hosts.primary = text::Trim(list.substr(0, comma));
        // A single host serves as its own fallback.
        hosts.fallback = comma == std::string::npos ? hosts.primary : text::Trim(list.substr(comma + 1));
    }
    return hosts;
}

std::optional<int> TestRequestDeadlineMs() {
    const char* env = std::getenv("TIDORAN_TEST_REQUEST_DEADLINE_MS");
    if (!env || !*env) return std::nullopt;
    char* end = nullptr;
    const long ms = std::strtol(env, &end, 10);
    if (*end != '\0' || ms <= 0 || ms > 3600000) return std::nullopt;
    return static_cast<int>(ms);
}


}  // namespace tidoran::app
