#pragma once
// The response reader of the HTTP client: status and header lines, and bodies by their framing
// (Content-Length, chunked, until the peer closes), over a connection it buffers itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "net/headers.h"
#include "net/http.h"

namespace tidoran::net {

// Every response body, whatever its framing, stops here ("Response body too large.").
constexpr int64_t kMaxResponseBody = 16 * 1024 * 1024;
constexpr size_t kMaxHeaderLines = 1000;
constexpr int kMaxInterimResponses = 10;

// The connection the reader reads from.
class IResponseSource {
public:
    virtual ~IResponseSource() = default;
    virtual bool Connected() const = 0;
    // Waits up to the read limit (throws when it passes); 0 when the peer closed in order.
    virtual size_t Read(char* buffer, size_t size) = 0;
    // Waits at most waitMs (0: not at all): -1 nothing arrived, 0 closed, else the bytes read.
    virtual long ReadWithin(char* buffer, size_t size, int waitMs) = 0;
    // Ends the connection: the peer closed it, or what is left on it can no longer be framed.
    virtual void Disconnect() = 0;
};

// Progress of one body transfer. `Work` gets the bytes of each step.
struct TWorkEvents {
    std::function<void(int64_t max)> Begin;
    std::function<void(int64_t count)> Work;
    std::function<void()> End;
};

// Begin now; End by End() on the normal path, where its failure is the caller's. On the error path
// the destructor sends End and swallows what it throws: nothing leaves a destructor.
class TWorkScope {
public:
    TWorkScope(const TWorkEvents& events, int64_t max);
    ~TWorkScope();
    TWorkScope(const TWorkScope&) = delete;
    TWorkScope& operator=(const TWorkScope&) = delete;
    void End();

private:
    const TWorkEvents& events_;
    bool ended_ = false;
};

struct TResponse {
    std::string ResponseText;
    int ResponseCode = -1;
    std::string Version;
    THeaderList RawHeaders;
    int64_t ContentLength = -1;
    std::string TransferEncoding, Connection, ProxyConnection, ContentEncoding, Location, Server;
    std::string ContentType, CharSet;
    std::vector<std::string> WWWAuthenticate, ProxyAuthenticate;
    TProtocolVersion SentVersion = TProtocolVersion::pv1_1;
    bool Valid = false;
    std::string ConflictingContentLength;  // the differing values, when the headers disagree

    void TakeFields();
};

// The code of a status line; -1 when its second word is not a number.
int ParseResponseCode(const std::string& statusLine);

using TSink = std::function<void(const char*, size_t)>;

class TResponseReader {
public:
    TResponseReader(IResponseSource& source, const Clock& clock) : source_(source), clock_(&clock) {}
    void SetClock(const Clock& clock) { clock_ = &clock; }

    TWorkEvents Events;  // of bodies read

    size_t Buffered() const { return inbuf_.size() - inpos_; }
    // Bytes taken from the connection since the reader was made (never reset): a request whose
    // count did not move got no byte of a reply.
    uint64_t Received() const { return received_; }
    void Clear();                              // drops the bytes not read yet
    void Append(const char* data, size_t n);  // bytes that a look at the connection read

    // One line without its line end; false when the connection closed before a line end.
    // `consumed` gets the bytes taken, line end included.
    bool ReadLn(std::string& line, size_t* consumed = nullptr);
    std::string ReadStatusLine();  // throws EConnClosedGracefully when no line came
    // Up to an empty line. A close keeps the lines read so far. `counted` adds the bytes taken.
    void ReadHeaderLines(THeaderList& headers, int64_t* counted = nullptr);
    // Status line and headers, past at most kMaxInterimResponses "100" replies. In a tunnel an
    // empty status line reads as "HTTP/1.0 200 OK" with Connection "close".
    void ReadResponse(TResponse& r, bool tunnel, TProtocolVersion sent);

    // waitMs < 0: in full, as the framing says; else only what arrives within waitMs (a chunked
    // body is always read in full).
    void ReadBody(TResponse& r, const TSink& sink, int waitMs);
    void ReadChunked(TResponse& r, const TSink& sink);

    static bool Chunked(const TResponse& r);

private:
    bool Fill();
    void Compact();
    int64_t ReadSome(const TSink& sink, int64_t max, int waitMs);

    IResponseSource& source_;
    const Clock* clock_;
    std::string inbuf_;
    size_t inpos_ = 0;
    uint64_t received_ = 0;
};

}  // namespace tidoran::net
