#pragma once
// Name lookup with a time limit: /etc/hosts first, then the name servers (c-ares), so that a name
// server that never answers cannot hold a request past its deadline.
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace tidoran::net {

struct TAddress {
    int family = 0, socktype = 0, protocol = 0;
    sockaddr_storage addr{};
    socklen_t length = 0;
};

// The outcome of a lookup that did not give addresses.
enum class TLookupFailure { NotFound, ServerFailure, TimedOut };

struct TLookup {
    std::vector<TAddress> addresses;  // empty: see failure
    TLookupFailure failure = TLookupFailure::NotFound;
};

// The addresses of host:port, waiting at most as long as `leftMs` says (called before each wait;
// < 0 means no limit, 0 means the time is up). nameServers: "ip[:port],..." in place of the
// system's (empty: /etc/resolv.conf).
TLookup LookUp(const std::string& host, int port, const std::string& nameServers, const std::function<int()>& leftMs);

}  // namespace tidoran::net
