// The whole transfer run: a real SQLite booking file, the program's own code and the gateway
// stand-in over TLS on 127.0.0.1; in the process through the main form, and as `--transfer`.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

#include "app/form_fixture.h"
#include "transfer/record.h"
#include "transfer/run_lock.h"
#include "transfer/transfer.h"
#include "batch/batch.h"
#include "common/clock.h"
#include "history/history.h"
#include "tests/bookings/server_db.h"
#include "support/servers.h"
#include "support/sqlite_db.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;
using transfer::kRunLockFileName;
using transfer::RunLock;
namespace fs = std::filesystem;

namespace {

// The view's progress, and what another program does while the upload's body goes out (or, with
// `status`, from when the run shows that status).
class DuringUpload final : public transfer::Progress {
public:
    // Keeps the view to forward to, the action to run and an optional status text. With no status
    // the action fires from Uploading; with one, it fires from each Status call whose text matches
    // exactly.
    DuringUpload(IMainView& view, std::function<void()> action, const char* status = nullptr)
        : view_(view), action_(std::move(action)), status_(status) {}
    // The action runs before the view gets the text, so the other program's change is done before
    // the run goes past that point. It fires again each time the same text is shown.
    void Status(const std::string& text) override {
        if (status_ && text == status_ && action_) action_();
        view_.Status(text);
    }
    // These calls pass straight to the view, so the form's light and progress bar end up as a run
    // without an action would leave them.
    void ToggleLight() override { view_.ToggleLight(); }
    void SetLit(bool lit) override { view_.SetLit(lit); }
    void SetProgressMax(int64_t max) override { view_.SetProgressMax(max); }
    void SetProgressPosition(int64_t position) override { view_.SetProgressPosition(position); }
    // When a status was given, Uploading does nothing, so the action fires only at that status.
    // Every call repeats the action; a caller that needs it once guards it itself, as RunDuring
    // does.
    void Uploading() override {
        if (!status_ && action_) action_();
    }

private:
    ViewProgress view_;
    std::function<void()> action_;
    // Not owned; the callers shown pass string literals or nullptr, which outlive the object.
    const char* status_;
};

// "Överför SMS nu" on `form` as the window runs it, with `duringUpload` acting while it uploads (or
// from when it shows `status`).
transfer::TransferResult RunOn(TMainForm& form, IMainView& view, const Clock& clock,
                               const std::function<void()>& duringUpload = {}, const char* status = nullptr) {
    // BeginTransfer, then the run, then ShowTransferResult, in the order the window uses. Leaving
    // out either form call would skip what the form shows before and after the run, which the
    // tests check through the view and ui.
    form.BeginTransfer();
    DuringUpload progress(view, duringUpload, status);
    // The config is read from the form only now, so text a test sets on the view after Start is
    // what this run uses.
    transfer::TransferResult result = transfer::RunTransfer(form.MakeTransferConfig(), clock, progress);
    form.ShowTransferResult(result);
    return result;
}

// A booking table the way the calendar leaves it.
class BookingFile {
public:
    // Creates the table at once, so the path must not hold it yet; each fixture uses a fresh
    // temporary folder.
    explicit BookingFile(fs::path path) : path_(std::move(path)) {
        Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20), "
             "NAMN TEXT(50), MEDDELANDE MEMO, SENDSMS TEXT(1))");
    }
    void Add(const std::string& date, const std::string& name, const std::string& sendsms = "T") {
        // Values are pasted between single quotes, so a date or name passed here must hold no
        // quote. MOBILNR and MEDDELANDE are fixed, so rows differ only by date, name and SENDSMS.
        Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES ('" + date +
             "', '0701234567', '" + name + "', 'Välkommen!', '" + sendsms + "')");
    }
    int Count() const { return std::stoi(Query("SELECT COUNT(*) FROM SMSBOKNINGAR")); }
    // Names joined by commas in ID order; after a run that deletes only Åsa from the rows Åsa and
    // Sen, this gives "Sen".
    std::string Names() const { return Query("SELECT group_concat(NAMN, ',') FROM (SELECT NAMN FROM SMSBOKNINGAR ORDER BY ID)"); }
    const fs::path& path() const { return path_; }

    // A connection of its own each time, as the calendar program would have.
    void Exec(const std::string& sql) const {
        SqliteDb db(path_);
        // Waits up to 5000 ms for a lock the run holds instead of failing at once while the run
        // writes.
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

// The day after the fixture clock's date, so a row dated here is still ahead and is sent.
const char* kFuture = "2026-12-13 09:30:00";

// Another computer: a window of its own, with its own work folder, on the same booking database.
class SecondComputer {
public:
    // The second form has its own view and ui but shares the clock and the gateway host;
    // FormCreate runs here so it is ready before RunDuring.
    SecondComputer(const fs::path& work, const Clock& clock, const std::string& host)
        : clock_(clock), form_(view_, ui, clock, {Folder(work), host, host}) {
        form_.FormCreate();
    }
    // Runs `first`, and this one's transfer once while `first` uploads.
    void RunDuring(TMainForm& first, IMainView& firstView) {
        // Turns true at the first upload callback; std::exchange returns the old value, so this
        // form's run starts only once even if Uploading is called again.
        bool started = false;
        RunOn(first, firstView, clock_, [&] {
            if (!std::exchange(started, true)) Run();
        });
    }
    void Run() { RunOn(form_, view_, clock_); }

    // Declared before the private members, so it is built before form_, which is given it in the
    // constructor.
    RecordingUserInterface ui;

private:
    // Creates the folder and its parents and returns the path with a trailing slash; it becomes
    // the first of the three settings handed to the form.
    static std::string Folder(const fs::path& work) {
        fs::create_directories(work);
        return work.string() + "/";
    }
    const Clock& clock_;
    HeadlessView view_;
    // Declared after clock_ and view_, so both exist when the constructor passes them to the form.
    TMainForm form_;
};
// The day before the fixture clock's date: a row dated here with SENDSMS 'T' is removed without
// being sent, as the first test shows.
const char* kPast = "2026-12-11 09:30:00";

// The form's run, as the window makes it; `result` keeps what it returned.
class RunFixture : public FormFixture {
protected:
    // Returns the stored result, so a test can check it from the call or later through `result`.
    transfer::TransferResult& Run(const std::function<void()>& duringUpload = {}, const char* status = nullptr) {
        result = RunOn(*form, view, clock, duringUpload, status);
        return result;
    }
    transfer::TransferResult result;
};

class Transfer : public RunFixture {
protected:
    // Built before SetUp runs, so the table exists before the registry is pointed at its file.
    BookingFile bookings{dir.path() / "Tidora.db"};

    void SetUp() override {
        TestAuthorityDir();
        // Noon on a fixed day puts kFuture and kPast a day away each way, and since the clock
        // never moves, every recorded start and end time is the same.
        clock.Set(EncodeDateTime({2026, 12, 12, 12, 0, 0}));
        // The calendar's registry value that the form reads to find the booking database.
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", bookings.path().string()));
        SetServerValue("AlwaysConnectedToInternet", "YES");
    }

    // Each call builds a new form with both hosts set to the given one. The check makes sure
    // nothing was reported while the form was created, so later message counts cover only the run.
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
    Start(gateway.host());
    Run();

    // Both lines form one message, joined by "\r", the form's line break.
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"2 SMS överfördes!\r1 passerad bokning togs bort utan att skickas."});
    // Worked: Åsa and Gösta are sent (2), Karin is removed unsent (1), and all three rows are gone
    // afterwards.
    EXPECT_EQ(result.sent, 2);
    EXPECT_EQ(result.passedRemoved, 1);
    EXPECT_EQ(result.changedKept, 0);
    EXPECT_FALSE(ui.messages[0].failure);
    EXPECT_EQ(bookings.Count(), 0);
    const std::vector<std::string> sms = gateway.Sms();
    ASSERT_EQ(sms.size(), 2u);
    EXPECT_NE(sms[0].find("\"NAMN\":\"Åsa\""), std::string::npos);
    EXPECT_NE(sms[1].find("\"NAMN\":\"Gösta\""), std::string::npos);
    // A finished run leaves the form idle, the light off, the progress maximum at 0 and no
    // hourglass.
    EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
    EXPECT_FALSE(view.Lit());
    EXPECT_EQ(view.ProgressMax(), 0);
    EXPECT_FALSE(ui.hourglass);
    // Nothing of the run stays behind: the batch and the upload hold the patients' numbers and the
    // customer's password.
    EXPECT_FALSE(fs::exists(dir / "work" / "errors.zip"));
    EXPECT_FALSE(fs::exists(dir / "work" / "whoz987.zi~"));
}

TEST_F(Transfer, RefusedUploadKeepsEveryRowAndTheNextRunSendsThemWithNewOnes) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kFuture, "Björn");
    {
        // The no-marker fault answers the POST without what the run takes as acceptance. Closing
        // the block destroys this server before the second one starts.
        GatewayStandIn refusing({"--fault", "no-marker", "--fault-on", "post"});
        Start(refusing.host());
        Run();
        ASSERT_EQ(Messages().size(), 2u);
        // rfind from position 0 is a prefix test; the server's refusal text follows the two "\r".
        EXPECT_EQ(Messages()[0].rfind("Det gick inte att skicka data till Verdalund!\r\r", 0), 0u);
        EXPECT_EQ(Messages()[1], "0 SMS överfördes!");
        EXPECT_EQ(bookings.Count(), 2);
        EXPECT_TRUE(refusing.Sms().empty());
    }
    // Added after the refusal: the second run sends the two kept rows and this one, 3 in all.
    bookings.Add(kFuture, "Cecilia");
    // Cleared so Messages() holds only the second run's output.
    ui.messages.clear();
    GatewayStandIn gateway;
    Start(gateway.host());
    Run();
    EXPECT_EQ(Messages(), std::vector<std::string>{"3 SMS överfördes!"});
    EXPECT_EQ(gateway.Sms().size(), 3u);
    EXPECT_EQ(bookings.Count(), 0);
}

TEST_F(Transfer, EmptyTableEndsQuietlyWithoutTouchingTheNetwork) {
    GatewayStandIn gateway;
    Start(gateway.host());
    Run();
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
    // No request at all, not even a connection check, when the table is empty.
    EXPECT_TRUE(gateway.Requests().empty());
}

TEST_F(Transfer, CustomerFieldsAreCheckedInOrder) {
    struct Case {
        const char* name;
        const char* password;
        const char* number;
        const char* message;  // nullptr: accepted
    };
    // The first empty field in the order name, password, number gives the message; a name of only
    // one blank counts as empty, while the last case is accepted.
    const Case cases[] = {
        {" ", "pw", "nr", "Inget Kundnamn!  Kundnamn måste fyllas i!"},
        {"", "", "", "Inget Kundnamn!  Kundnamn måste fyllas i!"},
        {"Anna", "", "", "Inget Lösenord!  Lösenord måste fyllas i!"},
        {"Anna", "pw", "", "Inget Kundnummer!  Kundnummer måste fyllas i!"},
        {"  A", " ", "nr", nullptr},  // two blanks and a letter is a name; one blank is a password
    };
    bookings.Add(kFuture, "Åsa");
    // One scripted reply without the acceptance marker, so even the accepted case deletes nothing
    // and the single row stays through every case.
    ScriptedHttpsServer gateway({{200, "no marker: nothing is deleted"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.messages.clear();
        // A new form per case; the fields are set after FormCreate so what it loads does not
        // replace them.
        Start(gateway.host());
        view.SetText(Control::Edit3, c.name);
        view.SetText(Control::Edit1, c.password);
        view.SetText(Control::Edit2, c.number);
        Run();
        if (c.message) {
            EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        } else {
            // Only the last message is fixed for the accepted case, since a refusal may be shown
            // before it.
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
    // Added during the upload, so it is not in the batch already sent; the run deletes only rows
    // it read, which leaves "Sen".
    Run([&] { bookings.Add(kFuture, "Sen"); });
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 SMS överfördes!"});
    EXPECT_EQ(bookings.Names(), "Sen");
    ASSERT_EQ(gateway.Sms().size(), 1u);
    EXPECT_EQ(gateway.Sms()[0].find("Sen"), std::string::npos);
}

TEST_F(Transfer, DateOutsideTheCalendarStopsTheRunBeforeTheUploadNamingTheRow) {
    bookings.Add(kFuture, "Åsa");
    // SMSDATUM holds the number 1e12 instead of a date text; the run names it as '1000000000000'
    // together with the row's ID 7.
    bookings.Exec("INSERT INTO SMSBOKNINGAR (ID, SMSDATUM, NAMN, SENDSMS) VALUES (7, 1e12, 'Gösta', 'T')");
    GatewayStandIn gateway;
    Start(gateway.host());
    Run();
    EXPECT_EQ(Messages(), std::vector<std::string>{"Det gick inte att öppna tabellen SMSBOKNINGAR!\r\r'1000000000000' "
                                                   "is not a valid date and time (in the row where ID is '7')"});
    EXPECT_EQ(bookings.Count(), 2);
    const std::vector<std::string> requests = gateway.Requests();
    // Each request is checked for a POST prefix: other requests may come, the upload must not.
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                             [](const std::string& r) { return r.rfind("POST", 0) == 0; }));
}

TEST_F(Transfer, ColumnNameThatCannotStandInTheBatchStopsTheRunBeforeTheUpload) {
    // Each name has one of the forms the message lists: a line break, "=" or "]" anywhere, or "["
    // or ";" first.
    const char* names[] = {"A\r\n[SMS7]", "B=C", "D]", "[E", ";F"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Each name gets its own database, and the registry is pointed at it, so no two bad
        // columns meet in one table.
        TempDir other;
        BookingFile table(other.path() / "Tidora.db");
        std::string quoted = "\"";
        // Builds a double-quoted SQL identifier, doubling any '"' inside; a"b becomes "a""b once
        // the ALTER adds the closing quote.
        for (const char* c = name; *c; ++c) quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
        table.Exec("ALTER TABLE SMSBOKNINGAR ADD COLUMN " + quoted + "\" TEXT");
        table.Add(kFuture, "Åsa");
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", table.path().string()));
        ui.messages.clear();
        GatewayStandIn gateway;
        Start(gateway.host());
    Run();
        ASSERT_EQ(Messages().size(), 1u);
        // The message shows the column name passed through batch::CleanFieldText, so the
        // expectation uses the same function instead of the raw name.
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

TEST_F(Transfer, RowsDeletedByAnotherProgramBeforeTheQueryOpensLeaveNothingToDelete) {
    bookings.Add(kFuture, "Åsa");
    GatewayStandIn gateway;
    Start(gateway.host());
    // The calendar empties the table after the count, while the gateway is being probed.
    Run([&] { bookings.Exec("DELETE FROM SMSBOKNINGAR"); }, "Ansluter till Internet...");
    // The count at the check found one row but the query read none, so the run reports 0 sent and
    // no failure.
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
    Run();
    ASSERT_EQ(Messages().size(), 1u);
    // The table error, then the write error; the rest of the text names the path.
    EXPECT_EQ(Messages()[0].rfind("Det gick inte att öppna tabellen SMSBOKNINGAR!\r\rUnable to write to ", 0), 0u)
        << Messages()[0];
    EXPECT_EQ(bookings.Count(), 1);
    const std::vector<std::string> requests = gateway.Requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                             [](const std::string& r) { return r.rfind("POST", 0) == 0; }));
    // The status returns to idle here, unlike the database open failure, which leaves the checking
    // text.
    EXPECT_EQ(view.Text(Control::StatusLabel), "Idle...");
}

TEST_F(Transfer, RunThatFindsAnotherUnderWayGivesWayAtOnce) {
    bookings.Add(kFuture, "Åsa");
    GatewayStandIn gateway;
    Start(gateway.host());
    // A lock held by the test in the form's work folder plays the part of another run; the form's
    // run must fail to take it.
    auto other = RunLock::TryAcquire(dir.path() / "work" / kRunLockFileName);  // a timed run, say
    ASSERT_TRUE(other);
    Run();
    EXPECT_EQ(Messages(), std::vector<std::string>{"En överföring pågår redan. Försök igen senare."});
    // It gives way before any request and leaves the row in place.
    EXPECT_TRUE(gateway.Requests().empty());
    EXPECT_EQ(bookings.Count(), 1);
    // Releasing the lock lets the next run of the same form go through.
    other.reset();
    ui.messages.clear();
    Run();
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 SMS överfördes!"});
}

TEST_F(Transfer, DatabaseThatCannotBeOpenedEndsTheRunAtTheCheck) {
    // The registry still names the removed file, so opening fails at the first check.
    fs::remove(bookings.path());
    GatewayStandIn gateway;
    Start(gateway.host());
    Run();
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].rfind("Det gick inte att öppna databasen " + bookings.path().string() + "!\r\r", 0), 0u)
        << Messages()[0];
    // The status stays on the checking text because the run ends there.
    EXPECT_EQ(view.Text(Control::StatusLabel), "Kontrollerar SMS-Bokningar, vänta...");
    EXPECT_TRUE(gateway.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// The same scenarios on an SQLite file and on database servers reached through their ODBC drivers.

namespace {

// The parameter is a back end name: "sqlite" uses a file in the temp folder, any other goes to
// MakeDatabase.
class TransferOnBackEnd : public RunFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TestAuthorityDir();
        clock.Set(EncodeDateTime({2026, 12, 12, 12, 0, 0}));
        std::string dataSource;
        if (GetParam() == "sqlite") {
            dataSource = (dir / "Tidora.db").string();
            // Captures the path by value; each call opens a new connection, as the calendar
            // program would.
            exec = [dataSource](const std::string& sql) { SqliteDb(dataSource).Exec(sql); };
            scalar = [dataSource](const std::string& sql) { return SqliteDb(dataSource).Scalar(sql); };
        } else {
            // Server and ODBC connection are members so they last the whole test; the lambdas
            // capture this and reach calendar, which is made before they are ever called.
            server = bookings::test::MakeDatabase(GetParam());
            dataSource = server->DataSource();
            calendar = std::make_unique<bookings::test::OdbcExec>(dataSource);
            exec = [this](const std::string& sql) { calendar->Exec(sql); };
            // The cast lets both branches fill the same std::function.
            scalar = [this](const std::string& sql) { return static_cast<int64_t>(calendar->Scalar(sql)); };
        }
        // Column types written so each of the three back ends accepts them; SMSDATUM may be NULL.
        exec("CREATE TABLE SMSBOKNINGAR (ID integer PRIMARY KEY, SMSDATUM timestamp NULL, "
             "MOBILNR varchar(20), NAMN varchar(50), MEDDELANDE text, SENDSMS varchar(1))");
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", dataSource));
        SetServerValue("AlwaysConnectedToInternet", "YES");
    }
    // Fills all six columns in table order with an explicit ID, so a test can reuse a deleted
    // row's key.
    void Add(int id, const std::string& date, const std::string& name, const std::string& sendsms = "T") {
        exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(id) + ", '" + date + "', '0701234567', '" + name +
             "', 'Välkommen!', '" + sendsms + "')");
    }
    int64_t Count() { return scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"); }
    std::function<void(const std::string&)> exec;  // the calendar program, on a connection of its own
    std::function<int64_t(const std::string&)> scalar;
    // Unlike Transfer::Start, this does not check for messages after FormCreate.
    TMainForm& Start(const std::string& host) {
        MakeForm(host, host);
        form->FormCreate();
        return *form;
    }

    std::unique_ptr<bookings::test::Database> server;
    std::unique_ptr<bookings::test::OdbcExec> calendar;
};

}  // namespace

TEST_P(TransferOnBackEnd, RowsChangedDuringAStalledUploadStayAndGoOutWithTheNextRun) {
    Add(1, kFuture, "Åsa");
    Add(2, kFuture, "Björn");
    Add(3, kFuture, "Cecilia");
    Add(4, kPast, "Erik");  // passed
    // The stall holds the reply to the POST for a second, so the calendar's changes below land
    // after the batch was read and before the deletes.
    GatewayStandIn gateway({"--fault", "stall", "--fault-on", "post", "--stall-seconds", "1"});
    Start(gateway.host());
    Run([&] {
        // While the upload waits for the gateway, the calendar moves Björn's appointment, deletes
        // Cecilia's booking and gives its key to a new one, and adds another.
        exec("UPDATE SMSBOKNINGAR SET SMSDATUM = '2026-12-14 10:00:00', MEDDELANDE = 'Ny tid' WHERE ID = 2");
        exec("DELETE FROM SMSBOKNINGAR WHERE ID = 3");
        Add(3, kFuture, "Doris");
        Add(5, kFuture, "Fanny");
    });
    // Worked: Åsa, Björn and Cecilia go out as read and Erik is removed; IDs 2 and 3 no longer
    // match what was sent, so 2 are kept. Fanny was never read, so IDs 2, 3 and 5 remain.
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"3 SMS överfördes!\r1 passerad bokning togs bort utan att skickas."});
    EXPECT_EQ(result.changedKept, 2);
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM SMSBOKNINGAR WHERE ID IN (2, 3, 5)"), 3);

    ui.messages.clear();
    GatewayStandIn next;
    Start(next.host());
    Run();
    // The next run sends the moved Björn, Doris and Fanny and empties the table.
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"3 SMS överfördes!"});
    EXPECT_EQ(Count(), 0);
    const std::vector<std::string> sms = next.Sms();
    ASSERT_EQ(sms.size(), 3u);
    EXPECT_TRUE(std::any_of(sms.begin(), sms.end(), [](const std::string& m) { return m.find("Ny tid") != std::string::npos; }));
    EXPECT_TRUE(std::any_of(sms.begin(), sms.end(), [](const std::string& m) { return m.find("Doris") != std::string::npos; }));
    EXPECT_TRUE(std::any_of(sms.begin(), sms.end(), [](const std::string& m) { return m.find("Fanny") != std::string::npos; }));
}

TEST_P(TransferOnBackEnd, TwoRunsFromTwoWorkFoldersOnOneTableMakeOneUpload) {
    Add(1, kFuture, "Åsa");
    Add(2, kFuture, "Björn");
    GatewayStandIn gateway;
    Start(gateway.host());
    // A second form with a different work folder on the same table and the same gateway.
    SecondComputer other(dir / "work2", clock, gateway.host());
    other.RunDuring(*form, view);
    // Started during the first run's upload, it must report another run under way even with a
    // separate work folder; the first run sends both rows.
    EXPECT_EQ(other.ui.Texts(), std::vector<std::string>{"En överföring pågår redan. Försök igen senare."});
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"2 SMS överfördes!"});
    EXPECT_EQ(gateway.Sms().size(), 2u);
    // No second batch ever reached the gateway.
    EXPECT_EQ(gateway.Lines("batch-0002.ini").size(), 0u);
    EXPECT_EQ(Count(), 0);
}

// The parameter string names each instance, such as
// BackEnds/TransferOnBackEnd.TwoRunsFromTwoWorkFoldersOnOneTableMakeOneUpload/sqlite.
INSTANTIATE_TEST_SUITE_P(BackEnds, TransferOnBackEnd, ::testing::Values("sqlite", "postgresql", "mariadb"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// The same runs as a separate process.

namespace {

class TransferCommand : public Transfer {
protected:
    // Runs the program as a child with only these variables. SSL_CERT_FILE points at the test
    // authority's certificate so the child accepts the test gateway; the RAS library path names a
    // file the test never creates.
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
        // Exit status 1 on refusal; standard error carries the message with "\n" where the form
        // shows "\r".
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("Det gick inte att skicka data till Verdalund!\n\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("0 SMS överfördes!"), std::string::npos);
        EXPECT_EQ(bookings.Count(), 2);
    }
    GatewayStandIn gateway;
    const ProcessResult ok = Run(gateway);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    // An "Information: " prefix, the two lines joined by "\n", and a blank line after.
    EXPECT_EQ(ok.err, "Information: 1 SMS överfördes!\n1 passerad bokning togs bort utan att skickas.\n\n");
    EXPECT_EQ(bookings.Count(), 0);
    EXPECT_EQ(gateway.Sms().size(), 1u);

    // A third run on the empty table prints nothing and exits 0.
    const ProcessResult empty = Run(gateway);
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.err, "");
}

TEST_F(TransferCommand, TermWhileTheReplyIsAwaitedEndsAfterItAndTheNextRunSendsNothingAgain) {
    fs::create_directories(dir / "work");
    for (const char* name : {"Åsa", "Björn"})
        bookings.Exec(std::string("INSERT INTO SMSBOKNINGAR (SMSDATUM, NAMN, SENDSMS) VALUES "
                                  "(datetime('now','localtime','+1 day'), '") + name + "', 'T')");
    // The reply to the POST is held two seconds, so the signal lands while the child waits for it.
    GatewayStandIn gateway({"--fault", "stall", "--fault-on", "post", "--stall-seconds", "2"});
    const std::vector<std::string> env = {
        "TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + (dir / "work").string(),
        "TIDORAN_GATEWAY_HOSTS=" + gateway.host(), "SSL_CERT_FILE=" + (TestAuthorityDir() / "ca.pem").string(),
        "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string()};
    {
        // systemd stops a user's services so at logout.
        Child run({TIDORAN_PROGRAM, "--transfer"}, env, dir / "out.txt", dir / "err.txt");
        // Polls the gateway's request log for up to 30 seconds until a POST has arrived; only then
        // is SIGTERM sent.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::vector<std::string> r = gateway.Requests();
                return std::any_of(r.begin(), r.end(), [](const std::string& l) { return l.rfind("POST", 0) == 0; });
            },
            30));
        run.Signal(SIGTERM);
        EXPECT_EQ(run.Wait(60), 0) << ReadFile(dir / "err.txt");  // the reply was awaited, its rows deleted
    }
    EXPECT_EQ(bookings.Count(), 0);
    const ProcessResult next = Run(gateway);
    EXPECT_EQ(next.exitCode, 0) << next.err;
    // The second run found no rows, so the gateway still holds only the two SMS.
    EXPECT_EQ(gateway.Sms().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// The history of runs.

namespace {

class RecordedRun : public Transfer {
protected:
    // Collects what RecordRun writes when it cannot record a run; every test expects it empty
    // except the one with a locked history.
    std::ostringstream err;

    fs::path HistoryFile() const { return dir / "registry" / "HKEY_LOCAL_MACHINE" / "history.db"; }

    transfer::TransferResult Record(const std::string& host, const std::function<void()>& before = {}) {
        MakeForm(host, host);
        form->FormCreate();
        if (before) before();
        const transfer::TransferResult r = Run();
        // Recording is separate from the run: RecordRun takes the finished result, the current
        // user, the history file and the retention read from the settings.
        transfer::RecordRun(r, CurrentUserName(), HistoryFile(), history::ReadRetention(), err);
        return r;
    }
    std::vector<history::Run> Runs() const { return history::History(HistoryFile()).Runs(); }
};

}  // namespace

TEST_F(RecordedRun, EveryOutcomeLeavesOneRowWithWhatTheRunShowed) {
    GatewayStandIn gateway;
    GatewayStandIn refusing({"--fault", "no-marker", "--fault-on", "post"});
    // A port with nothing listening, so the run cannot connect.
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const fs::path away = dir / "Tidora.away";
    // Optional so the "another run" case can take the lock before its run and drop it after.
    std::optional<RunLock> other;
    struct Case {
        const char* name;
        history::Outcome outcome;
        std::string host;
        std::function<void()> before, after;
    };
    // Order matters: the empty-table case adds the only row afterwards, each failing case leaves
    // it, and "sent" comes last and removes it, which the final count of 0 checks. The password
    // restored later is read when this array is built.
    const Case cases[] = {
        {"empty table", history::Outcome::NothingToSend, gateway.host(), {}, [&] { bookings.Add(kFuture, "Åsa"); }},
        {"another run", history::Outcome::AnotherRunning, gateway.host(),
         [&] { other = RunLock::TryAcquire(dir / "work" / kRunLockFileName); }, [&] { other.reset(); }},
        {"refused", history::Outcome::Refused, refusing.host(), {}, {}},
        {"no connection", history::Outcome::NoConnection, closed, {}, {}},
        {"no password", history::Outcome::Failed, gateway.host(), [&] { view.SetText(Control::Edit1, ""); },
         [&, password = view.Text(Control::Edit1)] { view.SetText(Control::Edit1, password); }},
        {"database", history::Outcome::DatabaseError, gateway.host(), [&] { fs::rename(bookings.path(), away); },
         [&] { fs::rename(away, bookings.path()); }},
        {"batch", history::Outcome::BatchError, gateway.host(),
         [&] { fs::create_directories(dir / "work" / "whoz987.zi~" / "blocker"); },
         [&] { fs::remove_all(dir / "work" / "whoz987.zi~"); }},
        {"sent", history::Outcome::Sent, gateway.host(), {}, {}},
    };
    size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Index of this case's first message, so only its own messages are joined below.
        const size_t first = ui.messages.size();
        const transfer::TransferResult report = Record(c.host, c.before);
        if (c.after) c.after();
        EXPECT_EQ(report.outcome, c.outcome);
        const std::vector<history::Run> runs = Runs();
        ASSERT_EQ(runs.size(), ++count);
        // front() is the run just recorded: the list grows by one per case and its first entry
        // carries this case's outcome.
        const history::Run& run = runs.front();
        EXPECT_EQ(run.outcome, c.outcome);
        EXPECT_EQ(run.start, "2026-12-12 12:00:00");
        EXPECT_EQ(run.end, "2026-12-12 12:00:00");
        EXPECT_FALSE(run.user.empty());
        std::string shown;
        for (size_t i = first; i < ui.messages.size(); ++i)
            shown += (shown.empty() ? "" : "\n") + MessageForDisplay(ui.messages[i].text);
        EXPECT_EQ(run.message, shown);
        // Only these three outcomes record a gateway host; the others end before reaching it.
        const bool reachedGateway = c.outcome == history::Outcome::Sent || c.outcome == history::Outcome::Refused ||
                                    c.outcome == history::Outcome::NoConnection;
        EXPECT_EQ(run.gatewayHost, reachedGateway ? c.host : "");
        EXPECT_EQ(run.smsSent, c.outcome == history::Outcome::Sent ? 1 : 0);
        // Bytes are counted only when the batch went out, which is Sent or Refused.
        EXPECT_EQ(run.bytesUploaded > 0,
                  c.outcome == history::Outcome::Sent || c.outcome == history::Outcome::Refused);
    }
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(bookings.Count(), 0);
}

TEST_F(RecordedRun, SentRunKeepsEachSmsAsTheGatewayGotItAndCountsThePassedOnes) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kPast, "Gösta", "F");
    bookings.Add(kPast, "Karin", "T");  // passed: removed without being sent
    GatewayStandIn gateway;
    const transfer::TransferResult report = Record(gateway.host());
    EXPECT_EQ(report.outcome, history::Outcome::Sent);
    EXPECT_EQ(report.sent, 2);
    EXPECT_EQ(report.passedRemoved, 1);
    EXPECT_EQ(report.rowsLeft, 0);
    // Words follow each count: "2 SMS skickade" and "1 passerad bokning borttagen".
    EXPECT_EQ(transfer::SummaryLine(report), "2 SMS skickade, 1 passerad bokning borttagen, 0 bokningar kvar");

    const history::Run run = Runs().at(0);
    EXPECT_EQ(run.smsSent, 2);
    EXPECT_EQ(run.passedRemoved, 1);
    // At least the size of the batch file as the gateway saved it.
    EXPECT_GE(run.bytesUploaded, static_cast<int64_t>(fs::file_size(gateway.out() / "batch-0001.ini")));

    // Word for word what the stand-in decoded, through the command that prints a run's SMS.
    const ProcessResult printed = RunProcess({TIDORAN_PROGRAM, "--history", std::to_string(run.id), "--json"},
                                             {"TIDORAN_REGISTRY=" + (dir / "registry").string()});
    ASSERT_EQ(printed.exitCode, 0) << printed.err;
    std::string expected;
    for (const std::string& line : gateway.Sms()) {
        const size_t fields = line.find("\"fields\":");
        ASSERT_NE(fields, std::string::npos) << line;
        // Cuts the 9-character key "fields": and the line's last character; {"fields":{"A":"1"}}
        // gives {"A":"1"}.
        expected += line.substr(fields + 9, line.size() - fields - 10) + "\n";
    }
    // Then, apart, the passed booking removed without an SMS, with its fields.
    ASSERT_GE(printed.out.size(), expected.size());
    EXPECT_EQ(printed.out.substr(0, expected.size()), expected);
    const std::string removed = printed.out.substr(expected.size());
    EXPECT_EQ(removed.rfind("{\"removed_unsent\":{", 0), 0u) << removed;
    EXPECT_NE(removed.find("\"NAMN\":\"Karin\""), std::string::npos) << removed;
    // The removed booking takes exactly one line.
    EXPECT_EQ(std::count(removed.begin(), removed.end(), '\n'), 1);
    // Gösta, past but with SENDSMS "F", is among the sent SMS, not the removed ones.
    EXPECT_NE(printed.out.find("\"NAMN\":\"Gösta\""), std::string::npos);
    const ProcessResult text = RunProcess({TIDORAN_PROGRAM, "--history", std::to_string(run.id)},
                                          {"TIDORAN_REGISTRY=" + (dir / "registry").string()});
    // The text form numbers each SMS and each removed booking and prints fields as NAME=value.
    EXPECT_NE(text.out.find("SMS2: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Borttagen utan SMS 1: ID="), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("NAMN=Karin"), std::string::npos) << text.out;
}

TEST_F(RecordedRun, AcceptedRunWhoseDeletionsFailIsSentAndTheRunThatFinishesThemCountsNothingAgain) {
    bookings.Add(kFuture, "Åsa");
    bookings.Add(kFuture, "Björn");
    GatewayStandIn gateway;
    MakeForm(gateway.host(), gateway.host());
    form->FormCreate();
    // The calendar holds the database from the upload on, past the run's busy timeout.
    std::unique_ptr<SqliteDb> calendar;
    const transfer::TransferResult first = Run([&] {
        // Opened at the upload, so the run's read has already succeeded; the exclusive transaction
        // then blocks its deletes past the busy timeout.
        calendar = std::make_unique<SqliteDb>(bookings.path().string(), false);
        calendar->Exec("BEGIN EXCLUSIVE");
    });
    transfer::RecordRun(first, CurrentUserName(), HistoryFile(), history::ReadRetention(), err);
    // Releases the lock so the second run can delete.
    calendar.reset();
    EXPECT_EQ(first.outcome, history::Outcome::Sent);
    EXPECT_EQ(first.sent, 2);
    // Every due SMS went out, so the rows left are reported through staying and the last message
    // instead.
    EXPECT_FALSE(first.failed());  // all that was due went out
    EXPECT_EQ(first.staying, 2);
    EXPECT_EQ(Messages().back(), "2 skickade bokningar ligger kvar i tabellen SMSBOKNINGAR och skickas inte igen.");
    EXPECT_EQ(bookings.Count(), 2);
    {
        const history::Run run = Runs().at(0);
        EXPECT_EQ(run.outcome, history::Outcome::Sent);
        EXPECT_EQ(run.smsSent, 2);
        const std::vector<history::Fields> sms = history::History(HistoryFile()).SmsOf(run.id);
        ASSERT_EQ(sms.size(), 2u);
        EXPECT_NE(std::find(sms[0].begin(), sms[0].end(), std::pair<std::string, std::string>("NAMN", "Åsa")),
                  sms[0].end());
    }

    // The second run takes both rows as already sent and deletes them without an upload:
    // NothingToSend with 0 sent.
    const transfer::TransferResult second = Record(gateway.host());
    EXPECT_EQ(second.outcome, history::Outcome::NothingToSend);
    EXPECT_EQ(second.sent, 0);
    EXPECT_EQ(bookings.Count(), 0);
    EXPECT_EQ(gateway.Sms().size(), 2u);  // sent once
    const std::vector<history::Run> runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].smsSent, 0);
    EXPECT_EQ(err.str(), "");
}

// A gateway (or something in its place) that refuses with a page of megabytes: the user sees, and
// the history keeps, its start only.
TEST_F(RecordedRun, AHugeRefusalPageIsShownAndKeptOnlyInPart) {
    bookings.Add(kFuture, "Åsa");
    const std::string marker = "<html>Authentication is required!</html>";
    // Three scripted replies: two with the marker text, then 16 MiB less 4096 bytes, 16,773,120
    // x's.
    ScriptedHttpsServer server({{200, marker}, {200, marker}, {200, std::string((16u << 20) - 4096, 'x')}});
    // Sums the history file and its -wal file, where SQLite's write-ahead log holds recent writes.
    auto stored = [&] {
        std::uintmax_t bytes = 0;
        for (const char* suffix : {"", "-wal"}) {
            const fs::path f = HistoryFile().string() + suffix;
            if (fs::exists(f)) bytes += fs::file_size(f);
        }
        return bytes;
    };
    Record(server.host());  // the history file made, with one run in it
    // Taken after the first run, so making the file is not counted.
    const std::uintmax_t before = stored();
    ui.messages.clear();
    const transfer::TransferResult r = Record(server.host());
    EXPECT_EQ(r.outcome, history::Outcome::Refused);
    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[0].rfind("Det gick inte att skicka data till Verdalund!\r\rxxxx", 0), 0u);
    // The shown text is under 8192 bytes and ends with "…", which is 3 bytes in UTF-8.
    EXPECT_LT(Messages()[0].size(), 8192u);
    EXPECT_EQ(Messages()[0].substr(Messages()[0].size() - 3), "…");
    // Growth must stay under 65536 bytes.
    EXPECT_LT(stored() - before, 64u << 10) << "the history grew by the page";
    EXPECT_EQ(bookings.Count(), 1);
}

TEST_F(RecordedRun, HistoryLockedByAnotherProcessDoesNotFailTheTransfer) {
    bookings.Add(kFuture, "Åsa");
    { history::History create(HistoryFile()); }
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);  // the stand-in started below must not hold them
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child holds an exclusive transaction on the history, writes the ready byte, then waits
    // on release.
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        int status = 1;
        try {
            SqliteDb db(HistoryFile().string(), false);
            db.Exec("BEGIN EXCLUSIVE");
            // Status 0 only once the ready byte is written; an exception leaves 1.
            status = write(ready[1], "x", 1) == 1 ? 0 : 1;
            char c;
            // read returns 0 once the parent closes its end of release; the child closed its own
            // copy, so that end of file does come.
            while (read(release[0], &c, 1) > 0) {
            }
        } catch (...) {
        }
        // _exit ends the forked child without running the test framework's or the parent's exit
        // handling.
        _exit(status);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    // Blocks until the child holds the lock.
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    GatewayStandIn gateway;
    const transfer::TransferResult report = Record(gateway.host());
    // Closing the write end lets the child finish; waitpid then reaps it.
    close(release[1]);
    int status = -1;
    waitpid(child, &status, 0);
    close(ready[0]);

    EXPECT_EQ(report.outcome, history::Outcome::Sent);
    EXPECT_EQ(Messages(), std::vector<std::string>{"1 SMS överfördes!"});
    EXPECT_EQ(bookings.Count(), 0);
    EXPECT_EQ(gateway.Sms().size(), 1u);
    const std::string line = err.str();
    // A single line naming the program; the run's own outcome is untouched and no run is recorded.
    EXPECT_EQ(line.rfind("tidoran-sms: the run could not be recorded in the history: ", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(Runs().empty());
}

TEST_F(TransferCommand, SummaryLineOnStandardOutputAndStatus75WhenAnotherRunIsUnderWay) {
    fs::create_directories(dir / "work");
    bookings.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, NAMN, SENDSMS) VALUES (datetime('now','localtime','+1 day'), 'Åsa', 'T')");
    bookings.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, NAMN, SENDSMS) VALUES (datetime('now','localtime','-1 day'), 'Karin', 'T')");
    GatewayStandIn gateway;
    {
        auto other = RunLock::TryAcquire(dir / "work" / kRunLockFileName);
        ASSERT_TRUE(other);
        const ProcessResult busy = Run(gateway);
        // Status 75, and a summary line without the rows-left part, when another run holds the
        // lock.
        EXPECT_EQ(busy.exitCode, 75);
        EXPECT_EQ(busy.out, "0 SMS skickade, 0 passerade bokningar borttagna\n");
        EXPECT_NE(busy.err.find("En överföring pågår redan. Försök igen senare."), std::string::npos);
        EXPECT_EQ(bookings.Count(), 2);
    }
    const ProcessResult sent = Run(gateway);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    // The singular form for one: "1 SMS skickat".
    EXPECT_EQ(sent.out, "1 SMS skickat, 1 passerad bokning borttagen, 0 bokningar kvar\n");
    const ProcessResult empty = Run(gateway);
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out, "0 SMS skickade, 0 passerade bokningar borttagna, 0 bokningar kvar\n");
    EXPECT_EQ(empty.err, "");

    const ProcessResult listed = RunProcess({TIDORAN_PROGRAM, "--history", "--json"},
                                            {"TIDORAN_REGISTRY=" + (dir / "registry").string()});
    ASSERT_EQ(listed.exitCode, 0);
    // Each search starts where the last match was, so the listing must show these in this order:
    // the empty run, the sent run, then the busy one.
    const std::vector<std::string> outcomes = {"nothing-to-send", "sent", "another-running"};
    size_t pos = 0;
    for (const std::string& o : outcomes) {
        pos = listed.out.find("\"outcome\":\"" + o + "\"", pos);
        EXPECT_NE(pos, std::string::npos) << o << "\n" << listed.out;
    }
}
