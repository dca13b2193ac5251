#pragma once
// Where the program keeps its files and which gateway hosts it talks to.
#include <optional>
#include <string>

#include "common/user.h"

#include "common/error.h"

namespace tidoran::app {

// The work folder cannot be used: the private folder the program keeps inside a folder open to all
// users is a link, not a folder, or someone else's. The message says what to do.
class EWorkFolderRefused : public Exception {
public:
    using Exception::Exception;
};

// The folder for the batch file and the upload file, with a trailing '/': TIDORAN_WORK_DIR when set;
// else the program's own folder when the user may write there; else ${XDG_STATE_HOME:-~/.local/state}
// /tidoran-sms. A TIDORAN_WORK_DIR or state folder that does not exist is made with mode 0700.
// A folder that users other than its owner and group may write (such as /tmp) is not used itself:
// the run's files go to the user's own folder tidoran-sms-UID in it (made 0700). Raises
// EWorkFolderRefused when that is there but is not the user's own folder.
std::string ResolveProgramFolder();

struct GatewayHosts {
    std::string primary;
    std::string fallback;
};

// TIDORAN_GATEWAY_HOSTS=primary[,fallback] when set, else the build's hosts. A host may carry :port.
GatewayHosts ResolveGatewayHosts();

using tidoran::LoginName;

// TIDORAN_TEST_REQUEST_DEADLINE_MS, for tests only: a shorter overall deadline of each HTTP request
// than the client's own 120 s. Nothing when unset or not a positive number.
std::optional<int> TestRequestDeadlineMs();

}  // namespace tidoran::app
