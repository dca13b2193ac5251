#pragma once
// An INI file writer in the manner of the Windows profile functions: sections and keys stay in the
// order first written, a key written again (letter case ignored) gets its new value where it stands,
// values are written unchanged, text is Windows-1252 ("?" for what it lacks) and lines end CR LF.
//
// The writer holds the sections in memory and writes the file in one pass, so the cost grows with
// the number of values, not with their square. Sections that the caller declares finished are written
// out early and forgotten except for their names, which keeps memory low for large files; writing
// into a finished section later still gives the right file (it is read back once, at a cost).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "batch/batch.h"

namespace tidoran::batch {

class IniWriter {
public:
    // Nothing touches the disk until the first output. A file that already exists is read in and
    // updated, as the Windows profile functions do. The file is created with `mode`; an existing
    // regular file is given that mode too, since the file may hold a password.
    explicit IniWriter(std::filesystem::path file, mode_t mode = 0600);
    // Writes into `fd`, an empty file that the caller opened for reading and writing, keeps open
    // while the writer lives, and closes. Messages name `shown`. Nothing is opened by name, so no
    // one can put another file in its place meanwhile.
    IniWriter(int fd, std::filesystem::path shown);
    // Writes what is still held; errors are swallowed here, call UpdateFile() to see them.
    ~IniWriter();
    IniWriter(const IniWriter&) = delete;
    IniWriter& operator=(const IniWriter&) = delete;

    // UTF-8 in; section names and keys compare without regard to letter case.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    // The sections written so far are complete: their text goes out (buffered) and their keys are
    // let go. Raises EIniFileException when the output fails.
    void FinishSections();

    // Everything written so far is in the file when this returns. Raises EIniFileException
    // ("Unable to write to <path>") when it is not; what reached the file before stays there.
    void UpdateFile();

    const std::filesystem::path& FileName() const { return file_; }

    // A faster way for a caller that writes many sections of distinct keys, one after the other,
    // as a batch does. The file comes out exactly as with WriteString and FinishSections.
    //
    // True when no two of `keys` (UTF-8) name the same key, letter case ignored.
    static bool DistinctKeys(const std::vector<std::string_view>& keys);
    // Finishes the sections written so far and starts `section` (UTF-8), which goes out as soon as
    // it is complete. False, with nothing done, when a section of that name may exist already; then
    // write it with WriteString. The caller begins each name at most once: sections begun this way
    // are not looked up again (writing into one later with WriteString is fine, though slow).
    bool BeginNewSection(std::string_view section);
    // A key (UTF-8) made ready once for AppendNewKey: "key=" in Windows-1252.
    struct PreparedKey {
        std::string text;
    };
    static PreparedKey PrepareKey(std::string_view key);
    // Adds key=value (value UTF-8) to the section begun last. The caller makes sure that the keys of
    // a section are distinct. `blankControls` turns control characters of the value into blanks, as
    // CleanFieldText does. Only valid until any other member of the writer is called.
    void AppendNewKey(const PreparedKey& key, std::string_view value, bool blankControls);

private:
    // A section's lines "key=value\r\n" stand in one buffer, as they will in the file; the entries
    // point into it. Section objects are reused once their text has gone out, so a long run of
    // sections costs no allocations beyond the first few.
    struct Entry {
        size_t key, keyLen, value, valueLen;  // offsets into body
    };
    struct Section {
        std::string name;  // Windows-1252, as first written
        std::string body;  // Windows-1252
        std::vector<Entry> entries;
        std::unique_ptr<std::unordered_map<std::string, size_t>> keyIndex;  // folded key -> entry; big sections only
        std::string_view Key(const Entry& e) const { return {body.data() + e.key, e.keyLen}; }
        std::string_view Value(const Entry& e) const { return {body.data() + e.value, e.valueLen}; }
    };
    // Hashes of the folded names of sections already written out. A collision only costs a needless
    // read-back of the file, never a wrong one, so 64 bits of each name are enough.
    struct NameSet {
        std::vector<uint64_t> slots;  // open addressing; 0 marks a free slot
        size_t count = 0;
        bool Contains(uint64_t h) const;
        void Insert(uint64_t h);
    };

    Section& SectionFor(std::string_view name);
    Section* FindPending(std::string_view name);
    // Sets key to value in s; `value` is UTF-8 when `convert`, else already Windows-1252.
    void SetValue(Section& s, std::string_view key, std::string_view value, bool convert);
    void FinishAll();
    void OpenFile();
    void WriteOut();
    void Reload();
    [[noreturn]] void Fail();

    std::filesystem::path file_;
    mode_t mode_;
    int fd_ = -1;
    bool borrowed_ = false;  // fd_ is the caller's
    bool truncate_ = true;  // the next open starts the file afresh
    bool failed_ = false;

    std::vector<Section> pending_;  // the first pendingUsed_ are held in memory, in first-written order
    size_t pendingUsed_ = 0;
    std::unique_ptr<std::unordered_map<std::string, size_t>> sectionIndex_;  // folded name -> pending; many sections only
    NameSet finished_;
    size_t lastSection_ = 0;      // most writes go to the section of the previous one
    std::string lastRawSection_;  // the UTF-8 name that led to lastSection_, while lastRawValid_
    bool lastRawValid_ = false;
    bool newSectionOpen_ = false;  // AppendNewKey may add to the end of out_
    bool unlisted_ = false;        // sections begun by BeginNewSection are in the file but not in finished_
    // Bytes not yet handed to the file.
    class OutBuffer {
    public:
        size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        const char* data() const { return data_.get(); }
        void Reserve(size_t n);
        void Append(std::string_view s);
        void AppendAnsi(std::string_view utf8, bool blankControls);  // converted to Windows-1252
        // keyEq (Windows-1252, "key=") and value (UTF-8, converted), then CR LF.
        void AppendLine(std::string_view keyEq, std::string_view value, bool blankControls);
        void EraseFront(size_t n);
        void Clear() { size_ = 0; }

    private:
        std::unique_ptr<char[]> data_;
        size_t size_ = 0, cap_ = 0;
    };
    OutBuffer out_;
    std::string sectionText_, keyText_, valueText_;  // conversion buffers
};

}  // namespace tidoran::batch
