// The booking database through real ODBC drivers: the SQLite ODBC driver, psqlODBC against a
// PostgreSQL server and MariaDB Connector/ODBC against a MariaDB server, both of which the test
// fixtures started on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "bookings/bookings.h"
#include "tests/bookings/field_text.h"
#include "tests/bookings/odbc_util.h"
#include "tests/bookings/server_db.h"
#include "tests/bookings/settings_util.h"
#include "tests/support/testsupport.h"

namespace tidoran::bookings {
namespace {

using test::OdbcExec;

using tidoran::test::ConnStr;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

using test::Database;

class OdbcBookings : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        db = test::MakeDatabase(GetParam());
        other = std::make_unique<OdbcExec>(db->DataSource());
    }
    void TearDown() override { other.reset(); }

    void MakeBookings(int n) {
        other->Exec("CREATE TABLE SMSBOKNINGAR (ID integer PRIMARY KEY, SMSDATUM timestamp, SENDSMS varchar(1), "
                    "MOBIL varchar(20))");
        for (int i = 1; i <= n; ++i)
            other->Exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(i) + ", '2011-03-15 14:30:00', 'F', '070" +
                        std::to_string(i) + "')");
    }

    std::unique_ptr<Database> db;
    std::unique_ptr<OdbcExec> other;  // the calendar program
    const TFormatSettings format = CommaClock24();
};

using test::TextCase;

// Each driver's own mapping of SQL types.
const TextCase kPostgresCases[] = {
    {"varchar(20)", "'  Hej Åsa  '", 202, "  Hej Åsa  ", "  Hej Åsa  "},
    {"text", "'r1' || chr(13) || chr(10) || 'r2'", 203, "r1\r\nr2", "r1\r\nr2"},
    {"int2", "-5", 2, "-5", "-5"},
    {"int4", "1234567", 3, "1234567", "1234567"},
    {"int8", "9007199254740993", 20, "9007199254740993", "9007199254740993"},
    {"float4", "0.1", 4, "0,100000001490116", "0.100000001490116"},
    {"float8", "1.5", 5, "1,5", "1.5"},
    {"float8", "0.0001", 5, "0,0001", "0.0001"},
    {"float8", "0.00001", 5, "1E-5", "1E-5"},
    {"float8", "2E20", 5, "2E20", "2E20"},
    {"numeric(19,4)", "100", 131, "100", "100"},
    {"numeric(19,4)", "12.25", 131, "12,25", "12.25"},
    {"numeric(30,8)", "1234567890123456789012.45", 131, "1234567890123456789012,45", "1234567890123456789012.45"},
    {"numeric(10,6)", "-0.000001", 131, "-0,000001", "-0.000001"},
    {"boolean", "true", 11, "True", "True"},
    {"boolean", "false", 11, "False", "False"},
    {"timestamp", "'2011-03-15 00:00:00'", 135, "2011-03-15", "2011-03-15"},
    {"timestamp", "'2011-03-15 00:00:00.5'", 135, "2011-03-15", "2011-03-15"},
    {"timestamp", "'2011-03-15 14:30:00'", 135, "2011-03-15 14:30:00", "2011-03-15 2:30:00 PM"},
    {"date", "'2011-03-15'", 133, "2011-03-15", "2011-03-15"},
    {"time", "'14:30:00'", 134, "14:30:00", "2:30:00 PM"},
    {"time", "'00:00:00'", 134, "00:00:00", "12:00:00 AM"},
    {"uuid", "'6f9619ff-8b86-d011-b42d-00c04fc964ff'", 72, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
     "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {"bytea", "'\\x48e5'", 205, "H\u00e5", "H\u00e5"},
};

const TextCase kSqliteOdbcCases[] = {
    {"varchar(20)", "'  Hej Åsa  '", 200, "  Hej Åsa  ", "  Hej Åsa  "},
    {"text", "'r1' || char(13, 10) || 'r2'", 201, "r1\r\nr2", "r1\r\nr2"},
    {"smallint", "-5", 2, "-5", "-5"},
    {"integer", "1234567", 3, "1234567", "1234567"},
    {"bigint", "9007199254740993", 20, "9007199254740993", "9007199254740993"},
    {"double", "1.5", 5, "1,5", "1.5"},
    {"double", "0.0001", 5, "0,0001", "0.0001"},
    {"double", "0.00001", 5, "1E-5", "1E-5"},
    {"double", "2E20", 5, "2E20", "2E20"},
    {"bit", "1", 11, "True", "True"},
    {"bit", "0", 11, "False", "False"},
    {"datetime", "'2011-03-15 00:00:00'", 135, "2011-03-15", "2011-03-15"},
    {"datetime", "'2011-03-15 14:30:00'", 135, "2011-03-15 14:30:00", "2011-03-15 2:30:00 PM"},
    {"date", "'2011-03-15'", 133, "2011-03-15", "2011-03-15"},
    {"time", "'14:30:00'", 134, "14:30:00", "2:30:00 PM"},
    {"varbinary", "X'48006900'", 204, "Hi", "Hi"},
};

const TextCase kMariaCases[] = {
    {"varchar(20)", "'  Hej Åsa  '", 202, "  Hej Åsa  ", "  Hej Åsa  "},
    {"text", "concat('r1', char(13), char(10), 'r2')", 203, "r1\r\nr2", "r1\r\nr2"},
    {"smallint", "-5", 2, "-5", "-5"},
    {"int", "1234567", 3, "1234567", "1234567"},
    {"bigint", "9007199254740993", 20, "9007199254740993", "9007199254740993"},
    {"float", "0.1", 4, "0,100000001490116", "0.100000001490116"},
    {"double", "1.5", 5, "1,5", "1.5"},
    {"double", "46701234567", 5, "46701234567", "46701234567"},
    {"double", "0.00001", 5, "1E-5", "1E-5"},
    {"decimal(19,4)", "12.25", 14, "12,25", "12.25"},
    {"decimal(30,8)", "1234567890123456789012.45", 14, "1234567890123456789012,45", "1234567890123456789012.45"},
    {"datetime", "'2011-03-15 00:00:00'", 135, "2011-03-15", "2011-03-15"},
    {"datetime", "'2011-03-15 14:30:00'", 135, "2011-03-15 14:30:00", "2011-03-15 2:30:00 PM"},
    {"date", "'2011-03-15'", 133, "2011-03-15", "2011-03-15"},
    {"time", "'14:30:00'", 134, "14:30:00", "2:30:00 PM"},
    {"varbinary(10)", "X'48006900'", 204, "Hi", "Hi"},
};

TEST_P(OdbcBookings, FieldTextsUnderTwoRegions) {
    const std::span<const TextCase> cases = GetParam() == "postgresql" ? std::span<const TextCase>(kPostgresCases)
                                            : GetParam() == "mariadb"  ? std::span<const TextCase>(kMariaCases)
                                                                       : std::span<const TextCase>(kSqliteOdbcCases);
    const test::TextTable t = test::MakeTextTable(cases);
    other->Exec(t.create);
    other->Exec(t.values);
    other->Exec(t.nulls);

    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("Q", conn, "SELECT * FROM T");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    test::ExpectFieldTexts(q, cases);
}

TEST_P(OdbcBookings, BookingsReadAndCounted) {
    MakeBookings(3);
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery count("ANTALSMSBOKNINGAR", conn, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR");
    count.Open();
    EXPECT_EQ(count.FieldByName("ANTALPOSTER").AsInteger(), 3);
    count.Close();
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    EXPECT_DOUBLE_EQ(q.FieldByName("smsdatum").AsDateTime(), 40617 + 14.5 / 24);
    EXPECT_EQ(q.FieldByName("SendSms").AsString(format), "F");
    EXPECT_THAT([&] { q.FieldByName("SAKNAS"); },
                testing::ThrowsMessage<EDatabaseError>(testing::StrEq("QSMSBOKNINGAR: Field 'SAKNAS' not found")));
}

TEST_P(OdbcBookings, DeletingToTheEndDeletesExactlyTheRowsRead) {
    MakeBookings(20);
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    other->Exec("INSERT INTO SMSBOKNINGAR VALUES (21, '2011-03-16 10:00:00', 'F', 'ny')");
    int deleted = 0;
    while (!q.Eof()) {
        EXPECT_EQ(q.FieldByName("ID").AsInteger(), deleted + 1);
        q.Delete();
        ++deleted;
        if (deleted == 10) other->Exec("INSERT INTO SMSBOKNINGAR VALUES (22, '2011-03-16 10:00:00', 'F', 'ny')");
    }
    EXPECT_EQ(deleted, 20);
    EXPECT_EQ(q.RecordCount(), 0);
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 2);
    EXPECT_EQ(other->Scalar("SELECT MIN(ID) FROM SMSBOKNINGAR"), 21);
    EXPECT_THAT([&] { q.Delete(); },
                testing::ThrowsMessage<EDatabaseError>(
                    testing::StrEq("QSMSBOKNINGAR: Cannot perform this operation on an empty dataset")));
}

TEST_P(OdbcBookings, RowChangedSinceItWasReadStays) {
    MakeBookings(4);
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR ORDER BY ID");
    q.Open();
    // Another program changes row 1, replaces row 2 under the same key and deletes row 3.
    other->Exec("UPDATE SMSBOKNINGAR SET MOBIL = 'ändrad' WHERE ID = 1");
    other->Exec("DELETE FROM SMSBOKNINGAR WHERE ID = 2");
    other->Exec("INSERT INTO SMSBOKNINGAR VALUES (2, '2011-03-16 09:00:00', 'F', '0702')");
    other->Exec("DELETE FROM SMSBOKNINGAR WHERE ID = 3");
    for (int id = 1; id <= 3; ++id) {
        try {
            q.Delete();
            ADD_FAILURE() << "row " << id << " was deleted";
        } catch (const ERowChanged& e) {
            EXPECT_STREQ(e.what(),
                         "Row cannot be located for updating. Some values may have been changed since it was last read.");
        }
        q.Next();
    }
    q.Delete();  // row 4, as it was read
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 2);
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR WHERE ID = 4"), 0);
    EXPECT_EQ(q.RecordCount(), 3);
}

TEST_P(OdbcBookings, NumbersKeepTheirStoredValue) {
    other->Exec("CREATE TABLE N (id integer, d double precision, n numeric(12,2), b bigint)");
    other->Exec("INSERT INTO N VALUES (1, 46701234567, 349.50, 46701234567)");
    other->Exec("INSERT INTO N VALUES (2, 123.45, -0.05, 9007199254740993)");
    other->Exec("INSERT INTO N VALUES (3, 1.5e300, 0, 0)");
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("Q", conn, "SELECT * FROM N ORDER BY id");
    q.Open();
    const TFormatSettings point = PointClock12();
    const char* expected[][3] = {{"46701234567", "349.5", "46701234567"},
                                 {"123.45", "-0.05", "9007199254740993"},
                                 {"1.5E300", "0", "0"}};
    for (const auto& row : expected) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(q.Fields(i + 1).AsString(point), row[i]) << q.Fields(0).AsString(point);
        q.Next();
    }
    // And every one of those rows is found again by its values.
    q.First();
    while (!q.Eof()) q.Delete();
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM N"), 0);
}

TEST_P(OdbcBookings, OneTransferLockPerDatabase) {
    MakeBookings(1);
    TADOConnection first, second;
    first.SetConnectionString(ConnStr(db->DataSource()));
    second.SetConnectionString(ConnStr(db->DataSource()));
    ASSERT_TRUE(first.TryLockTransfer());
    if (GetParam() == "sqliteodbc") {
        // No lock that every client of the driver shares: the per-folder run lock guards alone.
        EXPECT_TRUE(second.TryLockTransfer());
        return;
    }
    EXPECT_FALSE(second.TryLockTransfer());
    first.UnlockTransfer();
    EXPECT_TRUE(second.TryLockTransfer());
    EXPECT_FALSE(first.TryLockTransfer());
    second.Close();  // the server gives it back with the session, once it has seen the session end
    bool taken = false;
    for (int attempt = 0; attempt < 100 && !(taken = first.TryLockTransfer()); ++attempt) usleep(50000);
    EXPECT_TRUE(taken);
}

TEST_P(OdbcBookings, WithoutPrimaryKeyRowsAreFoundByAllTheirValues) {
    other->Exec("CREATE TABLE NOPK (a varchar(10), b integer, f float, t timestamp, n numeric(10,2))");
    other->Exec("INSERT INTO NOPK VALUES ('x', 1, 0.1, '2011-03-15 14:30:00.25', 1.5)");
    other->Exec("INSERT INTO NOPK VALUES (NULL, 2, NULL, NULL, NULL)");
    other->Exec("INSERT INTO NOPK VALUES ('dup', 3, 1.5, NULL, 2.25)");
    other->Exec("INSERT INTO NOPK VALUES ('dup', 3, 1.5, NULL, 2.25)");
    other->Exec("INSERT INTO NOPK VALUES ('y', 4, NULL, '2011-03-15 00:00:00', NULL)");
    // A row differing from the first only in one value stays.
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("Q", conn, "SELECT * FROM NOPK ORDER BY b");
    q.Open();
    other->Exec("INSERT INTO NOPK VALUES ('x', 1, 0.1, '2011-03-15 14:30:00.25', 1.75)");
    q.Delete();
    q.Delete();
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM NOPK"), 4);
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM NOPK WHERE b = 2"), 0);
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM NOPK WHERE b = 1"), 1);
    try {
        q.Delete();
        FAIL() << "two equal rows were deleted";
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(),
                     "Key column information is insufficient or incorrect. Too many rows were affected by update.");
    }
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM NOPK WHERE b = 3"), 2);
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(q.FieldByName("a").AsString(format), "dup");
    q.Next();
    q.Next();
    q.Delete();
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM NOPK"), 3);
}

TEST_P(OdbcBookings, EveryKindOfValueFindsItsRowWithoutAKey) {
    if (GetParam() == "postgresql") {
        other->Exec("CREATE TABLE K (u uuid, by bytea, bo boolean, d date, tm time, f4 float4, tx text, ts timestamp)");
        other->Exec("INSERT INTO K VALUES ('6f9619ff-8b86-d011-b42d-00c04fc964ff', '\\x00ff41', true, "
                    "'2011-03-15', '14:30:00', 0.1, 'rad1' || chr(10) || 'rad2', '2011-03-15 14:30:00.123456')");
        other->Exec("INSERT INTO K VALUES ('6f9619ff-8b86-d011-b42d-00c04fc964fe', '\\x00ff42', false, "
                    "'2011-03-16', '14:30:01', 0.2, 'x', '2011-03-15 14:30:00.123457')");
    } else if (GetParam() == "mariadb") {
        other->Exec("CREATE TABLE K (bi varbinary(10), bo bit, d date, tm time, f4 float, f double, tx text, "
                    "ts datetime(6), n decimal(10,3))");
        other->Exec("INSERT INTO K VALUES (X'00ff41', 1, '2011-03-15', '14:30:00', 0.1, 0.1, "
                    "concat('rad1', char(10), 'rad2'), '2011-03-15 14:30:00.123456', 1.5)");
        other->Exec("INSERT INTO K VALUES (X'00ff42', 0, '2011-03-16', '14:30:01', 0.2, 0.2, 'x', "
                    "'2011-03-15 14:30:00.123457', -2.25)");
    } else {
        other->Exec("CREATE TABLE K (by varbinary, bo bit, d date, tm time, f double, tx text, ts timestamp)");
        other->Exec("INSERT INTO K VALUES (X'00ff41', 1, '2011-03-15', '14:30:00', 0.1, 'rad1' || char(10) || 'rad2', "
                    "'2011-03-15 14:30:00.123')");
        other->Exec("INSERT INTO K VALUES (X'00ff42', 0, '2011-03-16', '14:30:01', 0.2, 'x', '2011-03-15 14:30:00.124')");
    }
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("Q", conn, "SELECT * FROM K");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    q.Delete();
    q.Delete();
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM K"), 0);
}

TEST_P(OdbcBookings, MissingTableGivesTheDriversText) {
    TADOConnection conn;
    conn.SetConnectionString(ConnStr(db->DataSource()));
    TADOQuery q("ANTALSMSBOKNINGAR", conn, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR");
    try {
        q.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        const std::string msg = Lower(e.what());
        EXPECT_NE(msg.find("smsbokningar"), std::string::npos) << e.what();
        EXPECT_TRUE(msg.find("no such table") != std::string::npos || msg.find("does not exist") != std::string::npos ||
                    msg.find("doesn't exist") != std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(q.Active());
}

TEST_P(OdbcBookings, RowLockedByAnotherWriterGivesAnErrorAndStays) {
    MakeBookings(2);
    TADOConnection conn;
    conn.SetBusyTimeout(1000);
    conn.SetConnectionString(ConnStr(db->DataSource() + (GetParam() == "sqliteodbc" ? ";Timeout=1000" : "")));
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    other->BeginTransaction();
    other->Exec("UPDATE SMSBOKNINGAR SET SENDSMS = 'F', MOBIL = '0701' WHERE ID = 1");  // locked, values as read
    try {
        q.Delete();
        FAIL();
    } catch (const EDatabaseError& e) {
        const std::string msg = Lower(e.what());
        EXPECT_TRUE(msg.find("lock") != std::string::npos || msg.find("timeout") != std::string::npos ||
                    msg.find("cancel") != std::string::npos)
            << e.what();
    }
    other->EndTransaction(true);
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 2);
    EXPECT_EQ(q.RecordCount(), 2);
    q.Delete();
    EXPECT_EQ(other->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcBookings, ::testing::Values("sqliteodbc", "postgresql", "mariadb"),
                         [](const auto& info) { return info.param; });

TEST(OdbcConnection, FailuresCarryTheDriverManagersText) {
    TADOConnection conn;
    conn.SetConnectionString(ConnStr("DRIVER=/nonexistent/libnothing.so;Database=x"));
    try {
        conn.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libnothing.so"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(conn.Connected());
    conn.SetConnectionString(ConnStr("DSN=tidoran_no_such_dsn"));
    try {
        conn.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Data source name not found"), std::string::npos) << e.what();
    }
}

TEST(OdbcConnection, RefusedServerConnection) {
    // A port nobody listens on: bind one and close it again.
    TADOConnection conn;
    conn.SetBusyTimeout(2000);
    conn.SetConnectionString(ConnStr(std::string("DRIVER=") + TIDORAN_PSQL_ODBC_DRIVER +
                                     ";Server=127.0.0.1;Port=1;Database=x;UID=postgres"));
    try {
        conn.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(Lower(e.what()).find("connect"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tidoran::bookings
