/*
 * Resolves a host and port to TCP socket addresses within a time limit that the caller controls. A
 * host written as an IPv4 or IPv6 address is returned at once. Otherwise a c-ares channel is made
 * for this call, optionally pointed at the given name servers, and a getaddrinfo query is started
 * whose callback fills a Result on the stack. LookUp then drives the channel's sockets with poll,
 * asking leftMs before each wait, until the callback has run or the time is up, and copies each
 * usable answer node into the TLookup.
 */
#include "net/resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace tidoran::net {

namespace {

// State the query callback writes and LookUp reads. done ends the poll loop, status stays
// ARES_ENOTFOUND until an answer arrives, and info is owned here, so the address list is freed
// when Result leaves scope.
struct Result {
    bool done = false;
    int status = ARES_ENOTFOUND;
    ares_addrinfo* info = nullptr;
    ~Result() {
        if (info) ares_freeaddrinfo(info);
    }
};

// Callback for ares_getaddrinfo, with arg pointing at the caller's Result. Any list it already
// holds is freed before the new one is taken, so Result owns at most one list.
void OnAnswer(void* arg, int status, int, ares_addrinfo* info) {
    auto* r = static_cast<Result*>(arg);
    r->done = true;
    r->status = status;
    if (r->info) ares_freeaddrinfo(r->info);
    r->info = info;
}

// Deleter that lets the unique_ptr destroy the c-ares channel on every return path of LookUp.
struct ChannelFree {
    void operator()(ares_channeldata* c) const { ares_destroy(c); }
};

// Name-shaped errors become NotFound and a timeout becomes TimedOut. Any other status,
// ARES_SUCCESS and unlisted codes included, becomes ServerFailure. ARES_ENOMEM is thrown as
// std::bad_alloc instead of being reported as a lookup failure.
TLookupFailure FailureOf(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_EBADNAME:
        case ARES_ENONAME:
        case ARES_EBADFAMILY: return TLookupFailure::NotFound;
        case ARES_ETIMEOUT: return TLookupFailure::TimedOut;
        case ARES_ENOMEM: throw std::bad_alloc();
        default: return TLookupFailure::ServerFailure;
    }
}

// `host` as an address written out, IPv4 or IPv6; nothing when it is a name.
std::optional<TAddress> AddressLiteral(const std::string& host, int port) {
    // Stream socket over TCP, matching the hints used for names, so a literal is connected like a
    // looked-up address.
    TAddress a;
    a.socktype = SOCK_STREAM;
    a.protocol = IPPROTO_TCP;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = a.family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        // length is set inside the memcpy call to the size of the sockaddr copied, so the two
        // always agree.
        std::memcpy(&a.addr, &v4, a.length = sizeof v4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = a.family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&a.addr, &v6, a.length = sizeof v6);
    } else {
        return std::nullopt;
    }
    return a;
}

}  // namespace

TLookup LookUp(const std::string& host, int port, const std::string& nameServers, const std::function<int()>& leftMs) {
    static std::once_flag once;
    // The global c-ares initialisation runs once per process, even when first calls come in
    // concurrently.
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    TLookup out;
    // An address written out needs no name server: asking one (none may answer where the route is
    // only a dialled tunnel) would cost the whole wait.
    if (std::optional<TAddress> a = AddressLiteral(host, port)) {
        out.addresses.push_back(*a);
        return out;
    }
    Result result;  // outlives the channel: ending the channel still calls back into it
    ares_channel raw = nullptr;
    // Zeroed options with an empty mask, so the channel takes the system's configuration.
    ares_options options{};
    const int status = ares_init_options(&raw, &options, 0);
    // Owned before the status check, so every later return destroys the channel; unique_ptr skips
    // the deleter if raw stayed null.
    std::unique_ptr<ares_channeldata, ChannelFree> channel(raw);
    if (status != ARES_SUCCESS) {
        out.failure = FailureOf(status);
        return out;
    }
    // Only when nameServers is given. A list that c-ares rejects fails the lookup as ServerFailure
    // instead of falling back to the system's servers.
    if (!nameServers.empty() && ares_set_servers_ports_csv(channel.get(), nameServers.c_str()) != ARES_SUCCESS) {
        out.failure = TLookupFailure::ServerFailure;
        return out;
    }
    ares_addrinfo_hints hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 answers alike; the service is the port in decimal, so each
    // returned sockaddr already carries it.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    // The callback may run inside this call or later inside ares_process_fd; the loop checks
    // result.done first either way.
    ares_getaddrinfo(channel.get(), host.c_str(), service.c_str(), &hints, &OnAnswer, &result);

    // The resolver's own sockets, each looked at until the answer came or the time is up. The
    // loop is bounded by the time: every pass waits or the resolver makes progress.
    while (!result.done) {
        const int left = leftMs();
        // Zero means the time is up; a negative value means no limit and is just asked again on
        // the next pass.
        if (left == 0) {
            out.failure = TLookupFailure::TimedOut;
            return out;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        // The mask holds a readable bit and a writable bit for each socket slot; only slots with a
        // bit set go into the poll set.
        const int mask = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events == 0) continue;
            fds[n++] = pollfd{socks[i], events, 0};
        }
        timeval limit{}, *next = ares_timeout(channel.get(), nullptr, &limit);
        // The wait is c-ares's next timeout in ms, capped at 60000, or 1000 when it has none. For
        // example, next = 2.5 s gives 2500, and a positive left of 800 lowers that to 800. The max
        // with 1 below makes poll wait at least 1 ms.
        int wait = next ? static_cast<int>(std::min<long>(next->tv_sec * 1000L + next->tv_usec / 1000, 60000)) : 1000;
        if (left > 0) wait = std::min(wait, left);
        const int ready = ::poll(fds, n, std::max(wait, 1));
        // EINTR is not a failure: it falls through as a pass with nothing ready.
        if (ready < 0 && errno != EINTR) {
            out.failure = TLookupFailure::ServerFailure;
            return out;
        }
        if (ready <= 0) {
            ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the resolver's own timeouts
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
            // sees the failure itself.
            const ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
            const ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
            if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel.get(), r, w);
        }
    }
    // A success status with no list is still a failure; FailureOf(ARES_SUCCESS) gives
    // ServerFailure.
    if (result.status != ARES_SUCCESS || !result.info) {
        out.failure = FailureOf(result.status);
        return out;
    }
    for (const ares_addrinfo_node* node = result.info->nodes; node; node = node->ai_next) {
        // Nodes with no address, or with one larger than sockaddr_storage, are skipped so the
        // memcpy stays inside TAddress::addr.
        if (!node->ai_addr || node->ai_addrlen > sizeof(sockaddr_storage)) continue;
        TAddress a;
        a.family = node->ai_family;
        // A zero socktype is read as a stream socket.
        a.socktype = node->ai_socktype ? node->ai_socktype : SOCK_STREAM;
        a.protocol = node->ai_protocol;
        std::memcpy(&a.addr, node->ai_addr, node->ai_addrlen);
        a.length = node->ai_addrlen;
        out.addresses.push_back(a);
    }
    // If every node was skipped, the result counts as NotFound.
    if (out.addresses.empty()) out.failure = TLookupFailure::NotFound;
    return out;
}

}  // namespace tidoran::net
