#include "reliability/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>


namespace tidoran::reliability {

using test::ReadFile;

std::vector<std::string> Secrets() {
    // The gateway's credentials as typed and as they travel in a Basic header.
    return {test::kTestPassword, "vindlapp", "VG6nnWAbDFGqKgCgwqYsTKVe"};
}

fs::path ProgramBinary() { return test::BinaryDir() / "bin" / "tidoran-sms"; }

// ---------------------------------------------------------------------------------------------

namespace {

// Returns a connected descriptor or -1; when the socket is made but connect fails, the socket is
// closed first.
int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// send may write only part of the buffer, so it loops until all is out; MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE ending the test process. Returns false on an
// error or a zero write.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Gateway::Gateway(const fs::path& out, const fs::path& logDir, std::vector<std::string> args) : out_(out) {
    // The pid and the counter together keep log file names apart between gateways of one test
    // process and between processes writing to the same folder.
    static int serial = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    const fs::path stdoutFile = logDir / ("gateway-" + tag + ".out");
    std::vector<std::string> argv{(test::BinaryDir() / "bin" / "tidoran-gateway").string(),
                                  "--port", "0", "--cert", (test::TestAuthorityDir() / "server.pem").string(),
                                  "--key", (test::TestAuthorityDir() / "server.key").string(), "--out", out.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, std::vector<std::string>{}, stdoutFile, logDir / ("gateway-" + tag + ".err"));
    const std::string prefix = "listening on 127.0.0.1:";
    std::string first;
    WaitUntil(
        [&] {
            first = ReadFile(stdoutFile);
            return first.find('\n') != std::string::npos || !child_->Running();
        },
        15);
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    if (first.rfind(prefix, 0) != 0) throw std::runtime_error("the gateway stand-in did not start: " + first);
    port_ = std::stoi(first.substr(prefix.size()));
}

Gateway::~Gateway() { Stop(); }

void Gateway::Kill() { child_->Kill(); }

// SIGTERM is sent only while the child still runs, followed by a wait of up to 10 seconds; the
// destructor goes through here.
void Gateway::Stop() {
    if (child_->Running()) {
        child_->Signal(SIGTERM);
        child_->Wait(10);
    }
}

std::string Gateway::RequestsLog() const {
    std::error_code ec;
    return fs::exists(out_ / "requests.log", ec) ? ReadFile(out_ / "requests.log") : std::string();
}

// ---------------------------------------------------------------------------------------------

Relay::Relay(int upstreamPort, Mode mode, size_t threshold)
    : upstream_(upstreamPort), mode_(mode), threshold_(threshold) {
    listen_ = test::ListenLoopback(port_);
    // The acceptor thread starts only after the listening socket exists.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

Relay::~Relay() { CloseAll(); }

// The order matters: stop_ is set and the acceptor joined first, so no pump is added after the
// swap; the pump threads are then taken out under the mutex and joined outside it, each seeing
// stop_ within its 50 ms poll. A second call finds nothing to join and listen_ already -1.
void Relay::CloseAll() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(mutex_);
        pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
}

void Relay::AcceptLoop() {
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stop_ promptly.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Each accepted client gets its own upstream connection; if upstream refuses, the client
        // is closed so the program sees the connection drop.
        const int server = ConnectLoopback(upstream_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(mutex_);
        pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
}

void Relay::Pump(int client, int server) {
    size_t up = 0;
    char buf[16384];
    while (!stop_) {
        // up counts client-to-gateway bytes. Once it reaches the threshold, HoldUp stops reading
        // the program's side and HoldDown stops reading the gateway's side.
        const bool past = up >= threshold_;
        const bool readClient = !(past && mode_ == Mode::HoldUp);
        const bool readServer = !(past && mode_ == Mode::HoldDown);
        pollfd p[2] = {{client, static_cast<short>(readClient ? POLLIN : 0), 0},
                       {server, static_cast<short>(readServer ? POLLIN : 0), 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        // A side that is held is never read, not even when it hangs up: what it sent stays unsent.
        if ((!readClient && p[0].revents) || (!readServer && p[1].revents)) break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            size_t want = sizeof buf;
            // In the cutting and holding modes, reads are capped before the threshold so up lands
            // exactly on it: threshold 16384 and up 10000 give want 6384.
            if (mode_ != Mode::Pass && !past) want = std::min(want, threshold_ - up);
            const ssize_t n = ::recv(client, buf, want, 0);
            if (n <= 0 || !WriteAll(server, buf, static_cast<size_t>(n))) break;
            up += static_cast<size_t>(n);
            // tripped_ records that the threshold was reached; CutUp then breaks out, closing both
            // sockets in the middle of the upload.
            if (mode_ != Mode::Pass && up >= threshold_) {
                tripped_ = true;
                if (mode_ == Mode::CutUp) break;
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !WriteAll(client, buf, static_cast<size_t>(n))) break;
        }
    }
    ::close(client);
    ::close(server);
}

// ---------------------------------------------------------------------------------------------

namespace {

// On failure the exception carries the first 40 characters of the SQL and SQLite's message, which
// is freed before the throw.
void Exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        const std::string text = msg ? msg : "?";
        sqlite3_free(msg);
        throw std::runtime_error(sql.substr(0, 40) + ": " + text);
    }
}

sqlite3* OpenDb(const fs::path& file) {
    sqlite3* db = nullptr;
    // sqlite3_open can hand back a handle even when it fails, so that handle is closed before
    // throwing.
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    // The 10-second busy timeout lets harness reads wait out the program's writes instead of
    // failing at once.
    sqlite3_busy_timeout(db, 10000);
    return db;
}

}  // namespace

BookingDb::BookingDb(const fs::path& file, int count) : file_(file) {
    sqlite3* db = OpenDb(file);
    try {
        // All inserts run inside the one transaction opened here and committed below; on any
        // exception the connection is closed and the exception rethrown without a commit.
        Exec(db,
             "CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20), "
             "NAMN TEXT(50), MEDDELANDE MEMO, SENDSMS TEXT(1)); BEGIN");
        for (int i = 1; i <= count; ++i) {
            char number[16];
            // %04d pads the counter: i = 7 gives "0007", so the mobile number ends in 0007 and the
            // message starts "Bokning 0007:".
            std::snprintf(number, sizeof number, "%04d", i);
            // Due tomorrow, so every row goes out; long enough that an upload spans many TLS records.
            Exec(db, std::string("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES ("
                                 "datetime('now', 'localtime', '+1 day'), '07012") +
                         number + "', 'Kund " + number + "', 'Bokning " + number +
                         ": Välkommen till mottagningen i morgon, ta med legitimation och kom tio minuter "
                         "innan din tid. Avbokning senast dagen innan.', 'T')");
        }
        Exec(db, "COMMIT");
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

BookingDb::~BookingDb() { Unlock(); }

std::vector<int> BookingDb::Remaining() const {
    sqlite3* db = OpenDb(file_);
    std::vector<int> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT MEDDELANDE FROM SMSBOKNINGAR ORDER BY ID", -1, &s, nullptr);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        // The number follows the "Bokning " prefix: atoi("0007: ...") stops at the colon and gives
        // 7; a NULL message gives -1.
        out.push_back(text ? std::atoi(text + std::strlen("Bokning ")) : -1);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

void BookingDb::Lock() {
    // BEGIN IMMEDIATE takes the write lock on a separate connection held until Unlock, so other
    // writers wait for their busy timeout and then fail.
    locker_ = OpenDb(file_);
    Exec(locker_, "BEGIN IMMEDIATE");
}

void BookingDb::Unlock() {
    // Does nothing without a held lock, so the destructor can call it in every case; the rollback
    // leaves the table unchanged.
    if (!locker_) return;
    sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(locker_);
    locker_ = nullptr;
}

// Counts each booking number over the lines of sms.jsonl, so a booking stored twice maps to 2; a
// missing file gives an empty map.
std::map<int, int> Delivered(const fs::path& out) {
    std::map<int, int> counts;
    std::ifstream in(out / "sms.jsonl");
    const std::string key = "\"MEDDELANDE\":\"Bokning ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(key);
        if (at != std::string::npos) ++counts[std::atoi(line.c_str() + at + key.size())];
    }
    return counts;
}

// ---------------------------------------------------------------------------------------------

Installation::Installation(int bookings) {
    fs::create_directories(work());
    fs::create_directories(gatewayOut());
    db_ = std::make_unique<BookingDb>(dir_ / "Tidora.db", bookings);
    // Settings are stored by running the program's own --reg-set, with gateway port 0 because no
    // gateway exists yet.
    const auto a = Run({"--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", db_->path().string()}, 0);
    const auto b = Run({"--reg-set", "HKLM", "SOFTWARE\\Verdalund\\SMSServer", "AlwaysConnectedToInternet", "YES"}, 0);
    if (a.exit != 0 || b.exit != 0) throw std::runtime_error("cannot store the settings: " + a.err + b.err);
}

std::vector<std::string> Installation::Env(int gatewayPort) const {
    // Registry, work folder and gateway host are redirected into the installation; TLS trust comes
    // from the test authority's ca.pem, and SSL_CERT_DIR points at a path inside the installation
    // rather than the system's certificate folder.
    return {"TIDORAN_REGISTRY=" + (dir_ / "registry").string(), "TIDORAN_WORK_DIR=" + work().string(),
            "TIDORAN_GATEWAY_HOSTS=127.0.0.1:" + std::to_string(gatewayPort),
            "SSL_CERT_FILE=" + (test::TestAuthorityDir() / "ca.pem").string(), "SSL_CERT_DIR=" + (dir_ / "no-certs").string()};
}

std::unique_ptr<Child> Installation::Start(const std::vector<std::string>& args, int gatewayPort, int shellUmask) {
    ++runs_;
    std::vector<std::string> argv;
    // With a limit set, the program runs under /bin/sh, which sets ulimit -v in KiB (64 MiB gives
    // 65536) and then execs the program with the remaining arguments; "sh" fills $0.
    if (addressSpaceMiB > 0)
        argv = {"/bin/sh", "-c", "ulimit -v " + std::to_string(addressSpaceMiB * 1024) + " && exec \"$@\"", "sh"};
    argv.push_back(ProgramBinary().string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Env(gatewayPort);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Every start writes to the same run.out and run.err, which Output reads back.
    return std::make_unique<Child>(argv, env, dir_ / "run.out", dir_ / "run.err",
                                   Child::Options{.shellUmask = shellUmask});
}

Installation::Result Installation::Output() const {
    Result r;
    r.out = ReadFile(dir_ / "run.out");
    r.err = ReadFile(dir_ / "run.err");
    return r;
}

Installation::Result Installation::Run(const std::vector<std::string>& args, int gatewayPort, int timeoutSeconds,
                                       int shellUmask) {
    auto child = Start(args, gatewayPort, shellUmask);
    // Output is read only after Wait returns with the exit status or the timeout.
    const int exit = child->Wait(timeoutSeconds);
    Result r = Output();
    r.exit = exit;
    return r;
}

std::unique_ptr<Gateway> Installation::StartGateway(std::vector<std::string> faultArgs) {
    return std::make_unique<Gateway>(gatewayOut(), root(), std::move(faultArgs));
}

}  // namespace tidoran::reliability
