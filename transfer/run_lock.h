#pragma once
// One transfer run at a time per work folder.
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tidoran::transfer {

// The lock file in the work folder. It stays in place between runs: only the lock on it counts.
inline constexpr const char* kRunLockFileName = "tidoran-sms.lock";

class ERunLockError : public Exception {
public:
    using Exception::Exception;
};

// An exclusive flock(2) on an open file, held for the life of the object. The kernel lets go of it
// when the holder ends in any way (even SIGKILL), so a lock file left behind never blocks a run.
class RunLock {
public:
    // Takes the lock on `file`, creating the file when needed; nothing when another open file
    // holds it (another run, or this process through another descriptor). Never waits.
    // Throws ERunLockError when the file cannot be opened or locked.
    static std::optional<RunLock> TryAcquire(const std::filesystem::path& file);

    RunLock(RunLock&&) noexcept = default;
    RunLock& operator=(RunLock&&) noexcept = default;

private:
    explicit RunLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tidoran::transfer
