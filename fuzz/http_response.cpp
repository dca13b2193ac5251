// The response reader fed whatever a peer sends: status line, interim replies, headers, bodies by
// Content-Length, until the close, and chunked with extensions and trailers; then the body text's
// charset and the cookies of the headers, as the client takes them. A few responses in a row, as
// on a kept connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "net/charset.h"
#include "net/cookies.h"
#include "net/response_reader.h"

using namespace tidoran;

namespace {

// The bytes of the input, handed out `step` at a time; the peer closes at their end.
class MemorySource final : public net::IResponseSource {
public:
    MemorySource(const char* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    bool Connected() const override { return connected_; }
    size_t Read(char* buffer, size_t size) override { return Take(buffer, size); }
    long ReadWithin(char* buffer, size_t size, int) override { return static_cast<long>(Take(buffer, size)); }
    void Disconnect() override { connected_ = false; }

private:
    size_t Take(char* buffer, size_t size) {
        if (!connected_) return 0;
        const size_t n = std::min({size, step_, size_ - pos_});
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return n;
    }
    const char* data_;
    size_t size_, step_, pos_ = 0;
    bool connected_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte: bit 0 reads the body only within the short wait (a 204, a 304), bit 1 reads
    // a tunnel's reply, the rest sets how many bytes each read of the connection gives.
    const bool shortWait = data[0] & 1;
    const bool tunnel = data[0] & 2;
    const size_t step = 1 + static_cast<size_t>(data[0] >> 2) * 97;
    static const SystemClock clock;
    MemorySource source(reinterpret_cast<const char*>(data) + 1, size - 1, step);
    net::TResponseReader reader(source, clock);
    int64_t worked = 0;
    reader.Events = {[](int64_t) {}, [&](int64_t n) { worked += n; }, [] {}};
    net::TCookieManager cookies;
    cookies.Now = [] { return std::time_t{1700000000}; };
    const net::TCookieUri uri{"https", "sms1.verdalund.se", 443, "/", "connect"};

    for (int i = 0; i < 3 && source.Connected(); ++i) {
        try {
            net::TResponse r;
            reader.ReadResponse(r, tunnel, net::TProtocolVersion::pv1_1);
            cookies.AddCookies(r.RawHeaders.AllValues("Set-Cookie"), r.RawHeaders.AllValues("Set-Cookie2"), uri);
            std::string body;
            reader.ReadBody(r, [&](const char* p, size_t n) { body.append(p, n); }, shortWait ? 100 : -1);
            if (static_cast<int64_t>(body.size()) > net::kMaxResponseBody) __builtin_trap();
            (void)net::DecodeText(body, r.CharSet.empty() ? net::FindHtmlMetaCharset(body) : r.CharSet);
            (void)cookies.CookieHeaders(uri);
        } catch (const Exception&) {
            // Refusing a reply is fine; only a crash, a hang or a foreign exception is a fault.
            break;
        }
    }
    return 0;
}
