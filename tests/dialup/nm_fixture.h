#pragma once
// The real NetworkManager that nm_fixture.sh starts (as the ctest fixture dialup_nm), as the tests
// see it: the values of its fixture.env, and a way into its network namespaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace tidoran::test {

class NmFixture {
public:
    // Reads the fixture's state folder. skipReason() is set when the fixture cannot run here (it
    // starts nothing then); error() when it should have run and did not.
    NmFixture() {
        if (geteuid() != 0) {
            skip_ = "needs root: network namespaces, a system bus and NetworkManager";
            return;
        }
        std::ifstream in(std::filesystem::path(TIDORAN_NM_STATE) / "fixture.env");
        if (!in) {
            error_ = "the fixture is not running: run through ctest (fixture dialup_nm), or " TIDORAN_NM_SCRIPT
                     " start " TIDORAN_NM_STATE;
            return;
        }
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    const std::string& skipReason() const { return skip_; }
    const std::string& error() const { return error_; }
    const std::string& operator[](const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) throw std::runtime_error("fixture.env has no " + name);
        return it->second;
    }

    // Runs nm_fixture.sh with these arguments and the state folder.
    static ProcessResult Script(std::vector<std::string> args) {
        args.insert(args.begin(), TIDORAN_NM_SCRIPT);
        args.insert(args.begin(), "/bin/bash");
        args.push_back(TIDORAN_NM_STATE);
        return RunProcess(args, {}, 60);
    }

private:
    std::map<std::string, std::string> values_;
    std::string skip_, error_;
};

// Moves the calling thread into the network namespace /run/netns/NAME for the life of the object:
// the processes it starts meanwhile run there.
class InNetworkNamespace {
public:
    explicit InNetworkNamespace(const std::string& name)
        : own_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool moved = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        if (!moved) {
            if (own_ >= 0) close(own_);
            throw std::runtime_error("cannot enter the network namespace " + name);
        }
    }
    ~InNetworkNamespace() {
        if (setns(own_, CLONE_NEWNET) != 0) std::terminate();  // the rest of the tests would run astray
        close(own_);
    }
    InNetworkNamespace(const InNetworkNamespace&) = delete;
    InNetworkNamespace& operator=(const InNetworkNamespace&) = delete;

private:
    int own_;
};

}  // namespace tidoran::test
