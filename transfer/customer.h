#pragma once
// The customer's identity (name, running number, customer number, password): provisioned once per
// computer by the administrator in a file, with the build's presets (if it has any) as the fallback.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/error.h"

namespace tidoran::transfer {

struct CustomerIdentity {
    std::string name;
    std::string runningNumber;
    std::string customerNumber;
    std::string password;
};

// The customer file is there but cannot be used: unreadable, not a regular file, damaged.
class ECustomerFileError : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* kDefaultCustomerFile = "/etc/tidoran-sms/customer.conf";
inline constexpr const char* kCustomerGroup = "tidoran-sms";
inline constexpr size_t kMaxCustomerValue = 256;  // bytes of one value

// TIDORAN_CUSTOMER_FILE when set, else /etc/tidoran-sms/customer.conf.
std::filesystem::path CustomerFilePath();

CustomerIdentity DesignedCustomer();
// False for a build made for packaging: it carries no identity of its own.
bool HasPresets();

// What a computer without an identity is told: that nothing is sent and which command sets it up.
std::string NoIdentityText();
// What a user outside the group tidoran-sms is told about the unreadable `file`.
std::string UnreadableCustomerFileText(const std::filesystem::path& file);

// Nothing when no file exists at `file`; raises ECustomerFileError when one exists but cannot be used
// (unreadable, damaged, or with a value that --set-customer would refuse).
std::optional<CustomerIdentity> ReadCustomerFile(const std::filesystem::path& file);

struct CustomerLookup {
    CustomerIdentity identity;  // all empty when `problem` is set: a run then stops before sending
    std::string problem;
};

// The identity in use: the file's, or the presets when there is no file; a problem (and no identity)
// when there is neither.
CustomerLookup LoadCustomer();

// Empty when `value` may be stored as field `what`, else why not.
std::string CustomerValueProblem(const std::string& what, const std::string& value);

// Whether this user may make or replace `file`: its folder, or the nearest folder above it that
// exists, is writable.
bool MayWriteCustomerFile(const std::filesystem::path& file);

// Why --set-customer needs root, for a user who may not write `file`.
std::string SetCustomerNeedsRootText(const std::filesystem::path& file);

// Replaces `file` atomically with `identity`: root's (or the caller's), group tidoran-sms when that
// group exists, mode 0640. Makes the folder (0755) when it is missing. Returns a note for the
// administrator (empty when there is none); raises ECustomerFileError.
std::string WriteCustomerFile(const std::filesystem::path& file, const CustomerIdentity& identity);

// Replaces `file` atomically with `text` as WriteCustomerFile does (group tidoran-sms, mode 0640,
// the folder made 0755 when missing), for the computer's other secrets. Returns the same note;
// raises safe_file::EFileRefused.
std::string WriteGroupReadableFile(const std::filesystem::path& file, const std::string& text);

// One line from standard input, without echo when it is a terminal (after `prompt` on `err`).
// Nothing at end of input. At most kMaxCustomerValue + 2 bytes are read.
std::optional<std::string> ReadSecretLine(const char* prompt, std::ostream& err);

}  // namespace tidoran::transfer
