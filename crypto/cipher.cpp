#include "crypto/cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "crypto/initial_tables.h"
#include "crypto/key_schedule.h"

namespace tidoran::crypto {

namespace detail {

CipherTables FoldKey(const TKey128& key) {
    CipherTables t;
    std::memcpy(t.P, kInitialP, sizeof t.P);
    std::memcpy(t.S, kInitialS, sizeof t.S);
    // Key words enter big-endian, cycling over the 16 key bytes.
    size_t j = 0;
    for (uint32_t& p : t.P) {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b) {
            w = (w << 8) | key[j];
            j = (j + 1) % key.size();
        }
        p ^= w;
    }
    return t;
}

namespace {

// The F terms of the sixteen rounds are all taken from the block as it was before the first round,
// and each enters its half an even number of times, so they cancel: what is left of a transform is
// the XOR of the nine even P entries into L and of the nine odd ones into R, in either direction.
void EvenOddWords(const CipherTables& t, uint32_t& even, uint32_t& odd) {
    even = 0;
    odd = 0;
    for (int i = 0; i < 18; i += 2) {
        even ^= t.P[i];
        odd ^= t.P[i + 1];
    }
}

}  // namespace

std::array<uint8_t, 8> BlockMask(const CipherTables& tables) {
    uint32_t even, odd;
    EvenOddWords(tables, even, odd);
    std::array<uint8_t, 8> m{};
    for (int b = 0; b < 4; ++b) {
        m[b] = static_cast<uint8_t>(even >> (8 * b));
        m[4 + b] = static_cast<uint8_t>(odd >> (8 * b));
    }
    return m;
}

}  // namespace detail

CipherTables ExpandKey(const TKey128& key) {
    CipherTables t = detail::FoldKey(key);
    uint32_t L = 0, R = 0;
    auto encipher = [&] {
        uint32_t even, odd;
        detail::EvenOddWords(t, even, odd);
        L ^= even;
        R ^= odd;
    };
    // Each new pair of P entries takes part in the next transform.
    for (int i = 0; i < 18; i += 2) {
        encipher();
        t.P[i] = L;
        t.P[i + 1] = R;
    }
    for (auto& box : t.S) {
        for (int i = 0; i < 256; i += 2) {
            encipher();
            box[i] = L;
            box[i + 1] = R;
        }
    }
    return t;
}

void TransformBlock(const CipherTables& tables, uint8_t block[8], bool encrypt) {
    TransformBlocks(tables, block, 1, encrypt);
}

void TransformBlocks(const CipherTables& tables, uint8_t* data, size_t blockCount, bool /*encrypt*/) {
    // Both directions are the same map (see EvenOddWords).
    const std::array<uint8_t, 8> maskBytes = detail::BlockMask(tables);
    uint64_t mask;
    std::memcpy(&mask, maskBytes.data(), sizeof mask);
    for (size_t i = 0; i < blockCount; ++i) {
        uint64_t v;
        std::memcpy(&v, data + 8 * i, sizeof v);
        v ^= mask;
        std::memcpy(data + 8 * i, &v, sizeof v);
    }
}

TKey128 KeyFromHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    TKey128 key{};
    bool ok = hex.size() == 2 * key.size();
    for (size_t i = 0; ok && i < key.size(); ++i) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok) throw Exception("Invalid cipher key: 32 hexadecimal digits expected");
    return key;
}

namespace {

// Files are read and written in chunks of this size (a multiple of the block size).
constexpr size_t kChunk = size_t{256} << 10;

const char* const kInvalidFormat = "Invalid file format";

std::string FullPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

std::string Quoted(const char* lead, const std::string& path, int err) {
    return std::string(lead) + " \"" + FullPath(path) + "\". " + SystemErrorText(err);
}

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    // Closes now and gives the errno of a failed close, 0 otherwise.
    int Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

struct OpenedInput {
    FileHandle file;
    uint64_t size = 0;
    struct stat st {};
};

void OpenInput(const std::string& path, OpenedInput& in) {
    // Not through a link, and without waiting for the writer of a FIFO: the file may lie in a
    // folder that others write.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) throw EFOpenError("Cannot open file \"" + FullPath(path) + "\". It is a symbolic link");
        throw EFOpenError(Quoted("Cannot open file", path, errno));
    }
    FileHandle file(fd);
    if (::fstat(fd, &in.st) != 0) throw EFOpenError(Quoted("Cannot open file", path, errno));
    if (S_ISDIR(in.st.st_mode)) throw EFOpenError(Quoted("Cannot open file", path, EISDIR));
    if (S_ISFIFO(in.st.st_mode) || S_ISSOCK(in.st.st_mode))
        throw EFOpenError("Cannot open file \"" + FullPath(path) + "\". It is not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    in.size = S_ISREG(in.st.st_mode) ? static_cast<uint64_t>(in.st.st_size) : 0;
    in.file = std::move(file);
}

FileHandle CreateOutput(const std::string& path, const struct stat& input) {
    // Writing onto the input would empty it before it is read.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && existing.st_dev == input.st_dev && existing.st_ino == input.st_ino &&
        S_ISREG(existing.st_mode))
        throw EFCreateError("Cannot create file \"" + FullPath(path) + "\". It is the input file");
    auto refuse = [&](const char* why) { return EFCreateError("Cannot create file \"" + FullPath(path) + "\". " + why); };
    // The file holds the customer's password and its folder may be shared: it is always a new file
    // of ours (O_EXCL, owner only), never one that someone put under its name or a link's target.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            FileHandle file(fd);
            ::fchmod(fd, 0600);  // made by this call; the umask cannot have widened it, only narrowed
            return file;
        }
        if (errno != EEXIST) throw EFCreateError(Quoted("Cannot create file", path, errno));
        if (::lstat(path.c_str(), &existing) != 0) continue;  // gone meanwhile: try again
        if (S_ISLNK(existing.st_mode)) throw refuse("It is a symbolic link");
        if (S_ISCHR(existing.st_mode)) {
            // A device the caller named (/dev/null, /dev/full): written as it is. Nobody without
            // privileges can make one in a shared folder.
            const int dev = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            if (dev < 0) throw EFCreateError(Quoted("Cannot create file", path, errno));
            FileHandle file(dev);
            struct stat st {};
            if (::fstat(dev, &st) != 0 || !S_ISCHR(st.st_mode)) throw refuse("It is not a regular file");
            return file;
        }
        if (!S_ISREG(existing.st_mode)) throw refuse("It is not a regular file");
        if (existing.st_uid != ::geteuid()) throw refuse("It belongs to another user");
        // Our own earlier output: removed (only this name of it) and made anew.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw EFCreateError(Quoted("Cannot create file", path, errno));
    }
    throw EFCreateError(Quoted("Cannot create file", path, EEXIST));
}

// Reads up to `len` bytes; fewer only at the end of the file. A read error counts as a short read.
size_t ReadUpTo(int fd, uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void ReadExactly(int fd, uint8_t* buf, size_t len) {
    if (ReadUpTo(fd, buf, len) != len) throw ECipherException(kInvalidFormat);
}

// Writes all `len` bytes; gives the errno of a failed write (ENOSPC where nothing was written), 0
// otherwise.
int WriteAll(int fd, const uint8_t* buf, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void CloseOutput(FileHandle& out, const std::string& path) {
    if (const int err = out.Close()) throw EWriteError(Quoted("Cannot write file", path, err));
}

void RequireEcb(TCipherMode mode) {
    if (mode != TCipherMode::cmECB) throw ECipherException("Cipher mode not supported");
}

// Writes the output in order on a thread of its own, so that reading and enciphering the next
// chunk overlaps writing the last: a file-to-file transform otherwise pays for both copies one
// after the other. The thread lives only inside one call and is the only user of the output
// descriptor; the caller still returns only when everything is written. Output of one chunk or
// less, or where no thread can be started, is written at once on the caller's thread.
class ChunkWriter {
public:
    ChunkWriter(int fd, const std::string& path, uint64_t total) : fd_(fd), path_(path) {
        // At least a block, for the trailing one.
        const size_t chunkSize = static_cast<size_t>(std::clamp<uint64_t>(total, 8, kChunk));
        slots_[0].data.reset(new uint8_t[chunkSize]);
        if (total <= kChunk) return;
        for (size_t i = 1; i < kSlots; ++i) slots_[i].data.reset(new uint8_t[chunkSize]);
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // Written inline, through the first slot only.
        }
    }
    ~ChunkWriter() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            abandon_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // A free buffer of the chunk size; throws the error of an earlier write.
    uint8_t* Acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return error_ != 0 || filled_ - written_ < kSlots; });
        ThrowIfFailed();
        return slots_[filled_ % kSlots].data.get();
    }
    // Queues the first `len` bytes of the buffer that Acquire gave.
    void Submit(size_t len) {
        if (!thread_.joinable()) {
            error_ = WriteAll(fd_, slots_[filled_ % kSlots].data.get(), len);
            ThrowIfFailed();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            slots_[filled_ % kSlots].size = len;
            ++filled_;
        }
        changed_.notify_all();
    }
    // Waits until every queued chunk is written; throws the error of a failed write.
    void Finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
        ThrowIfFailed();
    }

private:
    static constexpr size_t kSlots = 4;
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
    };

    void ThrowIfFailed() const {
        if (error_ != 0) throw EWriteError(Quoted("Cannot write file", path_, error_));
    }

    void Run() {
        for (;;) {
            const Slot* slot;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return abandon_ || closing_ || written_ < filled_; });
                if (abandon_ || written_ == filled_) return;
                slot = &slots_[written_ % kSlots];
            }
            const int err = WriteAll(fd_, slot->data.get(), slot->size);
            {
                std::lock_guard lock(mutex_);
                if (err != 0) error_ = err;
                else ++written_;
            }
            changed_.notify_all();
            if (err != 0) return;
        }
    }

    const int fd_;
    const std::string path_;
    Slot slots_[kSlots];
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t filled_ = 0;   // chunks queued so far
    size_t written_ = 0;  // chunks written so far
    int error_ = 0;       // errno of the write that failed
    bool closing_ = false, abandon_ = false;
    std::thread thread_;
};

// Reads `len` bytes of whole blocks from `in`, transforms them and hands them to `out`.
void TransformStream(int in, ChunkWriter& out, uint64_t len, const CipherTables& tables, bool encrypt) {
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, len));
        uint8_t* buf = out.Acquire();
        ReadExactly(in, buf, n);
        TransformBlocks(tables, buf, n / 8, encrypt);
        out.Submit(n);
        len -= n;
    }
}

void WriteTail(ChunkWriter& out, const uint8_t* bytes, size_t len) {
    std::memcpy(out.Acquire(), bytes, len);
    out.Submit(len);
}

}  // namespace

void TBlowfishCipher::EncryptFile(const std::string& inFile, const std::string& outFile) const {
    RequireEcb(FCipherMode);
    OpenedInput in;
    OpenInput(inFile, in);
    FileHandle out = CreateOutput(outFile, in.st);
    const CipherTables tables = ExpandKey(FKey);

    const uint64_t n = in.size;
    const uint64_t whole = n - n % 8;
    // Room on the disk at once rather than block by block as the output grows; the size stays as
    // written, so a write that fails leaves no zeros behind. Where this is not possible (not a
    // regular file, no such call on this file system) the writes find room themselves.
    if (whole > 0) (void)::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(whole + 8));
    {
        ChunkWriter writer(out.get(), outFile, whole);
        TransformStream(in.file.get(), writer, whole, tables, true);
        uint8_t last[8] = {};
        const auto r = static_cast<uint8_t>(n % 8);
        ReadExactly(in.file.get(), last, r);
        last[7] = r;
        TransformBlock(tables, last, true);
        WriteTail(writer, last, sizeof last);
        writer.Finish();
    }
    CloseOutput(out, outFile);
}

void TBlowfishCipher::DecryptFile(const std::string& inFile, const std::string& outFile) const {
    RequireEcb(FCipherMode);
    OpenedInput in;
    OpenInput(inFile, in);
    const uint64_t n = in.size;
    if (n == 0 || n % 8 != 0) throw ECipherException(kInvalidFormat);
    const CipherTables tables = ExpandKey(FKey);

    // The count lives in the last block; check it before anything is written.
    uint8_t last[8];
    const auto lastAt = static_cast<off_t>(n - 8);
    if (::pread(in.file.get(), last, sizeof last, lastAt) != static_cast<ssize_t>(sizeof last))
        throw ECipherException(kInvalidFormat);
    TransformBlock(tables, last, false);
    const uint8_t r = last[7];
    if (r > 7) throw ECipherException(kInvalidFormat);

    FileHandle out = CreateOutput(outFile, in.st);
    {
        ChunkWriter writer(out.get(), outFile, n - 8);
        TransformStream(in.file.get(), writer, n - 8, tables, false);
        WriteTail(writer, last, r);
        writer.Finish();
    }
    CloseOutput(out, outFile);
}

std::string TBlowfishCipher::EncryptBuffer(std::string_view data) const {
    RequireEcb(FCipherMode);
    const size_t r = data.size() % 8;
    std::string out;
    out.reserve(data.size() - r + 8);
    out.append(data);
    out.append(7 - r, '\0');
    out.push_back(static_cast<char>(r));
    TransformBlocks(ExpandKey(FKey), reinterpret_cast<uint8_t*>(out.data()), out.size() / 8, true);
    return out;
}

std::string TBlowfishCipher::DecryptBuffer(std::string_view data) const {
    RequireEcb(FCipherMode);
    if (data.empty() || data.size() % 8 != 0) throw ECipherException(kInvalidFormat);
    std::string out(data);
    TransformBlocks(ExpandKey(FKey), reinterpret_cast<uint8_t*>(out.data()), out.size() / 8, false);
    const auto r = static_cast<uint8_t>(out.back());
    if (r > 7) throw ECipherException(kInvalidFormat);
    out.resize(out.size() - 8 + r);
    return out;
}

uint32_t TBlowfishCipher::OutBufSizeNeeded(uint32_t inBufSize) {
    // Unsigned 32-bit arithmetic: sizes from 0xFFFFFFF8 up wrap to 0.
    return (inBufSize / 8 + 1) * 8;
}

}  // namespace tidoran::crypto
