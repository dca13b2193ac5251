#pragma once
// HTTP authentication schemes: the objects that answer WWW-Authenticate and Proxy-Authenticate
// challenges, and the registry of scheme names.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/headers.h"

namespace tidoran::net {

enum class TAuthWhatsNext { wnAskTheProgram, wnDoRequest, wnFail };

class THttpAuthentication {
public:
    virtual ~THttpAuthentication() = default;

    std::string Username;
    std::string Password;
    THeaderList Params;                   // parameters of the challenge being answered
    std::vector<std::string> AuthParams;  // the challenge values (WWW- or Proxy-Authenticate)

    // The header value; empty when there is nothing to send.
    virtual std::string Authentication() = 0;
    virtual TAuthWhatsNext Next() = 0;
    virtual void Reset() { CurrentStep = 0; }

    int CurrentStep = 0;
    virtual int Steps() const = 0;
};

class TBasicAuthentication : public THttpAuthentication {
public:
    std::string Authentication() override;
    TAuthWhatsNext Next() override;
    int Steps() const override { return 1; }
    std::string Realm;
};

// A scheme this client knows by name but cannot answer: it gives no header and fails at once.
class TUnsupportedAuthentication : public THttpAuthentication {
public:
    std::string Authentication() override { return {}; }
    TAuthWhatsNext Next() override { return TAuthWhatsNext::wnFail; }
    int Steps() const override { return 1; }
};

// A new object for the first scheme name of `challenges` (first word of each, in order) that the
// client knows (Basic, and NTLM, Digest and Negotiate only to end cleanly); none when it knows none.
std::unique_ptr<THttpAuthentication> FindAuthenticationMethod(const std::vector<std::string>& challenges);

// "Basic " and the Base64 form of "user:password", one byte per UTF-16 unit ("?" above U+00FF).
std::string BasicAuthorizationValue(const std::string& username, const std::string& password);
std::string Base64Encode(const std::string& bytes);

}  // namespace tidoran::net
