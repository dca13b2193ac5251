// The accepted-rows protocol without a window: the rows of an accepted upload are deleted only as
// they were read, and a journal left by a run cut short is finished before anything is sent again.
// Over a real SQLite file and real PostgreSQL and MariaDB servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "transfer/rows.h"
#include "bookings/bookings.h"
#include "support/sqlite_db.h"
#include "support/testsupport.h"
#include "tests/bookings/server_db.h"
#include "batch/batch.h"
#include "transfer/transfer.h"

using namespace tidoran;
using namespace tidoran::transfer;
namespace fs = std::filesystem;

namespace {

std::string ConnStr(const std::string& dataSource) {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + dataSource + ";Persist Security Info=False";
}

class TransferRows : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            const std::string path = (dir.path() / "Tidora.db").string();
            exec = [path](const std::string& sql) { test::SqliteDb(path).Exec(sql); };
            count = [path](const std::string& sql) { return test::SqliteDb(path).Scalar(sql); };
            conn.SetConnectionString(ConnStr(path));
        } else {
            server = bookings::test::MakeDatabase(GetParam());
            other = std::make_unique<bookings::test::OdbcExec>(server->DataSource());
            exec = [this](const std::string& sql) { other->Exec(sql); };
            count = [this](const std::string& sql) { return other->Scalar(sql); };
            conn.SetConnectionString(ConnStr(server->DataSource()));
        }
        // No AUTOINCREMENT: a new row may take the key of a deleted one.
        exec("CREATE TABLE SMSBOKNINGAR (ID integer PRIMARY KEY, SMSDATUM varchar(20), NAMN varchar(20), "
             "PRIS decimal(10,2), VIKT double precision)");
        fs::create_directories(dir.path() / "work");
    }

    void Add(int id, const std::string& name, const std::string& date = "2026-12-13 09:30") {
        exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(id) + ", '" + date + "', '" + name +
             "', 349.50, 0.1)");
    }
    std::string Ids() {
        std::string ids;
        for (int id = 1; id <= 10; ++id)
            if (count("SELECT COUNT(*) FROM SMSBOKNINGAR WHERE ID = " + std::to_string(id)) == 1)
                ids += (ids.empty() ? "" : ",") + std::to_string(id);
        return ids;
    }

    test::TempDir dir;
    std::unique_ptr<bookings::test::Database> server;
    std::unique_ptr<bookings::test::OdbcExec> other;  // the calendar program
    std::function<void(const std::string&)> exec;
    std::function<long long(const std::string&)> count;
    bookings::TADOConnection conn;
};

TEST_P(TransferRows, OnlyTheRowsUnchangedSinceTheyWereReadAreDeleted) {
    for (int id = 1; id <= 5; ++id) Add(id, "namn" + std::to_string(id));
    bookings::TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR ORDER BY ID");
    q.Open();
    // While the upload is under way: booking 2 moves, 4 is replaced under its key, 6 is new.
    exec("UPDATE SMSBOKNINGAR SET SMSDATUM = '2026-12-14 10:00' WHERE ID = 2");
    exec("DELETE FROM SMSBOKNINGAR WHERE ID = 4");
    Add(4, "namn4", "2026-12-15 08:00");
    Add(6, "namn6");
    const Deletions d = DeleteRows(q, {true, true, true, true, true});
    EXPECT_EQ(d.deleted, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(d.changed, 2);
    EXPECT_EQ(d.refused, 0);
    q.Close();
    EXPECT_EQ(Ids(), "2,4,6");
    // The next run reads them as they are now.
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(q.FieldByName("SMSDATUM").AsString(bookings::TFormatSettings{}), "2026-12-14 10:00");
}

TEST_P(TransferRows, OnlyTheMarkedRowsAreDeleted) {
    for (int id = 1; id <= 4; ++id) Add(id, "namn" + std::to_string(id));
    bookings::TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR ORDER BY ID");
    q.Open();
    const Deletions d = DeleteRows(q, {false, true, false, true});
    EXPECT_EQ(d.deleted, (std::vector<bool>{false, true, false, true}));
    q.Close();
    EXPECT_EQ(Ids(), "1,3");
}

TEST_P(TransferRows, TransferLockKeepsASecondConnectionOut) {
    Add(1, "namn1");
    bookings::TADOConnection second;
    second.SetConnectionString(conn.ConnectionString());
    {
        std::optional<DatabaseTransferLock> held = DatabaseTransferLock::TryAcquire(conn, dir / "fallback.lock");
        ASSERT_TRUE(held);
        EXPECT_FALSE(DatabaseTransferLock::TryAcquire(second, dir / "fallback.lock"));
    }
    EXPECT_TRUE(DatabaseTransferLock::TryAcquire(second, dir / "fallback.lock"));  // given back at the end of the run
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TransferRows, ::testing::Values("sqlite", "postgresql", "mariadb"),
                         [](const auto& info) { return info.param; });

// A row the database refuses to delete (a trigger of the calendar's) stays; the others go, also
// those grouped in the same transaction with it.
TEST(Deletions, ARefusedRowStaysAndTheOthersGo) {
    test::TempDir dir;
    const std::string path = (dir.path() / "t.db").string();
    {
        test::SqliteDb db(path);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, NAMN TEXT)");
        for (int id = 1; id <= 5; ++id) db.Exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(id) + ", 'n')");
        db.Exec("CREATE TRIGGER keep BEFORE DELETE ON SMSBOKNINGAR WHEN OLD.ID IN (2, 3) "
                "BEGIN SELECT RAISE(ABORT, 'bokningen får inte tas bort'); END");
    }
    bookings::TADOConnection conn;
    conn.SetDataSource(path);
    bookings::TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR ORDER BY ID");
    q.Open();
    const Deletions d = DeleteRows(q, std::vector<bool>(5, true));
    EXPECT_EQ(d.deleted, (std::vector<bool>{true, false, false, true, true}));
    EXPECT_EQ(d.refused, 2);
    EXPECT_NE(d.firstRefusal.find("bokningen får inte tas bort"), std::string::npos) << d.firstRefusal;
    q.Close();
    EXPECT_EQ(test::SqliteDb(path).Scalar("SELECT group_concat(ID, '') FROM SMSBOKNINGAR"), 23);
}

TEST(TransferSummary, CountsTheSmsSentAndThePassedBookingsRemoved) {
    const std::pair<TransferCounts, const char*> cases[] = {
        {{0, 0, 0}, "0 SMS överfördes!"},
        {{3, 0, 2}, "3 SMS överfördes!"},
        {{2, 1, 0}, "2 SMS överfördes!\r1 passerad bokning togs bort utan att skickas."},
        {{0, 5, 0}, "0 SMS överfördes!\r5 passerade bokningar togs bort utan att skickas."},
    };
    for (const auto& [counts, text] : cases) EXPECT_EQ(TransferSummary(counts.sent, counts.passedRemoved), text);
}

TEST(ColumnNames, OnlyNamesThatCanStandAsAKeyOfTheBatchPass) {
    test::TempDir dir;
    const std::string path = (dir.path() / "t.db").string();
    const std::pair<const char*, bool> cases[] = {
        {"MOBILNR", true},  {"Namn på kund", true}, {"a[b", true},  {"a;b", true},   {"", true},
        {"A\r\nB", false},  {"A\nB", false},        {"A\rB", false}, {"B=C", false}, {"D]", false},
        {"[E", false},      {";F", false},
        // An INI reader skips leading blanks and control characters before it looks at a line.
        {" [Message", false}, {"\t;x", false}, {"\x01[SMS1", false}, {" MOBILNR", true},
    };
    for (const auto& [name, passes] : cases) {
        SCOPED_TRACE(name);
        std::string quoted;
        for (const char* c = name; *c; ++c) quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
        {
            test::SqliteDb db(path);
            db.Exec("DROP TABLE IF EXISTS T");
            db.Exec("CREATE TABLE T (ID INTEGER, \"" + quoted + "\" TEXT)");
        }
        bookings::TADOConnection conn;
        conn.SetConnectionString(ConnStr(path));
        bookings::TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM T");
        q.Open();
        if (passes) {
            EXPECT_NO_THROW(CheckColumnNames(q));
        } else {
            try {
                CheckColumnNames(q);
                ADD_FAILURE() << "passed";
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message().rfind("Kolumnen \"" + batch::CleanFieldText(name) + "\" i SMSBOKNINGAR", 0), 0u)
                    << e.Message();
            }
        }
    }
}

}  // namespace
