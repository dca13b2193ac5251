#pragma once
// The accepted-rows journal. Once the gateway has accepted an upload, the keys of the rows read are
// written here before the rows are deleted, so that deletions which fail (a locked database) or are
// cut short are finished by the next run instead of sending those rows a second time.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidoran::bookings { class TADOQuery; }

namespace tidoran::transfer {

inline constexpr const char* kJournalFileName = "accepted-rows.journal";

// A stable 128-bit digest (FNV-1a) of the query's current row: every column's name, null state and
// text. Rows are matched by content, so a key stays valid whichever back end or row numbering is used.
std::string RowKey(bookings::TADOQuery& query);

class AcceptedRowsJournal {
public:
    explicit AcceptedRowsJournal(std::string folder) : folder_(std::move(folder)) {}

    // Written whole or not at all (a temporary file, synced, then renamed), readable by the owner only.
    // Throws tidoran::Exception "Unable to write to <path>".
    void Write(const std::vector<std::string>& keys) const;
    // The keys of a journal left by an earlier run, each with how many rows it stands for; nothing
    // when there is no journal.
    std::optional<std::map<std::string, int>> Read() const;
    void Remove() const;

private:
    std::string Path() const { return folder_ + kJournalFileName; }
    std::string folder_;  // with a trailing '/'
};

}  // namespace tidoran::transfer
