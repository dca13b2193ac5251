// The cost of one transfer run, stage by stage, each beside an anchor measured in the same run:
//
//   read the bookings    query open               the sqlite3 shell reading the same table
//   write the batch      WriteBatchFile           the same bytes line by line through stdio
//   encipher             EncryptFile              memcpy of the same bytes
//   upload               THttpClient::Post (TLS)  curl posting the same file to the same stand-in
//   delete the rows      the Delete loop          the sqlite3 shell deleting the same rows by key
//   whole --transfer     tidoran-sms as a process the sum of the anchors
//
// plus the peak memory (maximum resident set) of the --transfer process. Every figure is the best
// of several runs, since the machine may be busy with other work. scripts/bench starts the gateway
// stand-in and calls this; by hand:
//
//   transfer_bench --port P --ca CA.pem --gateway-out DIR --sms BIN/tidoran-sms --work DIR
//                  [--rows 1000,10000,100000] [--repeat N]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>

#include "bench/booking_table.h"
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "bookings/bookings.h"
#include "common/build_config.h"
#include "common/clock.h"
#include "crypto/cipher.h"
#include "net/http.h"
#include "support/program_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tidoran;
using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
    std::exit(1);
}

double Since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

struct Options {
    std::vector<int> rows{1000, 10000, 100000};
    int repeat = 3;
    int port = 0;
    std::string ca, gatewayOut, sms, work;
};

// ---- child processes -------------------------------------------------------------------------

struct ChildResult {
    double seconds = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// Runs argv with stdin, stdout and stderr taken from the given files; timed from spawn to exit.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& in = "/dev/null",
                     const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildResult r;
    pid_t pid = 0;
    const auto t0 = SteadyClock::now();
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    rusage ru{};
    while (wait4(pid, &r.status, 0, &ru) < 0)
        if (errno != EINTR) Fail("wait4: " + std::string(std::strerror(errno)));
    r.seconds = Since(t0);
    r.maxRssKiB = ru.ru_maxrss;
    return r;
}

bool Succeeded(const ChildResult& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// ---- the booking table -----------------------------------------------------------------------

void MakeDatabase(const fs::path& path, int rows) {
    try {
        tidoran::bench::MakeBookingDatabase(path, rows);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

long CountRows(const fs::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("cannot open " + path.string());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM SMSBOKNINGAR", -1, &st, nullptr);
    long n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

void Copy(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void ClearFolder(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// ---- one run of every stage ------------------------------------------------------------------

enum Stage { kRead, kWrite, kEncipher, kUpload, kDelete, kStages };
const char* const kStageNames[kStages] = {"read the bookings", "write the batch", "encipher", "upload (TLS, loopback)",
                                          "delete the rows"};
const char* const kAnchorNames[kStages] = {"sqlite3 shell SELECT *", "stdio write, line by line", "memcpy",
                                           "curl --data-binary", "sqlite3 shell DELETE by key"};

struct Figures {
    double ours[kStages] = {};
    double anchor[kStages] = {};
    double whole = 0;
    long wholeRssKiB = 0;
    double fileCopy = 0;   // the batch file copied as it stands: what enciphering into a file costs at least
    double fieldText = 0;  // every field of every row as text: the part of writing the batch that is reading
    uint64_t batchBytes = 0;
};

class Bench {
public:
    Bench(Options o) : o_(std::move(o)), dir_(o_.work) {
        url_ = "https://127.0.0.1:" + std::to_string(o_.port) + "/POSTSMSDATA";
        cipher_.SetCipherMode(crypto::TCipherMode::cmECB);
        cipher_.SetKey(crypto::KeyFromHex(build::kCipherKeyHex));
        net::LoadTlsLibrary();
        settings_.DateSeparator = '-';
        settings_.ShortDateFormat = "yyyy/mm/dd";
        settings_.ShortTimeFormat = "hh:mm:ss";
    }

    Figures RunOnce(const fs::path& master, int rows) {
        Figures f;
        StagesInProcess(master, rows, f);
        WholeTransfer(master, rows, f);
        return f;
    }

private:
    // The stages as SendSMSMessages runs them, on one connection and query; each anchor right
    // beside its stage.
    void StagesInProcess(const fs::path& master, int rows, Figures& f) {
        const fs::path db = dir_ / "stages.db", anchorDb = dir_ / "anchor.db";
        const fs::path batchFile = dir_ / batch::kBatchFileName, uploadFile = dir_ / "errors.zip";
        Copy(master, db);
        Copy(master, anchorDb);

        f.anchor[kRead] = RunChild({"sqlite3", anchorDb.string(), "SELECT * FROM SMSBOKNINGAR;"}).seconds;
        bookings::TADOConnection connection;
        connection.SetConnectionString(bench::ConnectionStringFor(db));
        bookings::TADOQuery query("QSMSBOKNINGAR", connection, "SELECT * FROM SMSBOKNINGAR");
        auto t = SteadyClock::now();
        connection.Open();
        query.Open();
        query.First();
        f.ours[kRead] = Since(t);

        bool light = false;
        SystemClock clock;
        t = SteadyClock::now();
        batch::WriteBatchFile(batchFile, query, {"tB4-ok-mWz", "Hvm-Ra-qLe", "1", ""}, settings_, clock, [&] { light = !light; });
        f.ours[kWrite] = Since(t);
        const std::string bytes = ReadAll(batchFile);
        f.batchBytes = bytes.size();
        f.anchor[kWrite] = bench::PlainWriteSeconds(dir_ / "plain.ini", bytes);

        f.anchor[kEncipher] = Memcpy(bytes);
        f.fileCopy = FileCopy(batchFile, dir_ / "copy.bin");
        t = SteadyClock::now();
        std::error_code ec;
        fs::remove(uploadFile, ec);
        cipher_.EncryptFile(batchFile.string(), uploadFile.string());
        f.ours[kEncipher] = Since(t);

        const ChildResult curl = RunChild({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", o_.ca, "-u",
                                           test::kGatewayUserColonPassword, "-H", "Content-Type: text/html", "-H",
                                           "Expect:",
                                           "--data-binary", "@" + uploadFile.string(), url_},
                                          "/dev/null", "/dev/null", (dir_ / "curl.err").string());
        if (!Succeeded(curl)) Fail("curl could not post to the stand-in: " + ReadAll(dir_ / "curl.err"));
        f.anchor[kUpload] = curl.seconds;
        ClearFolder(o_.gatewayOut);
        f.ours[kUpload] = Upload(uploadFile);
        ClearFolder(o_.gatewayOut);
        fs::remove(uploadFile, ec);

        std::string deletes = "BEGIN;\n";
        for (int i = 1; i <= rows; ++i) deletes += "DELETE FROM SMSBOKNINGAR WHERE ID = " + std::to_string(i) + ";\n";
        deletes += "COMMIT;\n";
        const fs::path script = dir_ / "deletes.sql";
        std::ofstream(script) << deletes;
        f.anchor[kDelete] = RunChild({"sqlite3", anchorDb.string()}, script.string()).seconds;
        if (CountRows(anchorDb) != 0) Fail("the sqlite3 shell left rows behind");

        t = SteadyClock::now();
        query.First();
        while (!query.Eof()) query.Delete();
        query.Close();
        f.ours[kDelete] = Since(t);
        connection.Close();
        if (CountRows(db) != 0) Fail("the Delete loop left rows behind");

        // The field text alone, on a fresh query of the anchor's copy of the table.
        Copy(master, anchorDb);
        bookings::TADOConnection again;
        again.SetConnectionString(bench::ConnectionStringFor(anchorDb));
        again.Open();
        bookings::TADOQuery rowsAgain("QSMSBOKNINGAR", again, "SELECT * FROM SMSBOKNINGAR");
        rowsAgain.Open();
        size_t chars = 0;
        t = SteadyClock::now();
        for (rowsAgain.First(); !rowsAgain.Eof(); rowsAgain.Next())
            for (int i = 0; i < rowsAgain.FieldCount(); ++i) chars += rowsAgain.Fields(i).AsString(settings_).size();
        f.fieldText = Since(t);
        if (chars == 0) Fail("no field text");
    }

    // Read and written in blocks of 1 MiB, as EncryptFile does, with nothing done to the bytes.
    static double FileCopy(const fs::path& from, const fs::path& to) {
        fs::remove(to);
        std::vector<char> buffer(size_t{1} << 20);
        const auto t = SteadyClock::now();
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) Fail("cannot copy " + from.string());
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
            if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) Fail("cannot write " + to.string());
        ::close(in);
        if (::close(out) != 0) Fail("cannot write " + to.string());
        const double s = Since(t);
        fs::remove(to);
        return s;
    }

    static double Memcpy(const std::string& bytes) {
        std::vector<char> to(bytes.size() + 8, 1);  // touched beforehand: the copy alone is timed
        const auto t = SteadyClock::now();
        std::memcpy(to.data(), bytes.data(), bytes.size());
        const double s = Since(t);
        volatile char sink = to[bytes.size() / 2];
        (void)sink;
        return s;
    }

    // A new connection each time, as the run's first POST after the probe's GETs makes one too
    // when the stand-in has closed the idle connection.
    double Upload(const fs::path& uploadFile) {
        net::THttpClient http;
        test::SetProgramCredentials(http);
        http.Request().Accept = "text/html, */*";
        http.Request().SetContentType("text/html");
        // The window's progress handlers format a status text for every block.
        std::string status;
        int64_t max = 0;
        http.OnWorkBegin = [&](net::TWorkMode, int64_t m) { max = m; };
        http.OnWork = [&](net::TWorkMode, int64_t n) {
            status = std::to_string(n) + " bytes of " + std::to_string(max) + " bytes.";
        };
        const auto t = SteadyClock::now();
        std::ifstream source(uploadFile, std::ios::binary);
        std::ostringstream reply;
        http.Post(url_, source, reply);
        http.Disconnect();
        const double s = Since(t);
        if (reply.str().find("Authentication is required!") == std::string::npos)
            Fail("the stand-in refused the upload: " + reply.str());
        return s;
    }

    void WholeTransfer(const fs::path& master, int rows, Figures& f) {
        const fs::path db = dir_ / "Tidora.db", err = dir_ / "transfer.err";
        Copy(master, db);
        const ChildResult r = RunChild({o_.sms, "--transfer"}, "/dev/null", "/dev/null", err.string());
        ClearFolder(o_.gatewayOut);
        const std::string messages = ReadAll(err);
        if (!Succeeded(r) || messages.find(std::to_string(rows) + " SMS överfördes!") == std::string::npos)
            Fail("tidoran-sms --transfer failed:\n" + messages);
        if (CountRows(db) != 0) Fail("tidoran-sms --transfer left rows behind");
        f.whole = r.seconds;
        f.wholeRssKiB = r.maxRssKiB;
    }

    Options o_;
    fs::path dir_;
    std::string url_;
    crypto::TBlowfishCipher cipher_;
    bookings::TFormatSettings settings_ = bookings::TFormatSettings::FromLocale();
};

// The best of each figure over the runs; memory and sizes from the last.
Figures Best(const std::vector<Figures>& runs) {
    Figures b = runs.front();
    for (const Figures& r : runs) {
        for (int s = 0; s < kStages; ++s) {
            b.ours[s] = std::min(b.ours[s], r.ours[s]);
            b.anchor[s] = std::min(b.anchor[s], r.anchor[s]);
        }
        b.whole = std::min(b.whole, r.whole);
        b.fileCopy = std::min(b.fileCopy, r.fileCopy);
        b.fieldText = std::min(b.fieldText, r.fieldText);
        b.wholeRssKiB = std::max(b.wholeRssKiB, r.wholeRssKiB);
    }
    return b;
}

std::string Thousands(long n) {
    const std::string digits = std::to_string(n);
    std::string s;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
        s += digits[i];
    }
    return s;
}

std::string Seconds(double s) {
    char buf[32];
    if (s < 0.01) std::snprintf(buf, sizeof buf, "%.2f ms", s * 1000);
    else if (s < 1) std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000);
    else std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) Fail("missing value after " + a);
        const std::string v = argv[++i];
        if (a == "--rows") {
            o.rows.clear();
            std::stringstream s(v);
            for (std::string n; std::getline(s, n, ',');) o.rows.push_back(std::stoi(n));
        } else if (a == "--repeat") o.repeat = std::max(1, std::stoi(v));
        else if (a == "--port") o.port = std::stoi(v);
        else if (a == "--ca") o.ca = v;
        else if (a == "--gateway-out") o.gatewayOut = v;
        else if (a == "--sms") o.sms = v;
        else if (a == "--work") o.work = v;
        else Fail("unknown option " + a);
    }
    if (o.port <= 0 || o.ca.empty() || o.gatewayOut.empty() || o.sms.empty() || o.work.empty())
        Fail("usage: transfer_bench --port P --ca CA.pem --gateway-out DIR --sms TIDORAN-SMS --work DIR "
             "[--rows N,N,...] [--repeat N]");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    fs::create_directories(o.work);
    // --transfer finds the database, its folder and the stand-in through these.
    const fs::path registry = fs::path(o.work) / "registry", programFolder = fs::path(o.work) / "program";
    fs::create_directories(programFolder);
    setenv("TIDORAN_REGISTRY", registry.c_str(), 1);
    setenv("TIDORAN_WORK_DIR", programFolder.c_str(), 1);
    setenv("TIDORAN_GATEWAY_HOSTS", ("127.0.0.1:" + std::to_string(o.port)).c_str(), 1);
    setenv("SSL_CERT_FILE", o.ca.c_str(), 1);
    const std::string dbPath = (fs::path(o.work) / "Tidora.db").string();
    if (!Succeeded(RunChild({o.sms, "--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", dbPath})) ||
        !Succeeded(RunChild({o.sms, "--reg-set", "HKLM", "SOFTWARE\\Verdalund\\SMSServer",
                             "AlwaysConnectedToInternet", "YES"})))
        Fail("cannot store the settings of the --transfer runs");

    Bench bench(o);
    std::map<int, Figures> best;
    std::printf("%-9s %-24s %11s %11s %7s  %s\n", "bookings", "stage", "ours", "anchor", "ratio", "anchor is");
    for (int rows : o.rows) {
        const fs::path master = fs::path(o.work) / ("master-" + std::to_string(rows) + ".db");
        MakeDatabase(master, rows);
        std::vector<Figures> runs;
        for (int i = 0; i < o.repeat; ++i) runs.push_back(bench.RunOnce(master, rows));
        fs::remove(master);
        const Figures f = best[rows] = Best(runs);
        double anchors = 0;
        for (int s = 0; s < kStages; ++s) {
            anchors += f.anchor[s];
            std::printf("%-9s %-24s %11s %11s %7.2f  %s\n", s == 0 ? Thousands(rows).c_str() : "", kStageNames[s],
                        Seconds(f.ours[s]).c_str(), Seconds(f.anchor[s]).c_str(), f.ours[s] / f.anchor[s],
                        kAnchorNames[s]);
        }
        std::printf("%-9s %-24s %11s %11s %7.2f  %s\n", "", "whole --transfer", Seconds(f.whole).c_str(),
                    Seconds(anchors).c_str(), f.whole / anchors, "sum of the anchors");
        const double batchMiB = static_cast<double>(f.batchBytes) / (1 << 20);
        const double rssMiB = static_cast<double>(f.wholeRssKiB) / 1024;
        const double limitMiB = 4 * batchMiB + 64;
        std::printf("%-9s %-24s %8.1f MiB %7.1f MiB %7.2f  %s (batch file %.1f MiB)\n", "", "peak memory --transfer",
                    rssMiB, limitMiB, rssMiB / limitMiB, "4 x batch file + 64 MiB", batchMiB);
        std::fflush(stdout);
    }

    std::printf("\nwrite the batch, of which the field text (every field of every row AsString):");
    for (int rows : o.rows)
        std::printf(" %s %s of %s;", Thousands(rows).c_str(), Seconds(best[rows].fieldText).c_str(),
                    Seconds(best[rows].ours[kWrite]).c_str());
    std::printf("\nencipher beside a plain copy of the batch file (read and written in 1 MiB blocks):");
    for (int rows : o.rows)
        std::printf(" %s %s vs %s (%.2f);", Thousands(rows).c_str(), Seconds(best[rows].ours[kEncipher]).c_str(),
                    Seconds(best[rows].fileCopy).c_str(), best[rows].ours[kEncipher] / best[rows].fileCopy);
    std::printf("\n");

    // Growth from one size to the next: times ten the bookings should take at most ten times as long.
    for (size_t i = 1; i < o.rows.size(); ++i) {
        const int a = o.rows[i - 1], b = o.rows[i];
        const Figures &fa = best[a], &fb = best[b];
        std::printf("growth %s -> %s bookings (x%.0f):", Thousands(a).c_str(), Thousands(b).c_str(),
                    static_cast<double>(b) / a);
        for (int s = 0; s < kStages; ++s) std::printf(" %s x%.1f,", kStageNames[s], fb.ours[s] / fa.ours[s]);
        std::printf(" whole --transfer x%.1f\n", fb.whole / fa.whole);
    }

    // The goals, at the largest size.
    const int largest = o.rows.back();
    const Figures& f = best[largest];
    std::string slow;
    double anchors = 0;
    for (int s = 0; s < kStages; ++s) {
        anchors += f.anchor[s];
        if (f.ours[s] > 2 * f.anchor[s]) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s%s %.2f", slow.empty() ? "" : ", ", kStageNames[s], f.ours[s] / f.anchor[s]);
            slow += buf;
        }
    }
    auto verdict = [](bool ok) { return ok ? "yes" : "NO"; };
    std::printf("\ngoals at %s bookings:\n", Thousands(largest).c_str());
    std::printf("  every stage within 2x of its anchor:              %s%s%s\n", verdict(slow.empty()),
                slow.empty() ? "" : " - ", slow.c_str());
    std::printf("  whole --transfer within 2x of the sum of anchors: %s (%.2f)\n", verdict(f.whole <= 2 * anchors),
                f.whole / anchors);
    if (o.rows.size() >= 2) {
        const int previous = o.rows[o.rows.size() - 2];
        const double growth = f.whole / best[previous].whole, size = static_cast<double>(largest) / previous;
        const std::string label = "time grows no worse than linearly from " + Thousands(previous) + ":";
        std::printf("  %-49s %s (x%.1f for x%.0f the bookings)\n", label.c_str(), verdict(growth <= size), growth, size);
    }
    const double rssMiB = static_cast<double>(f.wholeRssKiB) / 1024;
    const double limitMiB = 4 * static_cast<double>(f.batchBytes) / (1 << 20) + 64;
    std::printf("  peak memory under 4 x batch file + 64 MiB:        %s (%.1f of %.1f MiB)\n", verdict(rssMiB < limitMiB),
                rssMiB, limitMiB);
    return 0;
}
