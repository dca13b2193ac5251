/*
 * Reads, checks and writes a proxy's user name and password as a small key=value file.
 * ReadProxyCredentials reads the file under a size cap, skips '#' comment lines and lines without
 * '=', and keeps the "user" and "password" values. A file that lacks either key, or whose values
 * Problem refuses, raises EProxyCredentialsError. WriteProxyCredentials applies the same Problem
 * check before writing, and LoadProxyCredentials turns every failure into no credentials.
 */
#include "app/proxy_credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "transfer/customer.h"
#include "common/safe_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace tidoran::app {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFileSize = 4096;
// The header starts with '#', so ReadProxyCredentials skips it as a comment.
constexpr const char* kHeader = "# Proxy credentials of tidoran-sms, written by tidoran-sms --set-proxy-credentials.\n";

// Empty when the pair can go out as Basic credentials, else why not.
std::string Problem(const ProxyCredentials& c) {
    // The user name is checked first, so when both values are bad only the user name's problem is
    // reported.
    if (std::string p = transfer::CustomerValueProblem("the user name", c.user); !p.empty()) return p;
    // Basic joins the two with a colon: one in the name would move the split.
    if (c.user.find(':') != std::string::npos) return "the user name holds a colon";
    return transfer::CustomerValueProblem("the password", c.password);
}

}  // namespace

fs::path ProxyCredentialsFilePath() {
    // An empty variable counts as unset: TIDORAN_PROXY_CREDENTIALS_FILE= falls back to the default
    // path.
    if (const char* file = std::getenv("TIDORAN_PROXY_CREDENTIALS_FILE"); file && *file) return file;
    return kDefaultProxyCredentialsFile;
}

std::optional<ProxyCredentials> ReadProxyCredentials(const fs::path& file) {
    std::optional<std::string> text;
    try {
        text = safe_file::ReadRegularFile(AT_FDCWD, file.string(), file.string(), kMaxFileSize);
    } catch (const safe_file::EFileRefused& e) {
        // A refused file becomes this module's error, so callers catch one exception type.
        throw EProxyCredentialsError(e.Message());
    }
    if (!text) return std::nullopt;
    ProxyCredentials c;
    bool user = false, password = false;
    text::ForEachLine(*text, [&](std::string_view line) {
        // Only a '#' in the first column starts a comment; the value is everything after the first
        // '=', so a password may itself hold '='.
        if (line.empty() || line[0] == '#') return;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // Keys are compared exactly, so " user" is ignored. When a key is repeated, the last line
        // wins.
        if (key == "user") {
            c.user = value;
            user = true;
        } else if (key == "password") {
            c.password = value;
            password = true;
        }
    });
    // When both keys are missing, the message names the user.
    if (!user || !password) throw EProxyCredentialsError(file.string() + ": " + (user ? "password" : "user") + " is missing");
    if (const std::string p = Problem(c); !p.empty()) throw EProxyCredentialsError(file.string() + ": " + p);
    return c;
}

std::optional<ProxyCredentials> LoadProxyCredentials() {
    try {
        return ReadProxyCredentials(ProxyCredentialsFilePath());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string WriteProxyCredentials(const fs::path& file, const ProxyCredentials& credentials) {
    if (const std::string p = Problem(credentials); !p.empty()) throw EProxyCredentialsError(p);
    const std::string text = std::string(kHeader) + "user=" + credentials.user + "\npassword=" + credentials.password + "\n";
    try {
        return transfer::WriteGroupReadableFile(file, text);
    } catch (const safe_file::EFileRefused& e) {
        throw EProxyCredentialsError(e.Message());
    }
}

}  // namespace tidoran::app
