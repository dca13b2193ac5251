#pragma once
// The rows of one transfer: what may go into a batch, the database's one-transfer-at-a-time lock,
// and the accepted-rows protocol that keeps a delivered row from being sent twice and an unsent
// row from being deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/accepted_rows.h"
#include "common/error.h"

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
    // Nothing when another run, on this computer or another, holds it. Throws what the database
    // layer raises when the lock cannot be tried.
    static std::optional<DatabaseTransferLock> TryAcquire(bookings::TADOConnection& connection);
    DatabaseTransferLock(DatabaseTransferLock&& other) noexcept : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    DatabaseTransferLock& operator=(DatabaseTransferLock&& other) noexcept {
        std::swap(connection_, other.connection_);
        return *this;
    }
    ~DatabaseTransferLock();

private:
    explicit DatabaseTransferLock(bookings::TADOConnection& c) : connection_(&c) {}
    bookings::TADOConnection* connection_;
};

// Finishes the deletions of an earlier run whose upload was accepted (see AcceptedRowsJournal):
// opens `query`, deletes each row whose key the journal holds and that still holds those values,
// closes it and removes the journal. Throws what the database raises; the journal then stays, and
// the caller must not send, or those rows would be delivered twice.
void FinishAcceptedDeletions(bookings::TADOQuery& query, const AcceptedRowsJournal& journal);

// After the gateway accepted the upload of the rows read into the open `query`: notes their keys in
// the journal, deletes every row that still holds every value read, closes the query and removes
// the journal. `sent` tells, row by row in the query's order, which rows went out as SMS. A row
// another program changed meanwhile stays, for the next run. Throws what the database raises; the
// journal then stays for the next run to finish.
TransferCounts DeleteAcceptedRows(bookings::TADOQuery& query, const AcceptedRowsJournal& journal,
                                  const std::vector<bool>& sent);

}  // namespace tidoran::transfer
