#pragma once
// The real program and the gateway stand-in as processes on 127.0.0.1, a booking database the test
// owns, and a relay that can cut or hold the connection to the gateway, for fault-injection tests.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"

struct sqlite3;

namespace tidoran::reliability {

namespace fs = std::filesystem;

using test::Child;
using test::WaitUntil;

// The customer's and the gateway's secrets as they appear in the build; no output may hold them.
std::vector<std::string> Secrets();

class Gateway {
public:
    // `out`: its folder for batches and sms.jsonl (kept across stand-ins so that one test can count
    // every delivery); `args`: fault options.
    Gateway(const fs::path& out, const fs::path& logDir, std::vector<std::string> args = {});
    ~Gateway();
    int port() const { return port_; }
    void Kill();  // SIGKILL: a stalled request is then never answered nor stored
    void Stop();  // SIGTERM
    std::string RequestsLog() const;

private:
    fs::path out_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// A TCP relay in front of the gateway. Client-to-server bytes are counted per connection; past
// `threshold` of them the relay can cut the connection, stop reading from the client, or stop
// passing on what the server answers.
class Relay {
public:
    enum class Mode { Pass, CutUp, HoldUp, HoldDown };
    Relay(int upstreamPort, Mode mode, size_t threshold);
    ~Relay();
    int port() const { return port_; }
    // True once some connection has passed the threshold.
    bool Tripped() const { return tripped_; }
    void CloseAll();

private:
    void AcceptLoop();
    void Pump(int client, int server);

    int upstream_;
    Mode mode_;
    size_t threshold_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> tripped_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

// The booking table, with `count` due bookings whose messages are "Bokning NNNN ...".
class BookingDb {
public:
    BookingDb(const fs::path& file, int count);
    ~BookingDb();
    const fs::path& path() const { return file_; }
    std::vector<int> Remaining() const;  // booking numbers still in the table
    // Another writer: holds the database's write lock until Unlock.
    void Lock();
    void Unlock();

private:
    fs::path file_;
    sqlite3* locker_ = nullptr;
};

// Booking number -> how many times the gateway stored it (sms.jsonl in `out`).
std::map<int, int> Delivered(const fs::path& out);

// One installation: settings store, work folder, database and the gateway's output folder.
class Installation {
public:
    explicit Installation(int bookings = 300);
    const fs::path& root() const { return dir_.path(); }
    fs::path work() const { return dir_ / "work"; }
    fs::path gatewayOut() const { return dir_ / "received"; }
    BookingDb& db() { return *db_; }

    std::vector<std::string> Env(int gatewayPort) const;
    // Laid over Env's variables, for the runs that follow.
    std::vector<std::string> extraEnv;
    // When not 0, the program runs under this address-space limit (RLIMIT_AS, set by the shell
    // that starts it).
    size_t addressSpaceMiB = 0;
    struct Result {
        int exit = -1;
        std::string out, err;
    };
    Result Run(const std::vector<std::string>& args, int gatewayPort, int timeoutSeconds = 120,
               int shellUmask = -1);
    std::unique_ptr<Child> Start(const std::vector<std::string>& args, int gatewayPort, int shellUmask = -1);
    Result Output() const;  // of the last Start

    std::unique_ptr<Gateway> StartGateway(std::vector<std::string> faultArgs = {});

private:
    test::TempDir dir_;
    std::unique_ptr<BookingDb> db_;
    int runs_ = 0;
};

fs::path ProgramBinary();

}  // namespace tidoran::reliability
