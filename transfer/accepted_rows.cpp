#include "transfer/accepted_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include "bookings/bookings.h"
#include "common/error.h"
#include "common/safe_file.h"
#include "common/unique_fd.h"

namespace tidoran::transfer {
namespace {

constexpr const char* kJournalHeader = "tidoran-sms accepted rows 1";
constexpr uint64_t kMaxJournalBytes = 64u << 20;  // 33 bytes a row: two million rows

}  // namespace

std::string RowKey(bookings::TADOQuery& query) {
    unsigned __int128 h = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) | 0x13b;
    auto mix = [&](std::string_view bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= prime;
        }
    };
    // The text is written with the default settings, so that the key does not follow the regional
    // settings of the run that reads the journal back.
    static const bookings::TFormatSettings defaults{};
    thread_local std::string value;  // one buffer for every value of every row
    for (int i = 0; i < query.FieldCount(); ++i) {
        bookings::TField& f = query.Fields(i);
        // A value without a text form still gives the same key every time.
        value.clear();
        std::string_view state("\x1f" "N", 2);
        if (!f.IsNull()) {
            try {
                f.AppendString(value, defaults);
                state = std::string_view("\x1f" "V", 2);
            } catch (const std::exception&) {
                value.clear();
                state = std::string_view("\x1f" "E", 2);
            }
        }
        mix(f.FieldName());
        mix(state);
        char length[24];
        char* end = std::to_chars(length, length + sizeof length - 1, value.size()).ptr;
        *end++ = ':';
        mix(std::string_view(length, static_cast<size_t>(end - length)));
        mix(value);
    }
    static const char* digits = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 31; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = digits[static_cast<unsigned>(h & 0xF)];
    return out;
}

void AcceptedRowsJournal::Write(const std::vector<std::string>& keys) const {
    const std::string path = Path();
    std::string text = std::string(kJournalHeader) + "\n";
    for (const std::string& k : keys) text += k + "\n";
    try {
        // A new file of our own, made under a name nobody can plant a link at, then renamed into place.
        const UniqueFd dir = safe_file::OpenFolder(folder_);
        safe_file::ReplaceFile(dir.get(), kJournalFileName, text, 0600, folder_);
    } catch (const safe_file::EFileRefused&) {
        throw Exception("Unable to write to " + path);
    }
}

std::optional<std::map<std::string, int>> AcceptedRowsJournal::Read() const {
    std::optional<std::string> text;
    try {
        std::optional<safe_file::OpenedFile> file =
            safe_file::OpenRegularForReading(AT_FDCWD, Path(), Path(), kMaxJournalBytes);
        if (!file) return std::nullopt;
        // Only a journal this user wrote: one planted by someone else in a shared folder would make
        // this run delete rows that were never sent.
        if (file->info.st_uid != ::geteuid()) return std::map<std::string, int>{};
        text = safe_file::ReadOpened(*file, Path(), kMaxJournalBytes);
    } catch (const safe_file::EFileRefused&) {
        return std::map<std::string, int>{};  // not ours (a link, a FIFO, too large): nothing to finish
    }
    std::map<std::string, int> keys;
    std::istringstream in(*text);
    std::string line;
    if (!std::getline(in, line) || line != kJournalHeader) return keys;  // not ours: nothing to finish
    while (std::getline(in, line))
        if (line.size() == 32 && line.find_first_not_of("0123456789abcdef") == std::string::npos) ++keys[line];
    return keys;
}

void AcceptedRowsJournal::Remove() const {
    ::unlink(Path().c_str());  // removes a link itself, never what it points to
}

}  // namespace tidoran::transfer
