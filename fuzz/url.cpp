// The URL unit: splitting (scheme, credentials, host with IPv6 literals, port, path, document and
// parameters), path folding, ports, and a URL read against the URI of the one before it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "net/url.h"

using namespace tidoran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Two URLs: the second is read against the first, as a redirect or a relative request is.
    const size_t split = input.find('\n');
    net::TUri uri;
    for (const std::string& url : {input.substr(0, split), split == std::string::npos ? std::string() : input.substr(split + 1)}) {
        const net::TUrlParts parts = net::SplitUrl(url);
        (void)net::NormalizePath(parts.path);
        try {
            (void)net::PortNumber(parts.port, 80, parts.host);
        } catch (const Exception&) {
        }
        const net::TUri before = uri;
        try {
            uri.Resolve(url);
        } catch (const Exception&) {
            // A refused URL leaves the URI as it was.
            if (uri.Host != before.Host || uri.Port != before.Port || uri.Path != before.Path) __builtin_trap();
            continue;
        }
        // What the client sends and connects to, from a URI it took.
        (void)uri.Target();
        (void)uri.HostHeader();
        (void)uri.TunnelTarget();
        (void)net::PortNumber(uri.Port, 80, uri.Host);
    }
    return 0;
}
