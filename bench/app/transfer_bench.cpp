// The cost of one transfer run, stage by stage, each beside an anchor measured in the same run:
//
//   read the bookings    query open               the sqlite3 shell reading the same table
//   write the batch      WriteBatchFile           the same bytes line by line through stdio
//   encipher             EncryptFile              memcpy of the same bytes
//   upload               THttpClient::Post (TLS)  curl posting the same file to the same stand-in
//   delete the rows      the Delete loop          the sqlite3 shell deleting the same rows by key
//   history              each SMS as its section  the sqlite3 shell filling a sent-items table (WAL, one
//                        text, added in one       transaction, INSERT ... SELECT of each row's fields
//                        transaction              as KEY=value lines)
//   ledger               every row's key, the     the sqlite3 shell keeping a digest of each row in a
//                        accepted keys written    keyed table (synced, one transaction), looking them
//                        (synced), looked up and  up and forgetting them
//                        forgotten
//   whole --transfer     tidoran-sms as a process the sum of the anchors
//
// plus the peak memory (maximum resident set) of the --transfer process. Every figure is the median
// of several runs; each ratio is the median of the runs' own ratios, ours and its anchor measured
// one right after the other (paired), since the machine may be busy with other work. scripts/bench starts the gateway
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
#include "history/history.h"
#include "net/http.h"
#include "support/program_client.h"
#include "transfer/accepted_rows.h"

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

enum Stage { kRead, kWrite, kEncipher, kUpload, kDelete, kHistory, kLedger, kStages };
const char* const kStageNames[kStages] = {"read the bookings", "write the batch", "encipher", "upload (TLS, loopback)",
                                          "delete the rows", "history", "ledger"};
const char* const kAnchorNames[kStages] = {"sqlite3 shell SELECT *", "stdio write, line by line", "memcpy",
                                           "curl --data-binary", "sqlite3 shell DELETE by key",
                                           "sqlite3 shell INSERT ... SELECT of KEY=value lines",
                                           "sqlite3 shell: digests written (synced), looked up, deleted"};

struct Figures {
    double ours[kStages] = {};
    double anchor[kStages] = {};
    double ratio[kStages] = {};  // ours / anchor of the same run; the median of these is quoted
    double whole = 0;
    double wholeRatio = 0;       // whole / the sum of the run's anchors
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
        double anchors = 0;
        for (int s = 0; s < kStages; ++s) {
            f.ratio[s] = f.ours[s] / f.anchor[s];
            anchors += f.anchor[s];
        }
        f.wholeRatio = f.whole / anchors;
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
        HistoryAndLedger(db, master, query, batchFile, f);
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

    // The run's history and ledger work on the open query, each beside its shell anchor: the
    // history gets each SMS's section text as the batch writer hands it over, then all of them in one
    // transaction; the ledger gets every row's key, the accepted keys in one synced transaction,
    // their lookup and, once the rows are gone, their removal.
    void HistoryAndLedger(const fs::path& db, const fs::path& master, bookings::TADOQuery& query,
                          const fs::path& batchFile, Figures& f) {
        const fs::path historyFile = dir_ / "history.db", anchorHistory = dir_ / "anchor-history.db";
        for (const fs::path& p : {historyFile, anchorHistory})
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix);

        // The SMS as the writer hands them over (the writing itself is the batch stage's).
        std::vector<batch::SmsFields> handed;
        query.First();
        SystemClock clock;
        batch::WriteBatchFile(batchFile, query, {"tB4-ok-mWz", "Hvm-Ra-qLe", "1", ""}, settings_, clock, {},
                              [&](batch::SmsFields&& sms) { handed.push_back(std::move(sms)); });
        auto t = SteadyClock::now();
        {
            std::vector<std::string> sections;
            sections.reserve(handed.size());
            for (const batch::SmsFields& sms : handed) sections.push_back(history::SectionText(sms));
            history::History h(historyFile);
            history::Run run;
            run.outcome = history::Outcome::Sent;
            run.smsSent = static_cast<int64_t>(sections.size());
            h.AddSections(run, sections);
        }
        f.ours[kHistory] = Since(t);
        handed.clear();

        std::string columns, lines;
        for (int i = 0; i < query.FieldCount(); ++i) {
            const std::string& name = query.Fields(i).FieldName();
            columns += (i ? "," : "") + name;
            lines += (i ? " || char(10) || " : "") + ("'" + name + "=' || ifnull(" + name + ", '')");
        }
        lines += " || char(10) || 'KUNDLOPNR=1' || char(10) || 'SMSTEXT=1' || char(10)";
        const fs::path script = dir_ / "history.sql";
        std::ofstream(script) << "PRAGMA journal_mode=WAL;\n"
                                 "CREATE TABLE sent (run INTEGER, sms INTEGER, section TEXT, PRIMARY KEY (run, sms)) "
                                 "WITHOUT ROWID;\n"
                                 "ATTACH '" << master.string() << "' AS b;\n"
                                 "BEGIN;\nINSERT INTO sent SELECT 1, ID, " << lines << " FROM b.SMSBOKNINGAR;\nCOMMIT;\n";
        f.anchor[kHistory] = RunChild({"sqlite3", anchorHistory.string()}, script.string()).seconds;

        // The ledger: a key per row as the run makes them, kept, looked up and forgotten.
        const fs::path ledgerFile = dir_ / "ledger.db", anchorLedger = dir_ / "anchor-ledger.db";
        for (const fs::path& p : {ledgerFile, anchorLedger})
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix);
        const std::string database = "sqlite:" + db.string();
        t = SteadyClock::now();
        {
            std::vector<std::string> keys;
            for (query.First(); !query.Eof(); query.Next()) keys.push_back(transfer::RowKey(query));
            std::sort(keys.begin(), keys.end());
            history::History::LedgerKeys accepted;
            for (const std::string& k : keys) ++accepted.emplace_hint(accepted.end(), k, 0)->second;
            history::History h(ledgerFile);
            h.AddToLedger(database, accepted, "2030-01-01 00:00:00");
            if (h.Ledger(database).size() != accepted.size()) Fail("the ledger lost keys");
            h.ForgetLedger(database);
        }
        f.ours[kLedger] = Since(t);
        // A digest of each row's fields (SQLite's own hash of them, as 32 hex digits) in the same table.
        std::string fields;
        for (int i = 0; i < query.FieldCount(); ++i)
            fields += std::string(i ? " || char(31) || " : "") + "ifnull(" + query.Fields(i).FieldName() + ", '')";
        const fs::path ledgerScript = dir_ / "ledger.sql";
        std::ofstream(ledgerScript)
            << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n"
               "CREATE TABLE ledger (database TEXT NOT NULL, key TEXT NOT NULL, rows INTEGER NOT NULL, accepted TEXT "
               "NOT NULL, PRIMARY KEY (database, key)) WITHOUT ROWID;\n"
               "ATTACH '" << master.string() << "' AS b;\n"
               "BEGIN;\nINSERT INTO ledger SELECT '" << database << "', printf('%016x%016x', ID * 2654435761, length("
            << fields << ")), 1, '2030-01-01 00:00:00' FROM b.SMSBOKNINGAR;\nCOMMIT;\n"
               "SELECT count(*) FROM ledger WHERE database = '" << database << "';\n"
               "DELETE FROM ledger WHERE database = '" << database << "';\n";
        f.anchor[kLedger] = RunChild({"sqlite3", anchorLedger.string()}, ledgerScript.string()).seconds;
        query.First();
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
        // Each run finds the history as the first run did: empty.
        const fs::path history = dir_ / "registry" / "HKEY_LOCAL_MACHINE" / "history.db";
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(history.string() + suffix);
        // Through /usr/bin/time: a child of this process would carry this process's own peak in its
        // maximum resident set (the memory it shares until it executes the program counts).
        const fs::path peak = dir_ / "transfer.peak";
        const ChildResult r = RunChild({"/usr/bin/time", "-f", "%M", "-o", peak.string(), o_.sms, "--transfer"},
                                       "/dev/null", "/dev/null", err.string());
        ClearFolder(o_.gatewayOut);
        const std::string messages = ReadAll(err);
        if (!Succeeded(r) || messages.find(std::to_string(rows) + " SMS överfördes!") == std::string::npos)
            Fail("tidoran-sms --transfer failed:\n" + messages);
        if (CountRows(db) != 0) Fail("tidoran-sms --transfer left rows behind");
        f.whole = r.seconds;
        f.wholeRssKiB = std::atol(ReadAll(peak).c_str());
    }

    Options o_;
    fs::path dir_;
    std::string url_;
    crypto::TBlowfishCipher cipher_;
    bookings::TFormatSettings settings_ = bookings::TFormatSettings::FromLocale();
};

double MedianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of each figure over the runs, the ratios the medians of each run's own; memory the largest.
Figures Median(const std::vector<Figures>& runs) {
    Figures m = runs.front();
    auto median = [&](auto figure) {
        std::vector<double> v;
        for (const Figures& r : runs) v.push_back(figure(r));
        return MedianOf(v);
    };
    for (int s = 0; s < kStages; ++s) {
        m.ours[s] = median([s](const Figures& r) { return r.ours[s]; });
        m.anchor[s] = median([s](const Figures& r) { return r.anchor[s]; });
        m.ratio[s] = median([s](const Figures& r) { return r.ratio[s]; });
    }
    m.whole = median([](const Figures& r) { return r.whole; });
    m.wholeRatio = median([](const Figures& r) { return r.wholeRatio; });
    m.fileCopy = median([](const Figures& r) { return r.fileCopy; });
    m.fieldText = median([](const Figures& r) { return r.fieldText; });
    for (const Figures& r : runs) m.wholeRssKiB = std::max(m.wholeRssKiB, r.wholeRssKiB);
    return m;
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
    // The customer's identity, as an administrator provisions it: the password on standard input.
    const fs::path customerFile = fs::path(o.work) / "customer.conf", password = fs::path(o.work) / "password";
    setenv("TIDORAN_CUSTOMER_FILE", customerFile.c_str(), 1);
    std::ofstream(password) << "Hvm-Ra-qLe\n";
    if (!Succeeded(RunChild({o.sms, "--set-customer", "Folktandvården Bänk", "1", "tB4-ok-mWz"}, password.string())))
        Fail("cannot store the customer's identity");
    fs::remove(password);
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
        const Figures f = best[rows] = Median(runs);
        double anchors = 0;
        for (int s = 0; s < kStages; ++s) {
            anchors += f.anchor[s];
            std::printf("%-9s %-24s %11s %11s %7.2f  %s\n", s == 0 ? Thousands(rows).c_str() : "", kStageNames[s],
                        Seconds(f.ours[s]).c_str(), Seconds(f.anchor[s]).c_str(), f.ratio[s], kAnchorNames[s]);
        }
        std::printf("%-9s %-24s %11s %11s %7.2f  %s\n", "", "whole --transfer", Seconds(f.whole).c_str(),
                    Seconds(anchors).c_str(), f.wholeRatio, "sum of the anchors");
        const double batchMiB = static_cast<double>(f.batchBytes) / (1 << 20);
        const double rssMiB = static_cast<double>(f.wholeRssKiB) / 1024;
        const double limitMiB = 2 * batchMiB + 32;
        std::printf("%-9s %-24s %8.1f MiB %7.1f MiB %7.2f  %s (batch file %.1f MiB)\n", "", "peak memory --transfer",
                    rssMiB, limitMiB, rssMiB / limitMiB, "2 x batch file + 32 MiB", batchMiB);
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
    for (int s = 0; s < kStages; ++s) {
        if (f.ratio[s] > 1.5) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s%s %.2f", slow.empty() ? "" : ", ", kStageNames[s], f.ratio[s]);
            slow += buf;
        }
    }
    auto verdict = [](bool ok) { return ok ? "yes" : "NO"; };
    std::printf("\ngoals at %s bookings (medians of %d runs):\n", Thousands(largest).c_str(), o.repeat);
    std::printf("  every stage within 1.5x of its anchor:            %s%s%s\n", verdict(slow.empty()),
                slow.empty() ? "" : " - ", slow.c_str());
    std::printf("  whole --transfer within 1.0x of the anchors' sum: %s (%.2f)\n", verdict(f.wholeRatio <= 1.0),
                f.wholeRatio);
    if (o.rows.size() >= 2) {
        const int previous = o.rows[o.rows.size() - 2];
        const double growth = f.whole / best[previous].whole, size = static_cast<double>(largest) / previous;
        const std::string label = "growth from " + Thousands(previous) + " at most x" +
                                  std::to_string(static_cast<int>(size)) + ".5:";
        std::printf("  %-49s %s (x%.1f for x%.0f the bookings)\n", label.c_str(), verdict(growth <= size + 0.5), growth,
                    size);
    }
    const double rssMiB = static_cast<double>(f.wholeRssKiB) / 1024;
    const double limitMiB = 2 * static_cast<double>(f.batchBytes) / (1 << 20) + 32;
    std::printf("  peak memory within 2 x batch file + 32 MiB:       %s (%.1f of %.1f MiB)\n", verdict(rssMiB <= limitMiB),
                rssMiB, limitMiB);
    return 0;
}
