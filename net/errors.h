#pragma once
// The errors of the HTTPS client. Each carries the text the user sees.
#include <string>

#include "common/error.h"

namespace tidoran::net {

// A failed socket call: "Socket Error # N", CR LF and the system's text.
class ESocketError : public Exception {
public:
    ESocketError(int lastError, const std::string& text);
    int LastError;
};

class EConnClosedGracefully : public Exception {
public:
    EConnClosedGracefully() : Exception("Connection Closed Gracefully.") {}
};

class EReadTimeout : public Exception {
public:
    EReadTimeout() : Exception("Read timed out.") {}
};

class EMaxLineLengthExceeded : public Exception {
public:
    EMaxLineLengthExceeded() : Exception("Max line length exceeded.") {}
};

// Guards against a server that never stops sending.
class EMaxHeaderLinesExceeded : public Exception {
public:
    EMaxHeaderLinesExceeded() : Exception("Max header lines exceeded.") {}
};

class EResponseTooLarge : public Exception {
public:
    EResponseTooLarge() : Exception("Response body too large.") {}
};

// A failed allocation while a response was read or stored: an error of the call, never a short body.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory while reading the response.") {}
};

// The caller's stream refused the bytes of a response.
class EResponseNotStored : public Exception {
public:
    EResponseNotStored() : Exception("The response could not be stored.") {}
};

// A response whose length cannot be trusted: conflicting Content-Length values, or a body that
// ended before the length it announced.
class EResponseFraming : public Exception {
public:
    using Exception::Exception;
};

// More interim (1xx) replies than a request may take.
class ETooManyInterimResponses : public Exception {
public:
    ETooManyInterimResponses() : Exception("Too many interim (1xx) responses.") {}
};

// The overall deadline of a request passed; the message names the host and the request.
class ERequestTimeout : public Exception {
public:
    using Exception::Exception;
};

// A port outside 1 to 65535, refused before any connection is made.
class EInvalidPort : public Exception {
public:
    using Exception::Exception;
};

class ETransportInvalid : public Exception {
public:
    ETransportInvalid() : Exception("Transport value is not valid") {}
};

class EUnknownProtocol : public Exception {
public:
    EUnknownProtocol() : Exception("Unknown Protocol") {}
};

class ENoDataToRead : public Exception {
public:
    ENoDataToRead() : Exception("No data to read.") {}
};

// TLS layer.
class ETlsError : public Exception {
public:
    using Exception::Exception;
};
class ETlsCouldNotLoadLibrary : public ETlsError {
public:
    ETlsCouldNotLoadLibrary() : ETlsError("Could not load SSL library.") {}
};
class ETlsGetMethodError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsCreatingContextError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsLoadingKeyError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsCreatingSessionError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsDataBindingError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsFDSetError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsConnectError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsApiError : public ETlsError {
public:
    using ETlsError::ETlsError;
};
class ETlsUnderlyingCryptoError : public ETlsError {
public:
    using ETlsError::ETlsError;
};

}  // namespace tidoran::net
