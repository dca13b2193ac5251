/*
 * Builds the Basic Authorization header value and reads Basic challenges. Next reads the challenge
 * values in AuthParams and, from CurrentStep and Username, says whether to ask the program for
 * credentials, send a request, or give up. Authentication gives the header value from Username and
 * Password.
 */
#include "net/auth.h"

#include <map>

#include "common/text.h"

namespace tidoran::net {

std::string Base64Encode(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each group of three bytes gives four characters of six bits. Testing i + 2 < size, not i <
    // size - 2, keeps a short input from wrapping the unsigned size.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two leftover bytes are padded with zero bits and '='. For example "Ma" gives v =
    // 0x4D6100, characters 19, 22 and 4, so "TWE=".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string BasicAuthorizationValue(const std::string& username, const std::string& password) {
    // The credentials are converted to Latin-1 bytes before encoding, so "user:pass" gives "Basic
    // dXNlcjpwYXNz".
    return "Basic " + Base64Encode(text::Utf8ToLatin1(username + ":" + password));
}

std::string TBasicAuthentication::Authentication() { return BasicAuthorizationValue(Username, Password); }

TAuthWhatsNext TBasicAuthentication::Next() {
    for (const std::string& challenge : AuthParams) {
        // Only the first challenge whose first five characters are "Basic", in any case, is read;
        // its parameters go into Params.
        if (challenge.size() < 5 || !text::EqualsNoCase(challenge.substr(0, 5), "Basic")) continue;
        // After the scheme word: name=value pairs separated by ", ".
        const size_t space = challenge.find(' ');
        std::string rest = space == std::string::npos ? std::string() : text::Trim(challenge.substr(space + 1));
        while (!rest.empty()) {
            const size_t sep = rest.find(", ");
            const std::string pair = rest.substr(0, sep);
            const size_t eq = pair.find('=');
            if (eq != std::string::npos) Params.SetValue(text::Trim(pair.substr(0, eq)), text::Trim(pair.substr(eq + 1)));
            rest = sep == std::string::npos ? std::string() : rest.substr(sep + 2);
        }
        const std::string realm = Params.Values("realm");
        // Drops the first and last characters, the quotes of realm="sms", leaving sms.
        Realm = realm.size() >= 2 ? realm.substr(1, realm.size() - 2) : realm;
        break;
    }
    // Basic has one step, so any CurrentStep other than 0 fails; before that, an empty Username
    // means the program is asked for credentials.
    if (CurrentStep != 0) return TAuthWhatsNext::wnFail;
    return Username.empty() ? TAuthWhatsNext::wnAskTheProgram : TAuthWhatsNext::wnDoRequest;
}

std::unique_ptr<THttpAuthentication> FindAuthenticationMethod(const std::vector<std::string>& challenges) {
    for (const std::string& challenge : challenges) {
        // The scheme is the challenge's first word. Challenges are tried in order, so the first
        // one naming a known scheme decides; nullptr means none did.
        const std::string scheme = text::Trim(challenge.substr(0, challenge.find(' ')));
        if (text::EqualsNoCase(scheme, "Basic")) return std::make_unique<TBasicAuthentication>();
        // Known by name so that a challenge naming them ends cleanly; this client answers Basic only.
        for (const char* name : {"NTLM", "Digest", "Negotiate"})
            if (text::EqualsNoCase(scheme, name)) return std::make_unique<TUnsupportedAuthentication>();
    }
    return nullptr;
}

}  // namespace tidoran::net
