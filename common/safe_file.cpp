#include "common/safe_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tidoran::safe_file {
namespace {

constexpr int kNameTries = 16;

std::string Joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

[[noreturn]] void Refuse(const std::string& shown, const std::string& why, int err = 0) {
    throw EFileRefused(shown + ": " + why, err);
}

[[noreturn]] void Failed(const std::string& shown, int err) { Refuse(shown, SystemErrorText(err), err); }

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// 96 random bits as hex: a name nobody can plant a file under in advance.
std::string RandomSuffix() {
    unsigned char bytes[12];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EFileRefused("No random bytes for a file name: " + SystemErrorText(errno), errno);
        got += static_cast<size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

}  // namespace

UniqueFd OpenFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) Failed(folder.string(), errno);
    return fd;
}

std::optional<OpenedFile> OpenRegularForReading(int dirFd, const std::string& name, const std::string& shown,
                                                uint64_t maxBytes) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        if (err == ELOOP) Refuse(shown, "a symbolic link, which is not followed");
        Failed(shown, err);
    }
    OpenedFile file{std::move(fd), {}};
    if (::fstat(file.fd.get(), &file.info) != 0) Failed(shown, errno);
    if (!S_ISREG(file.info.st_mode)) Refuse(shown, std::string(KindOf(file.info.st_mode)) + ", not a regular file");
    if (static_cast<uint64_t>(file.info.st_size) > maxBytes)
        Refuse(shown, "larger than " + std::to_string(maxBytes) + " bytes (" + std::to_string(file.info.st_size) +
                          " bytes)");
    // Reads from here on may block again, as on any regular file.
    ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

std::string ReadOpened(OpenedFile& file, const std::string& shown, uint64_t maxBytes) {
    std::string data;
    data.resize(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(file.info.st_size), maxBytes)));
    size_t done = 0;
    // The file may grow meanwhile: read no more than the bound allows.
    for (;;) {
        if (done == data.size()) {
            if (data.size() > maxBytes) Refuse(shown, "larger than " + std::to_string(maxBytes) + " bytes");
            data.resize(std::min<uint64_t>(maxBytes + 1, data.size() + 65536));
        }
        const ssize_t n = ::read(file.fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Failed(shown, errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
}

std::optional<std::string> ReadRegularFile(int dirFd, const std::string& name, const std::string& shown,
                                           uint64_t maxBytes) {
    std::optional<OpenedFile> file = OpenRegularForReading(dirFd, name, shown, maxBytes);
    if (!file) return std::nullopt;
    return ReadOpened(*file, shown, maxBytes);
}

void WriteAll(int fd, std::string_view bytes, const std::string& shown) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Failed(shown, errno);
        if (n == 0) Failed(shown, ENOSPC);
        done += static_cast<size_t>(n);
    }
}

NewFile::NewFile(int dirFd, std::string finalName, mode_t mode, std::string folderShown)
    : dirFd_(dirFd), finalName_(std::move(finalName)), shown_(Joined(folderShown, finalName_)) {
    for (int i = 0; i < kNameTries && !fd_; ++i) {
        tempName_ = "." + finalName_ + "." + RandomSuffix();
        fd_.reset(::openat(dirFd_, tempName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd_ && errno != EEXIST) Failed(shown_, errno);
    }
    if (!fd_) Failed(shown_, EEXIST);
    // This call made the file: giving it the mode the umask narrowed touches nobody else's file.
    if (::fchmod(fd_.get(), mode) != 0) {
        const int err = errno;
        ::unlinkat(dirFd_, tempName_.c_str(), 0);
        Failed(shown_, err);
    }
}

NewFile::~NewFile() {
    if (!committed_) ::unlinkat(dirFd_, tempName_.c_str(), 0);
}

void NewFile::Commit(bool sync) {
    if (sync && ::fsync(fd_.get()) != 0) Failed(shown_, errno);
    if (::close(fd_.release()) != 0) Failed(shown_, errno);
    // rename() replaces whatever has the final name, a link too, without following it.
    if (::renameat(dirFd_, tempName_.c_str(), dirFd_, finalName_.c_str()) != 0) Failed(shown_, errno);
    committed_ = true;
    if (sync) ::fsync(dirFd_);  // the rename itself survives a crash
}

void ReplaceFile(int dirFd, const std::string& finalName, std::string_view bytes, mode_t mode,
                 const std::string& folderShown) {
    NewFile file(dirFd, finalName, mode, folderShown);
    WriteAll(file.fd(), bytes, file.Shown());
    file.Commit();
}

bool MakeFolder(const std::filesystem::path& folder, mode_t mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (folder.has_parent_path() && folder.parent_path() != folder) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), mode) != 0) return errno == EEXIST && std::filesystem::is_directory(folder, ec);
    // Made by this call: the umask may have narrowed the mode. Opened without following a link,
    // so a link planted in its place meanwhile is never changed.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::fchmod(fd.get(), mode) == 0;
}

UniqueFd OpenLockFile(int dirFd, const std::string& name, mode_t mode, const std::string& shown) {
    // O_CLOEXEC: a child that outlives the caller (nmcli, say) must not keep a lock on it.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        fd.reset(::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, mode));
        if (fd) {
            ::fchmod(fd.get(), mode);  // the umask may have narrowed it
            break;
        }
        if (errno != EEXIST) break;
        fd.reset(::openat(dirFd, name.c_str(), O_RDWR | kFlags));
        if (!fd && (errno == EACCES || errno == EPERM)) fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | kFlags));
        if (!fd && errno != ENOENT) break;  // ENOENT: removed meanwhile, make it again
    }
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) throw EFileRefused(shown + ": a symbolic link, which is not followed", 0);
        throw EFileRefused(shown + ": " + SystemErrorText(err), err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw EFileRefused(shown + ": " + SystemErrorText(errno), errno);
    if (!S_ISREG(st.st_mode)) throw EFileRefused(shown + ": not a regular file", 0);
    return fd;
}

}  // namespace tidoran::safe_file
