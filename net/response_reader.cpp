/*
 * Reads HTTP responses through its own buffer over an IResponseSource. Bytes land in inbuf_, with
 * inpos_ marking the first unread byte. ReadLn, ReadSome and Fill consume and refill the buffer,
 * and Compact drops the bytes already consumed. ReadResponse reads a status line and headers,
 * skips 100 replies and checks that Content-Length values agree. ReadBody then picks chunked,
 * length-framed or read-until-close handling and reports progress through TWorkScope. Whenever
 * framing can no longer be trusted, the source is disconnected before the throw, so no later
 * response is read from the middle of this one.
 */
#include "net/response_reader.h"

#include <algorithm>
#include <cctype>

#include "net/charset.h"
#include "net/errors.h"
#include "net/tls.h"
#include "common/text.h"

namespace tidoran::net {

namespace {

// Size of each read Fill makes into the line buffer.
constexpr size_t kReadChunk = 16384;
constexpr size_t kLineLimit = TTlsTransport::MaxLineLength;
constexpr size_t kBlock = TTlsTransport::RecvBufferSize;

}  // namespace

// Begin is sent in the constructor, so every scope that exists has announced its transfer.
TWorkScope::TWorkScope(const TWorkEvents& events, int64_t max) : events_(events) {
    if (events_.Begin) events_.Begin(max);
}

TWorkScope::~TWorkScope() {
    // End goes out at most once: after End() the destructor sends nothing.
    if (ended_ || !events_.End) return;
    try {
        events_.End();
    } catch (...) {
        // Unwinding already carries the call's error; the end of the feedback is not worth a second.
    }
}

// ended_ is set before End is called, so if End throws, the destructor does not call it a second
// time.
void TWorkScope::End() {
    ended_ = true;
    if (events_.End) events_.End();
}

void TResponse::TakeFields() {
    // The same length repeated ("5, 5" or two lines) is one length; different ones are no length.
    std::vector<std::string> lengths;
    // Every Content-Length header, and every comma-separated part of each, goes into one list. For
    // example, "7" plus a second header "9" records "7 and 9".
    for (const std::string& value : RawHeaders.AllValues("Content-Length")) {
        for (const std::string& part : SplitOutsideQuotes(value, ',')) lengths.push_back(text::Trim(part));
    }
    // With no header the length is -1, and a first value that does not parse also gives -1; the
    // conflict check below runs either way.
    ContentLength = lengths.empty() ? -1 : StrToInt64Def(lengths.front(), -1);
    ConflictingContentLength.clear();
    for (const std::string& l : lengths) {
        if (l != lengths.front()) {
            ConflictingContentLength = lengths.front() + " and " + l;
            break;
        }
    }
    TransferEncoding = RawHeaders.Values("Transfer-Encoding");
    Connection = RawHeaders.Values("Connection");
    ProxyConnection = RawHeaders.Values("Proxy-Connection");
    ContentEncoding = RawHeaders.Values("Content-Encoding");
    Location = RawHeaders.Values("Location");
    Server = RawHeaders.Values("Server");
    SplitContentType(RawHeaders.Values("Content-Type"), ContentType, CharSet);
    WWWAuthenticate = RawHeaders.AllValues("WWW-Authenticate");
    ProxyAuthenticate = RawHeaders.AllValues("Proxy-Authenticate");
}

// Takes the word after the first space: "HTTP/1.1 404 Not Found" gives 404. A line with no space,
// a word that is not a number or a value outside int range gives -1.
int ParseResponseCode(const std::string& statusLine) {
    const size_t space = statusLine.find(' ');
    if (space == std::string::npos) return -1;
    const std::string rest = text::Trim(statusLine.substr(space + 1));
    const long long code = StrToInt64Def(rest.substr(0, rest.find(' ')), -1);
    return code < INT32_MIN || code > INT32_MAX ? -1 : static_cast<int>(code);
}

void TResponseReader::Clear() {
    inbuf_.clear();
    inpos_ = 0;
}

void TResponseReader::Append(const char* data, size_t n) {
    inbuf_.append(data, n);
    received_ += n;
}

void TResponseReader::Compact() {
    // When every byte has been read, the buffer is emptied outright. Otherwise consumed bytes are
    // erased only once more than 64 KiB of them pile up, so small reads do not shift the string
    // each time.
    if (inpos_ > 0 && inpos_ == inbuf_.size()) {
        Clear();
    } else if (inpos_ > 65536) {
        inbuf_.erase(0, inpos_);
        inpos_ = 0;
    }
}

// Fills the buffer; false when the peer has closed the connection.
bool TResponseReader::Fill() {
    // Compact runs first and may move the unread bytes to the front, which is why ReadLn corrects
    // its scan offset after a fill.
    Compact();
    char buf[kReadChunk];
    const size_t n = source_.Read(buf, sizeof buf);
    if (n == 0) return false;
    inbuf_.append(buf, n);
    received_ += n;
    return true;
}

bool TResponseReader::ReadLn(std::string& line, size_t* consumed) {
    // scanFrom keeps each search for '\n' off the bytes already scanned before a fill.
    size_t scanFrom = inpos_;
    for (;;) {
        const size_t lf = inbuf_.find('\n', scanFrom);
        if (lf != std::string::npos) {
            size_t end = lf;
            // A CR right before the LF is dropped, but only when it belongs to this line (end >
            // inpos_).
            if (end > inpos_ && inbuf_[end - 1] == '\r') --end;
            // The limit counts the line without its end: with limit L, a line of L bytes plus CRLF
            // passes, and one of L+1 bytes throws.
            if (end - inpos_ > kLineLimit) throw EMaxLineLengthExceeded();
            line.assign(inbuf_, inpos_, end - inpos_);
            if (consumed) *consumed = lf + 1 - inpos_;
            inpos_ = lf + 1;
            Compact();
            return true;
        }
        // With no line end yet, more than the limit plus one byte (room for a CR) already buffered
        // means the line cannot fit.
        if (Buffered() > kLineLimit + 1) throw EMaxLineLengthExceeded();
        scanFrom = inbuf_.size();
        const size_t before = inpos_;
        // On a closed connection the partial rest is handed back as the line and consumed, and
        // false is returned; the caller decides whether that is an error.
        if (!source_.Connected() || !Fill()) {
            line.assign(inbuf_, inpos_, std::string::npos);
            if (consumed) *consumed = inbuf_.size() - inpos_;
            inpos_ = inbuf_.size();
            return false;
        }
        // Compact may have erased before - inpos_ bytes from the front; shifting scanFrom by that
        // amount keeps it on the first unscanned byte.
        scanFrom -= before - inpos_;  // Fill may have moved the buffer
    }
}

std::string TResponseReader::ReadStatusLine() {
    std::string line;
    // Any close before a line end counts as the server closing, even when partial bytes came.
    if (!ReadLn(line)) {
        source_.Disconnect();
        throw EConnClosedGracefully();
    }
    return line;
}

void TResponseReader::ReadHeaderLines(THeaderList& headers, int64_t* counted) {
    std::string line;
    for (;;) {
        size_t used = 0;
        const bool complete = ReadLn(line, &used);
        // Counted even for the incomplete or blank last line, so the caller's tally includes the
        // empty line that ends the headers.
        if (counted) *counted += static_cast<int64_t>(used);
        if (!complete) {
            // Closed while the headers were read: keep what came.
            if (!line.empty()) headers.AddLine(line);
            source_.Disconnect();
            return;
        }
        if (line.empty()) return;
        // Checked before adding, so at most kMaxHeaderLines lines are kept and the next one
        // throws.
        if (headers.Count() >= kMaxHeaderLines) {
            source_.Disconnect();
            throw EMaxHeaderLinesExceeded();
        }
        headers.AddLine(line);
    }
}

void TResponseReader::ReadResponse(TResponse& r, bool tunnel, TProtocolVersion sent) {
    // Reset to defaults so that nothing from an earlier response carries into this one.
    r = TResponse();
    r.SentVersion = sent;
    // Each 100 reply is read in full, headers included, and then dropped when RawHeaders is
    // cleared at the top of the next pass.
    for (int interim = 0;;) {
        r.RawHeaders.Clear();
        r.ResponseText = ReadStatusLine();
        if (tunnel && r.ResponseText.empty()) {
            r.ResponseText = "HTTP/1.0 200 OK";
            r.RawHeaders.SetValue("Connection", "close");
        } else {
            ReadHeaderLines(r.RawHeaders);
        }
        r.ResponseCode = ParseResponseCode(r.ResponseText);
        // Version is the three characters after "HTTP/": "1.1" from "HTTP/1.1 200 OK". Lines
        // shorter than 8 characters give an empty string.
        r.Version = r.ResponseText.size() >= 8 ? r.ResponseText.substr(5, 3) : std::string();
        if (r.ResponseCode != 100) break;
        // interim starts at 0, so ten 100 replies are skipped and the eleventh throws.
        if (++interim > kMaxInterimResponses) {
            source_.Disconnect();
            throw ETooManyInterimResponses();
        }
    }
    r.TakeFields();
    r.Valid = true;
    // Chunked framing ignores Content-Length, so a conflict matters only when the body is framed
    // by length.
    if (!r.ConflictingContentLength.empty() && !Chunked(r)) {
        // Where this body ends, and so where the next response starts, is unknown.
        source_.Disconnect();
        // The quoted values are cut to 80 characters and their control characters replaced by '?',
        // so header bytes cannot break the message text.
        std::string shown = r.ConflictingContentLength.substr(0, 80);
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
        throw EResponseFraming("Conflicting Content-Length values in the response (" + shown + ").");
    }
}

// Moves up to `max` bytes into the sink, from the buffer first. Returns the bytes moved; 0 at the
// end of the connection, -1 when nothing arrived within waitMs (waitMs >= 0 only).
int64_t TResponseReader::ReadSome(const TSink& sink, int64_t max, int waitMs) {
    if (Buffered() > 0) {
        // Buffered bytes are served first without touching the connection, even when waitMs is
        // set.
        const size_t n = static_cast<size_t>(std::min<int64_t>(max, static_cast<int64_t>(Buffered())));
        sink(inbuf_.data() + inpos_, n);
        inpos_ += n;
        Compact();
        return static_cast<int64_t>(n);
    }
    if (!source_.Connected()) return 0;
    char buf[kBlock];
    // Never asks for more than the stack buffer holds, nor more than max.
    const size_t want = static_cast<size_t>(std::min<int64_t>(max, sizeof buf));
    if (waitMs >= 0) {
        // ReadWithin's -1 (nothing within the wait) and 0 (closed) are passed straight back to the
        // caller.
        const long n = source_.ReadWithin(buf, want, waitMs);
        if (n > 0) {
            received_ += static_cast<uint64_t>(n);
            sink(buf, static_cast<size_t>(n));
        }
        return n;
    }
    const size_t n = source_.Read(buf, want);
    received_ += n;
    if (n > 0) sink(buf, n);
    return static_cast<int64_t>(n);
}

bool TResponseReader::Chunked(const TResponse& r) {
    return text::AsciiLower(r.TransferEncoding).find("chunked") != std::string::npos;
}

void TResponseReader::ReadBody(TResponse& r, const TSink& sink, int waitMs) {
    if (Chunked(r)) {
        ReadChunked(r, sink);
        return;
    }
    // A length of zero means no body at all; -1 (unknown) falls through to reading until the peer
    // closes.
    if (r.ContentLength == 0) return;
    const bool known = r.ContentLength > 0;
    if (known && r.ContentLength > kMaxResponseBody) {
        // Refused before a byte of it is read.
        source_.Disconnect();
        throw EResponseTooLarge();
    }
    // until stays 0 when there is no wait, and is then never read.
    const int64_t until = waitMs >= 0 ? clock_->MonotonicMs() + waitMs : 0;
    if (waitMs >= 0 && Buffered() == 0) {
        // Nothing at all within the wait means no transfer.
        char probe[kBlock];
        // The probe asks for no more than the announced length, so a short body is not read past
        // into the next response.
        const int64_t want = known ? std::min<int64_t>(r.ContentLength, sizeof probe) : int64_t(sizeof probe);
        const long n = source_.Connected() ? source_.ReadWithin(probe, static_cast<size_t>(want), waitMs) : 0;
        // If nothing came within the wait, or the source was closed, no Begin or End event is sent
        // for this body.
        if (n <= 0) return;
        Append(probe, static_cast<size_t>(n));
    }
    // Begin gets the announced length, or 0 when it is unknown.
    TWorkScope scope(Events, known ? r.ContentLength : 0);
    int64_t done = 0;
    for (;;) {
        int64_t max = kBlock;
        if (known) {
            if (done >= r.ContentLength) break;
            max = r.ContentLength - done;
            // With an empty buffer the read is held to one block, the size of ReadSome's stack
            // buffer; bytes already buffered can all be handed over at once.
            if (Buffered() == 0) max = std::min<int64_t>(max, kBlock);
        } else if (Buffered() > 0) {
            max = static_cast<int64_t>(Buffered());
        }
        // At the bound one byte more decides: a body of exactly the bound is taken, a longer one
        // refused, and the sink never gets more than the bound.
        const bool atBound = !known && done >= kMaxResponseBody;
        // With bound B and done = B - 10, max becomes 10; at done = B it becomes 1, so one more
        // byte shows whether the body goes on.
        if (!known) max = std::min(max, std::max<int64_t>(kMaxResponseBody - done, 1));
        int wait = -1;
        if (waitMs >= 0) {
            const int64_t left = until - clock_->MonotonicMs();
            if (left <= 0 && Buffered() == 0) {
                source_.Disconnect();  // see below
                break;
            }
            // Each read waits no longer than what is left, and never longer than waitMs itself.
            wait = static_cast<int>(std::clamp<int64_t>(left, 0, waitMs));
        }
        // Bytes past the bound go nowhere; the sink never sees them.
        static const TSink kDrop = [](const char*, size_t) {};
        const int64_t n = ReadSome(atBound ? kDrop : sink, max, wait);
        if (n <= 0) {
            // The peer closed: the body ends here. Or the wait is over: the rest of the body, when
            // it comes, could only be misread as the next response.
            source_.Disconnect();
            // A body read in full that stops short of its announced length is not the whole body.
            if (known && waitMs < 0 && n == 0) {
                throw EResponseFraming("Connection closed after " + std::to_string(done) + " of " +
                                       std::to_string(r.ContentLength) + " bytes of the response body.");
            }
            break;
        }
        if (atBound) {
            source_.Disconnect();
            throw EResponseTooLarge();
        }
        // Progress counts only the bytes the sink was given.
        done += n;
        if (Events.Work) Events.Work(n);
    }
    // Reached on every exit from the loop that does not throw, the timed-out and closed cases
    // included.
    scope.End();
}

void TResponseReader::ReadChunked(TResponse& r, const TSink& sink) {
    // A chunked body has no known total, so Begin gets 0. Work also counts size lines, CRLFs and
    // trailer bytes, not only data.
    TWorkScope scope(Events, 0);
    auto work = [&](int64_t n) {
        if (Events.Work) Events.Work(n);
    };
    int64_t body = 0;
    std::string line;
    for (;;) {
        size_t used = 0;
        if (!ReadLn(line, &used)) {
            source_.Disconnect();
            throw EConnClosedGracefully();
        }
        work(static_cast<int64_t>(used));
        // Chunk extensions after ';' are cut off: "1a;name=x" gives the size "1a", which is 26.
        const std::string size = text::Trim(line.substr(0, line.find(';')));
        int64_t n = 0;
        // A longer size is no size: reading it on would overflow.
        bool hex = !size.empty() && size.size() <= 15;
        for (char c : hex ? size : std::string()) {
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
            if (d < 0) {
                hex = false;
                break;
            }
            // At most 15 hex digits is at most 60 bits, so n * 16 + d cannot overflow int64_t.
            n = n * 16 + d;
        }
        // A size line that is not hex counts as 0 and ends the body the same way the last chunk
        // does.
        if (!hex) n = 0;
        if (n == 0) break;
        body += n;
        // The running total is checked before any byte of this chunk is read.
        if (body > kMaxResponseBody) {
            source_.Disconnect();
            throw EResponseTooLarge();
        }
        for (int64_t left = n; left > 0;) {
            const int64_t got = ReadSome(sink, left, -1);
            if (got <= 0) {
                source_.Disconnect();
                throw EConnClosedGracefully();
            }
            left -= got;
            work(got);
        }
        // Reads the line end after the chunk data; its content is not checked.
        if (!ReadLn(line, &used)) {
            source_.Disconnect();
            throw EConnClosedGracefully();
        }
        work(static_cast<int64_t>(used));
    }
    int64_t trailer = 0;
    // Trailer lines are appended to the response's headers, and their bytes count as work.
    ReadHeaderLines(r.RawHeaders, &trailer);
    if (trailer > 0) work(trailer);
    scope.End();
}

}  // namespace tidoran::net
