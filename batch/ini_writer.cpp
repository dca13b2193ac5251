#include "batch/ini_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/text.h"

namespace tidoran::batch {
namespace {

// Upper to lower case in Windows-1252, so that "ÅR" and "år" name the same key as on Windows.
constexpr std::array<unsigned char, 256> MakeFoldTable() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
    for (int i = 'A'; i <= 'Z'; ++i) t[i] = static_cast<unsigned char>(i + 32);
    for (int i = 0xC0; i <= 0xDE; ++i)
        if (i != 0xD7) t[i] = static_cast<unsigned char>(i + 32);  // 0xD7 is the multiplication sign
    t[0x8A] = 0x9A;  // S caron
    t[0x8C] = 0x9C;  // OE
    t[0x8E] = 0x9E;  // Z caron
    t[0x9F] = 0xFF;  // Y diaeresis
    return t;
}
constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(kFold[static_cast<unsigned char>(c)]);
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (kFold[static_cast<unsigned char>(a[i])] != kFold[static_cast<unsigned char>(b[i])]) return false;
    return true;
}

bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

uint64_t FoldedHash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : s) h = (h ^ kFold[static_cast<unsigned char>(c)]) * 1099511628211ull;
    h ^= h >> 33;  // spread the bits for linear probing
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h ? h : 1;
}

// Copies the leading run of printable ASCII of src (the bytes that need no conversion) to dst and
// returns its length.
size_t CopyPlainAscii(char* dst, const unsigned char* src, size_t n) {
    return text::CopyAsciiRun(dst, reinterpret_cast<const char*>(src), n, 0x20);
}

// UTF-8 to Windows-1252 into dst, which has room for s.size() bytes, as long as the text is ASCII
// or U+0080..U+00FF (nearly all of Swedish text). Returns the bytes written; `used` tells how much
// of s was converted, the rest needs AnsiRest. With `blankControls`, bytes below 0x20 (each a whole
// character in UTF-8) become blanks.
size_t AnsiPrefix(char* dst, std::string_view s, bool blankControls, size_t& used) {
    char* const begin = dst;
    const auto* src = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const size_t run = CopyPlainAscii(dst, src + i, n - i);
        dst += run;
        i += run;
        if (i >= n) break;
        const unsigned char c = src[i];
        if (c < 0x80) {
            *dst++ = blankControls ? ' ' : static_cast<char>(c);
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n && (src[i + 1] & 0xC0) == 0x80) {
            const unsigned cp = ((c & 0x1Fu) << 6) | (src[i + 1] & 0x3Fu);
            *dst++ = cp >= 0xA0 ? static_cast<char>(cp) : '?';  // U+0080..U+009F are not in the code page
            i += 2;
        } else {
            break;
        }
    }
    used = i;
    return static_cast<size_t>(dst - begin);
}

// The rest of a text that AnsiPrefix left, through the shared converter.
std::string AnsiRest(std::string_view rest, bool blankControls) {
    if (!blankControls) return text::Utf8ToCp1252(rest);
    std::string clean(rest);
    for (char& r : clean)
        if (static_cast<unsigned char>(r) < 0x20) r = ' ';
    return text::Utf8ToCp1252(clean);
}

// UTF-8 to Windows-1252, appended to `out`.
void AppendAnsi(std::string& out, std::string_view s, bool blankControls = false) {
    // The short path never makes the text longer: write straight into the string, then trim.
    const size_t start = out.size();
    out.resize(start + s.size());
    size_t used = 0;
    const size_t written = AnsiPrefix(out.data() + start, s, blankControls, used);
    out.resize(start + written);
    if (used < s.size()) out += AnsiRest(s.substr(used), blankControls);
}

constexpr size_t kIndexFrom = 16;           // below this a linear scan is faster than hashing
constexpr size_t kWriteChunk = 256 * 1024;    // bytes gathered before they are handed to the file

}  // namespace

IniWriter::IniWriter(std::filesystem::path file, mode_t mode) : file_(std::move(file)), mode_(mode) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file_, ec)) return;
    Reload();
}

IniWriter::IniWriter(int fd, std::filesystem::path shown)
    : file_(std::move(shown)), mode_(0600), fd_(fd), borrowed_(true), truncate_(false) {}

IniWriter::~IniWriter() {
    if (!failed_) {
        try {
            UpdateFile();
        } catch (...) {
        }
    }
    if (fd_ >= 0 && !borrowed_) ::close(fd_);
}

void IniWriter::Fail() { throw EIniFileException("Unable to write to " + file_.string()); }

bool IniWriter::NameSet::Contains(uint64_t h) const {
    if (slots.empty()) return false;
    const size_t mask = slots.size() - 1;
    for (size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask)
        if (slots[i] == h) return true;
    return false;
}

void IniWriter::NameSet::Insert(uint64_t h) {
    if ((count + 1) * 2 > slots.size()) {
        std::vector<uint64_t> old = std::move(slots);
        slots.assign(old.empty() ? 1024 : old.size() * 2, 0);
        count = 0;
        for (uint64_t o : old)
            if (o) Insert(o);
    }
    const size_t mask = slots.size() - 1;
    size_t i = h & mask;
    for (; slots[i] != 0; i = (i + 1) & mask)
        if (slots[i] == h) return;
    slots[i] = h;
    ++count;
}

IniWriter::Section* IniWriter::FindPending(std::string_view name) {
    if (lastSection_ < pendingUsed_ && EqualFold(pending_[lastSection_].name, name)) return &pending_[lastSection_];
    if (sectionIndex_) {
        auto it = sectionIndex_->find(Fold(name));
        if (it == sectionIndex_->end()) return nullptr;
        lastSection_ = it->second;
        return &pending_[lastSection_];
    }
    for (size_t i = 0; i < pendingUsed_; ++i)
        if (EqualFold(pending_[i].name, name)) {
            lastSection_ = i;
            return &pending_[i];
        }
    return nullptr;
}

IniWriter::Section& IniWriter::SectionFor(std::string_view name) {
    if (Section* s = FindPending(name)) return *s;
    if (unlisted_ || (finished_.count && finished_.Contains(FoldedHash(name)))) {
        Reload();  // the section is already in the file: take the file back into memory
        if (Section* s = FindPending(name)) return *s;
    }
    if (pendingUsed_ == pending_.size()) pending_.emplace_back();
    Section& s = pending_[pendingUsed_];
    s.name.assign(name);
    s.body.clear();
    s.entries.clear();
    s.keyIndex.reset();
    lastSection_ = pendingUsed_++;
    if (sectionIndex_) {
        sectionIndex_->emplace(Fold(name), lastSection_);
    } else if (pendingUsed_ >= kIndexFrom) {
        sectionIndex_ = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < pendingUsed_; ++i) sectionIndex_->emplace(Fold(pending_[i].name), i);
    }
    return s;
}

void IniWriter::SetValue(Section& s, std::string_view key, std::string_view value, bool convert) {
    size_t found = s.entries.size();
    if (s.keyIndex) {
        auto [it, added] = s.keyIndex->emplace(Fold(key), s.entries.size());
        if (!added) found = it->second;
    } else {
        for (size_t i = 0; i < s.entries.size(); ++i)
            if (EqualFold(s.Key(s.entries[i]), key)) {
                found = i;
                break;
            }
    }

    if (found == s.entries.size()) {  // a new key goes at the end
        Entry e{s.body.size(), key.size(), 0, 0};
        s.body += key;
        s.body += '=';
        e.value = s.body.size();
        if (convert) AppendAnsi(s.body, value);
        else s.body += value;
        e.valueLen = s.body.size() - e.value;
        s.body += "\r\n";
        s.entries.push_back(e);
        if (!s.keyIndex && s.entries.size() >= kIndexFrom) {
            s.keyIndex = std::make_unique<std::unordered_map<std::string, size_t>>();
            for (size_t i = 0; i < s.entries.size(); ++i) s.keyIndex->emplace(Fold(s.Key(s.entries[i])), i);
        }
        return;
    }

    // A key written again: the new value takes the place of the old one, and what follows moves.
    if (convert) {
        valueText_.clear();
        AppendAnsi(valueText_, value);
        value = valueText_;
    }
    Entry& e = s.entries[found];
    s.body.replace(e.value, e.valueLen, value);
    const ptrdiff_t shift = static_cast<ptrdiff_t>(value.size()) - static_cast<ptrdiff_t>(e.valueLen);
    e.valueLen = value.size();
    if (shift != 0)
        for (size_t i = found + 1; i < s.entries.size(); ++i) {
            s.entries[i].key += shift;
            s.entries[i].value += shift;
        }
}

void IniWriter::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    newSectionOpen_ = false;
    Section* s;
    if (lastRawValid_ && section == lastRawSection_) {
        s = &pending_[lastSection_];
    } else {
        sectionText_.clear();
        AppendAnsi(sectionText_, section);
        s = &SectionFor(sectionText_);
        lastRawSection_.assign(section);
        lastRawValid_ = true;
    }
    if (!IsAscii(key)) {
        keyText_.clear();
        AppendAnsi(keyText_, key);
        key = keyText_;
    }
    SetValue(*s, key, value, true);
}

void IniWriter::OutBuffer::Reserve(size_t n) {
    if (n <= cap_) return;
    const size_t cap = std::max(n, 2 * cap_);
    std::unique_ptr<char[]> bigger(new char[cap]);  // not cleared: every byte is written before it is read
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
}

void IniWriter::OutBuffer::Append(std::string_view s) {
    Reserve(size_ + s.size());
    if (!s.empty()) std::memcpy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
}

void IniWriter::OutBuffer::AppendAnsi(std::string_view s, bool blankControls) {
    Reserve(size_ + s.size());
    size_t used = 0;
    size_ += AnsiPrefix(data_.get() + size_, s, blankControls, used);
    if (used < s.size()) Append(AnsiRest(s.substr(used), blankControls));
}

void IniWriter::OutBuffer::AppendLine(std::string_view keyEq, std::string_view value, bool blankControls) {
    // Room for the line at its longest: the short path never makes a text longer.
    Reserve(size_ + keyEq.size() + value.size() + 2);
    std::memcpy(data_.get() + size_, keyEq.data(), keyEq.size());
    size_ += keyEq.size();
    size_t used = 0;
    size_ += AnsiPrefix(data_.get() + size_, value, blankControls, used);
    if (used < value.size()) {
        Append(AnsiRest(value.substr(used), blankControls));
        Reserve(size_ + 2);
    }
    data_[size_++] = '\r';
    data_[size_++] = '\n';
}

void IniWriter::OutBuffer::EraseFront(size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
}

bool IniWriter::DistinctKeys(const std::vector<std::string_view>& keys) {
    std::vector<std::string> folded;
    for (std::string_view k : keys) {
        std::string ansi;
        AppendAnsi(ansi, k);
        folded.push_back(Fold(ansi));
    }
    std::sort(folded.begin(), folded.end());
    return std::adjacent_find(folded.begin(), folded.end()) == folded.end();
}

bool IniWriter::BeginNewSection(std::string_view section) {
    FinishAll();
    sectionText_.clear();
    AppendAnsi(sectionText_, section);
    if (finished_.count && finished_.Contains(FoldedHash(sectionText_))) return false;
    if (out_.size() >= kWriteChunk) WriteOut();
    OpenFile();  // a file that cannot be created shows at once
    // Not entered among the finished sections: a batch has a great many and never comes back to one.
    // Should anything write into a section later, the file is read back first (see SectionFor).
    unlisted_ = true;
    out_.Append("[");
    out_.Append(sectionText_);
    out_.Append("]\r\n");
    newSectionOpen_ = true;
    return true;
}

IniWriter::PreparedKey IniWriter::PrepareKey(std::string_view key) {
    PreparedKey k;
    AppendAnsi(k.text, key);
    k.text += '=';
    return k;
}

void IniWriter::AppendNewKey(const PreparedKey& key, std::string_view value, bool blankControls) {
    if (!newSectionOpen_) throw std::logic_error("IniWriter::AppendNewKey without a section begun");
    out_.AppendLine(key.text, value, blankControls);
}

void IniWriter::FinishAll() {
    newSectionOpen_ = false;
    for (size_t i = 0; i < pendingUsed_; ++i) {
        const Section& s = pending_[i];
        out_.Append("[");
        out_.Append(s.name);
        out_.Append("]\r\n");
        out_.Append(s.body);
        finished_.Insert(FoldedHash(s.name));
    }
    pendingUsed_ = 0;
    sectionIndex_.reset();
    lastSection_ = 0;
    lastRawValid_ = false;
}

void IniWriter::FinishSections() {
    FinishAll();
    if (out_.empty()) return;
    OpenFile();  // a file that cannot be created shows at once, not after the last section
    if (out_.size() >= kWriteChunk) WriteOut();
    out_.Reserve(2 * kWriteChunk);
}

void IniWriter::UpdateFile() {
    FinishAll();
    WriteOut();
}

void IniWriter::OpenFile() {
    if (borrowed_) {
        if (truncate_ && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)) {
            failed_ = true;
            Fail();
        }
        truncate_ = false;
        return;
    }
    if (fd_ >= 0) return;
    // O_NOFOLLOW: the file holds a password; never write it through a planted symbolic link.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate_ ? O_TRUNC : O_APPEND);
    fd_ = ::open(file_.c_str(), flags, mode_);
    if (fd_ < 0) {
        failed_ = true;
        Fail();
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode_) (void)::fchmod(fd_, mode_);
    truncate_ = false;
}

void IniWriter::WriteOut() {
    if (out_.empty()) return;
    OpenFile();
    size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Keep what did not get out, so a later attempt continues where this one stopped.
            out_.EraseFront(done);
            failed_ = true;
            Fail();
        }
        done += static_cast<size_t>(n);
    }
    out_.Clear();
}

void IniWriter::Reload() {
    WriteOut();
    unlisted_ = false;  // every section of the file is about to be held in memory
    std::string bytes;
    std::error_code ec;
    if (borrowed_) {
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail();
            if (n == 0) break;
            bytes.append(buf, static_cast<size_t>(n));
            at += n;
        }
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!borrowed_ && std::filesystem::exists(file_, ec)) {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        if (!in) Fail();
        bytes = std::move(ss).str();
    }

    std::vector<Section> held;
    for (size_t i = 0; i < pendingUsed_; ++i) held.push_back(std::move(pending_[i]));
    pending_.clear();
    pendingUsed_ = 0;
    sectionIndex_.reset();
    finished_ = NameSet{};
    lastSection_ = 0;
    lastRawValid_ = false;
    truncate_ = true;

    Section* current = nullptr;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = bytes.size();
        std::string_view line(bytes.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 2 && line.front() == '[') {
            const size_t close = line.find(']');
            if (close != std::string_view::npos) {
                current = &SectionFor(line.substr(1, close - 1));
                continue;
            }
        }
        const size_t eq = line.find('=');
        if (current && eq != std::string_view::npos) SetValue(*current, line.substr(0, eq), line.substr(eq + 1), false);
    }
    // Sections not yet written out were first written after every section in the file.
    for (const Section& s : held) {
        Section& target = SectionFor(s.name);
        for (const Entry& e : s.entries) SetValue(target, s.Key(e), s.Value(e), false);
    }
}

}  // namespace tidoran::batch
