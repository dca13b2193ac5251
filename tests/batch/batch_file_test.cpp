// WriteBatchFile over real SQLite booking tables read through the booking query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/batch.h"
#include "bookings/bookings.h"
#include "common/clock.h"
#include "support/sqlite_db.h"
#include "support/testsupport.h"
#include "tests/bookings/settings_util.h"

namespace {

namespace fs = std::filesystem;
using tidoran::EncodeDateTime;
using tidoran::FixedClock;
using tidoran::TDateTime;
using tidoran::batch::BatchIdentity;
using tidoran::batch::EIniFileException;
using tidoran::batch::WriteBatchFile;
using tidoran::bookings::TADOConnection;
using tidoran::bookings::TADOQuery;
using tidoran::test::ReadFile;
using tidoran::test::TempDir;

// Makes the test database through SQLite itself, the way the calendar program would.
using Sqlite = tidoran::test::SqliteDb;

Sqlite::Value T(std::string s) { return {Sqlite::Value::Text, std::move(s), 0, 0}; }
Sqlite::Value R(double d) { return {Sqlite::Value::Real, {}, d, 0}; }
Sqlite::Value I(long long n) { return {Sqlite::Value::Int, {}, 0, n}; }
const Sqlite::Value Null{};

// The booking query open on a database file, standing on its first row.
struct OpenBookings {
    TADOConnection connection;
    TADOQuery query{"QSMSBOKNINGAR", connection, "SELECT * FROM SMSBOKNINGAR"};
    explicit OpenBookings(const fs::path& db) {
        connection.SetConnectionString(tidoran::test::ConnStr(db.string()));
        connection.Open();
        query.Open();
    }
};

// Not a global constant: EncodeDateTime relies on a global of its own, and the order in which the
// globals of two files are set up is not defined.
const TDateTime kNow = 46368.5;  // 12 December 2026, 12:00
constexpr TDateTime kMillisecond = 1.0 / 86400000.0;

const std::string kMessageSection =
    "[Message]\r\nType=SMS\r\nFromName=tB4-ok-mWz\r\nPassword=Hvm-Ra-qLe\r\nFromComputerName=\r\n"
    "Dorvex.exe-version=Verdalund 1.00\r\n";

class BatchFile : public ::testing::Test {
protected:
    void SetUp() override { identity_ = {"tB4-ok-mWz", "Hvm-Ra-qLe", "7", ""}; }

    // Runs WriteBatchFile over the database and returns the file's bytes.
    std::string Run(const fs::path& db, int* stepped = nullptr) {
        OpenBookings b(db);
        int rows = 0;
        WriteBatchFile(batch_, b.query, identity_, settings_, clock_, [&] { ++rows; });
        EXPECT_TRUE(b.query.Eof());
        if (stepped) *stepped = rows;
        return ReadFile(batch_);
    }

    TempDir dir_;
    fs::path db_ = dir_ / "bookings.db";
    fs::path batch_ = dir_ / tidoran::batch::kBatchFileName;
    FixedClock clock_{kNow};
    BatchIdentity identity_;
    // The text of numbers and times must not follow the machine's locale here.
    tidoran::bookings::TFormatSettings settings_ = tidoran::bookings::CommaClock24();
};

TEST_F(BatchFile, MatchesTheGoldenFile) {
    {
        Sqlite db(db_);
        db.Exec(
            "CREATE TABLE SMSBOKNINGAR (ID INTEGER, NAMN TEXT, TELEFON VARCHAR(20), SMSDATUM DATETIME, SENDSMS TEXT, "
            "MEDDELANDE MEMO, PRIS DOUBLE, AVGIFT CURRENCY, BEKRAFTAD YESNO)");
        const std::string insert = "INSERT INTO SMSBOKNINGAR VALUES (?,?,?,?,?,?,?,?,?)";
        // Due in two days: selected whatever SENDSMS holds.
        db.Insert(insert, {I(1), T("Åsa Öberg"), T("070-123 45 67"), T("2026-12-14 09:30:00"), T(""),
                           T("Hej Åsa!\r\nVälkommen på måndag.\tMvh Salongen"), R(350.5), R(12.25), I(1)});
        // Passed and not marked "F": skipped, and uses no number.
        db.Insert(insert, {I(2), T("Per Ärlig"), Null, T("2026-12-01 10:00:00"), T("T"), T("Gammal"), R(100), R(100),
                           I(0)});
        // Passed but marked "F": selected. An empty telephone number, a date stored as a number.
        db.Insert(insert, {I(3), T("Märta Ång"), Null, R(EncodeDateTime({2026, 12, 10, 8, 15, 0, 0})), T("F"), T(""),
                           R(-0.25), Null, I(0)});
        // Due at midnight: the date alone.
        db.Insert(insert, {I(4), T("Örjan Lööf"), T(" 08-555 12 "), T("2027-01-04"), Null, T("Ring oss på 08-555 12"),
                           R(1e20), R(100), I(1)});
    }
    ASSERT_EQ(kNow, EncodeDateTime({2026, 12, 12, 12, 0, 0, 0}));
    int stepped = 0;
    const std::string written = Run(db_, &stepped);
    EXPECT_EQ(stepped, 4);
    const std::string golden = ReadFile(tidoran::test::SourceDir() / "tests/batch/golden/batch.ini");
    EXPECT_EQ(written, golden);
}

struct Selection {
    const char* name;
    std::optional<TDateTime> due;  // nullopt: NULL
    std::optional<std::string> sendSms;
    bool selected;
};

TEST_F(BatchFile, SelectsByDateAndMark) {
    const Selection cases[] = {
        {"future, F", kNow + 1, "F", true},
        {"future, T", kNow + 1, "T", true},
        {"future, empty", kNow + 1, "", true},
        {"future, NULL", kNow + 1, std::nullopt, true},
        {"a millisecond ahead, T", kNow + kMillisecond, "T", true},
        {"past, F", kNow - 1, "F", true},
        {"past, f", kNow - 1, "f", false},
        {"past, T", kNow - 1, "T", false},
        {"past, empty", kNow - 1, "", false},
        {"past, NULL", kNow - 1, std::nullopt, false},
        {"past, F with blank", kNow - 1, "F ", false},
        {"past, FF", kNow - 1, "FF", false},
        {"exactly now, T", kNow, "T", false},
        {"exactly now, F", kNow, "F", true},
        {"no date, T", std::nullopt, "T", false},
        {"no date, F", std::nullopt, "F", true},
    };
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER, SMSDATUM DATETIME, SENDSMS TEXT)");
        for (size_t i = 0; i < std::size(cases); ++i)
            db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?)",
                      {I(static_cast<long long>(i)), cases[i].due ? R(*cases[i].due) : Null,
                       cases[i].sendSms ? T(*cases[i].sendSms) : Null});
    }
    int stepped = 0;
    const std::string written = Run(db_, &stepped);
    EXPECT_EQ(stepped, static_cast<int>(std::size(cases)));  // skipped rows step the light too

    // Every selected row in query order, numbered from 1 without gaps, each ending with the two
    // keys of the running number.
    std::vector<std::string> expected, got;
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].selected) expected.push_back("[SMS" + std::to_string(expected.size() + 1) + "]\r\nID=" + std::to_string(i));
    ASSERT_EQ(written.rfind(kMessageSection, 0), 0u);
    for (size_t pos = kMessageSection.size(); pos < written.size();) {
        const size_t next = std::min(written.find("\r\n[", pos), written.size());
        const std::string section = written.substr(pos, next + 2 - pos);
        got.push_back(section.substr(0, section.find("\r\n", section.find("ID="))));
        EXPECT_TRUE(section.ends_with("\r\nKUNDLOPNR=7\r\nSMSTEXT=7\r\n")) << section;
        pos = next + 2;
    }
    EXPECT_EQ(got, expected);
}

TEST_F(BatchFile, OnlyTheMessageSectionWhenEveryRowIsSkipped) {
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER, SMSDATUM DATETIME, SENDSMS TEXT)");
        for (int i = 0; i < 3; ++i)
            db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?)", {I(i), R(kNow - i), T("T")});
    }
    int stepped = 0;
    EXPECT_EQ(Run(db_, &stepped), kMessageSection);
    EXPECT_EQ(stepped, 3);
}

TEST_F(BatchFile, ColumnsNamedLikeTheLastKeysAreOverwrittenInPlace) {
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (Kundlopnr TEXT, SMSDATUM DATETIME, smstext MEMO, SENDSMS TEXT, NAMN TEXT)");
        db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?,?,?)",
                  {T("999"), T("2026-12-24 15:00:00"), T("Column text"), T("F"), T("Łukasz ☃ Ørsted")});
    }
    EXPECT_EQ(Run(db_), kMessageSection +
                            "[SMS1]\r\nKundlopnr=7\r\nSMSDATUM=2026-12-24 15:00:00\r\nsmstext=7\r\nSENDSMS=F\r\n"
                            "NAMN=?ukasz ? \xD8rsted\r\n");
}

// Field text as the batch receives it (UTF-8) and as it must stand in the file (Windows-1252): no
// value may break its line, or a booking's text could add keys or whole sections of its own.
struct CleanCase {
    std::string in, out;
};
const CleanCase kCleanCases[] = {
    {"Hej\r\n[SMS9]\r\nMOBILNR=0700", "Hej  [SMS9]  MOBILNR=0700"},
    {"Hej\r\nP\xC3\xA5 dig\tnu", "Hej  P\xE5 dig nu"},
    {"rad1\nrad2\rrad3", "rad1 rad2 rad3"},
    {"\x01\x1f \x7f~", "   \x7f~"},
    {"\x1b[31mR\xC3\xB6" "d\x1b[0m", " [31mR\xF6" "d [0m"},
    {"  blanks stay  ", "  blanks stay  "},
    {"\xC3\xA5\xC3\xA4\xC3\xB6 \xE2\x82\xAC", "\xE5\xE4\xF6 \x80"},
    {"", ""},
};

// The batch writes a row's section straight out when its keys are distinct and takes the general
// way when a column is named like a key it writes itself: both must clean alike.
struct WritePath {
    const char* name;
    bool keyColumns;  // columns Kundlopnr and smstext, holding the same text as MEDDELANDE
};
void PrintTo(const WritePath& w, std::ostream* os) { *os << w.name; }

class BatchCleaning : public BatchFile, public ::testing::WithParamInterface<WritePath> {};

TEST_P(BatchCleaning, ControlCharactersBecomeBlanks) {
    const bool keys = GetParam().keyColumns;
    std::string expected = kMessageSection;
    {
        Sqlite db(db_);
        db.Exec(keys ? "CREATE TABLE SMSBOKNINGAR (ID INTEGER, Kundlopnr TEXT, SMSDATUM DATETIME, SENDSMS TEXT, "
                       "MEDDELANDE MEMO, smstext MEMO)"
                     : "CREATE TABLE SMSBOKNINGAR (ID INTEGER, SMSDATUM DATETIME, SENDSMS TEXT, MEDDELANDE MEMO)");
        for (size_t i = 0; i < std::size(kCleanCases); ++i) {
            const std::string& text = kCleanCases[i].in;
            const auto id = I(static_cast<long long>(i));
            if (keys)
                db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?,?,?,?)",
                          {id, T(text), T("2026-12-24 15:00:00"), T("F"), T(text), T(text)});
            else
                db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?,?)", {id, T("2026-12-24 15:00:00"), T("F"), T(text)});
            const std::string n = std::to_string(i);
            expected += "[SMS" + std::to_string(i + 1) + "]\r\nID=" + n + "\r\n" + (keys ? "Kundlopnr=7\r\n" : "") +
                        "SMSDATUM=2026-12-24 15:00:00\r\nSENDSMS=F\r\nMEDDELANDE=" + kCleanCases[i].out + "\r\n" +
                        (keys ? "smstext=7\r\n" : "KUNDLOPNR=7\r\nSMSTEXT=7\r\n");
        }
    }
    EXPECT_EQ(Run(db_), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, BatchCleaning,
                         ::testing::Values(WritePath{"DistinctKeys", false}, WritePath{"KeyColumns", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchFile, ReplacesAnOldFileAndKeepsItPrivate) {
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (SMSDATUM DATETIME, SENDSMS TEXT)");
    }
    tidoran::test::WriteFile(batch_, "[Old]\r\nPassword=old\r\n");
    ::chmod(batch_.c_str(), 0644);
    EXPECT_EQ(Run(db_), kMessageSection);
    struct stat st {};
    ASSERT_EQ(::stat(batch_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// In a shared work folder someone may put a link (or a file of their own) under the batch's name
// before the run: the batch replaces it and never writes through it.
TEST_F(BatchFile, ALinkUnderItsNameIsReplacedNotWrittenThrough) {
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (SMSDATUM DATETIME, SENDSMS TEXT)");
    }
    const fs::path target = dir_ / "someone-elses";
    tidoran::test::WriteFile(target, "theirs");
    ::chmod(target.c_str(), 0644);
    for (const fs::path& to : {target, dir_ / "missing"}) {
        fs::remove(batch_);
        fs::create_symlink(to, batch_);
        EXPECT_EQ(Run(db_), kMessageSection);
        EXPECT_FALSE(fs::is_symlink(batch_));
    }
    EXPECT_EQ(ReadFile(target), "theirs");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    // Only the batch and those files: no temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
    EXPECT_EQ(entries, 3);
}

TEST_F(BatchFile, DatabaseErrorStopsTheRunAndKeepsWhatWasWritten) {
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER, SMSDATUM DATETIME, SENDSMS TEXT)");
        db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?)", {I(1), R(kNow + 1), T("")});
        db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?)", {I(2), T("not a date"), T("F")});
        db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?)", {I(3), R(kNow + 1), T("")});
    }
    OpenBookings b(db_);
    int stepped = 0;
    EXPECT_THROW(WriteBatchFile(batch_, b.query, identity_, settings_, clock_, [&] { ++stepped; }),
                 tidoran::bookings::EConvertError);
    EXPECT_EQ(stepped, 1);
    const std::string written = ReadFile(batch_);
    EXPECT_EQ(written.rfind(kMessageSection + "[SMS1]\r\nID=1\r\n", 0), 0u) << written;
    EXPECT_EQ(written.find("[SMS2]"), std::string::npos);
    EXPECT_TRUE(written.ends_with("KUNDLOPNR=7\r\nSMSTEXT=7\r\n")) << written;
}

// The clinic is told, in Swedish, which column of its table is missing; the other one may be
// named in any letter case.
TEST_F(BatchFile, AMissingColumnIsADatabaseErrorNamingColumnAndTable) {
    const struct {
        const char* columns;
        const char* message;
    } cases[] = {
        {"ID INTEGER, sendsms TEXT", "Kolumnen SMSDATUM saknas i tabellen SMSBOKNINGAR."},
        {"ID INTEGER, SmsDatum DATETIME", "Kolumnen SENDSMS saknas i tabellen SMSBOKNINGAR."},
        {"ID INTEGER", "Kolumnen SMSDATUM saknas i tabellen SMSBOKNINGAR."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        {
            Sqlite db(db_);
            db.Exec("DROP TABLE IF EXISTS SMSBOKNINGAR");
            db.Exec(std::string("CREATE TABLE SMSBOKNINGAR (") + c.columns + ")");
            db.Exec("INSERT INTO SMSBOKNINGAR (ID) VALUES (1)");
        }
        OpenBookings b(db_);
        EXPECT_THAT([&] { WriteBatchFile(batch_, b.query, identity_, settings_, clock_); },
                    testing::ThrowsMessage<tidoran::bookings::EDatabaseError>(testing::StrEq(c.message)));
    }
}

// Tests run as root, whom missing permissions do not stop, so the failures here hold for root too:
// a folder that is a regular file, and a file size limit that stops a write part way as a full disk
// does. (/dev/full itself is no place for this: the old batch file is deleted first.)
TEST_F(BatchFile, UnwritablePathStopsTheRunBeforeTheFirstRow) {
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER, SMSDATUM DATETIME, SENDSMS TEXT)");
        db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?)", {I(1), R(kNow + 1), T("")});
    }
    tidoran::test::WriteFile(dir_ / "plain", "");
    const fs::path file = dir_ / "plain" / tidoran::batch::kBatchFileName;
    OpenBookings b(db_);
    int stepped = 0;
    EXPECT_THAT([&] { WriteBatchFile(file, b.query, identity_, settings_, clock_, [&] { ++stepped; }); },
                testing::ThrowsMessage<EIniFileException>(testing::StrEq("Unable to write to " + file.string())));
    EXPECT_EQ(stepped, 0);
}

TEST_F(BatchFile, FailedWriteStopsTheRunAndKeepsWhatWasWritten) {
    constexpr int kRows = 600;
    {
        Sqlite db(db_);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER, SMSDATUM DATETIME, SENDSMS TEXT, MEDDELANDE MEMO)");
        db.Exec("BEGIN");
        for (int i = 0; i < kRows; ++i)
            db.Insert("INSERT INTO SMSBOKNINGAR VALUES (?,?,?,?)", {I(i), R(kNow + 1), T(""), T(std::string(400, 'x'))});
        db.Exec("COMMIT");
    }
    const std::string complete = Run(db_);
    ASSERT_GT(complete.size(), 200000u);
    fs::remove(batch_);

    constexpr rlim_t kLimit = 100000;
    int stepped = 0;
    std::string message;
    {
        tidoran::test::FileSizeLimit limit(kLimit);
        OpenBookings b(db_);
        try {
            WriteBatchFile(batch_, b.query, identity_, settings_, clock_, [&] { ++stepped; });
        } catch (const EIniFileException& e) {
            message = e.Message();
        }
    }

    EXPECT_EQ(message, "Unable to write to " + batch_.string());
    EXPECT_GT(stepped, 0);
    EXPECT_LT(stepped, kRows);  // the run stopped at the failure, not after the last row
    const std::string written = ReadFile(batch_);
    EXPECT_EQ(written.size(), kLimit);
    EXPECT_EQ(written, complete.substr(0, written.size()));
}

}  // namespace
