#pragma once
// The rows of one transfer: what may go into a batch, the database's one-transfer-at-a-time lock,
// and the accepted-rows protocol that keeps a delivered row from being sent twice and an unsent
// row from being deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>

#include "common/error.h"
#include "transfer/run_lock.h"

namespace tidoran::bookings {
class TADOConnection;
class TADOQuery;
}  // namespace tidoran::bookings

namespace tidoran::transfer {

// What one run did with the rows it read.
struct TransferCounts {
    int64_t sent = 0;           // SMS in the upload the gateway accepted
    int64_t passedRemoved = 0;  // passed bookings deleted without an SMS
    int64_t kept = 0;           // rows changed by another program meanwhile: left for the next run
};

// Throws tidoran::Exception, in Swedish and naming the column, when a column's name cannot stand
// as a key of the batch file: it holds CR, LF, "=" or "]", or begins with "[" or ";".
void CheckColumnNames(bookings::TADOQuery& query);

// The booking database's transfer lock, held for one run and given back when it ends.
class DatabaseTransferLock {
public:
    // Nothing when another run, on this computer or another, holds it. A database that may only
    // be read holds no lock: `fallback`, a lock file in the computer's state, stands in for it then
    // (one run at a time on this computer). Throws what the database layer raises when the lock
    // cannot be tried, ERunLockError when the fallback cannot.
    static std::optional<DatabaseTransferLock> TryAcquire(bookings::TADOConnection& connection,
                                                          const std::filesystem::path& fallback);
    DatabaseTransferLock(DatabaseTransferLock&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), fileLock_(std::move(other.fileLock_)) {}
    DatabaseTransferLock& operator=(DatabaseTransferLock&& other) noexcept {
        std::swap(connection_, other.connection_);
        std::swap(fileLock_, other.fileLock_);
        return *this;
    }
    ~DatabaseTransferLock();

private:
    explicit DatabaseTransferLock(bookings::TADOConnection* c) : connection_(c) {}
    bookings::TADOConnection* connection_;
    std::optional<RunLock> fileLock_;
};

// What became of the rows a run tried to delete.
struct Deletions {
    std::vector<bool> deleted;  // row by row in the query's order: deleted, and the deletion committed
    std::vector<bool> changedRows;  // likewise: changed or removed by another program meanwhile
    int64_t changed = 0;        // how many those are: left as they are
    int64_t refused = 0;        // rows the database would not delete (a view, a trigger, no right)
    std::string firstRefusal;   // the database's text of the first refusal
};

// Deletes the rows of the open `query` that `toDelete` marks, row by row in the query's order, each
// only while it still holds every value read. A row the database refuses stays and the others go
// on; after three refusals in a row the rest stay too, since a lock or a missing right and not the
// rows is in the way then. Throws only what closing the query raises.
Deletions DeleteRows(bookings::TADOQuery& query, const std::vector<bool>& toDelete);

}  // namespace tidoran::transfer
