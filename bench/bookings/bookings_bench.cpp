// Reads and deletes N bookings (default 100,000) of an SQLite booking table through the booking
// database layer, and the same with the sqlite3 shell, and prints rows per second and the ratios.
//   bookings_bench [rows] [sqlite3 shell]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/booking_table.h"
#include "bookings/bookings.h"

namespace fs = std::filesystem;
using namespace tidoran::bookings;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Shell(const std::string& shell, const fs::path& db, const std::string& script, const fs::path& scriptFile) {
    {
        std::ofstream out(scriptFile);
        out << script;
    }
    const std::string cmd = shell + " '" + db.string() + "' < '" + scriptFile.string() + "' > /dev/null";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return Seconds(t0, Clock::now());
}

long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const std::string shell = argc > 2 ? argv[2] : "sqlite3";
    const fs::path dir = fs::temp_directory_path() / ("tidoran-bookings-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path master = dir / "master.db", work = dir / "work.db", script = dir / "script.sql";
    tidoran::bench::MakeBookingDatabase(master, rows);
    TFormatSettings settings = TFormatSettings::FromLocale();
    settings.DateSeparator = '-';
    const long baseKiB = PeakKiB();

    // The shell: the same read, then the same deletes (one per row, by rowid as the program does)
    // in one run and one transaction.
    fs::copy_file(master, work, fs::copy_options::overwrite_existing);
    const double shellRead = Shell(shell, work, "SELECT * FROM SMSBOKNINGAR;\n", script);
    std::string deletes = "BEGIN;\n";
    for (int i = 1; i <= rows; ++i) deletes += "DELETE FROM SMSBOKNINGAR WHERE rowid = " + std::to_string(i) + ";\n";
    deletes += "COMMIT;\n";
    const double shellDelete = Shell(shell, work, deletes, script);
    const double shellEmpty = Shell(shell, work, "SELECT 1;\n", script);  // start-up alone

    // The program's way: open the query (reads every row), take every field as text, delete all.
    fs::copy_file(master, work, fs::copy_options::overwrite_existing);
    TADOConnection conn;
    conn.SetConnectionString(tidoran::bench::ConnectionStringFor(work));
    conn.Open();
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    const auto t0 = Clock::now();
    q.Open();
    const auto t1 = Clock::now();
    size_t chars = 0;
    for (q.First(); !q.Eof(); q.Next())
        for (int i = 0; i < q.FieldCount(); ++i) chars += q.Fields(i).AsString(settings).size();
    const auto t2 = Clock::now();
    const long readKiB = PeakKiB();
    q.First();
    int64_t deleted = 0;
    while (!q.Eof()) {
        q.Delete();
        ++deleted;
    }
    const auto t3 = Clock::now();
    q.Close();
    if (deleted != rows || q.Active()) {
        std::fprintf(stderr, "deleted %lld of %d\n", static_cast<long long>(deleted), rows);
        return 1;
    }

    const double open = Seconds(t0, t1), text = Seconds(t1, t2), del = Seconds(t2, t3);
    std::printf("bookings: %d rows, %zu characters of field text\n", rows, chars);
    std::printf("%-44s %10s %14s\n", "", "seconds", "rows/s");
    auto line = [&](const char* what, double s) { std::printf("%-44s %10.3f %14.0f\n", what, s, rows / s); };
    line("sqlite3 shell: SELECT * (output to /dev/null)", shellRead);
    line("query open (all rows into the copy)", open);
    line("query open + every field AsString", open + text);
    line("sqlite3 shell: one DELETE per row, one run", shellDelete);
    line("Delete until the end flag", del);
    std::printf("sqlite3 shell start-up alone: %.3f s\n", shellEmpty);
    std::printf("read ratio (open / shell):                   %.2f\n", open / shellRead);
    std::printf("read ratio (open + AsString / shell):        %.2f\n", (open + text) / shellRead);
    std::printf("delete ratio (Delete loop / shell):          %.2f\n", del / shellDelete);
    std::printf("read + delete ratio:                         %.2f\n", (open + text + del) / (shellRead + shellDelete));
    std::printf("peak memory: %ld KiB before opening, %ld KiB with the rows held\n", baseKiB, readKiB);
    fs::remove_all(dir);
    return 0;
}
