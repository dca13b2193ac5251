#pragma once
// The HTTP client as the program sets it up, for the tests and the benchmarks that talk to a
// gateway on loopback, and the replies the scripted peers give it.
#include <string>

#include "net/http.h"

namespace tidoran::test {

// The gateway's credentials, written out here once (the tests of the window check the program's own).
inline const std::string kGatewayUser = "Tormundar";
inline const std::string kGatewayPassword = "vindlapp";
inline const std::string kGatewayUserColonPassword = kGatewayUser + ":" + kGatewayPassword;
inline const std::string kBasic = "Basic VG9ybXVuZGFyOnZpbmRsYXBw";  // of kGatewayUserColonPassword
inline const std::string kAgent = "Mozilla/3.0 (compatible; Tidoran SMS transfer)";

// The program's credentials, sent pre-emptively as the program sends them.
inline void SetProgramCredentials(net::THttpClient& http) {
    http.Request().BasicAuthentication = true;
    http.Request().Username = kGatewayUser;
    http.Request().Password = kGatewayPassword;
}

// The program's credentials, with short limits for tests.
inline void SetUpLikeTheProgram(net::THttpClient& http) {
    SetProgramCredentials(http);
    http.SetConnectTimeout(5000);
    http.SetReadTimeout(5000);
}

inline std::string Ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tidoran::test
