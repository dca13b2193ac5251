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

class PostgresDatabase final : public Database {
public:
    PostgresDatabase() {
        std::ifstream in(std::string(TIDORAN_PG_STATE) + "/port");
        if (!(in >> port_)) throw std::runtime_error("the PostgreSQL test server is not running (fixture bookings_pg)");
        static std::atomic<int> counter{0};
        name_ = "tidoran_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        OdbcExec(Server("postgres")).Exec("CREATE DATABASE " + name_);
    }
    ~PostgresDatabase() override {
        try {
            OdbcExec(Server("postgres")).Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }
    std::string DataSource() const override { return Server(name_); }

private:
    std::string Server(const std::string& db) const {
        return std::string("DRIVER=") + TIDORAN_PSQL_ODBC_DRIVER + ";Server=127.0.0.1;Port=" + std::to_string(port_) +
               ";Database=" + db + ";UID=postgres";
    }
    int port_ = 0;
    std::string name_;
};

class MariaDatabase final : public Database {
public:
    MariaDatabase() {
        std::ifstream in(std::string(TIDORAN_MARIADB_STATE) + "/port");
        if (!(in >> port_)) throw std::runtime_error("the MariaDB test server is not running (fixture bookings_mariadb)");
        static std::atomic<int> counter{0};
        name_ = "tidoran_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        OdbcExec(Server("")).Exec("CREATE DATABASE " + name_);
    }
    ~MariaDatabase() override {
        try {
            OdbcExec(Server("")).Exec("DROP DATABASE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    std::string DataSource() const override { return Server(name_); }

private:
    std::string Server(const std::string& db) const {
        return std::string("DRIVER=") + TIDORAN_MARIADB_ODBC_DRIVER + ";SERVER=127.0.0.1;PORT=" + std::to_string(port_) +
               ";DATABASE=" + db + ";UID=root;PWD=";
    }
    int port_ = 0;
    std::string name_;
};

// "sqliteodbc", "postgresql" or "mariadb".
inline std::unique_ptr<Database> MakeDatabase(const std::string& kind) {
    if (kind == "postgresql") return std::make_unique<PostgresDatabase>();
    if (kind == "mariadb") return std::make_unique<MariaDatabase>();
    return std::make_unique<SqliteOdbcDatabase>();
}

}  // namespace tidoran::bookings::test
