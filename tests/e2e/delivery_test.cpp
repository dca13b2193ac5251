// Each reminder reaches the gateway once, whatever the booking database lets the program do: the
// real program (`--transfer`) runs three times against the gateway stand-in over databases that
// refuse, cannot or may not have their rows deleted, and the stand-in counts the SMS it received.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history.h"
#include "settings/registry.h"
#include "support/servers.h"
#include "support/sqlite_db.h"
#include "support/testsupport.h"
#include "tests/bookings/server_db.h"

using namespace tidoran::test;
using tidoran::bookings::test::Database;
using tidoran::bookings::test::MakeDatabase;
using tidoran::bookings::test::OdbcExec;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 3;
constexpr int kRunSeconds = 60;  // a run that takes longer has hung

// A day from now in local time, as the calendar writes it: due, whenever the test runs.
std::string Tomorrow() {
    const std::time_t t = std::time(nullptr) + 24 * 3600;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The value of `key=` in an ODBC connection string.
std::string Item(const std::string& connection, const std::string& key) {
    const size_t at = connection.find(key + "=");
    if (at == std::string::npos) return {};
    const size_t begin = at + key.size() + 1;
    return connection.substr(begin, connection.find(';', begin) - begin);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// How many SMS the stand-in received for `name`, whatever its column is called (PostgreSQL folds it).
int SmsFor(const std::vector<std::string>& sms, const std::string& name) {
    const std::string value = "\":\"" + name + "\"";
    return static_cast<int>(std::count_if(sms.begin(), sms.end(), [&](const std::string& line) {
        return line.find(value) != std::string::npos;
    }));
}

std::string StayingLine(int64_t n) {
    return n == 1 ? std::string("1 skickad bokning ligger kvar i tabellen SMSBOKNINGAR och skickas inte igen.")
                  : std::to_string(n) +
                        " skickade bokningar ligger kvar i tabellen SMSBOKNINGAR och skickas inte igen.";
}

// What a case made: the connection string the program is given, and how the calendar counts the rows.
struct Source {
    std::string dataSource;
    std::function<long long()> count;
    std::shared_ptr<void> keep;  // servers' databases and roles, dropped at the end
};

const std::string kText = "Välkommen!";

// ---------------------------------------------------------------------------------------------
// Booking databases as clinics have them.

constexpr const char* kSqliteColumns =
    "ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT(20), NAMN TEXT(50), MEDDELANDE MEMO, SENDSMS TEXT(1)";

// An SQLite file made with `schema`, the bookings added to `table` (with IDs unless `withId` is false).
Source SqliteFile(const fs::path& file, const std::vector<std::string>& schema, const std::string& table,
                  const std::vector<std::string>& names, bool withId = true, const std::string& message = kText) {
    fs::create_directories(file.parent_path());
    SqliteDb db(file.string());
    for (const std::string& sql : schema) db.Exec(sql);
    const std::string date = Tomorrow();
    for (size_t i = 0; i < names.size(); ++i) {
        using V = SqliteDb::Value;
        std::vector<V> values = {{V::Text, date}, {V::Text, "0701234567"}, {V::Text, names[i]},
                                 {V::Text, message}, {V::Text, "T"}};
        if (withId) values.insert(values.begin(), V{V::Int, {}, 0, static_cast<long long>(i + 1)});
        db.Insert("INSERT INTO " + table + (withId ? " (ID, " : " (") +
                      "SMSDATUM, MOBILNR, NAMN, MEDDELANDE, SENDSMS) VALUES (" + (withId ? "?, " : "") +
                      "?, ?, ?, ?, ?)",
                  values);
    }
    return {file.string(), [file] {
                SqliteDb calendar(file.string(), false);
                calendar.SetBusyTimeout(5000);
                return static_cast<long long>(calendar.Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"));
            },
            nullptr};
}

// A database on one of the fixture's servers ("postgresql", "mariadb"): SMSBOKNINGAR either the
// calendar's own table or a view joining its bookings with its patients, which no server deletes from.
Source ServerTables(const std::string& server, bool view, const std::vector<std::string>& names) {
    std::shared_ptr<Database> db = MakeDatabase(server);
    auto admin = std::make_shared<OdbcExec>(db->DataSource());
    const std::string date = Tomorrow();
    if (view) {
        admin->Exec("CREATE TABLE kalender (ID integer PRIMARY KEY, SMSDATUM timestamp NULL, PATIENT integer, "
                    "MEDDELANDE text, SENDSMS varchar(1))");
        admin->Exec("CREATE TABLE patienter (PATIENT integer PRIMARY KEY, MOBILNR varchar(20), NAMN varchar(50))");
        admin->Exec("CREATE VIEW SMSBOKNINGAR AS SELECT k.ID, k.SMSDATUM, p.MOBILNR, p.NAMN, k.MEDDELANDE, "
                    "k.SENDSMS FROM kalender k JOIN patienter p ON p.PATIENT = k.PATIENT");
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string id = std::to_string(i + 1);
            admin->Exec("INSERT INTO patienter VALUES (" + id + ", '0701234567', '" + names[i] + "')");
            admin->Exec("INSERT INTO kalender VALUES (" + id + ", '" + date + "', " + id + ", '" + kText + "', 'T')");
        }
    } else {
        admin->Exec("CREATE TABLE SMSBOKNINGAR (ID integer PRIMARY KEY, SMSDATUM timestamp NULL, "
                    "MOBILNR varchar(20), NAMN varchar(50), MEDDELANDE text, SENDSMS varchar(1))");
        for (size_t i = 0; i < names.size(); ++i)
            admin->Exec("INSERT INTO SMSBOKNINGAR VALUES (" + std::to_string(i + 1) + ", '" + date +
                        "', '0701234567', '" + names[i] + "', '" + kText + "', 'T')");
    }
    const std::string dataSource = db->DataSource();
    return {dataSource, [admin] { return admin->Scalar("SELECT COUNT(*) FROM SMSBOKNINGAR"); },
            std::make_shared<std::pair<std::shared_ptr<Database>, std::shared_ptr<OdbcExec>>>(db, admin)};
}

// A login of its own on the server that may only read SMSBOKNINGAR; dropped after the database.
Source ReadOnlyRole(const std::string& server, const std::vector<std::string>& names) {
    static int counter = 0;
    const std::string role = "tidoran_ro_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Source s = ServerTables(server, false, names);
    const std::string admin = s.dataSource;
    std::string dataSource;
    std::string drop;
    if (server == "postgresql") {
        OdbcExec(admin).Exec("CREATE ROLE " + role + " LOGIN");
        OdbcExec(admin).Exec("GRANT SELECT ON SMSBOKNINGAR TO " + role);
        dataSource = Replace(admin, "UID=postgres", "UID=" + role);
        drop = "DROP ROLE IF EXISTS " + role;
    } else {
        OdbcExec(admin).Exec("CREATE USER '" + role + "'@'127.0.0.1' IDENTIFIED BY ''");
        OdbcExec(admin).Exec("GRANT SELECT ON " + Item(admin, "DATABASE") + ".* TO '" + role + "'@'127.0.0.1'");
        dataSource = Replace(admin, "UID=root", "UID=" + role);
        drop = "DROP USER IF EXISTS '" + role + "'@'127.0.0.1'";
    }
    // The database goes first (it holds the role's grants), then the role, from the server's own database.
    const std::string serverConnection =
        server == "postgresql" ? Replace(admin, "Database=" + Item(admin, "Database"), "Database=postgres")
                               : Replace(admin, "DATABASE=" + Item(admin, "DATABASE"), "DATABASE=");
    struct Dropper {
        std::shared_ptr<void> database;
        std::string connection, sql;
        ~Dropper() {
            database.reset();
            try {
                OdbcExec(connection).Exec(sql);
            } catch (const std::exception&) {
            }
        }
    };
    auto dropper = std::make_shared<Dropper>();
    dropper->database = s.keep;
    dropper->connection = serverConnection;
    dropper->sql = drop;
    s.keep = dropper;
    s.dataSource = dataSource;
    return s;
}

// A file of the SQLite ODBC driver.
Source SqliteOdbc(const std::vector<std::string>& schema, const std::vector<std::string>& names, bool withId,
                  const std::string& message) {
    std::shared_ptr<Database> db = MakeDatabase("sqliteodbc");
    Source s = SqliteFile(Item(db->DataSource(), "Database"), schema, "SMSBOKNINGAR", names, withId, message);
    s.dataSource = db->DataSource();
    s.keep = db;
    return s;
}

// ---------------------------------------------------------------------------------------------
// The table of cases.

struct Case {
    const char* name;
    std::vector<std::string> bookings;  // NAMN of each row: a name twice is two identical bookings
    std::function<Source(const fs::path& dir, const std::vector<std::string>& names)> make;
    int64_t staying;  // sent rows the table still holds after the last run
    enum Run { Plain, ReadOnlyFile, ReadOnlyFolder, HeldDuringFirstDeletions, TermWhileReplyAwaited } run = Plain;
    const char* said = nullptr;  // a line the last run also says
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kTwo = {"Åsa", "Björn"};

std::vector<std::string> Plain(const std::string& extra = {}) {
    std::vector<std::string> schema = {std::string("CREATE TABLE SMSBOKNINGAR (") + kSqliteColumns + ")"};
    if (!extra.empty()) schema.push_back(extra);
    return schema;
}

// The calendar's own table in a file, as it is most often.
Source Bookings(const fs::path& file, const std::vector<std::string>& names) {
    return SqliteFile(file, Plain(), "SMSBOKNINGAR", names);
}

std::string ThousandColumns() {
    std::string sql = std::string("CREATE TABLE SMSBOKNINGAR (") + kSqliteColumns;
    for (int i = 7; i <= 1000; ++i) sql += ", C" + std::to_string(i) + " TEXT";
    return sql + ")";
}

const Case kCases[] = {
    {"SqliteView", kTwo,
     [](const fs::path& dir, const auto& names) {
         return SqliteFile(dir / "Tidora.db",
                           {std::string("CREATE TABLE kalender (") + kSqliteColumns + ")",
                            "CREATE VIEW SMSBOKNINGAR AS SELECT * FROM kalender"},
                           "kalender", names);
     },
     2},
    {"SqliteWithoutRowid", kTwo,
     [](const fs::path& dir, const auto& names) {
         return SqliteFile(dir / "Tidora.db",
                           {std::string("CREATE TABLE SMSBOKNINGAR (") + kSqliteColumns + ") WITHOUT ROWID"},
                           "SMSBOKNINGAR", names);
     },
     0},
    {"SqliteTriggerRefusingOneRow", {"Åsa", "Björn", "Cecilia"},
     [](const fs::path& dir, const auto& names) {
         return SqliteFile(dir / "Tidora.db",
                           Plain("CREATE TRIGGER behall BEFORE DELETE ON SMSBOKNINGAR WHEN OLD.NAMN = 'Björn' "
                                 "BEGIN SELECT RAISE(ABORT, 'Bokningen är låst'); END"),
                           "SMSBOKNINGAR", names);
     },
     1},
    {"SqliteFileThatMayOnlyBeRead", kTwo,
     [](const fs::path& dir, const auto& names) { return Bookings(dir / "readonly" / "Tidora.db", names); },
     2, Case::ReadOnlyFile,
     "Bokningsdatabasen går bara att läsa: bokningarna ligger kvar i den, och de som har skickats skickas inte igen."},
    {"SqliteThousandColumns", kTwo,
     [](const fs::path& dir, const auto& names) {
         return SqliteFile(dir / "Tidora.db", {ThousandColumns()}, "SMSBOKNINGAR", names);
     },
     0},
    {"SqliteHeldPastTheBusyTimeout", kTwo,
     [](const fs::path& dir, const auto& names) { return Bookings(dir / "Tidora.db", names); },
     0, Case::HeldDuringFirstDeletions},
    // The file may be written, its folder not: SQLite cannot make the journal a deletion needs.
    {"SqliteFolderThatMayNotBeWritten", kTwo,
     [](const fs::path& dir, const auto& names) {
         Source s = Bookings(dir / "files" / "Tidora.db", names);
         fs::create_directories(dir / "share");
         WriteFile(dir / "share" / "Tidora.db", "");  // where the file is mounted
         s.dataSource = (dir / "share" / "Tidora.db").string();
         return s;
     },
     2, Case::ReadOnlyFolder},
    // systemd stops a user's services so at logout.
    {"SqliteTermWhileTheReplyIsAwaited", kTwo,
     [](const fs::path& dir, const auto& names) { return Bookings(dir / "Tidora.db", names); },
     0, Case::TermWhileReplyAwaited},
    {"PostgresqlView", kTwo, [](const fs::path&, const auto& n) { return ServerTables("postgresql", true, n); }, 2},
    {"MariadbView", kTwo, [](const fs::path&, const auto& n) { return ServerTables("mariadb", true, n); }, 2},
    {"PostgresqlReadOnlyRole", kTwo, [](const fs::path&, const auto& n) { return ReadOnlyRole("postgresql", n); }, 2},
    {"MariadbReadOnlyRole", kTwo, [](const fs::path&, const auto& n) { return ReadOnlyRole("mariadb", n); }, 2},
    // The driver reads the Windows-1252 byte as a character of its own and matches the UTF-8 of it:
    // the row is never found again.
    {"SqliteOdbcWindows1252Text", kTwo,
     [](const fs::path&, const auto& names) { return SqliteOdbc(Plain(), names, true, "V\xe4lkommen!"); }, 2},
    {"SqliteOdbcTwoIdenticalRowsWithoutKey", {"Åsa", "Åsa", "Björn"},
     [](const fs::path&, const auto& names) {
         return SqliteOdbc({"CREATE TABLE SMSBOKNINGAR (SMSDATUM DATETIME, MOBILNR TEXT, NAMN TEXT, MEDDELANDE TEXT, "
                            "SENDSMS TEXT)"},
                           names, false, kText);
     },
     2},
};

// The computer's settings, a work folder and the program's environment for runs against `gateway`.
class DeliveryFixture : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv registry{"TIDORAN_REGISTRY", (dir / "registry").string()};

    void Configure(const std::string& dataSource) {
        using namespace tidoran::settings;
        ASSERT_TRUE(
            WriteRegistryString(RegistryRoot::HKEY_LOCAL_MACHINE, kServerKey, "AlwaysConnectedToInternet", "YES"));
        ASSERT_TRUE(WriteRegistryString(RegistryRoot::HKEY_CURRENT_USER, kCalendarKey, "DatabaseName", dataSource));
    }

    std::vector<std::string> Env(const GatewayStandIn& gateway, const fs::path& work,
                                 const fs::path& ca = TestAuthorityDir() / "ca.pem") const {
        fs::create_directories(work);
        return {"TIDORAN_REGISTRY=" + (dir / "registry").string(), "TIDORAN_WORK_DIR=" + work.string(),
                "TIDORAN_GATEWAY_HOSTS=" + gateway.host(), "SSL_CERT_FILE=" + ca.string(),
                "TIDORAN_RAS_LIBRARY=" + (dir / "none.so").string()};
    }
};

class Delivery : public DeliveryFixture, public ::testing::WithParamInterface<Case> {};

// Whether this process can lay a read-only bind mount over `folder` in a mount namespace of its own.
std::optional<std::string> CannotMountReadOnly(const fs::path& folder) {
    if (::geteuid() != 0) return "a read-only bind mount needs root (the tests run as root in CI)";
    if (Which("unshare").empty()) return "unshare (util-linux) is not installed";
    const ProcessResult probe = RunProcess(
        {Which("unshare"), "-m", "/bin/sh", "-c",
         "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && ! touch \"$0/probe\"", folder.string()},
        {}, 20);
    if (probe.exitCode != 0) return "unshare/mount cannot make a read-only bind mount here: " + probe.err;
    return std::nullopt;
}

}  // namespace

TEST_P(Delivery, EachBookingReachesTheGatewayOnceInThreeRuns) {
    const Case& c = GetParam();
    const Source source = c.make(dir.path(), c.bookings);
    Configure(source.dataSource);
    std::vector<std::string> argv = {TIDORAN_PROGRAM, "--transfer"};
    if (c.run == Case::ReadOnlyFile || c.run == Case::ReadOnlyFolder) {
        const fs::path folder = fs::path(source.dataSource).parent_path();
        if (const auto why = CannotMountReadOnly(folder)) GTEST_SKIP() << *why;
        // The calendar's folder on a share mounted read-only: EROFS for every write, root or not;
        // with the file itself mounted writable on top when only the folder is refused.
        argv = {Which("unshare"), "-m", "/bin/sh", "-c",
                "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && "
                "{ [ -z \"$1\" ] || mount --bind \"$1\" \"$0/Tidora.db\"; } && shift && exec \"$@\"",
                folder.string(), c.run == Case::ReadOnlyFolder ? (dir / "files" / "Tidora.db").string() : "",
                TIDORAN_PROGRAM, "--transfer"};
    }
    // Stalled replies give the test time to act between the upload and the deletions.
    const bool actsDuringFirst = c.run == Case::HeldDuringFirstDeletions || c.run == Case::TermWhileReplyAwaited;
    GatewayStandIn gateway(actsDuringFirst ? std::vector<std::string>{"--fault", "stall", "--fault-on", "post",
                                                                      "--stall-seconds", "2"}
                                           : std::vector<std::string>{});
    const std::vector<std::string> env = Env(gateway, dir / "work");

    std::vector<int> statuses;
    std::string lastErr;
    for (int run = 0; run < kRuns; ++run) {
        if (run == 0 && actsDuringFirst) {
            Child first(argv, env, dir / "out.txt", dir / "err.txt");
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const std::vector<std::string> r = gateway.Requests();
                    return std::any_of(r.begin(), r.end(),
                                       [](const std::string& l) { return l.rfind("POST", 0) == 0; });
                },
                kRunSeconds));
            if (c.run == Case::TermWhileReplyAwaited) {
                first.Signal(SIGTERM);
                statuses.push_back(first.Wait(kRunSeconds));
                continue;
            }
            // The calendar writes from the upload on, past the run's busy timeout: every deletion waits and fails.
            SqliteDb calendar(source.dataSource, false);
            calendar.Exec("BEGIN IMMEDIATE");
            statuses.push_back(first.Wait(kRunSeconds));
            calendar.Exec("ROLLBACK");
            EXPECT_EQ(source.count(), static_cast<long long>(c.bookings.size())) << ReadFile(dir / "err.txt");
            continue;
        }
        const ProcessResult r = RunProcess(argv, env, kRunSeconds);
        statuses.push_back(r.exitCode);
        lastErr = r.err;
    }

    const std::vector<std::string> sms = gateway.Sms();
    std::map<std::string, int> expected;
    for (const std::string& name : c.bookings) ++expected[name];
    for (const auto& [name, times] : expected) EXPECT_EQ(SmsFor(sms, name), times) << name;
    EXPECT_EQ(sms.size(), c.bookings.size());
    EXPECT_EQ(statuses.back(), 0) << lastErr;
    EXPECT_EQ(source.count(), c.staying);
    if (c.staying > 0) {
        EXPECT_NE(lastErr.find(StayingLine(c.staying)), std::string::npos) << lastErr;
    }
    if (c.said) {
        EXPECT_NE(lastErr.find(c.said), std::string::npos) << lastErr;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, Delivery, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A run whose deletions failed, then runs from another work folder, or by another member of the
// program's group (the timer and the window may use different ones).

namespace {

// An id that no account or group of this computer has.
unsigned SpareId(unsigned from, const std::vector<unsigned>& taken) {
    for (unsigned id = from;; ++id) {
        bool used = getpwuid(id) || getgrgid(id);
        for (unsigned t : taken) used = used || t == id;
        if (!used) return id;
    }
}

struct Runners {
    const char* name;
    bool twoUsers;  // else both runs are this process's user
};

void PrintTo(const Runners& r, std::ostream* os) { *os << r.name; }

class DeliveryAcrossRunners : public DeliveryFixture, public ::testing::WithParamInterface<Runners> {
protected:
    static void Own(const fs::path& p, unsigned uid, unsigned gid, mode_t mode) {
        ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }
};

}  // namespace

TEST_P(DeliveryAcrossRunners, EachBookingOnceAfterARunWhoseDeletionsFailed) {
    struct Runner {
        std::optional<unsigned> uid;  // none: this process
        fs::path work;
    };
    std::vector<Runner> runners = {{std::nullopt, dir / "work-a"}, {std::nullopt, dir / "work-b"}};
    const fs::path db = dir / "db" / "Tidora.db";
    const Source source = SqliteFile(db, Plain("CREATE TRIGGER last BEFORE DELETE ON SMSBOKNINGAR "
                                               "BEGIN SELECT RAISE(ABORT, 'Kalendern har tabellen låst'); END"),
                                     "SMSBOKNINGAR", kTwo);
    fs::path ca = TestAuthorityDir() / "ca.pem";
    unsigned group = 0;
    if (GetParam().twoUsers) {
        if (::geteuid() != 0) GTEST_SKIP() << "two users of the group need root, to run the program under spare uids";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
        std::vector<unsigned> ids;
        for (int i = 0; i < 3; ++i) ids.push_back(SpareId(62000, ids));
        group = ids[2];
        runners[0].uid = ids[0];
        runners[1].uid = ids[1];
        // As installed: the computer's settings root's and the group's, setgid; the calendar's file
        // the group's; each user's work folder private.
        Own(dir.path(), 0, 0, 0755);
        fs::create_directories(dir / "registry" / "HKEY_LOCAL_MACHINE");
        Own(dir / "registry", 0, 0, 0755);
        Own(dir / "registry" / "HKEY_LOCAL_MACHINE", 0, group, 02775);
        Own(dir / "db", 0, group, 02775);
        Own(db, 0, group, 0660);
        for (const Runner& r : runners) {
            fs::create_directories(r.work);
            Own(r.work, *r.uid, *r.uid, 0700);
        }
        fs::copy_file(ca, dir / "ca.pem");
        ca = dir / "ca.pem";
        Own(ca, 0, 0, 0644);
        ProvisionTestCustomer(dir / "customer.conf");
        Configure(source.dataSource);
        // Both read the one user store the test writes (the variable names one for everybody).
        Own(dir / "registry" / "HKEY_CURRENT_USER", 0, 0, 0755);
        Own(dir / "registry" / "HKEY_CURRENT_USER" / "settings.reg", 0, 0, 0644);
        for (const char* f : {"settings.reg", ".lock"})
            if (fs::exists(dir / "registry" / "HKEY_LOCAL_MACHINE" / f))
                Own(dir / "registry" / "HKEY_LOCAL_MACHINE" / f, 0, group, 0664);
    } else {
        Configure(source.dataSource);
    }

    GatewayStandIn gateway;
    std::vector<int> statuses;
    std::string err;
    for (int run = 0; run < kRuns; ++run) {
        // The calendar gives its table free again after the second run.
        if (run == 2) SqliteDb(db.string(), false).Exec("DROP TRIGGER last");
        const Runner& who = runners[static_cast<size_t>(run % 2)];
        std::vector<std::string> argv;
        if (who.uid)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*who.uid), "--regid=" + std::to_string(*who.uid),
                    "--groups=" + std::to_string(group), "--"};
        argv.insert(argv.end(), {TIDORAN_PROGRAM, "--transfer"});
        std::vector<std::string> env = Env(gateway, who.work, ca);
        if (who.uid) {
            env.push_back("TIDORAN_CUSTOMER_FILE=" + (dir / "customer.conf").string());
            env.push_back("HOME=" + (dir / "home").string());
        }
        const ProcessResult r = RunProcess(argv, env, kRunSeconds);
        statuses.push_back(r.exitCode);
        err += "run " + std::to_string(run + 1) + ": " + r.err + "\n";
        if (run == 0) {
            ASSERT_EQ(gateway.Sms().size(), 2u) << err;
            ASSERT_EQ(source.count(), 2) << err;  // the deletions failed
        }
    }
    EXPECT_EQ(SmsFor(gateway.Sms(), "Åsa"), 1) << err;
    EXPECT_EQ(SmsFor(gateway.Sms(), "Björn"), 1) << err;
    EXPECT_EQ(gateway.Sms().size(), 2u);
    EXPECT_EQ(statuses, std::vector<int>(kRuns, 0)) << err;
    EXPECT_EQ(source.count(), 0) << err;
    if (GetParam().twoUsers) {
        // The history tells the runs apart by who made them.
        std::set<std::string> users;
        for (const auto& r : tidoran::history::History(dir / "registry" / "HKEY_LOCAL_MACHINE" / "history.db").Runs())
            users.insert(r.user);
        EXPECT_EQ(users.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, DeliveryAcrossRunners,
                         ::testing::Values(Runners{"TwoWorkFolders", false}, Runners{"TwoUsersOfTheGroup", true}),
                         [](const auto& info) { return std::string(info.param.name); });
