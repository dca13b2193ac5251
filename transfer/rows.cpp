#include "transfer/rows.h"

#include <algorithm>

#include "batch/batch.h"
#include "bookings/bookings.h"

namespace tidoran::transfer {

void CheckColumnNames(bookings::TADOQuery& query) {
    for (int i = 0; i < query.FieldCount(); ++i) {
        const std::string& name = query.Fields(i).FieldName();
        // A line break or "=" would end the key early, "]" or a leading "[" starts a section, and
        // a leading ";" a comment: the gateway would read another row than the one sent. A reader
        // skips blanks and control characters before it looks at a line's first character.
        size_t first = 0;
        while (first < name.size() && static_cast<unsigned char>(name[first]) <= ' ') ++first;
        if (name.find_first_of("\r\n=]") == std::string::npos &&
            (first == name.size() || (name[first] != '[' && name[first] != ';')))
            continue;
        throw Exception("Kolumnen \"" + batch::CleanFieldText(name) +
                        "\" i SMSBOKNINGAR har ett namn som inte kan skickas (radbrytning, \"=\" eller \"]\", "
                        "eller \"[\" eller \";\" först). Byt namn på kolumnen och försök igen.");
    }
}

std::optional<DatabaseTransferLock> DatabaseTransferLock::TryAcquire(bookings::TADOConnection& connection,
                                                                     const std::filesystem::path& fallback) {
    try {
        if (!connection.TryLockTransfer()) return std::nullopt;
        return DatabaseTransferLock(&connection);
    } catch (const bookings::EReadOnlyDatabase&) {
        std::optional<RunLock> lock = RunLock::TryAcquire(fallback);
        if (!lock) return std::nullopt;
        DatabaseTransferLock held(nullptr);
        held.fileLock_ = std::move(lock);
        return held;
    }
}

DatabaseTransferLock::~DatabaseTransferLock() {
    if (!connection_) return;
    try {
        connection_->UnlockTransfer();
    } catch (...) {
        // Closing the connection gives it back in any case.
    }
}

Deletions DeleteRows(bookings::TADOQuery& query, const std::vector<bool>& toDelete) {
    constexpr int kRefusalsInARow = 3;
    Deletions d;
    d.changedRows.assign(toDelete.size(), false);
    int refusalsInARow = 0;
    int failedCommits = 0;
    try {
        query.First();
        // Each pass deletes or steps over one row; a failed commit brings its group back once more.
        while (!query.Eof() && refusalsInARow < kRefusalsInARow && failedCommits < kRefusalsInARow) {
            const int64_t row = query.RecNo();
            if (row < 0 || static_cast<size_t>(row) >= toDelete.size() || !toDelete[static_cast<size_t>(row)]) {
                try {
                    query.Next();
                } catch (const bookings::EDatabaseError&) {
                    ++failedCommits;  // the group of deletions before was undone and is tried again
                }
                continue;
            }
            try {
                query.Delete();
                refusalsInARow = 0;
            } catch (const bookings::ERowChanged&) {
                ++d.changed;
                d.changedRows[static_cast<size_t>(row)] = true;
                query.Next();
            } catch (const bookings::EDatabaseError& e) {
                ++d.refused;
                ++refusalsInARow;
                if (d.firstRefusal.empty()) d.firstRefusal = e.Message();
                query.Next();
            }
        }
        query.First();  // commits the last group
    } catch (const bookings::EDatabaseError& e) {
        if (d.firstRefusal.empty()) d.firstRefusal = e.Message();
    }
    d.deleted.assign(toDelete.size(), false);
    for (size_t row = 0; row < toDelete.size(); ++row) d.deleted[row] = query.RowDeleted(static_cast<int64_t>(row));
    return d;
}

}  // namespace tidoran::transfer
