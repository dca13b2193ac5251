#pragma once
// Credentials for a proxy that asks for them (407): optional, provisioned per computer by the
// administrator in a file readable by the program's group, sent as Basic only when the proxy asks.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tidoran::app {

struct ProxyCredentials {
    std::string user;
    std::string password;
};

class EProxyCredentialsError : public Exception {
public:
    using Exception::Exception;
};

inline constexpr const char* kDefaultProxyCredentialsFile = "/etc/tidoran-sms/proxy.conf";

// TIDORAN_PROXY_CREDENTIALS_FILE when set, else /etc/tidoran-sms/proxy.conf.
std::filesystem::path ProxyCredentialsFilePath();

// Nothing when there is no file; raises EProxyCredentialsError when one exists but cannot be used.
std::optional<ProxyCredentials> ReadProxyCredentials(const std::filesystem::path& file);

// The credentials in use: nothing when none are provisioned or the file cannot be read (the proxy's
// 407 is then reported as it comes).
std::optional<ProxyCredentials> LoadProxyCredentials();

// Replaces `file` atomically: root's (or the caller's), group tidoran-sms when it exists, mode 0640.
// Returns a note for the administrator (empty when there is none); raises EProxyCredentialsError.
std::string WriteProxyCredentials(const std::filesystem::path& file, const ProxyCredentials& credentials);

}  // namespace tidoran::app
