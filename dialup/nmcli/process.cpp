#include "dialup/nmcli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tidoran::ras {
namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit) {
    ProcessResult result;
    Fd outRead, outWrite, errRead, errWrite, execRead, execWrite;
    if (!MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite) || !MakePipe(execRead, execWrite)) {
        result.startError = errno;
        return result;
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        result.startError = errno;
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(outWrite.get(), 1);
        dup2(errWrite.get(), 2);
#ifdef SYS_close_range
        // Descriptors that the program left open must not reach the child.
        syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        execv(path.c_str(), args.data());
        int err = errno;
        (void)!write(execWrite.get(), &err, sizeof err);
        _exit(127);
    }
    outWrite.reset();
    errWrite.reset();
    execWrite.reset();

    int execError = 0;
    ssize_t n;
    do n = read(execRead.get(), &execError, sizeof execError);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof execError)) {
        WaitFor(pid);
        result.startError = execError;
        return result;
    }
    result.started = true;

    // Output is read until the child exits or the limit passes, whichever is first: a child that
    // closes its output early, or leaves a process behind that holds it, is not waited for beyond
    // its own exit. Whatever is left of its process group then goes with it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    auto readReady = [&](int waitMs) {
        int ready = poll(fds, 2, waitMs);
        if (ready <= 0) return false;
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (sinks[i]->size() < kMaxOutput) sinks[i]->append(buffer, static_cast<std::size_t>(n));
                got = true;
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips it from now on
            }
        }
        return got;
    };
    for (;;) {
        siginfo_t info{};
        // Looked at without reaping: until it is reaped, its number (and its group's) stays its own.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            // What is already in the pipes belongs to the result; a bounded number of reads.
            for (int i = 0; i < 64 && readReady(0); ++i) {
            }
            kill(-pid, SIGKILL);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Short waits: the child's exit is seen by the look above, not by the pipes.
        const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
        readReady(static_cast<int>(std::min<long long>(left.count(), open ? 50 : 10)));
    }
    result.exitCode = WaitFor(pid);
    if (result.timedOut) result.exitCode = -1;
    return result;
}

std::string FindOnPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // An empty entry is the current folder.
        std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
        candidate += '/';
        candidate += name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace tidoran::ras
