#include "transfer/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tidoran::transfer {

namespace {

// O_CLOEXEC: a child that outlives the run (nmcli, say) must not keep the lock.
// O_NOFOLLOW: the work folder may be shared; a planted link must not make us create or open files
// elsewhere. O_NONBLOCK: a FIFO in its place must not stall the run.
constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

[[noreturn]] void Fail(const std::filesystem::path& file, int err) {
    throw ERunLockError(file.string() + ": " + SystemErrorText(err));
}

}  // namespace

std::optional<RunLock> RunLock::TryAcquire(const std::filesystem::path& file) {
    // Readable by all: another user of a shared folder can still open it to take the lock. Only a
    // file this call made gets that mode; an existing one is never changed.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644));
    const bool made = static_cast<bool>(fd);
    if (made) ::fchmod(fd.get(), 0644);  // the umask may have narrowed it
    if (!fd && errno == EEXIST) fd.reset(::open(file.c_str(), O_RDWR | kFlags));
    if (!fd && (errno == EACCES || errno == EPERM)) fd.reset(::open(file.c_str(), O_RDONLY | kFlags));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) throw ERunLockError(file.string() + ": a symbolic link, which is not followed");
        Fail(file, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) Fail(file, errno);
    if (!S_ISREG(st.st_mode)) throw ERunLockError(file.string() + ": not a regular file");
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return std::nullopt;
        Fail(file, err);
    }
    // Who holds it, for anyone who looks; the lock does not depend on it. Written only into our own
    // file with no other name, never into a file someone linked here.
    if (st.st_uid == ::geteuid() && st.st_nlink == 1 && ::ftruncate(fd.get(), 0) == 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] const ssize_t n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    }
    return RunLock(std::move(fd));
}

}  // namespace tidoran::transfer
