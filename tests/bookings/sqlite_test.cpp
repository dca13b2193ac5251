// The booking database over real SQLite files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bookings/bookings.h"
#include "common/clock.h"
#include "tests/bookings/field_text.h"
#include "tests/bookings/settings_util.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/testsupport.h"

namespace tidoran::bookings {
namespace {

using tidoran::test::SqliteDb;
using tidoran::test::TempDir;

using tidoran::test::ConnStr;

using test::TextCase;

// 15 March 2011 is day 40617 after 30 December 1899.
const TextCase kTextCases[] = {
    {"TEXT", "'  Hej  '", TFieldClass::WideString, "  Hej  ", "  Hej  "},
    {"NVARCHAR(20)", "'Åsa Öberg'", TFieldClass::WideString, "Åsa Öberg", "Åsa Öberg"},
    {"VARCHAR(10)", "CAST(X'41004200' AS TEXT)", TFieldClass::WideString, "A", "A"},
    {"TEXT", "1.5", TFieldClass::WideString, "1.5", "1.5"},
    {"", "'untyped'", TFieldClass::WideString, "untyped", "untyped"},
    {"WEIRDTYPE", "42", TFieldClass::WideString, "42", "42"},
    {"TEXT", "CAST(X'C5736120D662657267' AS TEXT)", TFieldClass::WideString, "Åsa Öberg", "Åsa Öberg"},
    {"MEMO", "'rad1' || char(13, 10) || 'rad2'", TFieldClass::WideMemo, "rad1\r\nrad2", "rad1\r\nrad2"},
    {"LONGTEXT", "'x'", TFieldClass::WideMemo, "x", "x"},
    {"BYTE", "200", TFieldClass::Word, "200", "200"},
    {"SHORT", "-5", TFieldClass::Smallint, "-5", "-5"},
    {"LONG", "-5", TFieldClass::Integer, "-5", "-5"},
    {"INTEGER", "1234567", TFieldClass::Integer, "1234567", "1234567"},
    {"COUNTER", "7", TFieldClass::Integer, "7", "7"},
    {"BIGINT", "9007199254740993", TFieldClass::Largeint, "9007199254740993", "9007199254740993"},
    {"DOUBLE", "1.5", TFieldClass::Float, "1,5", "1.5"},
    {"DOUBLE", "0.0001", TFieldClass::Float, "0,0001", "0.0001"},
    {"DOUBLE", "0.00001", TFieldClass::Float, "1E-5", "1E-5"},
    {"FLOAT", "2E20", TFieldClass::Float, "2E20", "2E20"},
    {"DOUBLE", "-1234.5678", TFieldClass::Float, "-1234,5678", "-1234.5678"},
    {"DOUBLE", "0.1 + 0.2", TFieldClass::Float, "0,3", "0.3"},
    {"DOUBLE", "1e14", TFieldClass::Float, "100000000000000", "100000000000000"},
    {"DOUBLE", "1e15", TFieldClass::Float, "1E15", "1E15"},
    {"DOUBLE", "123456789012345678", TFieldClass::Float, "1,23456789012346E17", "1.23456789012346E17"},
    {"DOUBLE", "0", TFieldClass::Float, "0", "0"},
    {"SINGLE", "0.1", TFieldClass::Float, "0,100000001490116", "0.100000001490116"},
    {"REAL", "1.5", TFieldClass::Float, "1,5", "1.5"},
    {"CURRENCY", "100", TFieldClass::BCD, "100", "100"},
    {"CURRENCY", "12.25", TFieldClass::BCD, "12,25", "12.25"},
    {"MONEY", "-0.0001", TFieldClass::BCD, "-0,0001", "-0.0001"},
    {"CURRENCY", "1e17", TFieldClass::BCD, "100000000000000000", "100000000000000000"},
    {"DECIMAL(10,2)", "12.5", TFieldClass::BCD, "12,5", "12.5"},
    {"NUMERIC(19,4)", "0.1", TFieldClass::BCD, "0,1", "0.1"},
    {"NUMERIC(28,10)", "1.25", TFieldClass::FMTBCD, "1,25", "1.25"},
    {"DECIMAL(30,6)", "0.000001", TFieldClass::FMTBCD, "0,000001", "0.000001"},
    {"DECIMAL(10,6)", "-2.5", TFieldClass::FMTBCD, "-2,5", "-2.5"},
    {"YESNO", "1", TFieldClass::Boolean, "True", "True"},
    {"BIT", "0", TFieldClass::Boolean, "False", "False"},
    {"BOOLEAN", "-1", TFieldClass::Boolean, "True", "True"},
    {"DATETIME", "40617", TFieldClass::DateTime, "2011-03-15", "2011-03-15"},
    {"DATETIME", "40617 + 0.5 / 86400", TFieldClass::DateTime, "2011-03-15", "2011-03-15"},
    {"DATETIME", "40617.5", TFieldClass::DateTime, "2011-03-15 12:00:00", "2011-03-15 12:00:00 PM"},
    {"DATE", "'2011-03-15 14:30:00'", TFieldClass::DateTime, "2011-03-15 14:30:00", "2011-03-15 2:30:00 PM"},
    {"TIMESTAMP", "'2011-03-15 00:00:00.500'", TFieldClass::DateTime, "2011-03-15", "2011-03-15"},
    {"TIME", "'2011-03-15T07:05:09'", TFieldClass::DateTime, "2011-03-15 07:05:09", "2011-03-15 7:05:09 AM"},
    {"DATETIME", "'2011-03-15 00:30'", TFieldClass::DateTime, "2011-03-15 00:30:00", "2011-03-15 12:30:00 AM"},
    {"DATETIME", "'not a date'", TFieldClass::DateTime, "not a date", "not a date"},
    {"GUID", "'{6F9619FF-8B86-D011-B42D-00C04FC964FF}'", TFieldClass::Guid, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
     "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {"UNIQUEIDENTIFIER", "X'FF19966F868B11D0B42D00C04FC964FF'", TFieldClass::Guid,
     "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
    {"VARBINARY(10)", "X'48006900'", TFieldClass::VarBytes, "Hi", "Hi"},
    {"BINARY", "X'4100E5000042'", TFieldClass::VarBytes, "A\u00e5\u4200", "A\u00e5\u4200"},
    {"BINARY", "X'410042'", TFieldClass::VarBytes, "AB", "AB"},
    {"LONGBINARY", "X'48E580'", TFieldClass::Blob, "H\u00e5\u20ac", "H\u00e5\u20ac"},
    {"OLEOBJECT", "X'41'", TFieldClass::Blob, "A", "A"},
};

class SqliteBookings : public ::testing::Test {
protected:
    void SetUp() override {
        path = (dir / "bookings.db").string();
        conn.SetConnectionString(ConnStr(path));
    }

    // SMSBOKNINGAR with ids 1..n.
    void MakeBookings(int n, const std::string& journal = "delete") {
        SqliteDb db(path);
        db.Exec("PRAGMA journal_mode=" + journal);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID COUNTER PRIMARY KEY, SMSDATUM DATETIME, SENDSMS TEXT(1), "
                "MOBIL TEXT(20))");
        db.Exec("BEGIN");
        for (int i = 1; i <= n; ++i)
            db.Exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(i) + ", 40617.5, 'F', '070" +
                    std::to_string(i) + "')");
        db.Exec("COMMIT");
    }

    TempDir dir;
    std::string path;
    const TFormatSettings format = CommaClock24();
    TADOConnection conn;  // on `path`, not yet open
};

TEST_F(SqliteBookings, EveryFieldClassAsTextUnderTwoRegions) {
    {
        SqliteDb db(path);
        const test::TextTable t = test::MakeTextTable(kTextCases);
        db.Exec(t.create);
        db.Exec(t.values);
        db.Exec(t.nulls);
    }
    TADOQuery q("Q", conn, "SELECT * FROM T");
    q.Open();
    test::ExpectFieldTexts(q, kTextCases);
}

TEST_F(SqliteBookings, AdoTypeCodesFollowTheDeclaredTypes) {
    {
        SqliteDb db(path);
        db.Exec("CREATE TABLE T (a TEXT(50), b MEMO, c BYTE, d SHORT, e LONG, f BIGINT, g SINGLE, h DOUBLE, "
                "i CURRENCY, j DECIMAL(18,2), k YESNO, l DATETIME, m GUID, n VARBINARY, o LONGBINARY, p)");
        db.Exec("INSERT INTO T (a) VALUES ('x')");
    }
    TADOQuery q("Q", conn, "SELECT * FROM T");
    q.Open();
    const int expected[] = {202, 203, 17, 2, 3, 20, 4, 5, 6, 131, 11, 7, 72, 204, 205, 202};
    ASSERT_EQ(q.FieldCount(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < q.FieldCount(); ++i) EXPECT_EQ(q.Fields(i).DataType(), expected[i]) << q.Fields(i).FieldName();
}

TEST_F(SqliteBookings, ReadsDateTimesAndIntegers) {
    {
        SqliteDb db(path);
        db.Exec("CREATE TABLE T (d DATETIME, n LONG, t TEXT, f DOUBLE)");
        db.Exec("INSERT INTO T VALUES (40617.5, 42, '2011-03-15 14:30:00', 2.5)");
        db.Exec("INSERT INTO T VALUES ('not a date', NULL, 'x', NULL)");
    }
    TADOQuery q("Q", conn, "SELECT * FROM T");
    q.Open();
    EXPECT_DOUBLE_EQ(q.FieldByName("d").AsDateTime(), 40617.5);
    EXPECT_EQ(q.FieldByName("n").AsInteger(), 42);
    EXPECT_NEAR(q.FieldByName("t").AsDateTime(), 40617 + 14.5 / 24, 1e-9);
    EXPECT_EQ(q.FieldByName("f").AsInteger(), 3);  // rounded, as a float read as an integer is
    q.Next();
    EXPECT_THAT([&] { q.FieldByName("d").AsDateTime(); },
                testing::ThrowsMessage<EConvertError>(
                    testing::StrEq("'not a date' is not a valid date and time (in the row where d is 'not a date')")));
    EXPECT_EQ(q.FieldByName("n").AsInteger(), 0);
    EXPECT_THROW(q.FieldByName("t").AsInteger(), EConvertError);
}

TEST_F(SqliteBookings, CountQueryGivesAnInteger) {
    MakeBookings(3);
    TADOQuery count("ANTALSMSBOKNINGAR", conn, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR");
    count.Open();
    EXPECT_EQ(count.FieldByName("ANTALPOSTER").AsInteger(), 3);
    EXPECT_EQ(count.FieldByName("antalposter").AsString(format), "3");
    EXPECT_EQ(count.FieldByName("ANTALPOSTER").FieldClass(), TFieldClass::Integer);
    count.Close();
    {
        SqliteDb db(path);
        db.Exec("DELETE FROM SMSBOKNINGAR");
    }
    count.Open();
    EXPECT_EQ(count.FieldByName("ANTALPOSTER").AsInteger(), 0);
    EXPECT_EQ(count.RecordCount(), 1);
}

TEST_F(SqliteBookings, FieldByNameIgnoresCaseAndNamesAMissingField) {
    MakeBookings(1);
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    EXPECT_EQ(&q.FieldByName("smsdatum"), &q.Fields(1));
    EXPECT_EQ(q.FieldByName("SendSms").AsString(format), "F");
    EXPECT_THAT([&] { q.FieldByName("SAKNAS"); },
                testing::ThrowsMessage<EDatabaseError>(testing::StrEq("QSMSBOKNINGAR: Field 'SAKNAS' not found")));
}

TEST_F(SqliteBookings, FieldByNameFoldsSwedishLetters) {
    {
        SqliteDb db(path);
        db.Exec("CREATE TABLE T (\"ÅTERKOM\" TEXT)");
        db.Exec("INSERT INTO T VALUES ('ja')");
    }
    TADOQuery q("Q", conn, "SELECT * FROM T");
    q.Open();
    EXPECT_EQ(q.FieldByName("återkom").AsString(format), "ja");
}

TEST_F(SqliteBookings, MissingColumnIsReportedWhenRead) {
    {
        SqliteDb db(path);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID COUNTER PRIMARY KEY, SENDSMS TEXT)");
        db.Exec("INSERT INTO SMSBOKNINGAR VALUES (1, 'F')");
    }
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    EXPECT_THROW(
        {
            try {
                q.FieldByName("SMSDATUM");
            } catch (const EDatabaseError& e) {
                EXPECT_STREQ(e.what(), "QSMSBOKNINGAR: Field 'SMSDATUM' not found");
                throw;
            }
        },
        EDatabaseError);
    q.Close();
    TADOQuery named("Q", conn, "SELECT SMSDATUM FROM SMSBOKNINGAR");
    EXPECT_THAT([&] { named.Open(); },
                testing::ThrowsMessage<EDatabaseError>(testing::StrEq("no such column: SMSDATUM")));
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 1);
}

TEST_F(SqliteBookings, DeletingToTheEndDeletesExactlyTheRowsRead) {
    MakeBookings(50);
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 50);
    {
        // The calendar program adds bookings after the query has read its rows.
        SqliteDb calendar(path);
        calendar.Exec("INSERT INTO SMSBOKNINGAR VALUES (51, 40618, 'F', 'ny')");
        calendar.Exec("INSERT INTO SMSBOKNINGAR VALUES (52, 40618, 'F', 'ny')");
    }
    int deleted = 0;
    std::thread calendarThread;
    q.First();
    while (!q.Eof()) {
        const int64_t id = q.FieldByName("ID").AsInteger();
        EXPECT_EQ(id, deleted + 1);
        q.Delete();
        ++deleted;
        EXPECT_EQ(q.RecordCount(), 50 - deleted);
        if (deleted == 25) {
            // Meanwhile the calendar program waits for its turn to write.
            calendarThread = std::thread([this] {
                SqliteDb calendar(path);
                calendar.SetBusyTimeout(20000);
                calendar.Exec("INSERT INTO SMSBOKNINGAR VALUES (53, 40618, 'F', 'ny')");
            });
        }
    }
    calendarThread.join();
    EXPECT_EQ(deleted, 50);
    EXPECT_EQ(q.RecordCount(), 0);
    SqliteDb check(path);
    EXPECT_EQ(check.Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 3);
    EXPECT_EQ(check.Scalar("SELECT MIN(ID) FROM SMSBOKNINGAR"), 51);
    EXPECT_THAT([&] { q.Delete(); },
                testing::ThrowsMessage<EDatabaseError>(
                    testing::StrEq("QSMSBOKNINGAR: Cannot perform this operation on an empty dataset")));
}

TEST_F(SqliteBookings, DeleteStandsOnTheFollowingRowAndIsVisibleToOthers) {
    MakeBookings(3, "wal");
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    q.Next();
    q.Delete();  // row 2
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 3);
    q.First();  // ends the group of deletions
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    SqliteDb other(path);
    EXPECT_EQ(other.Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR WHERE ID = 2"), 0);
    EXPECT_EQ(other.Text("PRAGMA journal_mode"), "wal");  // left as the file has it
    q.Next();
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 3);
    q.Delete();
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(other.Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 1);
}

TEST_F(SqliteBookings, DeleteOfARowAnotherProgramRemovedIsRefused) {
    MakeBookings(3);
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    q.Delete();  // row 1
    q.First();   // ends the group of deletions
    SqliteDb(path).Exec("DELETE FROM SMSBOKNINGAR WHERE ID = 2");
    try {
        q.Delete();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(),
                     "Row cannot be located for updating. Some values may have been changed since it was last read.");
    }
    // Row 1 stays deleted, row 3 stays.
    SqliteDb check(path);
    EXPECT_EQ(check.Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 1);
    EXPECT_EQ(check.Scalar("SELECT ID FROM SMSBOKNINGAR"), 3);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 2);
}

TEST_F(SqliteBookings, OnlyRowsThatStillHoldEveryValueReadAreDeleted) {
    {
        SqliteDb db(path);
        // No AUTOINCREMENT: a new row may take the rowid of a deleted one.
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBIL TEXT(20), "
                "TEXTEN MEMO, F DOUBLE, B BLOB, X)");
        db.Exec("INSERT INTO SMSBOKNINGAR VALUES (1, 40617.5, 46701234567, 'a', 0.1, X'00ff', NULL)");
        db.Exec("INSERT INTO SMSBOKNINGAR VALUES (2, '2011-03-15 14:30', '070', 'b', NULL, NULL, 7)");
        db.Exec("INSERT INTO SMSBOKNINGAR VALUES (3, 40617.5, '070', 'c', 1.5, NULL, 'x')");
        db.Exec("INSERT INTO SMSBOKNINGAR VALUES (4, 40617.5, '070', 'd', 2.5, NULL, NULL)");
        db.Exec("INSERT INTO SMSBOKNINGAR VALUES (5, 40617.5, '070', 'Åsa', 3.5, NULL, NULL)");
    }
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    {
        SqliteDb calendar(path);
        calendar.Exec("UPDATE SMSBOKNINGAR SET SMSDATUM = 40618, TEXTEN = 'ny tid' WHERE ID = 3");  // moved
        calendar.Exec("DELETE FROM SMSBOKNINGAR WHERE ID = 4");                                      // replaced
        calendar.Exec("INSERT INTO SMSBOKNINGAR VALUES (4, 40617.5, '070', 'D', 2.5, NULL, NULL)");
        calendar.Exec("UPDATE SMSBOKNINGAR SET TEXTEN = 'åsa' WHERE ID = 5");  // letter case counts
        calendar.Exec("INSERT INTO SMSBOKNINGAR VALUES (6, 40617.5, '070', 'new', NULL, NULL, NULL)");
    }
    std::vector<int64_t> kept;
    while (!q.Eof()) {
        const int64_t id = q.FieldByName("ID").AsInteger();
        try {
            q.Delete();
        } catch (const ERowChanged& e) {
            EXPECT_STREQ(e.what(),
                         "Row cannot be located for updating. Some values may have been changed since it was last read.");
            kept.push_back(id);
            q.Next();
        }
    }
    EXPECT_EQ(kept, (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(q.RecordCount(), 3);
    SqliteDb check(path);
    EXPECT_EQ(check.Text("SELECT group_concat(ID) FROM (SELECT ID FROM SMSBOKNINGAR ORDER BY ID)"), "3,4,5,6");
}

// What is stored comes back as the same value, whichever storage class holds it.
TEST_F(SqliteBookings, NumbersKeepTheirStoredValue) {
    const struct {
        const char* declared;
        const char* literal;
        int adoType;
        const char* text;
    } cases[] = {
        {"REAL", "46701234567", 5, "46701234567"},
        {"REAL", "123.45", 5, "123.45"},
        {"REAL", "1.5e300", 5, "1.5E300"},
        {"REAL", "0.1 + 0.2", 5, "0.3"},
        {"FLOAT", "123456789.123", 5, "123456789.123"},
        {"DOUBLE", "-2.5e-7", 5, "-2.5E-7"},
        {"DOUBLE PRECISION", "46701234567", 5, "46701234567"},
        {"SINGLE", "123.45", 4, "123.449996948242"},
        {"NUMERIC", "349.50", 5, "349.5"},
        {"DECIMAL", "349.50", 5, "349.5"},
        {"NUMERIC", "46701234567", 20, "46701234567"},
        {"NUMERIC", "9007199254740993", 20, "9007199254740993"},
        {"NUMERIC", "'tolv'", 20, "tolv"},
        {"DECIMAL(10,2)", "349.50", 131, "349.5"},
        {"DECIMAL(10,2)", "349.456", 131, "349.46"},
        {"NUMERIC(18,4)", "0.0001", 131, "0.0001"},
        {"NUMERIC(28,10)", "1.25", 131, "1.25"},
        {"INTEGER", "46701234567", 3, "46701234567"},
        {"TEXT", "46701234567", 202, "46701234567"},
        {"TEXT", "123.45", 202, "123.45"},
    };
    const TFormatSettings point = PointClock12();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.declared) + " " + c.literal);
        {
            SqliteDb db(path);
            db.Exec("DROP TABLE IF EXISTS T");
            db.Exec(std::string("CREATE TABLE T (v ") + c.declared + ")");
            db.Exec(std::string("INSERT INTO T VALUES (") + c.literal + ")");
        }
        TADOQuery q("Q", conn, "SELECT * FROM T");
        q.Open();
        EXPECT_EQ(q.Fields(0).DataType(), c.adoType);
        EXPECT_EQ(q.Fields(0).AsString(point), c.text);
        q.Close();
        conn.Close();
    }
}

TEST_F(SqliteBookings, DatesOutsideTheCalendarAreConversionErrorsNamingTheRow) {
    {
        SqliteDb db(path);
        db.Exec("CREATE TABLE T (ID INTEGER, d DATETIME)");
        db.Exec("INSERT INTO T VALUES (1, 40617.5)");
        db.Exec("INSERT INTO T VALUES (2, 1e12)");
        db.Exec("INSERT INTO T VALUES (3, -1e12)");
        db.Exec("INSERT INTO T VALUES (4, 9e999)");
        db.Exec("INSERT INTO T VALUES (5, -657435)");   // 0099-12-31
        db.Exec("INSERT INTO T VALUES (6, 2958466)");   // 10000-01-01
        db.Exec("INSERT INTO T VALUES (7, '0099-12-31')");
        db.Exec("INSERT INTO T VALUES (8, -657434)");   // 0100-01-01
        db.Exec("INSERT INTO T VALUES (9, 2958465.99)");  // 9999-12-31 23:45:36
    }
    TADOQuery q("Q", conn, "SELECT * FROM T ORDER BY ID");
    q.Open();
    const struct {
        const char* value;
        bool textRaises;
    } rows[] = {{nullptr, false}, {"1000000000000", true}, {"-1000000000000", true}, {"INF", true},
                {"-657435", true}, {"2958466", true}, {"0099-12-31", false}, {nullptr, false}, {nullptr, false}};
    for (const auto& r : rows) {
        const std::string id = q.Fields(0).AsString(format);
        SCOPED_TRACE(id);
        if (!r.value) {
            EXPECT_NO_THROW(q.Fields(1).AsDateTime());
            EXPECT_NO_THROW(q.Fields(1).AsString(format));
        } else {
            const std::string message =
                std::string("'") + r.value + "' is not a valid date and time (in the row where ID is '" + id + "')";
            EXPECT_THAT([&] { q.Fields(1).AsDateTime(); },
                        testing::ThrowsMessage<EConvertError>(testing::StrEq(message)));
            if (r.textRaises) {
                EXPECT_THAT([&] { q.Fields(1).AsString(format); },
                            testing::ThrowsMessage<EConvertError>(testing::StrEq(message)));
            } else {
                EXPECT_EQ(q.Fields(1).AsString(format), r.value);  // text that is no date stands as it is
            }
        }
        q.Next();
    }
    EXPECT_TRUE(q.Eof());
}

TEST_F(SqliteBookings, OneTransferLockPerDatabaseFile) {
    MakeBookings(1);
    TADOConnection other;
    other.SetConnectionString(ConnStr(path));
    ASSERT_TRUE(conn.TryLockTransfer());
    EXPECT_FALSE(other.TryLockTransfer());
    {
        // Another process sees it too, as another computer does through a file system that
        // shares record locks.
        const pid_t child = fork();
        if (child == 0) {
            TADOConnection third;
            third.SetConnectionString(ConnStr(path));
            _exit(third.TryLockTransfer() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // SQLite's own locking goes on as before.
    TADOQuery q("QSMSBOKNINGAR", other, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    q.Delete();
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 0);
    conn.UnlockTransfer();
    EXPECT_TRUE(other.TryLockTransfer());
    EXPECT_FALSE(conn.TryLockTransfer());
    other.Close();  // a closed connection holds no lock
    EXPECT_TRUE(conn.TryLockTransfer());
}

TEST_F(SqliteBookings, QueryWithoutATableRefusesDeletion) {
    MakeBookings(2);
    TADOQuery count("ANTALSMSBOKNINGAR", conn, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR");
    count.Open();
    EXPECT_THROW(count.Delete(), EDatabaseError);
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 2);
}

TEST_F(SqliteBookings, LockedDatabaseGivesItsMessageAndChangesNothing) {
    MakeBookings(2);
    conn.SetBusyTimeout(100);
    conn.Open();
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();

    SqliteDb writer(path);
    writer.Exec("BEGIN IMMEDIATE");  // another program is writing
    EXPECT_THAT([&] { q.Delete(); }, testing::ThrowsMessage<EDatabaseError>(testing::StrEq("database is locked")));
    EXPECT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    writer.Exec("COMMIT");

    writer.Exec("BEGIN EXCLUSIVE");  // nobody may read now
    TADOQuery again("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    EXPECT_THAT([&] { again.Open(); }, testing::ThrowsMessage<EDatabaseError>(testing::StrEq("database is locked")));
    TADOConnection second;
    second.SetBusyTimeout(100);
    second.SetConnectionString(ConnStr(path));
    EXPECT_THAT([&] { second.Open(); },
                testing::ThrowsMessage<EDatabaseError>(testing::StrEq("database is locked: " + path)));
    writer.Exec("COMMIT");
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 2);
}

TEST_F(SqliteBookings, LockedAtCommitUndoesTheGroupAndKeepsTheRows) {
    MakeBookings(3);
    conn.SetBusyTimeout(100);
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    q.Delete();  // held in the group
    // A reader in a rollback-journal database keeps the commit from taking its lock.
    SqliteDb reader(path);
    reader.Exec("BEGIN");
    EXPECT_EQ(reader.Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 3);
    EXPECT_THROW(q.Next(), EDatabaseError);
    reader.Exec("COMMIT");
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(q.FieldByName("ID").AsInteger(), 1);
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 3);
    // And it works once the reader is done.
    while (!q.Eof()) q.Delete();
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 0);
}

TEST_F(SqliteBookings, MissingFileIsNotCreated) {
    const std::string missing = (dir / "saknas.mdb").string();
    conn.SetConnectionString(ConnStr(missing));
    EXPECT_THAT([&] { conn.Open(); },
                testing::ThrowsMessage<EDatabaseError>(
                    testing::StrEq("unable to open database file: " + missing + " (No such file or directory)")));
    EXPECT_FALSE(conn.Connected());
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// What is no file in the database's place is refused at once: a FIFO must not hang the run.
TEST_F(SqliteBookings, AFolderOrAFifoIsNoDatabase) {
    const std::string folder = (dir / "mapp").string(), fifo = (dir / "fifo").string();
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } cases[] = {{folder, "Is a directory"}, {fifo, "not a regular file"}};
    for (const auto& c : cases) {
        TADOConnection other;
        other.SetConnectionString(ConnStr(c.path));
        EXPECT_THAT([&] { other.Open(); },
                    testing::ThrowsMessage<EDatabaseError>(
                        testing::StrEq("unable to open database file: " + c.path + " (" + c.reason + ")")));
        EXPECT_FALSE(other.Connected());
    }
}

TEST_F(SqliteBookings, MissingTableGivesTheProviderText) {
    SqliteDb(path).Exec("CREATE TABLE OTHER (x)");
    TADOQuery q("ANTALSMSBOKNINGAR", conn, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR");
    EXPECT_THAT([&] { q.Open(); },
                testing::ThrowsMessage<EDatabaseError>(testing::StrEq("no such table: SMSBOKNINGAR")));
    EXPECT_FALSE(q.Active());
    EXPECT_TRUE(conn.Connected());  // the query opened the connection first
}

TEST_F(SqliteBookings, AccessFileIsNeitherReadNorChanged) {
    std::string header(2048, '\0');
    header.replace(4, 15, "Standard Jet DB");
    tidoran::test::WriteFile(path, header);
    try {
        conn.Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Microsoft Access database"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("ODBC"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tidoran::test::ReadFile(path), header);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));

    header.replace(4, 15, "Standard ACE DB");
    tidoran::test::WriteFile(path, header);
    EXPECT_THROW(conn.Open(), EDatabaseError);
}

TEST_F(SqliteBookings, FileThatIsNoDatabase) {
    tidoran::test::WriteFile(path, std::string(4096, 'x'));
    EXPECT_THAT([&] { conn.Open(); },
                testing::ThrowsMessage<EDatabaseError>(testing::StrEq("file is not a database: " + path)));
    EXPECT_EQ(tidoran::test::ReadFile(path), std::string(4096, 'x'));
}

TEST_F(SqliteBookings, QueryStateAndErrors) {
    MakeBookings(0);
    TADOQuery q("QSMSBOKNINGAR", conn, "SELECT * FROM SMSBOKNINGAR");
    EXPECT_FALSE(q.Active());
    EXPECT_TRUE(q.Eof());
    EXPECT_THROW(q.RecordCount(), EDatabaseError);
    q.Open();
    EXPECT_TRUE(q.Active());
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(q.RecordCount(), 0);
    EXPECT_EQ(q.FieldCount(), 4);
    EXPECT_TRUE(q.FieldByName("SENDSMS").IsNull());
    EXPECT_THROW(q.Fields(4), EDatabaseError);
    EXPECT_THROW(conn.SetConnectionString(ConnStr("/other.db")), EDatabaseError);
    conn.Close();
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(conn.Connected());
    // Opening the query opens the connection again.
    q.Open();
    EXPECT_TRUE(conn.Connected());
}

TEST_F(SqliteBookings, QueryOutlivingItsConnection) {
    MakeBookings(1);
    auto own = std::make_unique<TADOConnection>();
    own->SetConnectionString(ConnStr(path));
    TADOQuery q("QSMSBOKNINGAR", *own, "SELECT * FROM SMSBOKNINGAR");
    q.Open();
    q.Delete();
    own.reset();
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(SqliteDb(path).Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"), 0);
}

TEST(ConnectionString, DataSourceItem) {
    struct Case {
        const char* connectionString;
        const char* dataSource;
    } cases[] = {
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Tidora\\bok.mdb;Persist Security Info=False",
         "C:\\Tidora\\bok.mdb"},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/home/a b/bok.db;Persist Security Info=False",
         "/home/a b/bok.db"},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=DRIVER=/usr/lib/x.so;Database=/d.db;Persist Security Info=False",
         "DRIVER=/usr/lib/x.so;Database=/d.db"},
        {"Provider=X;data source=DSN=tidora;UID=a;PWD=b", "DSN=tidora;UID=a;PWD=b"},
        {"Provider=X;Data Source=/a.db;Mode=Share Deny None", "/a.db"},
        {"Provider=X;Data Source=;Persist Security Info=False", ""},
        {"Provider=X", ""},
        {"Provider=X;Data Source=\"/a;b.db\";Persist Security Info=False", "/a;b.db"},
    };
    TADOConnection conn;
    for (const Case& c : cases) {
        conn.SetConnectionString(c.connectionString);
        EXPECT_EQ(conn.ConnectionString(), c.connectionString);
        EXPECT_EQ(conn.DataSource(), c.dataSource) << c.connectionString;
    }
}

}  // namespace
}  // namespace tidoran::bookings
