// The whole transfer run: a real SQLite booking file, the program's own code and the gateway
// stand-in over TLS on 127.0.0.1; in the process through the main form, and as `--transfer`.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/form_fixture.h"
#include "app/run_lock.h"
#include "batch/batch.h"
#include "tests/bookings/server_db.h"
#include "common/clock.h"
#include "support/servers.h"
#include "support/sqlite_db.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;
namespace fs = std::filesystem;

namespace {

// A booking table the way the calendar leaves it.
class BookingFile {
public:
    explicit BookingFile(fs::path path) : path_(std::move(path)) {
        Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20), "
             "NAMN TEXT(50), MEDDELANDE MEMO, SENDSMS TEXT(1))");
    }
    void Add(const std::string& date, const std::string& name, const std::string& sendsms = "T") {
        Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES ('" + date +
             "', '0701234567', '" + name + "', 'Välkommen!', '" + sendsms + "')");
    }
    int Count() const { return std::stoi(Query("SELECT COUNT(*) FROM SMSBOKNINGAR")); }
    std::string Names() const { return Query("SELECT group_concat(NAMN, ',') FROM (SELECT NAMN FROM SMSBOKNINGAR ORDER BY ID)"); }
    const fs::path& path() const { return path_; }

    // A connection of its own each time, as the calendar program would have.
    void Exec(const std::string& sql) const {
        SqliteDb db(path_);
        db.SetBusyTimeout(5000);
        db.Exec(sql);
    }
    std::string Query(const std::string& sql) const {
        SqliteDb db(path_);
        db.SetBusyTimeout(5000);
        return db.Text(sql);
    }

private:
    fs::path path_;
};

const char* kFuture = "2026-12-13 09:30:00";

// Another computer: a window of its own, with its own work folder, on the same booking database.
class SecondComputer {
public:
    SecondComputer(const fs::path& work, const Clock& clock, const std::string& host)
        : form_(view_, ui, clock, {Folder(work), host, host}) {
        form_.FormCreate();
    }
    // Runs `first`, and this one's transfer once while `first` uploads.
    void RunDuring(TMainForm& first) {
        auto original = first.HTTP.OnWorkBegin;
        bool started = false;
        first.HTTP.OnWorkBegin = [&](net::TWorkMode mode, int64_t max) {
            if (mode == net::TWorkMode::wmWrite && !started) {
                started = true;
                form_.SpeedButton5Click();
            }
            original(mode, max);
        };
        first.SpeedButton5Click();
        first.HTTP.OnWorkBegin = original;
    }
    void Run() { form_.SpeedButton5Click(); }

    RecordingUserInterface ui;

private:
    static std::string Folder(const fs::path& work) {
        fs::create_directories(work);
        return work.string() + "/";
    }
    HeadlessView view_;
    TMainForm form_;
};
const char* kPast = "2026-12-11 09:30:00";

class Transfer : public FormFixture {
protected:
    BookingFile bookings{dir.path() / "Tidora.db"};

    void SetUp() override {
        TestAuthorityDir();
        clock.Set(EncodeDateTime({2026, 12, 12, 12, 0, 0}));
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", bookings.path().string()));
        SetServerValue("AlwaysConnectedToInternet", "YES");
    }

    TMainForm& Start(const std::string& host) {
        MakeForm(host, host);
        form->FormCreate();
        EXPECT_TRUE(ui.messages.empty());
        return *form;
    }

    std::vector<std::string> Messages() { return ui.Texts(); }
};

}  // namespace

TEST_F(Transfer, AcceptedUploadDeletesEveryRowReadAndCountsTheSmsSentAndThePassedRemoved) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kPast, "Gösta", "F");
    bookings.Add(kPast, "Karin", "T");  // not due: skipped, yet deleted
    GatewayStandIn gateway;
    Start(gateway.host()).SpeedButton5Click();

    EXPECT_EQ(Messages(),
              std::vector<std::string>{"2 SMS överfördes!\r1 passerad bokning togs bort utan att skickas."});
    EXPECT_EQ(form->LastRun.sent, 2);
    EXPECT_EQ(form->LastRun.passedRemoved, 1);
    EXPECT_EQ(form->LastRun.kept, 0);
    EXPECT_FALSE(ui.messages[0].failure);
    EXPECT_EQ(bookings.Count(), 0);
    const std::vector<std::string> sms = gateway.Sms();
    ASSERT_EQ(sms.size(), 2u);
    EXPECT_NE(sms[0].find("\"NAMN\":\"Åsa\""), std::string::npos);
    EXPECT_NE(sms[1].find("\"NAMN\":\"Gösta\""), std::string::npos);
    EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
    EXPECT_FALSE(view.Lit());
    EXPECT_EQ(view.ProgressMax(), 0);
    EXPECT_FALSE(ui.hourglass);
    EXPECT_FALSE(fs::exists(dir / "work" / "errors.zip"));
    EXPECT_FALSE(form->ConnectedToInternet);
}

TEST_F(Transfer, RefusedUploadKeepsEveryRowAndTheNextRunSendsThemWithNewOnes) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kFuture, "Björn");
    {
        GatewayStandIn refusing({"--fault", "no-marker", "--fault-on", "post"});
        Start(refusing.host()).SpeedButton5Click();
        ASSERT_EQ(Messages().size(), 2u);
        EXPECT_EQ(Messages()[0].rfind("Det gick inte att skicka data till Verdalund!\r\r", 0), 0u);
        EXPECT_EQ(Messages()[1], "0 SMS överfördes!");
        EXPECT_EQ(bookings.Count(), 2);
        EXPECT_TRUE(refusing.Sms().empty());
    }
    bookings.Add(kFuture, "Cecilia");
    ui.messages.clear();
    GatewayStandIn gateway;
    Start(gateway.host()).SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"3 SMS överfördes!"});
    EXPECT_EQ(gateway.Sms().size(), 3u);
    EXPECT_EQ(bookings.Count(), 0);
}

TEST_F(Transfer, EmptyTableEndsQuietlyWithoutTouchingTheNetwork) {
    GatewayStandIn gateway;
    Start(gateway.host()).SpeedButton5Click();
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
    EXPECT_TRUE(gateway.Requests().empty());
}

TEST_F(Transfer, CustomerFieldsAreCheckedInOrder) {
    struct Case {
        const char* name;
        const char* password;
        const char* number;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {" ", "pw", "nr", "Inget Kundnamn!  Kundnamn måste fyllas i!"},
        {"", "", "", "Inget Kundnamn!  Kundnamn måste fyllas i!"},
        {"Anna", "", "", "Inget Lösenord!  Lösenord måste fyllas i!"},
        {"Anna", "pw", "", "Inget Kundnummer!  Kundnummer måste fyllas i!"},
        {"  A", " ", "nr", nullptr},  // two blanks and a letter is a name; one blank is a password
    };
    bookings.Add(kFuture, "Åsa");
    ScriptedHttpsServer gateway({{200, "no marker: nothing is deleted"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.messages.clear();
        Start(gateway.host());
        view.SetText(Control::Edit3, c.name);
        view.SetText(Control::Edit1, c.password);
        view.SetText(Control::Edit2, c.number);
        form->SpeedButton5Click();
        if (c.message) {
            EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        } else {
            EXPECT_EQ(Messages().back(), "0 SMS överfördes!");
        }
        EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
    }
    EXPECT_EQ(bookings.Count(), 1);
}

TEST_F(Transfer, RowAddedWhileTheUploadIsUnderWayIsNeitherSentNorDeleted) {
    bookings.Add(kFuture, "Åsa");
    GatewayStandIn gateway;
    Start(gateway.host());
    auto original = form->HTTP.OnWorkBegin;
    form->HTTP.OnWorkBegin = [&](net::TWorkMode mode, int64_t max) {
        if (mode == net::TWorkMode::wmWrite) bookings.Add(kFuture, "Sen");
        original(mode, max);
    };
    form->SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 SMS överfördes!"});
    EXPECT_EQ(bookings.Names(), "Sen");
    ASSERT_EQ(gateway.Sms().size(), 1u);
    EXPECT_EQ(gateway.Sms()[0].find("Sen"), std::string::npos);
}

TEST_F(Transfer, RowsChangedDuringAStalledUploadStayAndGoOutWithTheNextRun) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kFuture, "Björn");
    bookings.Add(kFuture, "Cecilia");
    bookings.Add(kFuture, "David");
    bookings.Add(kPast, "Erik");  // passed
    GatewayStandIn gateway({"--fault", "stall", "--fault-on", "post", "--stall-seconds", "1"});
    Start(gateway.host());
    auto original = form->HTTP.OnWorkBegin;
    form->HTTP.OnWorkBegin = [&](net::TWorkMode mode, int64_t max) {
        if (mode == net::TWorkMode::wmWrite) {
            // While the upload waits for the gateway, the calendar moves Björn's appointment,
            // deletes David's booking and gives its rowid to a new one, and adds another.
            bookings.Exec("UPDATE SMSBOKNINGAR SET SMSDATUM = '2026-12-14 10:00:00', MEDDELANDE = 'Ny tid' "
                          "WHERE NAMN = 'Björn'");
            bookings.Exec("DELETE FROM SMSBOKNINGAR WHERE NAMN = 'David'");
            bookings.Exec("INSERT INTO SMSBOKNINGAR (ID, SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) "
                          "VALUES (4, '" + std::string(kFuture) + "', '0701234567', 'Doris', 'Välkommen!', 'T')");
            bookings.Add(kFuture, "Fanny");
        }
        original(mode, max);
    };
    form->SpeedButton5Click();
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"4 SMS överfördes!\r1 passerad bokning togs bort utan att skickas."});
    EXPECT_EQ(form->LastRun.kept, 2);
    EXPECT_EQ(bookings.Names(), "Björn,Doris,Fanny");
    ASSERT_EQ(gateway.Sms().size(), 4u);

    ui.messages.clear();
    GatewayStandIn next;
    Start(next.host()).SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"3 SMS överfördes!"});
    EXPECT_EQ(bookings.Count(), 0);
    const std::vector<std::string> sms = next.Sms();
    ASSERT_EQ(sms.size(), 3u);
    EXPECT_NE(sms[0].find("Ny tid"), std::string::npos) << sms[0];
    EXPECT_NE(sms[1].find("Doris"), std::string::npos) << sms[1];
    EXPECT_NE(sms[2].find("Fanny"), std::string::npos) << sms[2];
}

TEST_F(Transfer, DateOutsideTheCalendarStopsTheRunBeforeTheUploadNamingTheRow) {
    bookings.Add(kFuture, "Åsa");
    bookings.Exec("INSERT INTO SMSBOKNINGAR (ID, SMSDATUM, NAMN, SENDSMS) VALUES (7, 1e12, 'Gösta', 'T')");
    GatewayStandIn gateway;
    Start(gateway.host()).SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"Det gick inte att öppna tabellen SMSBOKNINGAR!\r\r'1000000000000' "
                                                   "is not a valid date and time (in the row where ID is '7')"});
    EXPECT_EQ(bookings.Count(), 2);
    const std::vector<std::string> requests = gateway.Requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                             [](const std::string& r) { return r.rfind("POST", 0) == 0; }));
}

TEST_F(Transfer, ColumnNameThatCannotStandInTheBatchStopsTheRunBeforeTheUpload) {
    const char* names[] = {"A\r\n[SMS7]", "B=C", "D]", "[E", ";F"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir other;
        BookingFile table(other.path() / "Tidora.db");
        std::string quoted = "\"";
        for (const char* c = name; *c; ++c) quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
        table.Exec("ALTER TABLE SMSBOKNINGAR ADD COLUMN " + quoted + "\" TEXT");
        table.Add(kFuture, "Åsa");
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", table.path().string()));
        ui.messages.clear();
        GatewayStandIn gateway;
        Start(gateway.host()).SpeedButton5Click();
        ASSERT_EQ(Messages().size(), 1u);
        EXPECT_EQ(Messages()[0], "Det gick inte att öppna tabellen SMSBOKNINGAR!\r\rKolumnen \"" +
                                     batch::CleanFieldText(name) +
                                     "\" i SMSBOKNINGAR har ett namn som inte kan skickas (radbrytning, \"=\" eller "
                                     "\"]\", eller \"[\" eller \";\" först). Byt namn på kolumnen och försök igen.");
        EXPECT_EQ(table.Count(), 1);
        const std::vector<std::string> requests = gateway.Requests();
        EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                                 [](const std::string& r) { return r.rfind("POST", 0) == 0; }));
    }
}

TEST_F(Transfer, TwoRunsFromTwoWorkFoldersOnOneDatabaseMakeOneUpload) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kFuture, "Björn");
    GatewayStandIn gateway;
    Start(gateway.host());
    // Another computer, with a work folder of its own, starts a run while this one uploads.
    SecondComputer other(dir / "work2", clock, gateway.host());
    other.RunDuring(*form);
    EXPECT_EQ(other.ui.Texts(), std::vector<std::string>{"En överföring pågår redan. Försök igen senare."});
    EXPECT_EQ(Messages(), std::vector<std::string>{"2 SMS överfördes!"});
    EXPECT_EQ(gateway.Sms().size(), 2u);
    EXPECT_EQ(gateway.Lines("batch-0002.ini").size(), 0u);  // one upload only
    EXPECT_EQ(bookings.Count(), 0);
    // Once the first has ended, the other computer's run goes ahead.
    other.ui.messages.clear();
    bookings.Add(kFuture, "Cecilia");
    other.Run();
    EXPECT_EQ(other.ui.Texts(), std::vector<std::string>{"1 SMS överfördes!"});
}

TEST_F(Transfer, RowsDeletedByAnotherProgramBeforeTheQueryOpensLeaveNothingToDelete) {
    bookings.Add(kFuture, "Åsa");
    GatewayStandIn gateway;
    Start(gateway.host());
    // The calendar empties the table after the count, while the gateway is being probed.
    auto original = form->HTTP.OnWorkBegin;
    form->HTTP.OnWorkBegin = [&](net::TWorkMode mode, int64_t max) {
        bookings.Exec("DELETE FROM SMSBOKNINGAR");
        original(mode, max);
    };
    form->SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"0 SMS överfördes!"});
    EXPECT_FALSE(ui.messages[0].failure);
    ASSERT_EQ(gateway.Lines("batch-0001.ini").size(), 6u);  // the batch held only its Message section
    EXPECT_TRUE(gateway.Sms().empty());
}

TEST_F(Transfer, BatchFileThatCannotBeWrittenStopsBeforeTheUpload) {
    bookings.Add(kFuture, "Åsa");
    GatewayStandIn gateway;
    Start(gateway.host());
    fs::create_directories(dir / "work" / "whoz987.zi~" / "blocker");  // a folder where the file goes
    form->SpeedButton5Click();
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].rfind("Det gick inte att öppna tabellen SMSBOKNINGAR!\r\rUnable to write to ", 0), 0u)
        << Messages()[0];
    EXPECT_EQ(bookings.Count(), 1);
    const std::vector<std::string> requests = gateway.Requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                             [](const std::string& r) { return r.rfind("POST", 0) == 0; }));
    EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
}

TEST_F(Transfer, RunThatFindsAnotherUnderWayGivesWayAtOnce) {
    bookings.Add(kFuture, "Åsa");
    GatewayStandIn gateway;
    Start(gateway.host());
    auto other = RunLock::TryAcquire(dir.path() / "work" / kRunLockFileName);  // a timed run, say
    ASSERT_TRUE(other);
    form->SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"En överföring pågår redan. Försök igen senare."});
    EXPECT_TRUE(gateway.Requests().empty());
    EXPECT_EQ(bookings.Count(), 1);
    other.reset();
    ui.messages.clear();
    form->SpeedButton5Click();
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 SMS överfördes!"});
}

TEST_F(Transfer, DatabaseThatCannotBeOpenedEndsTheRunAtTheCheck) {
    fs::remove(bookings.path());
    GatewayStandIn gateway;
    Start(gateway.host()).SpeedButton5Click();
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].rfind("Det gick inte att öppna databasen " + bookings.path().string() + "!\r\r", 0), 0u)
        << Messages()[0];
    EXPECT_EQ(view.Text(Control::StatusLabel), "Kontrollerar SMS-Bokningar, vänta...");
    EXPECT_TRUE(gateway.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// The same booking table on database servers, reached through their ODBC drivers.

namespace {

class TransferOnServer : public FormFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TestAuthorityDir();
        clock.Set(EncodeDateTime({2026, 12, 12, 12, 0, 0}));
        server = bookings::test::MakeDatabase(GetParam());
        calendar = std::make_unique<bookings::test::OdbcExec>(server->DataSource());
        calendar->Exec("CREATE TABLE SMSBOKNINGAR (ID integer PRIMARY KEY, SMSDATUM timestamp NULL, "
                       "MOBILNR varchar(20), NAMN varchar(50), MEDDELANDE text, SENDSMS varchar(1))");
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", server->DataSource()));
        SetServerValue("AlwaysConnectedToInternet", "YES");
    }
    void Add(int id, const std::string& date, const std::string& name, const std::string& sendsms = "T") {
        calendar->Exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(id) + ", '" + date +
                       "', '0701234567', '" + name + "', 'Välkommen!', '" + sendsms + "')");
    }
    long long Count() { return calendar->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"); }
    TMainForm& Start(const std::string& host) {
        MakeForm(host, host);
        form->FormCreate();
        return *form;
    }

    std::unique_ptr<bookings::test::Database> server;
    std::unique_ptr<bookings::test::OdbcExec> calendar;
};

}  // namespace

TEST_P(TransferOnServer, RowsChangedDuringAStalledUploadStayAndGoOutWithTheNextRun) {
    Add(1, kFuture, "Åsa");
    Add(2, kFuture, "Björn");
    Add(3, kFuture, "Cecilia");
    Add(4, kPast, "Erik");  // passed
    GatewayStandIn gateway({"--fault", "stall", "--fault-on", "post", "--stall-seconds", "1"});
    Start(gateway.host());
    auto original = form->HTTP.OnWorkBegin;
    form->HTTP.OnWorkBegin = [&](net::TWorkMode mode, int64_t max) {
        if (mode == net::TWorkMode::wmWrite) {
            calendar->Exec("UPDATE SMSBOKNINGAR SET SMSDATUM = '2026-12-14 10:00:00', MEDDELANDE = 'Ny tid' "
                           "WHERE ID = 2");
            calendar->Exec("DELETE FROM SMSBOKNINGAR WHERE ID = 3");
            Add(3, kFuture, "Doris");
            Add(5, kFuture, "Fanny");
        }
        original(mode, max);
    };
    form->SpeedButton5Click();
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"3 SMS överfördes!\r1 passerad bokning togs bort utan att skickas."});
    EXPECT_EQ(form->LastRun.kept, 2);
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(calendar->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR WHERE ID IN (2, 3, 5)"), 3);

    ui.messages.clear();
    GatewayStandIn next;
    Start(next.host()).SpeedButton5Click();
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"3 SMS överfördes!"});
    EXPECT_EQ(Count(), 0);
    const std::vector<std::string> sms = next.Sms();
    ASSERT_EQ(sms.size(), 3u);
    EXPECT_TRUE(std::any_of(sms.begin(), sms.end(), [](const std::string& m) { return m.find("Ny tid") != std::string::npos; }));
    EXPECT_TRUE(std::any_of(sms.begin(), sms.end(), [](const std::string& m) { return m.find("Doris") != std::string::npos; }));
    EXPECT_TRUE(std::any_of(sms.begin(), sms.end(), [](const std::string& m) { return m.find("Fanny") != std::string::npos; }));
}

TEST_P(TransferOnServer, TwoRunsFromTwoWorkFoldersOnOneTableMakeOneUpload) {
    Add(1, kFuture, "Åsa");
    Add(2, kFuture, "Björn");
    GatewayStandIn gateway;
    Start(gateway.host());
    SecondComputer other(dir / "work2", clock, gateway.host());
    other.RunDuring(*form);
    EXPECT_EQ(other.ui.Texts(), std::vector<std::string>{"En överföring pågår redan. Försök igen senare."});
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"2 SMS överfördes!"});
    EXPECT_EQ(gateway.Sms().size(), 2u);
    EXPECT_EQ(gateway.Lines("batch-0002.ini").size(), 0u);
    EXPECT_EQ(Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, TransferOnServer, ::testing::Values("postgresql", "mariadb"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// The same runs as a separate process.

namespace {

class TransferCommand : public Transfer {
protected:
    ProcessResult Run(const GatewayStandIn& gateway) {
        return RunProcess({TIDORAN_PROGRAM, "--transfer"},
                          {"TIDORAN_REGISTRY=" + (dir / "registry").string(),
                           "TIDORAN_WORK_DIR=" + (dir / "work").string(), "TIDORAN_GATEWAY_HOSTS=" + gateway.host(),
                           "SSL_CERT_FILE=" + (TestAuthorityDir() / "ca.pem").string(),
                           "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string()});
    }
};

}  // namespace

TEST_F(TransferCommand, ExitStatusAndStandardErrorTellTheOutcome) {
    fs::create_directories(dir / "work");
    // Dates relative to the real clock: the separate process reads the time itself.
    bookings.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, NAMN, SENDSMS) VALUES (datetime('now','localtime','+1 day'), 'Åsa', 'T')");
    bookings.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, NAMN, SENDSMS) VALUES (datetime('now','localtime','-1 day'), 'Karin', 'T')");
    {
        GatewayStandIn refusing({"--fault", "status-500", "--fault-on", "post"});
        const ProcessResult r = Run(refusing);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Det gick inte att skicka data till Verdalund!\n\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("0 SMS överfördes!"), std::string::npos);
        EXPECT_EQ(bookings.Count(), 2);
    }
    GatewayStandIn gateway;
    const ProcessResult ok = Run(gateway);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.err, "Information: 1 SMS överfördes!\n1 passerad bokning togs bort utan att skickas.\n\n");
    EXPECT_EQ(bookings.Count(), 0);
    EXPECT_EQ(gateway.Sms().size(), 1u);

    const ProcessResult empty = Run(gateway);
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.err, "");
}
