// The real window, offscreen: its controls, its start-up and its window-only handlers.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QFileDialog>
#include <QScrollBar>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <cmath>

#include "transfer/customer.h"
#include "app/form_fixture.h"
#include "app/history_cli.h"
#include "app/qt/history_dialog.h"
#include "app/qt/mainwindow.h"
#include "history/history.h"
#include "support/servers.h"
#include "support/sqlite_db.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;

namespace {

// One QApplication serves the whole test program: it is created before the first test and
// destroyed after the last one. argc and argv are static because Qt requires them to stay valid
// for as long as the QApplication lives.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "window_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

// Registering at namespace scope makes the call while the program starts, before any test runs;
// googletest takes ownership of the environment, and the pointer is kept only so that the call is
// made.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class Window : public FormFixture {
protected:
    // The window gets the fixture's user interface and clock by pointer, so the tests can read the
    // messages and dialogs it recorded and set the time the window sees.
    std::unique_ptr<TMainWindow> MakeWindow() {
        return std::make_unique<TMainWindow>(&ui, &clock, Environment());
    }
    // The test sources hold Swedish letters, so expected texts are converted from UTF-8 before
    // they are compared with Qt's strings.
    static QString U(const char* s) { return QString::fromUtf8(s); }
    // Lets the window's events run until its run has ended and shown its messages.
    static void WaitForRun(TMainWindow& w) {
        // Events are processed in slices of up to 50 ms until the window is no longer busy or 60 s
        // have passed, so a hung run fails the assertion instead of blocking the test forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (w.Busy() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_FALSE(w.Busy()) << "the run did not end within 60 s";
    }
    // An existing database, so that start-up asks for none.
    void StoreDatabase() {
        // An empty file is enough here, since start-up only needs the stored path to exist to open
        // no dialog.
        WriteFile(dir / "bookings.db", "");
        ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                                  "DatabaseName", (dir / "bookings.db").string()));
    }
    // The picked file is the one in use, stored, and what the next run opens.
    static void ExpectDatabaseInUse(TMainWindow& w, const std::filesystem::path& file) {
        // The picked file must agree in three places: the form's data source, the registry value
        // and the configuration a transfer would be given.
        EXPECT_EQ(w.form().DataSource, file.string());
        EXPECT_EQ(settings::ReadRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                               "DatabaseName"),
                  file.string());
        EXPECT_EQ(w.form().MakeTransferConfig().dataSource, file.string());
    }
    // The control is looked up by object name and cast; qobject_cast gives null when the control
    // is of another type.
    template <typename W = QWidget>
    static W* Get(const std::unique_ptr<TMainWindow>& w, const char* name) {
        return qobject_cast<W*>(w->control(name));
    }
};

// WCAG's contrast ratio of two colours: 4.5 or more reads comfortably.
double Contrast(const QColor& a, const QColor& b) {
    // Each channel is linearised and weighted into a relative luminance; the ratio of the lighter
    // plus 0.05 to the darker plus 0.05 runs from 1 for equal colours to 21 for black on white: (1
    // + 0.05) / (0 + 0.05) = 21.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// One expected control: its name, its place relative to its parent, its text or null when no text
// is checked, whether it is enabled, and its tool tip, an empty string meaning none.
struct ControlCase {
    const char* name;
    QRect geometry;  // width/height -1: sized by its text
    const char* text;
    bool enabled;
    const char* tooltip;
};

}  // namespace

// The table covers each control by name; x is always compared, while y and the size are compared
// only when not negative.
TEST_F(Window, EveryControlHasItsNamePlaceTextStateAndHint) {
    auto w = MakeWindow();
    const char* hintName = "Skriv det Kundnamn som erhållits av Verdalund";
    const char* hintNumber = "Skriv det kundnummer som erhållits av Verdalund";
    const char* hintStart = "Starta uppdateringen omedelbart";
    const ControlCase cases[] = {
        {"Panel1", {0, 0, 295, 26}, nullptr, true, ""},
        {"StatusLight1", {8, 6, 13, 13}, nullptr, true, ""},
        {"Label1", {28, 6, -1, -1}, "Status:", true, ""},
        {"StatusLabel", {66, 6, 132, 13}, "Idle...", true, ""},
        {"ProgressBar1", {202, 4, 87, 17}, nullptr, true, ""},
        {"GroupBox6", {8, 32, 281, 113}, "Användaruppgifter", true, ""},
        {"Label2", {8, 24, -1, -1}, "Kundnamn:", true, ""},
        {"Edit3", {80, 20, 145, 21}, "Demokund", false, hintName},
        {"Edit4", {232, 20, 41, 21}, "1", false, hintName},
        {"Label5", {8, 56, -1, -1}, "Kundnummer:", true, ""},
        {"Edit2", {80, 52, 193, 21}, "tB4-ok-mWz", false, hintNumber},
        {"Label8", {8, 88, -1, -1}, "Lösenord:", true, ""},
        {"Edit1", {80, 84, 193, 21}, "Hvm-Ra-qLe", false, hintNumber},
        {"GroupBox5", {8, 152, 281, 113}, "Anslutning till Internet", true, ""},
        {"CheckBox4", {16, 17, -1, -1}, "Använd Proxy Server", true, ""},
        {"GroupBox7", {8, 20, 265, 45}, "", true, ""},
        {"Label4", {8, 20, -1, -1}, "Server:", true, ""},
        {"edProxyServer", {48, 16, 89, 21}, "", false, ""},
        {"Label7", {160, 20, -1, -1}, "Port:", true, ""},
        {"edProxyPort", {187, 16, 72, 22}, nullptr, false, ""},
        {"SpeedButton7", {147, 66, 127, 22}, "Testa anslutning", true, hintStart},
        {"RadioButton1", {8, 72, 89, 17}, "Alltid ansluten", true, ""},
        {"RadioButton2", {8, 88, 137, 17}, "Anslut via fjärranslutning:", true, ""},
        {"ComboBox2", {146, 86, 129, 21}, nullptr, false, ""},
        {"BitBtn2", {8, 272, 281, 25}, "Spara inställningar", true, ""},
        {"SpeedButton5", {7, 8, 110, 25}, "Överför SMS nu", true, hintStart},
        {"CheckBox1", {121, 13, 102, 17}, "Visa inställningar", true, ""},
        {"CancelBtn", {224, 8, 65, 25}, "Stäng", true, ""},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* control = w->control(c.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->x(), c.geometry.x());
        if (c.geometry.y() >= 0) {
            EXPECT_EQ(control->y(), c.geometry.y());
        }
        if (c.geometry.width() >= 0) {
            EXPECT_EQ(control->width(), c.geometry.width());
            EXPECT_EQ(control->height(), c.geometry.height());
        }
        EXPECT_EQ(control->isEnabled(), c.enabled);
        EXPECT_EQ(control->toolTip(), U(c.tooltip));
        // Bars, the list and the spin box have no text in the table and skip the text check.
        if (!c.text) continue;
        QString text;
        // The text is read by widget type: a label's or line edit's text, any button's text
        // including check boxes and options, or a group box's title; any other type leaves it
        // empty.
        if (auto* l = qobject_cast<QLabel*>(control)) text = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(control)) text = e->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(control)) text = b->text();
        else if (auto* g = qobject_cast<QGroupBox*>(control)) text = g->title();
        EXPECT_EQ(text, U(c.text));
    }
    auto* password = qobject_cast<QLineEdit*>(w->control("Edit1"));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->displayText(), "**********");  // '*', not the style's dot
    auto* port = qobject_cast<QSpinBox*>(w->control("edProxyPort"));
    // The port field starts at 80 and allows 1..100000, the same range the stored port is clamped
    // to.
    EXPECT_EQ(port->value(), 80);
    EXPECT_EQ(port->minimum(), 1);
    EXPECT_EQ(port->maximum(), 100000);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(w->control("RadioButton1"))->isChecked());
    EXPECT_FALSE(qobject_cast<QCheckBox*>(w->control("CheckBox1"))->isChecked());
    EXPECT_EQ(qobject_cast<QComboBox*>(w->control("ComboBox2"))->count(), 0);
    EXPECT_EQ(w->windowTitle(), U("Överför SMS från Tidoran   ver: 1.01"));
    EXPECT_EQ(w->width(), 295);
    EXPECT_FALSE(w->Lit());
    // The window offers neither a minimise nor a maximise button.
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
}

// A real click goes through the form's handler: the height switches between 67 and 343 plus the
// database row, the state is stored at once, and the bottom panel moves to 41 above the new height
// or back to 26.
TEST_F(Window, TheSettingsBoxTogglesTheHeightAndStoresAtOnce) {
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(w->height(), 67);
    QTest::mouseClick(qobject_cast<QCheckBox*>(w->control("CheckBox1")), Qt::LeftButton);
    EXPECT_EQ(w->height(), 343 + kDatabaseRowHeight);
    EXPECT_EQ(ServerValue("ShowSettings"), "-1");
    EXPECT_EQ(w->control("Panel2")->y(), 343 + kDatabaseRowHeight - 41);
    QTest::mouseClick(qobject_cast<QCheckBox*>(w->control("CheckBox1")), Qt::LeftButton);
    EXPECT_EQ(w->height(), 67);
    EXPECT_EQ(ServerValue("ShowSettings"), "0");
    EXPECT_EQ(w->control("Panel2")->y(), 26);
}

// With a stored database that exists, start-up opens no dialog, shows no message and leaves the
// registry file byte for byte as it was.
TEST_F(Window, StoredDatabaseThatExistsOpensNoDialogAndWritesNothing) {
    WriteFile(dir / "bookings.db", "");
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                              "DatabaseName", (dir / "bookings.db").string()));
    const std::string before = ReadFile(dir / "registry" / "HKEY_CURRENT_USER" / "settings.reg");
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(ui.dialogs, 0);
    EXPECT_EQ(w->form().DataSource, (dir / "bookings.db").string());
    EXPECT_EQ(ReadFile(dir / "registry" / "HKEY_CURRENT_USER" / "settings.reg"), before);
    EXPECT_TRUE(ui.messages.empty());
}

// The stored path no longer exists, so start-up opens the dialog once; the picked file, whose name
// holds a space, then becomes the one in use.
TEST_F(Window, MissingDatabaseAsksAndStoresThePickedFile) {
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                              "DatabaseName", (dir / "deleted.db").string()));
    WriteFile(dir / "ny databas.db", "");
    ui.dialogAnswer = (dir / "ny databas.db").string();
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(ui.dialogs, 1);
    ExpectDatabaseInUse(*w, dir / "ny databas.db");
}

// No dialog answer is set, so the dialog is cancelled; start-up still goes on to load the stored
// settings and set the date format.
TEST_F(Window, CancelledDialogLetsStartUpGoOn) {
    SetServerValue("ShowSettings", "1");
    ui.person = true;
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(ui.dialogs, 1);
    EXPECT_EQ(w->form().DataSource, "");
    EXPECT_EQ(w->height(), kHeightShown);  // the settings were still loaded
    EXPECT_EQ(w->form().FormatSettings.DateSeparator, '-');
    EXPECT_EQ(w->form().FormatSettings.ShortDateFormat, "yyyy/mm/dd");
    // Said once, in Swedish, with where to choose it later; not counted as a failure.
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text,
              "Ingen bokningsdatabas är vald.\r\rVälj den senare: kryssa i \"Visa inställningar\" och tryck på "
              "\"Byt databas...\".");
    EXPECT_FALSE(ui.messages[0].failure);
    EXPECT_EQ(w->Text(Control::DatabaseLabel), "(ingen vald)");
}

// Without a readable dial-up list the always-connected option is selected even though "NO" is
// stored, the dial-up option is disabled and nothing is said to the user.
TEST_F(Window, UnreadableDialUpListForcesAlwaysConnected) {
    StoreDatabase();
    SetServerValue("AlwaysConnectedToInternet", "NO");
    auto w = MakeWindow();  // the fixture points the dial-up provider at a missing library
    w->form().FormCreate();
    EXPECT_TRUE(qobject_cast<QRadioButton*>(w->control("RadioButton1"))->isChecked());
    EXPECT_FALSE(w->control("RadioButton2")->isEnabled());
    EXPECT_TRUE(ui.messages.empty());
}

// Three windows read three scripts; each ScopedEnv for the script replaces the previous value
// while it is in scope, and all are restored in reverse order when the test ends. An empty but
// readable list keeps the dial-up option enabled and selected.
TEST_F(Window, EmptyButReadableDialUpListKeepsTheOptionAndTheStoredEntryIsSelectedIgnoringCase) {
    WriteFile(dir / "empty.script", "");
    ScopedEnv provider("TIDORAN_RAS_LIBRARY", TIDORAN_RAS_SCRIPT_LIBRARY);
    ScopedEnv script("TIDORAN_RAS_SCRIPT", (dir / "empty.script").string());
    SetServerValue("AlwaysConnectedToInternet", "NO");
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_TRUE(w->control("RadioButton2")->isEnabled());
    EXPECT_TRUE(qobject_cast<QRadioButton*>(w->control("RadioButton2"))->isChecked());
    EXPECT_EQ(qobject_cast<QComboBox*>(w->control("ComboBox2"))->count(), 0);

    WriteFile(dir / "two.script", "entry Telia Mobilt\nentry Tre Bredband\n");
    ScopedEnv script2("TIDORAN_RAS_SCRIPT", (dir / "two.script").string());
    // The stored entry differs from the listed one only in case and still selects index 1.
    SetServerValue("RASConnection", "tre BREDBAND");
    auto w2 = MakeWindow();
    w2->form().FormCreate();
    auto* combo = qobject_cast<QComboBox*>(w2->control("ComboBox2"));
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentIndex(), 1);

    WriteFile(dir / "many.script", "entries 101 x\n");
    ScopedEnv script3("TIDORAN_RAS_SCRIPT", (dir / "many.script").string());
    auto w3 = MakeWindow();
    w3->form().FormCreate();  // more entries than the buffer holds: the list cannot be read
    EXPECT_EQ(qobject_cast<QComboBox*>(w3->control("ComboBox2"))->count(), 0);
    EXPECT_FALSE(w3->control("RadioButton2")->isEnabled());
    EXPECT_TRUE(qobject_cast<QRadioButton*>(w3->control("RadioButton1"))->isChecked());
}

// Choosing the dial-up option enables its list and clears the proxy box; choosing always connected
// afterwards does not disable the list again.
TEST_F(Window, DialUpOptionThenAlwaysConnectedKeepsTheListEnabled) {
    auto w = MakeWindow();
    w->control("CheckBox4")->setEnabled(true);
    qobject_cast<QCheckBox*>(w->control("CheckBox4"))->setChecked(true);
    QTest::mouseClick(qobject_cast<QRadioButton*>(w->control("RadioButton2")), Qt::LeftButton);
    EXPECT_TRUE(w->control("ComboBox2")->isEnabled());
    EXPECT_FALSE(qobject_cast<QCheckBox*>(w->control("CheckBox4"))->isChecked());
    QTest::mouseClick(qobject_cast<QRadioButton*>(w->control("RadioButton1")), Qt::LeftButton);
    EXPECT_TRUE(w->control("ComboBox2")->isEnabled());
}

// Escape works like the Stäng button and hides the window.
TEST_F(Window, EscapePressesStaeng) {
    auto w = MakeWindow();
    w->show();
    ASSERT_TRUE(w->isVisible());
    QTest::keyClick(w.get(), Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
}

// No database is chosen, so the run fails when opening it; the failure is both shown and stored as
// a DatabaseError run whose message is the shown text as MessageForDisplay renders it.
TEST_F(Window, TransferFromTheWindowGoesIntoTheHistory) {
    auto w = MakeWindow();
    w->form().FormCreate();  // no database chosen: the run stops at opening it
    const size_t before = ui.messages.size();
    qobject_cast<QPushButton*>(w->control("SpeedButton5"))->click();
    WaitForRun(*w);
    ASSERT_EQ(ui.messages.size(), before + 1);  // still shown to the user
    const std::vector<history::Run> runs = history::History(history::DefaultFile()).Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, history::Outcome::DatabaseError);
    EXPECT_EQ(runs[0].message, MessageForDisplay(ui.messages[before].text));
}

TEST_F(Window, StaysResponsiveWhileARunWaitsForASlowGatewayAndASecondClickStartsNoSecondRun) {
    TestAuthorityDir();
    {
        SqliteDb db((dir / "bookings.db").string());
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT, SENDSMS TEXT)");
        db.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, SENDSMS) VALUES ('2026-12-13 09:30:00', '0701234567', 'T')");
    }
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                              "DatabaseName", (dir / "bookings.db").string()));
    SetServerValue("AlwaysConnectedToInternet", "YES");
    clock.Set(EncodeDateTime({2026, 12, 12, 12, 0, 0}));
    // The gateway holds its reply to the upload for 3 s.
    GatewayStandIn gateway({"--fault", "stall", "--fault-on", "post", "--stall-seconds", "3"});
    auto w = std::make_unique<TMainWindow>(&ui, &clock, Environment(gateway.host(), gateway.host()));
    w->form().FormCreate();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto* start = Get<QPushButton>(w, "SpeedButton5");

    start->click();
    EXPECT_TRUE(w->Busy());
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(Get<QPushButton>(w, "SpeedButton7")->isEnabled());
    // The status line follows the run: connected, then the upload sent and its reply awaited.
    std::vector<std::string> seen{w->Text(Control::StatusLabel)};
    auto uploaded = [&] {
        return std::find(seen.begin(), seen.end(), "Ansluten till Internet") != seen.end() && seen.back() == "Work done!";
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (w->Busy() && !uploaded() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (seen.back() != w->Text(Control::StatusLabel)) seen.push_back(w->Text(Control::StatusLabel));
    }
    EXPECT_TRUE(uploaded()) << ::testing::PrintToString(seen);
    ASSERT_TRUE(w->Busy());  // the reply is still awaited
    // The window's own events go on meanwhile: a timer's, and a repaint of what it shows.
    bool timerRan = false;
    // The single shot has the window as its context, so it runs only if the window's event loop
    // keeps turning while the run waits.
    QTimer::singleShot(10, w.get(), [&] { timerRan = true; });
    QTest::mouseClick(start, Qt::LeftButton);  // a second click while the first run waits
    // qWait keeps the event loop turning for up to 50 × 20 ms = 1 s while the timer is awaited.
    for (int i = 0; i < 50 && !timerRan; ++i) QTest::qWait(20);
    EXPECT_TRUE(timerRan);
    EXPECT_FALSE(w->grab().isNull());
    EXPECT_TRUE(w->Busy());

    WaitForRun(*w);
    EXPECT_EQ(ui.Texts(), std::vector<std::string>{"1 SMS överfördes!"});
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(gateway.Sms().size(), 1u);
    // After the run, one message, one SMS at the gateway and no second batch file show that the
    // second click started nothing.
    EXPECT_EQ(gateway.Lines("batch-0002.ini").size(), 0u);  // one upload only
}

namespace {

// Message boxes that do something while they are open, as a user who leaves one up lets the timer go on.
class OpenBoxes final : public IUserInterface {
public:
    // Each message box records its text; the given action runs inside the first box only, because
    // std::exchange empties it before it is called. The database dialog is always cancelled, and
    // the hourglass and message processing do nothing.
    explicit OpenBoxes(std::function<void()> whileOpen) : whileOpen_(std::move(whileOpen)) {}
    void MessageBox(const std::string& text, const std::string&, MessageIcon, bool) override {
        texts.push_back(text);
        if (whileOpen_) std::exchange(whileOpen_, nullptr)();
    }
    std::optional<std::string> OpenDatabaseDialog() override { return std::nullopt; }
    void SetHourglass(bool) override {}
    void ProcessMessages() override {}
    std::vector<std::string> texts;

private:
    std::function<void()> whileOpen_;
};

}  // namespace

// While the window's result box is open, a second booking falls due and the program's "--transfer"
// is run as a separate process from the same work folder and gateway; it must not be held up by
// the open box. The bookings use the real local time plus one day, not the fixture's clock.
TEST_F(Window, ATimedRunGoesAheadWhileTheResultBoxIsOpen) {
    TestAuthorityDir();
    const std::string database = (dir / "bookings.db").string();
    const char* insert = "INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, SENDSMS) "
                         "VALUES (datetime('now', 'localtime', '+1 day'), '0701234567', 'T')";
    {
        SqliteDb db(database);
        db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT, SENDSMS TEXT)");
        db.Exec(insert);
    }
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                              "DatabaseName", database));
    SetServerValue("AlwaysConnectedToInternet", "YES");
    GatewayStandIn gateway;
    ProcessResult timed;
    OpenBoxes boxes([&] {
        // "1 SMS överfördes!" waits for its click; meanwhile a booking falls due and the timer runs,
        // from the same work folder.
        SqliteDb(database).Exec(insert);
        // The separate process gets the work folder, the gateway host and the test's certificate
        // authority through its environment, and a limit of 60 s.
        timed = RunProcess({TIDORAN_PROGRAM, "--transfer"},
                           {"TIDORAN_WORK_DIR=" + (dir / "work").string(), "TIDORAN_GATEWAY_HOSTS=" + gateway.host(),
                            "SSL_CERT_FILE=" + (TestAuthorityDir() / "ca.pem").string()},
                           60);
    });
    auto w = std::make_unique<TMainWindow>(&boxes, &clock, Environment(gateway.host(), gateway.host()));
    w->form().FormCreate();
    Get<QPushButton>(w, "SpeedButton5")->click();
    WaitForRun(*w);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"1 SMS överfördes!"});
    EXPECT_EQ(timed.exitCode, 0) << timed.err;
    EXPECT_EQ(timed.out, "1 SMS skickat, 0 passerade bokningar borttagna, 0 bokningar kvar\n");
    // Two SMS at the gateway: one from the window's run, one from the timed run.
    EXPECT_EQ(gateway.Sms().size(), 2u);
}

// The history opens from the action in the window's context menu and by Ctrl+H. The single shot
// runs inside the modal dialog's own event loop, records which dialog is open and closes it, so
// the blocking trigger returns.
TEST_F(Window, HistoryOpensFromTheContextMenuAndCtrlH) {
    auto w = MakeWindow();
    QAction* action = w->historyAction();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), U("Historik..."));
    EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));
    EXPECT_TRUE(w->actions().contains(action));
    EXPECT_EQ(w->contextMenuPolicy(), Qt::ActionsContextMenu);
    QString opened;
    QTimer::singleShot(0, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = modal->objectName();
            modal->close();
        }
    });
    action->trigger();  // returns when the dialog has been closed
    EXPECT_EQ(opened, "HistoryDialog");
}

// Two runs are stored a day apart, the older with two SMS. The dialog is given systemd's output as
// text instead of asking for it, and lists the newest run first, so row 0 is the run of the 12th
// and row 1 the sent one.
TEST_F(Window, HistoryViewListsTheRunsNewestFirstWithTheSmsOfTheSelectedOne) {
    {
        history::History h(history::DefaultFile());
        history::Run run;
        run.start = run.end = "2026-12-11 08:00:00";
        run.user = "anna";
        run.outcome = history::Outcome::Sent;
        run.gatewayHost = "sms1.verdalund.se";
        run.smsSent = 2;
        run.message = "2 SMS överfördes!";
        h.Add(run, {{{"NAMN", "Åsa"}, {"MOBILNR", "0701"}}, {{"NAMN", "Björn"}, {"MOBILNR", "0702"}}});
        run.start = run.end = "2026-12-12 08:00:00";
        run.outcome = history::Outcome::NoConnection;
        run.smsSent = 0;
        run.message = "Det gick inte att ansluta till Internet!";
        h.Add(run);
    }
    THistoryDialog dialog(nullptr, history::DefaultFile(),
                          "ActiveState=active\nNextElapseUSecRealtime=Sun 2026-12-13 03:00:00 CET\n");
    dialog.show();
    EXPECT_EQ(dialog.timer()->text(), U("Schemalagda överföringar: på, nästa Sun 2026-12-13 03:00:00 CET"));
    QTableWidget* runs = dialog.runs();
    ASSERT_EQ(runs->rowCount(), 2);
    EXPECT_EQ(runs->horizontalHeaderItem(4)->text(), U("Resultat"));
    EXPECT_EQ(runs->item(0, 1)->text(), U("2026-12-12 08:00:00"));
    EXPECT_EQ(runs->item(0, 4)->text(), U("Ingen anslutning"));
    EXPECT_EQ(runs->item(1, 4)->text(), U("Skickad"));
    EXPECT_EQ(dialog.sms()->rowCount(), 0);  // the newest run sent nothing

    // Selecting the older run fills the SMS table, one row per SMS and one column per field name.
    runs->setCurrentCell(1, 0);
    QTableWidget* sms = dialog.sms();
    ASSERT_EQ(sms->rowCount(), 2);
    ASSERT_EQ(sms->columnCount(), 2);
    EXPECT_EQ(sms->horizontalHeaderItem(0)->text(), U("NAMN"));
    EXPECT_EQ(sms->item(0, 0)->text(), U("Åsa"));
    EXPECT_EQ(sms->item(1, 1)->text(), U("0702"));
}

// A long message or gateway name does not push the other columns out of a window wider than the
// screen: the window stays on the screen, a long text is cut at a bounded width and shown whole as
// its tool tip, and the rest scrolls inside the table.
TEST_F(Window, HistoryViewFitsTheScreenWhateverTheTextsAndIsCentredOverTheWindow) {
    // A message of more than 600 characters is stored to push the table's width.
    const std::string message = "Det gick inte att skicka data till Verdalund! " + std::string(600, 'x');
    {
        history::History h(history::DefaultFile());
        history::Run run;
        run.start = run.end = "2026-12-11 08:00:00";
        run.user = "anna";
        run.outcome = history::Outcome::Refused;
        run.gatewayHost = "sms1.verdalund.se";
        run.message = message;
        h.Add(run);
    }
    auto w = MakeWindow();
    w->show();
    THistoryDialog dialog(w.get(), history::DefaultFile(), std::nullopt);
    dialog.show();
    QCoreApplication::processEvents();  // the tables lay out their scroll bars
    const QRect screen = w->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(dialog.frameGeometry())) << dialog.frameGeometry().width() << " on " << screen.width();
    // The dialog's centre must lie within 1 pixel of the window's centre in both directions.
    EXPECT_LE(std::abs(dialog.frameGeometry().center().x() - w->frameGeometry().center().x()), 1);
    EXPECT_LE(std::abs(dialog.frameGeometry().center().y() - w->frameGeometry().center().y()), 1);
    QTableWidget* runs = dialog.runs();
    ASSERT_EQ(runs->rowCount(), 1);
    const int last = runs->columnCount() - 1;
    EXPECT_EQ(runs->horizontalHeaderItem(last)->text(), U("Meddelande"));
    EXPECT_EQ(runs->item(0, last)->toolTip().toStdString(), message);
    // Every column but the stretched last one is no wider than the cap, and the gateway's is whole.
    for (int c = 0; c < last; ++c) EXPECT_LE(runs->columnWidth(c), 320) << c;
    EXPECT_GE(runs->columnWidth(last - 1), runs->fontMetrics().horizontalAdvance(U("sms1.verdalund.se")));
    // What does not fit is reached by scrolling inside the table, not outside the window.
    int columns = 0;
    for (int c = 0; c <= last; ++c) columns += runs->columnWidth(c);
    // The visible width plus the scroll range equals the sum of the column widths to within 1
    // pixel, so the overflow is reachable by scrolling inside the table.
    EXPECT_LE(runs->viewport()->width() + runs->horizontalScrollBar()->maximum(), columns + 1);
    EXPECT_GE(runs->viewport()->width() + runs->horizontalScrollBar()->maximum(), columns - 1);
}

// Message boxes over the window when it is shown, and on the screen before it is (the start-up's).
TEST_F(Window, MessageBoxesAreCentredOverTheWindowOrTheScreen) {
    auto w = MakeWindow();
    // The boxes are parented to the window; the first pass runs before it is shown, the second
    // after it has been moved away from the screen's centre.
    QtUserInterface boxes(w.get());
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "window shown" : "window not shown yet");
        if (shown) {
            w->show();
            w->move(20, 30);  // away from the screen's centre
        }
        QRect box;
        // The single shot runs inside the modal box's own event loop, records its frame and closes
        // it, so MessageBox returns.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                box = modal->frameGeometry();
                modal->close();
            }
        });
        boxes.MessageBox("Ingen bokningsdatabas är vald.\r\rVälj den senare.", "Information", MessageIcon::Warning,
                         false);
        ASSERT_FALSE(box.isNull());
        const QPoint centre = shown ? w->frameGeometry().center() : w->screen()->availableGeometry().center();
        EXPECT_LE(std::abs(box.center().x() - centre.x()), 1) << box.center().x() << " " << centre.x();
        EXPECT_LE(std::abs(box.center().y() - centre.y()), 1) << box.center().y() << " " << centre.y();
    }
}

TEST_F(Window, TheTimerIsAskedOffTheWindowsThreadAndItsAnswerShownWhenItComes) {
    // A systemd that takes its time to answer.
    std::filesystem::create_directories(dir / "bin");
    WriteFile(dir / "bin" / "systemctl",
              "#!/bin/sh\nsleep 1\necho ActiveState=active\necho 'NextElapseUSecRealtime=Mon 2026-12-14 00:00:00 CET'\n");
    std::filesystem::permissions(dir / "bin" / "systemctl", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    THistoryDialog dialog(nullptr, history::DefaultFile(), std::nullopt);
    dialog.QueryTimerInBackground();
    EXPECT_EQ(dialog.timer()->text(), U("Schemalagda överföringar: frågar systemd..."));  // not waited for
    for (int i = 0; i < 200 && dialog.timer()->text().endsWith("..."); ++i) QTest::qWait(25);
    EXPECT_EQ(dialog.timer()->text(), U("Schemalagda överföringar: på, nästa Mon 2026-12-14 00:00:00 CET"));
}

// No output or an empty one means systemd did not answer; otherwise ActiveState decides on or off,
// the next time is added only when it is not empty, and the order of the lines does not matter.
TEST(HistoryView, TimerStateAsSystemdTellsIt) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "Schemalagda överföringar: okänt (systemd svarar inte)"},
        {"", "Schemalagda överföringar: okänt (systemd svarar inte)"},
        {"ActiveState=inactive\nNextElapseUSecRealtime=\n", "Schemalagda överföringar: av"},
        {"ActiveState=active\nNextElapseUSecRealtime=\n", "Schemalagda överföringar: på"},
        {"NextElapseUSecRealtime=Mon 2026-12-14 00:00:00 CET\nActiveState=active\n",
         "Schemalagda överföringar: på, nästa Mon 2026-12-14 00:00:00 CET"},
    };
    for (const auto& [output, text] : cases) EXPECT_EQ(TimerStateText(output), text) << output.value_or("(none)");
}

// Each stored field is longer than ten characters and is shown whole in a disabled field whose
// disabled text and background keep a contrast of at least 4.5; the ten-character limit holds only
// for typing.
TEST_F(Window, TheProvisionedIdentityIsShownWholeReadableAndOnlyTypingIsLimited) {
    transfer::WriteCustomerFile(dir / "customer.conf", {"Folktandvården Norr", "12", "KN-0123456789", "lösenord-över-tio"});
    auto w = MakeWindow();
    w->form().FormCreate();
    const struct {
        const char* name;
        const char* text;
    } fields[] = {{"Edit3", "Folktandvården Norr"}, {"Edit4", "12"}, {"Edit2", "KN-0123456789"}, {"Edit1", "lösenord-över-tio"}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        QLineEdit* edit = Get<QLineEdit>(w, f.name);
        EXPECT_EQ(edit->text(), U(f.text));  // longer than ten characters, not cut
        EXPECT_FALSE(edit->isEnabled());
        const QPalette& p = edit->palette();
        EXPECT_GE(Contrast(p.color(QPalette::Disabled, QPalette::Text), p.color(QPalette::Disabled, QPalette::Base)), 4.5)
            << p.color(QPalette::Disabled, QPalette::Text).name().toStdString() << " on "
            << p.color(QPalette::Disabled, QPalette::Base).name().toStdString();
        // What a user types stops at ten characters.
        edit->setEnabled(true);
        edit->clear();
        QTest::keyClicks(edit, "abcdefghijklmn");
        EXPECT_EQ(edit->text(), "abcdefghij");
    }
    // After the loop the password field holds the ten typed characters, shown as ten asterisks.
    EXPECT_EQ(Get<QLineEdit>(w, "Edit1")->displayText(), "**********");
}

// A folder in place of the identity file leaves all four fields empty and gives one failure
// message naming the path and why it cannot be read.
TEST_F(Window, AnIdentityFileThatCannotBeReadLeavesTheFieldsEmptyAndSaysWhy) {
    std::filesystem::remove(dir / "customer.conf");
    std::filesystem::create_directory(dir / "customer.conf");
    StoreDatabase();
    auto w = MakeWindow();
    w->form().FormCreate();
    for (const char* name : {"Edit1", "Edit2", "Edit3", "Edit4"}) EXPECT_EQ(Get<QLineEdit>(w, name)->text(), "") << name;
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "Det gick inte att läsa kunduppgifterna!\r\r" + (dir / "customer.conf").string() +
                                       ": a folder, not a regular file");
    EXPECT_TRUE(ui.messages[0].failure);
}

// The empty file is no database, so the run ends at once; the bar must then have a real range,
// since a bar from 0 to 0 shows Qt's busy animation.
TEST_F(Window, AfterARunTheProgressBarIsEmptyNotBusy) {
    StoreDatabase();
    auto w = MakeWindow();
    w->form().FormCreate();
    w->form().SpeedButton5Click();  // the empty file is no database: the run ends at once
    auto* bar = Get<QProgressBar>(w, "ProgressBar1");
    EXPECT_EQ(w->ProgressMax(), 0);
    EXPECT_LT(bar->minimum(), bar->maximum());  // 0 to 0 is Qt's busy bar
    EXPECT_EQ(bar->value(), bar->minimum());
}

// The stored dial-up entry is kept as the option's hint but never shown as its tool tip.
TEST_F(Window, TheStoredDialUpEntryIsNoTooltip) {
    StoreDatabase();
    SetServerValue("AlwaysConnectedToInternet", "NO");
    SetServerValue("RASConnection", "Telia Mobilt");
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(w->control("RadioButton2")->toolTip(), "");
    EXPECT_EQ(w->Hint(Control::RadioButton2), "Telia Mobilt");
}

// After start-up has left the window at the hidden height, showing it centres it on the primary
// screen to within 2 pixels.
TEST_F(Window, IsCentredAtTheSizeStartUpLeftIt) {
    StoreDatabase();
    auto w = MakeWindow();
    w->form().FormCreate();
    ASSERT_EQ(w->height(), kHeightHidden);
    w->show();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(std::abs(w->frameGeometry().center().y() - area.center().y()), 2) << area.height();
    EXPECT_LE(std::abs(w->frameGeometry().center().x() - area.center().x()), 2) << area.width();
}

TEST_F(Window, NoTextIsCutByItsControl) {
    auto w = MakeWindow();
    // A check box or option draws its text from its mark on, and cuts it at its own edge.
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
        if (!qobject_cast<QCheckBox*>(b) && !qobject_cast<QRadioButton*>(b)) continue;
        EXPECT_LE(b->sizeHint().width(), b->width()) << b->objectName().toStdString();
    }
    // The dial-up option ends before the list beside it begins.
    EXPECT_LT(w->control("RadioButton2")->geometry().right(), w->control("ComboBox2")->x());
}

// Clicking an option that is already selected changes no state, so no handler clears the proxy
// box; setting options from the program runs no handler either.
TEST_F(Window, ClickingTheSelectedOptionAgainRunsNoHandler) {
    auto w = MakeWindow();
    auto* radio2 = Get<QRadioButton>(w, "RadioButton2");
    QTest::mouseClick(radio2, Qt::LeftButton);
    ASSERT_TRUE(radio2->isChecked());
    auto* proxy = Get<QCheckBox>(w, "CheckBox4");
    proxy->setChecked(true);
    QTest::mouseClick(radio2, Qt::LeftButton);  // already selected: no change of state
    EXPECT_TRUE(proxy->isChecked());
    // Set by the program, the option runs no handler either.
    w->SetChecked(Control::RadioButton1, true);
    w->SetChecked(Control::RadioButton2, true);
    EXPECT_TRUE(proxy->isChecked());
}

TEST_F(Window, TheTitleIsTheCaptionAloneWithoutTheApplicationsName) {
    // After the application is set up, changing its name changes the display name too, which shows
    // that no display name of its own was set; the name is restored before the window is made.
    SetUpApplication(*qApp);
    EXPECT_EQ(QCoreApplication::applicationName(), U("SMS-överföringsprogram Tidoran"));
    // A display name of its own would be appended to every title; without one it follows the name.
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName("probe");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe");
    QCoreApplication::setApplicationName(name);
    EXPECT_EQ(MakeWindow()->windowTitle(), U("Överför SMS från Tidoran   ver: 1.01"));
}

TEST_F(Window, TheDatabaseDialogIsSwedishAndOffersSQLiteFirstThenAllFiles) {
    // Without Qt's Swedish translations installed the dialog cannot be checked, so the test stops
    // here.
    ASSERT_TRUE(LoadSwedishQtTranslations(*qApp)) << "Qt's Swedish translations are missing (qt6-translations-l10n)";
    const std::unique_ptr<QFileDialog> dialog = MakeDatabaseDialog(nullptr);
    EXPECT_EQ(dialog->windowTitle(), U("Välj bokningsdatabasen"));
    EXPECT_EQ(dialog->nameFilters(), QStringList({"SQLite-databaser (*.db *.sqlite *.sqlite3)", "Alla filer (*)"}));
    EXPECT_EQ(dialog->selectedNameFilter(), "SQLite-databaser (*.db *.sqlite *.sqlite3)");
    EXPECT_EQ(dialog->labelText(QFileDialog::Reject), "Avbryt");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), U("Öppna"));
    // Qt's own words of the dialog come from its Swedish catalogue.
    EXPECT_EQ(QCoreApplication::translate("QFileSystemModel", "Name"), "Namn");
}

// An ODBC connection string is taken as the data source without a dialog; the label masks the PWD
// value, braces and semicolon included, and the tool tip does not contain the password either.
TEST_F(Window, AnOdbcDataSourceNeverOpensTheDialogAndItsPasswordIsNotShown) {
    const std::string odbc = "DRIVER={SQLite3};Database=/srv/tidora.db;PWD={hemligt;lösen};UID=anna";
    ASSERT_TRUE(settings::WriteRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, settings::kCalendarKey,
                                              "DatabaseName", odbc));
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(ui.dialogs, 0);
    EXPECT_EQ(w->form().DataSource, odbc);
    EXPECT_EQ(w->Text(Control::DatabaseLabel), "DRIVER={SQLite3};Database=/srv/tidora.db;PWD=****;UID=anna");
    EXPECT_EQ(w->control("DatabaseLabel")->toolTip().toStdString().find("hemligt"), std::string::npos);
}

// Showing the settings places the database row between the save button and the bottom panel. A
// cancelled dialog keeps the current database, while a picked file becomes the one in use and is
// shown in the label.
TEST_F(Window, TheDatabaseIsShownAndChangedInItsOwnRowWithoutMovingTheOthers) {
    StoreDatabase();
    auto w = MakeWindow();
    w->form().FormCreate();
    EXPECT_EQ(w->Text(Control::DatabaseLabel), (dir / "bookings.db").string());

    // The row lies below "Spara inställningar" and above the bottom bar, overlapping nothing.
    QTest::mouseClick(Get<QCheckBox>(w, "CheckBox1"), Qt::LeftButton);
    const QWidget* panel2 = w->control("Panel2");
    for (const char* name : {"Label9", "DatabaseLabel", "DatabaseButton"}) {
        const QRect row = w->control(name)->geometry();
        EXPECT_GT(row.top(), w->control("BitBtn2")->geometry().bottom()) << name;
        EXPECT_LT(row.bottom(), panel2->y()) << name;
    }
    EXPECT_EQ(Get<QPushButton>(w, "DatabaseButton")->text(), "Byt databas...");

    // Cancelled: nothing changes.
    ui.dialogAnswer.reset();
    QTest::mouseClick(Get<QPushButton>(w, "DatabaseButton"), Qt::LeftButton);
    EXPECT_EQ(ui.dialogs, 1);
    EXPECT_EQ(w->form().DataSource, (dir / "bookings.db").string());

    WriteFile(dir / "andra bokningar.sqlite", "");
    ui.dialogAnswer = (dir / "andra bokningar.sqlite").string();
    QTest::mouseClick(Get<QPushButton>(w, "DatabaseButton"), Qt::LeftButton);
    ExpectDatabaseInUse(*w, dir / "andra bokningar.sqlite");
    EXPECT_EQ(w->Text(Control::DatabaseLabel), (dir / "andra bokningar.sqlite").string());
    // A long path keeps its file name in sight.
    EXPECT_TRUE(Get<QLabel>(w, "DatabaseLabel")->text().endsWith(".sqlite"));
    EXPECT_TRUE(ui.messages.empty());
}
