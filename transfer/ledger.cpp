/*
 * Keeps, for each booking database, the accepted rows as counts per key in a History file,
 * mirrored in held_. Each change is written to the file first and then applied to the map.
 * LedgerDatabase names the database, so one SQLite file reached by different paths shares one
 * entry. An ODBC source enters the ledger with its password masked. Accepted adds counts, Deleted
 * subtracts them or forgets everything once all held rows are gone, and Present drops keys the
 * table no longer has.
 */
#include "transfer/ledger.h"

#include <algorithm>

#include "bookings/bookings.h"
#include "common/text.h"

namespace tidoran::transfer {
namespace fs = std::filesystem;

std::string DatabaseDisplayText(const std::string& dataSource) {
    if (dataSource.empty()) return "(ingen vald)";
    if (!bookings::IsOdbcDataSource(dataSource)) return dataSource;
    // The items of the connection string, a password's value hidden; braces quote a value.
    std::string out;
    size_t i = 0;
    // Example: "DSN=x;PWD={a;b};UID=u" gives "DSN=x;PWD=****;UID=u". The braces keep the ';'
    // inside the value from ending the item.
    while (i < dataSource.size()) {
        const size_t eq = dataSource.find('=', i);
        // Text with no '=' is copied as it stands, and copying ends there.
        if (eq == std::string::npos) {
            out += dataSource.substr(i);
            break;
        }
        const std::string key = dataSource.substr(i, eq - i);
        size_t end = eq + 1;
        if (end < dataSource.size() && dataSource[end] == '{') {
            const size_t close = dataSource.find('}', end);
            end = close == std::string::npos ? dataSource.size() : close + 1;
        }
        end = std::min(dataSource.find(';', end), dataSource.size());
        // Keys are trimmed and case-folded, so " Pwd " is masked as well.
        const std::string folded = text::FoldLatin1Case(text::Trim(key));
        out += key + "=" + (folded == "pwd" || folded == "password" ? "****" : dataSource.substr(eq + 1, end - eq - 1));
        if (end < dataSource.size()) out += ';';
        i = end + 1;
    }
    return out;
}

std::string LedgerDatabase(const std::string& dataSource) {
    if (bookings::IsOdbcDataSource(dataSource)) return "odbc:" + DatabaseDisplayText(dataSource);
    std::error_code ec;
    // On a path error the text is kept as given.
    const fs::path canonical = fs::weakly_canonical(dataSource, ec);
    return "sqlite:" + (ec ? dataSource : canonical.string());
}

DeliveryLedger::DeliveryLedger(const fs::path& file, const std::string& dataSource)
    : file_(std::make_unique<history::History>(file)), database_(LedgerDatabase(dataSource)) {
    // Rows held from earlier runs are loaded when the ledger opens.
    held_ = file_->Ledger(database_);
}

void DeliveryLedger::Accepted(Keys keys, const std::string& when) {
    file_->AddToLedger(database_, keys, when);
    // Into an empty map the keys are moved whole. Otherwise counts are added per key.
    if (held_.empty()) {
        held_ = std::move(keys);
        return;
    }
    for (const auto& [key, rows] : keys) held_[key] += rows;
}

void DeliveryLedger::DeletedAll() {
    file_->ForgetLedger(database_);
    held_.clear();
}

void DeliveryLedger::Deleted(const Keys& keys) {
    // Usually every row the ledger holds has just been deleted: one statement forgets them all
    // instead of one per key. Nobody else writes this database's keys meanwhile (a run holds the
    // database's transfer lock).
    bool all = true;
    auto gone = keys.begin();  // both in key order: one walk through each
    for (auto it = held_.begin(); all && it != held_.end(); ++it) {
        while (gone != keys.end() && gone->first < it->first) ++gone;
        // Example: held {a:2, b:1} and keys {a:2, b:1, c:5} gives all, so everything is forgotten.
        // Held {a:2} and keys {a:1} leaves a:1. An empty ledger also takes the DeletedAll path.
        all = gone != keys.end() && gone->first == it->first && gone->second >= it->second;
    }
    if (all) return DeletedAll();
    file_->RemoveFromLedger(database_, keys);
    for (const auto& [key, rows] : keys) {
        auto it = held_.find(key);
        // A key whose count drops to zero or below leaves the map.
        if (it != held_.end() && (it->second -= rows) <= 0) held_.erase(it);
    }
}

void DeliveryLedger::Present(const std::set<std::string>& keys) {
    file_->KeepInLedger(database_, keys);
    std::erase_if(held_, [&](const auto& entry) { return !keys.count(entry.first); });
}

int64_t DeliveryLedger::Staying() const {
    int64_t n = 0;
    // The result is a sum of row counts, not of keys: {a:2, b:1} gives 3.
    for (const auto& [key, rows] : held_) n += rows;
    return n;
}

}  // namespace tidoran::transfer
