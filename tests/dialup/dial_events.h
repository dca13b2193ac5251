#pragma once
// What a window would record of the dial-up component's events.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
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

// The owner's event loop of an asynchronous dial: ticks while the component's timer is on, until
// `done` holds or 30 s have passed.
inline void TickUntil(dialup::TDialUp& d, const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        if (d.TimerEnabled()) d.TimerTick();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tidoran::test
