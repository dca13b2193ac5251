/*
 * Looks up the effective user's login name in the reentrant passwd database, falling back to the
 * numeric user id.
 */
#include "common/user.h"

#include <pwd.h>
#include <unistd.h>

namespace tidoran {

std::optional<std::string> LoginName() {
    char buf[4096];
    passwd pw{};
    passwd* found = nullptr;
    // A failed lookup, an unknown user or an empty name all give nothing.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        return std::string(found->pw_name);
    return std::nullopt;
}

std::string CurrentUserName() { return LoginName().value_or(std::to_string(::geteuid())); }

}  // namespace tidoran
