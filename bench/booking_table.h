#pragma once
// What the benchmarks share: the booking table (ten columns, as a clinic's calendar leaves them,
// every booking due in the future, some marked "F"), the connection string that opens it, and the
// anchor of writing the batch. Failures throw std::runtime_error.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tidoran::bench {

inline std::string ConnectionStringFor(const std::filesystem::path& database) {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + database.string() + ";Persist Security Info=False";
}

// Seconds to write `bytes` to a new `file` line by line through a stdio buffer: what writing the
// batch costs at least. The file is removed afterwards.
inline double PlainWriteSeconds(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::remove(file);
    const auto t = std::chrono::steady_clock::now();
    std::FILE* out = std::fopen(file.c_str(), "wb");
    bool ok = out != nullptr;
    for (size_t at = 0; ok && at < bytes.size();) {
        const size_t end = std::min(bytes.find('\n', at), bytes.size() - 1) + 1;
        ok = std::fwrite(bytes.data() + at, 1, end - at, out) == end - at;
        at = end;
    }
    if (out && std::fclose(out) != 0) ok = false;
    if (!ok) throw std::runtime_error("plain write of " + file.string());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::filesystem::remove(file);
    return s;
}

inline void MakeBookingDatabase(const std::filesystem::path& path, int rows) {
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
    auto exec = [db](const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
            throw std::runtime_error(err ? err : "sqlite3_exec");
    };
    exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, SENDSMS TEXT(1), MOBILNR TEXT(20), "
         "NAMN TEXT(50), KLINIK TEXT(50), BEHANDLARE TEXT(50), MEDDELANDE MEMO, PRIS CURRENCY, BEKRAFTAD YESNO)");
    exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO SMSBOKNINGAR VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr);
    const char* names[] = {"Åsa Öberg", "Per Ärlig", "Märta Ång", "Olle Svensson", "Lena Björk"};
    const char* clinics[] = {"Tandvården Centrum", "Tandvården Söder", "Tandvården Norr"};
    for (int i = 1; i <= rows; ++i) {
        const std::string phone = "070" + std::to_string(1000000 + (i * 7919) % 9000000);
        const std::string text = "Välkommen till din tid hos oss på måndag kl 14.30. Bokning " + std::to_string(i) +
                                 ". Återbud senast dagen före.";
        sqlite3_bind_int(st, 1, i);
        sqlite3_bind_double(st, 2, 47484.0 + i / 96.0);  // from 1 January 2030, every quarter of an hour
        sqlite3_bind_text(st, 3, i % 3 ? "F" : "", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, phone.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, names[i % 5], -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6, clinics[i % 3], -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 7, names[(i + 2) % 5], -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 8, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 9, (i % 900) + 0.5);
        sqlite3_bind_int(st, 10, i % 2);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
    sqlite3_close(db);
}

}  // namespace tidoran::bench
