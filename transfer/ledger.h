#pragma once
// The delivery ledger of one booking database: the rows the gateway accepted that are not yet known
// to be gone from the table. It lives in the history file beside the computer's settings, so that
// every user of the group and every work folder reads the same one.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "history/history.h"

namespace tidoran::transfer {

// How the ledger names a database: an SQLite file by its canonical path, an ODBC connection string
// without its password.
std::string LedgerDatabase(const std::string& dataSource);

// The database as the window shows it: the path, or the ODBC connection string without its password.
std::string DatabaseDisplayText(const std::string& dataSource);

class DeliveryLedger {
public:
    using Keys = history::History::LedgerKeys;

    // Opens the ledger in `file`, making the file when it is missing. Throws history::EHistoryError
    // when a file that is there cannot be used: what it holds must not be sent again.
    DeliveryLedger(const std::filesystem::path& file, const std::string& dataSource);

    const Keys& Held() const { return held_; }
    // Rows accepted by the gateway, before any of them is deleted: synced to disk when it returns.
    void Accepted(Keys keys, const std::string& when);
    void Deleted(const Keys& keys);
    // Every row the ledger holds is gone from the table.
    void DeletedAll();
    // The whole table was read: keys it no longer holds are forgotten.
    void Present(const std::set<std::string>& keys);
    // Keys of rows still in the table, as far as this run knows.
    int64_t Staying() const;

private:
    std::unique_ptr<history::History> file_;
    std::string database_;
    Keys held_;
};

}  // namespace tidoran::transfer
