// WriteBatchFile alone, on the table of ten columns that scripts/bench uses, run several times over
// one open query, beside its anchor (the same bytes written line by line through stdio) and the
// field text alone. For profiling the stage without the rest of a run:
//
//   batch_write_bench [bookings] [runs] [folder]     (default: 100000, 7, the temporary folder)
#include <sqlite3.h>

#include "bench/booking_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "batch/batch.h"
#include "bookings/bookings.h"
#include "common/clock.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "batch_write_bench: %s\n", what);
    std::exit(2);
}

void MakeDatabase(const fs::path& path, int rows) {
    try {
        tidoran::bench::MakeBookingDatabase(path, rows);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

double Since(SteadyClock::time_point t) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    const fs::path db = folder / "batch-write-bench.db", batchFile = folder / "batch-write-bench.zi~";
    MakeDatabase(db, rows);
    tidoran::bookings::TFormatSettings f = tidoran::bookings::TFormatSettings::FromLocale();
    f.DateSeparator = '-';
    f.ShortDateFormat = "yyyy/mm/dd";

    tidoran::bookings::TADOConnection connection;
    connection.SetConnectionString(tidoran::bench::ConnectionStringFor(db));
    connection.Open();
    tidoran::bookings::TADOQuery query("QSMSBOKNINGAR", connection, "SELECT * FROM SMSBOKNINGAR");
    query.Open();
    tidoran::SystemClock clock;

    double best = 1e9, anchor = 1e9, text = 1e9;
    size_t chars = 0;
    for (int r = 0; r < runs; ++r) {
        query.First();
        auto t = SteadyClock::now();
        tidoran::batch::WriteBatchFile(batchFile, query, {"tB4-ok-mWz", "Hvm-Ra-qLe", "1", ""}, f, clock);
        best = std::min(best, Since(t));
        std::ifstream in(batchFile, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        anchor = std::min(anchor, 1000 * tidoran::bench::PlainWriteSeconds(folder / "batch-write-bench.plain", s.str()));

        std::string value;
        t = SteadyClock::now();
        for (query.First(); !query.Eof(); query.Next())
            for (int i = 0; i < query.FieldCount(); ++i) {
                value.clear();
                query.Fields(i).AppendString(value, f);
                chars += value.size();
            }
        text = std::min(text, Since(t));
    }
    std::printf("%d bookings, best of %d: WriteBatchFile %.1f ms, stdio write of the same bytes %.1f ms (%.2f); "
                "field text alone (AppendString) %.1f ms\n",
                rows, runs, best, anchor, best / anchor, text);
    fs::remove(batchFile);
    query.Close();
    connection.Close();
    fs::remove(db);
    return chars > 0 ? 0 : 1;
}
