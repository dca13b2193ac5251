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
    AcceptedRowsJournal journal{(dir.path() / "work").string() + "/"};
    fs::path JournalPath() const { return dir.path() / "work" / kJournalFileName; }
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
    const TransferCounts counts = DeleteAcceptedRows(q, journal, {true, true, true, true, false});
    EXPECT_EQ(counts.sent, 4);
    EXPECT_EQ(counts.passedRemoved, 1);
    EXPECT_EQ(counts.kept, 2);
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(Ids(), "2,4,6");
    EXPECT_FALSE(fs::exists(JournalPath()));
    // The next run reads them as they are now.
    q.Open();
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(q.FieldByName("SMSDATUM").AsString(bookings::TFormatSettings{}), "2026-12-14 10:00");
}

TEST_P(TransferRows, JournalOfARunCutShortIsFinishedAsTheRowsWereRead) {
    for (int id = 1; id <= 4; ++id) Add(id, "namn" + std::to_string(id));
    {
        // A run whose upload was accepted wrote its journal and died before deleting.
        bookings::TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR ORDER BY ID");
        q.Open();
        std::vector<std::string> keys;
        for (int i = 0; i < 3; ++i, q.Next()) keys.push_back(RowKey(q));
        journal.Write(keys);
    }
    exec("UPDATE SMSBOKNINGAR SET NAMN = 'ändrad' WHERE ID = 2");
    bookings::TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR ORDER BY ID");
    FinishAcceptedDeletions(q, journal);
    EXPECT_EQ(Ids(), "2,4");  // the changed row and the one never delivered stay
    EXPECT_FALSE(fs::exists(JournalPath()));
    EXPECT_FALSE(q.Active());
    FinishAcceptedDeletions(q, journal);  // no journal: nothing to do
    EXPECT_EQ(Ids(), "2,4");
}

TEST_P(TransferRows, TransferLockKeepsASecondConnectionOut) {
    Add(1, "namn1");
    bookings::TADOConnection second;
    second.SetConnectionString(conn.ConnectionString());
    {
        std::optional<DatabaseTransferLock> held = DatabaseTransferLock::TryAcquire(conn);
        ASSERT_TRUE(held);
        EXPECT_FALSE(DatabaseTransferLock::TryAcquire(second));
    }
    EXPECT_TRUE(DatabaseTransferLock::TryAcquire(second));  // given back at the end of the run
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TransferRows, ::testing::Values("sqlite", "postgresql", "mariadb"),
                         [](const auto& info) { return info.param; });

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
