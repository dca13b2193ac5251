#pragma once
// Opening files in folders that other users may write: no symbolic link is followed, nothing but a
// regular file is read, no read is unbounded, and a new file is made under a name nobody can guess,
// so that nobody can slip a file of their own (or a link to someone else's) into its place.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tidoran::safe_file {

// A file that is not what it should be (a link, a FIFO, a device, a folder, too large, someone
// else's) or that could not be opened, read or written. The message names the file.
class EFileRefused : public Exception {
public:
    EFileRefused(const std::string& message, int err) : Exception(message), err_(err) {}
    int Errno() const { return err_; }  // the system's error, 0 when the file itself was refused

private:
    int err_;
};

// The folder itself, for the *at() calls below. Its own path is followed as given (the folder's
// parents belong to the user or to root); nothing inside it is.
UniqueFd OpenFolder(const std::filesystem::path& folder);

struct OpenedFile {
    UniqueFd fd;
    struct stat info;
};

// `name` in the folder `dirFd` (or a path with AT_FDCWD) for reading: not through a link, without
// waiting for a FIFO's writer, a regular file of at most `maxBytes`. Nothing when it does not exist.
// `shown` is the path that messages name. Throws EFileRefused.
std::optional<OpenedFile> OpenRegularForReading(int dirFd, const std::string& name, const std::string& shown,
                                                uint64_t maxBytes);

// The rest of an opened file, with no more than `maxBytes` in memory. Throws EFileRefused.
std::string ReadOpened(OpenedFile& file, const std::string& shown, uint64_t maxBytes);

// The whole content of such a file, read with no more than `maxBytes` in memory; nothing when the
// file does not exist. Throws EFileRefused.
std::optional<std::string> ReadRegularFile(int dirFd, const std::string& name, const std::string& shown,
                                           uint64_t maxBytes);

// Writes all of `bytes` to `fd`, or throws EFileRefused naming `shown`.
void WriteAll(int fd, std::string_view bytes, const std::string& shown);

// A new file made by this object in a folder under an unpredictable name (O_EXCL, so it is no file
// that was there before), with exactly `mode`. Commit() syncs it and renames it to `finalName`;
// a file not committed is removed again.
class NewFile {
public:
    // Throws EFileRefused naming `folderShown`/`finalName` when the file cannot be made.
    NewFile(int dirFd, std::string finalName, mode_t mode, std::string folderShown);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int fd() const { return fd_.get(); }
    // The path messages name: the final one.
    const std::string& Shown() const { return shown_; }
    // Closed and renamed into place, synced first (and the folder after) unless `sync` is false,
    // for a working file that nothing needs after a crash. Throws EFileRefused.
    void Commit(bool sync = true);

private:
    int dirFd_;
    std::string finalName_, tempName_, shown_;
    UniqueFd fd_;
    bool committed_ = false;
};

// Writes `bytes` to `finalName` in the folder through a NewFile: the file is replaced whole or not at all.
void ReplaceFile(int dirFd, const std::string& finalName, std::string_view bytes, mode_t mode,
                 const std::string& folderShown);

// A file that lives on between runs and is only opened, locked (flock) or checked, never read:
// `name` in the folder `dirFd` (or a path with AT_FDCWD), made with exactly `mode` when it is not
// there (only a file this call made gets its mode set), opened for reading and writing, or for
// reading when this user may not write it (enough for flock). No link is followed and nothing but a
// regular file is taken; a FIFO in its place does not make it wait. Throws EFileRefused naming
// `shown` ("...: a symbolic link, which is not followed", "...: not a regular file", or the system's
// error with Errno() set).
UniqueFd OpenLockFile(int dirFd, const std::string& name, mode_t mode, const std::string& shown);

// Makes `folder` (and its missing parents) when it does not exist; the folder itself gets `mode`
// (and only when this call made it). False when it could not be made or is not a folder.
bool MakeFolder(const std::filesystem::path& folder, mode_t mode);

}  // namespace tidoran::safe_file
