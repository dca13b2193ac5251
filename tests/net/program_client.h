#pragma once
// The HTTP client as the program sets it up, and the replies the scripted peers give it.
#include <string>

#include "net/http.h"

namespace tidoran::test {

inline const std::string kAgent = "Mozilla/3.0 (compatible; Tidoran SMS transfer)";
inline const std::string kBasic = "Basic VG9ybXVuZGFyOnZpbmRsYXBw";  // Tormundar:vindlapp

// The program's credentials, with short limits for tests.
inline void SetUpLikeTheProgram(net::THttpClient& http) {
    http.Request().BasicAuthentication = true;
    http.Request().Username = "Tormundar";
    http.Request().Password = "vindlapp";
    http.SetConnectTimeout(5000);
    http.SetReadTimeout(5000);
}

inline std::string Ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tidoran::test
