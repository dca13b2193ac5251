#pragma once
// The batch file "whoz987.zi~": the customer's credentials and one section per due booking, in INI
// form, Windows-1252, CR LF.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace tidoran::bookings {
class TADOQuery;
struct TFormatSettings;
}  // namespace tidoran::bookings

namespace tidoran::batch {

inline constexpr const char* kBatchFileName = "whoz987.zi~";

// A write that failed: "Unable to write to <path>".
class EIniFileException : public Exception { public: using Exception::Exception; };

// Control characters (below U+0020) become blanks, so no value can break a line.
std::string CleanFieldText(std::string_view text);

struct BatchIdentity {
    std::string customerNumber;  // Edit2, "FromName"
    std::string password;        // Edit1, "Password"
    std::string runningNumber;   // Edit4, "KUNDLOPNR" and "SMSTEXT"
    std::string computerName;    // "FromComputerName"; the program leaves it empty
};

// One SMS as the batch holds it: its keys and values in order, in UTF-8, with what the batch could
// not hold already replaced ("?" for characters outside Windows-1252, blanks for control characters).
using SmsFields = std::vector<std::pair<std::string, std::string>>;

// Writes the batch from the open query, which stands on its first row and is at its end afterwards.
// `rowStepped` runs once per row stepped over (the window toggles its status light there).
// `settings` shape the text of the values, `clock` says which bookings are due.
// `smsWritten` gets each SMS section as it is written. A row for which `rowHeld` (asked once per row,
// on that row) says true went out before: it is not written again. `passedSkipped` gets the fields of
// each passed booking left out (its columns only), as the batch would have held them.
// Returns, for each row in the query's order, whether it went into the batch as an SMS.
std::vector<bool> WriteBatchFile(const std::filesystem::path& file, bookings::TADOQuery& query,
                                 const BatchIdentity& identity, const bookings::TFormatSettings& settings,
                                 const Clock& clock, const std::function<void()>& rowStepped = {},
                                 const std::function<void(SmsFields&&)>& smsWritten = {},
                                 const std::function<bool()>& rowHeld = {},
                                 const std::function<void(SmsFields&&)>& passedSkipped = {});

}  // namespace tidoran::batch
