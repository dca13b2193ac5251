#include "transfer/rows.h"

#include <algorithm>
#include <map>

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

std::optional<DatabaseTransferLock> DatabaseTransferLock::TryAcquire(bookings::TADOConnection& connection) {
    if (!connection.TryLockTransfer()) return std::nullopt;
    return DatabaseTransferLock(connection);
}

DatabaseTransferLock::~DatabaseTransferLock() {
    if (!connection_) return;
    try {
        connection_->UnlockTransfer();
    } catch (...) {
        // Closing the connection gives it back in any case.
    }
}

namespace {

// Deletes the current row when it still holds what was read and stands on the next; false, on the
// next row too, when another program changed or removed it meanwhile.
bool DeleteIfUnchanged(bookings::TADOQuery& query) {
    try {
        query.Delete();
        return true;
    } catch (const bookings::ERowChanged&) {
        query.Next();
        return false;
    }
}

}  // namespace

void FinishAcceptedDeletions(bookings::TADOQuery& query, const AcceptedRowsJournal& journal) {
    const std::optional<std::map<std::string, int>> keys = journal.Read();
    if (!keys) return;
    std::map<std::string, int> left = *keys;
    if (!left.empty()) {
        query.Open();
        query.First();
        while (!query.Eof()) {
            auto it = left.find(RowKey(query));
            if (it != left.end() && it->second > 0) {
                if (DeleteIfUnchanged(query)) --it->second;
            } else {
                query.Next();
            }
        }
        query.Close();  // makes the deletions durable before the journal goes
    }
    journal.Remove();
}

TransferCounts DeleteAcceptedRows(bookings::TADOQuery& query, const AcceptedRowsJournal& journal,
                                  const std::vector<bool>& sent) {
    TransferCounts counts;
    std::vector<std::string> keys;
    keys.reserve(sent.size());
    for (query.First(); !query.Eof(); query.Next()) keys.push_back(RowKey(query));
    bool journalWritten = false;
    try {
        journal.Write(keys);
        journalWritten = true;
    } catch (const std::exception&) {
        // Without a journal the deletions below are still right; only a failure of both would
        // send these rows again.
    }
    // The skipped (passed) rows are deleted too. The loop tests the end first: rows that someone
    // else deleted meanwhile leave nothing to delete.
    // Every SMS in the upload counts, a row changed since among them: its new values go out next time.
    counts.sent = std::count(sent.begin(), sent.end(), true);
    size_t row = 0;
    for (query.First(); !query.Eof(); ++row) {
        const bool wasSent = row < sent.size() && sent[row];
        if (!DeleteIfUnchanged(query)) ++counts.kept;
        else if (!wasSent) ++counts.passedRemoved;
    }
    query.Close();
    if (journalWritten) journal.Remove();
    return counts;
}

}  // namespace tidoran::transfer
