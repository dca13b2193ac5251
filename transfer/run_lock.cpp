#include "transfer/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/safe_file.h"

namespace tidoran::transfer {

namespace {

[[noreturn]] void Fail(const std::filesystem::path& file, int err) {
    throw ERunLockError(file.string() + ": " + SystemErrorText(err));
}

}  // namespace

std::optional<RunLock> RunLock::TryAcquire(const std::filesystem::path& file) {
    // Readable by all: another user of a shared folder can still open it to take the lock. The work
    // folder may be shared: a planted link or FIFO is refused, never followed or waited for.
    UniqueFd fd;
    try {
        fd = safe_file::OpenLockFile(AT_FDCWD, file.string(), 0644, file.string());
    } catch (const safe_file::EFileRefused& e) {
        throw ERunLockError(e.Message());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) Fail(file, errno);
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
