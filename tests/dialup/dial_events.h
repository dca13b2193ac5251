#pragma once
// What a window would record of the dial-up component's events.
#include <string>
#include <vector>

#include "dialup/dialup.h"

namespace tidoran::test {

struct DialEvents {
    std::vector<std::string> seen;
    void Bind(dialup::TDialUp& d) {
        d.OnDialing = [this] { seen.push_back("dialing"); };
        d.OnConnect = [this] { seen.push_back("connect"); };
        d.OnNotConnected = [this](int code, const std::string& text) {
            seen.push_back("not-connected " + std::to_string(code) + " " + text);
        };
        d.OnError = [this](int code, const std::string& text) {
            seen.push_back("error " + std::to_string(code) + " " + text);
        };
    }
};

}  // namespace tidoran::test
