// Times a whole WriteBatchFile run over an SQLite booking table of ten columns (query open included)
// and shows the peak memory of the process beside the size of the batch file.
//
//   batch_file_bench [bookings] [folder]     (default: 100000, the system's temporary folder)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "batch/batch.h"
#include "bench/booking_table.h"
#include "bookings/bookings.h"
#include "common/clock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const fs::path dbFile = folder / "batch-bench.db";
    const fs::path batchFile = folder / "batch-bench.zi~";
    tidoran::bench::MakeBookingDatabase(dbFile, count);

    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    {
        tidoran::bookings::TADOConnection connection;
        connection.SetConnectionString(tidoran::bench::ConnectionStringFor(dbFile));
        connection.Open();
        tidoran::bookings::TADOQuery query("QSMSBOKNINGAR", connection, "SELECT * FROM SMSBOKNINGAR");
        query.Open();
        const auto opened = Clock::now();
        tidoran::FixedClock now(tidoran::EncodeDateTime({2026, 12, 12, 12, 0, 0, 0}));
        tidoran::batch::WriteBatchFile(batchFile, query, {"tB4-ok-mWz", "Hvm-Ra-qLe", "1", ""},
                                     tidoran::bookings::TFormatSettings::FromLocale(), now);
        const auto written = Clock::now();
        std::printf("%d bookings: query open %.1f ms, WriteBatchFile %.1f ms\n", count,
                    std::chrono::duration<double, std::milli>(opened - start).count(),
                    std::chrono::duration<double, std::milli>(written - opened).count());
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double batchMiB = static_cast<double>(fs::file_size(batchFile)) / (1 << 20);
    std::printf("batch file %.1f MiB; peak resident memory %.1f MiB (%.1f MiB before the run)\n", batchMiB,
                after.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0);
    fs::remove(dbFile);
    fs::remove(batchFile);
    return 0;
}
