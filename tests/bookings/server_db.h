#pragma once
// A fresh database of one ODBC driver for a test: a file of the SQLite ODBC driver, or a database on
// the PostgreSQL or MariaDB server that the fixture `bookings_pg` started on 127.0.0.1. A target
// that uses it defines TIDORAN_SQLITE_ODBC_DRIVER, TIDORAN_PSQL_ODBC_DRIVER, TIDORAN_PG_STATE,
// TIDORAN_MARIADB_ODBC_DRIVER and TIDORAN_MARIADB_STATE.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/bookings/odbc_util.h"
#include "tests/support/testsupport.h"

namespace tidoran::bookings::test {

// One database of one driver, fresh for each test.
class Database {
public:
    virtual ~Database() = default;
    virtual std::string DataSource() const = 0;  // the ODBC connection string
};

class SqliteOdbcDatabase final : public Database {
public:
    std::string DataSource() const override {
        return std::string("DRIVER=") + TIDORAN_SQLITE_ODBC_DRIVER + ";Database=" + (dir_ / "bookings.db").string();
    }

private:
    tidoran::test::TempDir dir_;
};

// A database of its own, made on a server that the fixture started, and dropped again.
class ServerDatabase final : public Database {
public:
    struct Server {
        const char* name;       // for the message when it is not running
        const char* stateDir;   // where the fixture wrote its port
        std::string (*connectionString)(int port, const std::string& database);
        const char* adminDatabase;
        const char* dropSuffix;
    };
    explicit ServerDatabase(const Server& server) : server_(server) {
        std::ifstream in(std::string(server.stateDir) + "/port");
        if (!(in >> port_))
            throw std::runtime_error(std::string("the ") + server.name + " test server is not running (fixture bookings_pg)");
        static std::atomic<int> counter{0};
        name_ = "tidoran_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        OdbcExec(server.connectionString(port_, server.adminDatabase)).Exec("CREATE DATABASE " + name_);
    }
    ~ServerDatabase() override {
        try {
            OdbcExec(server_.connectionString(port_, server_.adminDatabase))
                .Exec("DROP DATABASE IF EXISTS " + name_ + server_.dropSuffix);
        } catch (...) {
        }
    }
    std::string DataSource() const override { return server_.connectionString(port_, name_); }

private:
    Server server_;
    int port_ = 0;
    std::string name_;
};

inline const ServerDatabase::Server kPostgres{
    "PostgreSQL", TIDORAN_PG_STATE,
    [](int port, const std::string& db) {
        return std::string("DRIVER=") + TIDORAN_PSQL_ODBC_DRIVER + ";Server=127.0.0.1;Port=" + std::to_string(port) +
               ";Database=" + db + ";UID=postgres";
    },
    "postgres", " WITH (FORCE)"};

inline const ServerDatabase::Server kMariaDb{
    "MariaDB", TIDORAN_MARIADB_STATE,
    [](int port, const std::string& db) {
        return std::string("DRIVER=") + TIDORAN_MARIADB_ODBC_DRIVER + ";SERVER=127.0.0.1;PORT=" + std::to_string(port) +
               ";DATABASE=" + db + ";UID=root;PWD=";
    },
    "", ""};

// "sqliteodbc", "postgresql" or "mariadb".
inline std::unique_ptr<Database> MakeDatabase(const std::string& kind) {
    if (kind == "postgresql") return std::make_unique<ServerDatabase>(kPostgres);
    if (kind == "mariadb") return std::make_unique<ServerDatabase>(kMariaDb);
    return std::make_unique<SqliteOdbcDatabase>();
}

}  // namespace tidoran::bookings::test
