#pragma once
// Who runs the program, as messages and the history name them.
#include <optional>
#include <string>

namespace tidoran {

// The login name of the user running the program; nothing when the user database does not know it.
std::optional<std::string> LoginName();

// The login name, or the user's number when there is none.
std::string CurrentUserName();

}  // namespace tidoran
