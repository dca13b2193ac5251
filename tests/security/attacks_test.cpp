// Attacks of one local user on another, replayed against the built program: the attacker and the
// victim run under spare uids (setpriv), with the computer's settings folder and a shared work
// folder laid out as the package and a team would lay them out. Needs root to switch users.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/form_fixture.h"
#include "settings/registry.h"
#include "support/servers.h"
#include "support/sqlite_db.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using tidoran::test::ProcessResult;
using tidoran::test::ReadFile;
using tidoran::test::RunProcess;
using tidoran::test::WriteFile;

namespace {

constexpr const char* kServerKey = "SOFTWARE\\Verdalund\\SMSServer";
constexpr const char* kSecret = "Password=hemligt-for-odbc";
constexpr int kBound = 30;  // seconds after which a run counts as hanging (the lock waits 2 s here)

// An id that no account or group of this computer has.
unsigned SpareId(unsigned from, const std::vector<unsigned>& taken) {
    for (unsigned id = from;; ++id) {
        bool used = getpwuid(id) || getgrgid(id);
        for (unsigned t : taken) used = used || t == id;
        if (!used) return id;
    }
}

struct User {
    unsigned uid;
    std::vector<unsigned> groups;
};

class Attacks : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "replaying another user's attacks needs root, to run attacker and victim under spare uids";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
        std::vector<unsigned> ids;
        for (int i = 0; i < 4; ++i) ids.push_back(SpareId(61000, ids));
        settingsGroup = ids[2];
        workGroup = ids[3];
        victim = {ids[0], {settingsGroup, workGroup}};
        attacker = {ids[1], {workGroup}};        // a user outside the settings group
        member = {ids[1], {settingsGroup, workGroup}};  // the same person, were they a member

        char name[] = "/tmp/tidoran-security-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        base = name;
        Dir(base, 0, 0, 0755);
        // As installed: the settings folder root's and the group's, setgid, files for the group.
        Dir(base / "registry", 0, 0, 0755);
        Dir(Machine(), 0, settingsGroup, 02775);
        Dir(base / "registry" / "HKEY_CURRENT_USER", victim.uid, victim.uid, 0700);
        // The victim's own files, and root's.
        Dir(Home(), victim.uid, victim.uid, 0755);
        File(Home() / ".bashrc", "alias ll='ls -l'\n", victim.uid, 0644);
        File(Home() / ".odbc.ini", std::string("[tidora]\n") + kSecret + "\n", victim.uid, 0600);
        {
            tidoran::test::SqliteDb db((Home() / "Tidora.db").string());
            db.Exec("CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT, "
                    "NAMN TEXT, SENDSMS TEXT)");
            db.Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, SENDSMS) VALUES "
                    "(datetime('now', 'localtime', '+1 day'), '0701234567', 'Åsa', 'T')");
        }
        Own(Home() / "Tidora.db", victim.uid, 0600);
        File(base / "root-secret", "root only\n", 0, 0600);
        // A team's work folder: writable by its group, as a shared folder often is.
        Dir(Shared(), 0, workGroup, 02775);
        tidoran::test::ProvisionTestCustomer(base / "customer.conf");  // readable by every spare uid
        fs::copy_file(tidoran::test::TestAuthorityDir() / "ca.pem", base / "ca.pem");
        Own(base / "ca.pem", 0, 0644);

        const tidoran::test::ScopedEnv registry("TIDORAN_REGISTRY", (base / "registry").string());
        ASSERT_TRUE(tidoran::settings::WriteRegistryString(tidoran::settings::RegistryRoot::HKEY_LOCAL_MACHINE,
                                                           kServerKey, "AlwaysConnectedToInternet", "YES"));
        ASSERT_TRUE(tidoran::settings::WriteRegistryString(tidoran::settings::RegistryRoot::HKEY_LOCAL_MACHINE,
                                                           kServerKey, "UseProxy", "NO"));
        ASSERT_EQ(Run(&victim, {"--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName",
                                (Home() / "Tidora.db").string()})
                      .exitCode,
                  0);
        before = Snapshot();
    }

    void TearDown() override {
        if (!base.empty()) fs::remove_all(base);
    }

    fs::path Machine() const { return base / "registry" / "HKEY_LOCAL_MACHINE"; }
    fs::path Home() const { return base / "victim"; }
    fs::path Shared() const { return base / "shared"; }

    static void Own(const fs::path& p, unsigned uid, mode_t mode, std::optional<unsigned> gid = std::nullopt) {
        ASSERT_EQ(::lchown(p.c_str(), uid, gid.value_or(uid)), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    }
    static void Dir(const fs::path& p, unsigned uid, unsigned gid, mode_t mode) {
        fs::create_directories(p);
        Own(p, uid, mode, gid);
    }
    static void File(const fs::path& p, const std::string& text, unsigned uid, mode_t mode) {
        WriteFile(p, text);
        Own(p, uid, mode);
    }

    // The program as `who` (root when null), with this layout's settings and a gateway that is not
    // there unless given.
    ProcessResult Run(const User* who, const std::vector<std::string>& args, const std::string& gateway = "",
                      const fs::path& work = {}) {
        std::vector<std::string> argv = As(who);
        argv.push_back((tidoran::test::BinaryDir() / "bin" / "tidoran-sms").string());
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string id = std::to_string(who ? who->uid : 0);
        // The victim's own work folder is made in the home; root makes one anywhere.
        const fs::path own = who == &victim ? Home() / "work" : base / ("work-" + id);
        return RunProcess(argv,
                          {"HOME=" + (base / ("home-" + id)).string(), "TIDORAN_REGISTRY=" + (base / "registry").string(),
                           "TIDORAN_WORK_DIR=" + (work.empty() ? own : work).string(),
                           "TIDORAN_GATEWAY_HOSTS=" +
                               (gateway.empty() ? "127.0.0.1:" + std::to_string(tidoran::test::ClosedPort()) : gateway),
                           "SSL_CERT_FILE=" + (base / "ca.pem").string(),
                           "TIDORAN_RAS_LIBRARY=" + (base / "none.so").string(), "TIDORAN_TEST_REGISTRY_LOCK_WAIT=2",
                           "TIDORAN_CUSTOMER_FILE=" + (base / "customer.conf").string(),
                           "XDG_CONFIG_HOME=" + (base / "none").string()},
                          kBound + 30);
    }
    // A shell command as `who`.
    ProcessResult Shell(const User& who, const std::string& script) {
        std::vector<std::string> argv = As(&who);
        argv.insert(argv.end(), {"/bin/sh", "-c", script});
        return RunProcess(argv, {}, kBound);
    }
    static std::vector<std::string> As(const User* who) {
        if (!who) return {};
        std::string groups;
        for (unsigned g : who->groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(who->uid), "--regid=" + std::to_string(who->uid),
                groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
    }
    // A command as `who` in the background, in a process group of its own; Stop() ends all of it.
    static pid_t Start(const User& who, const std::vector<std::string>& command) {
        std::vector<std::string> argv = As(&who);
        argv.insert(argv.end(), command.begin(), command.end());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            std::vector<char*> raw;
            for (auto& a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        if (pid > 0) ::setpgid(pid, pid);
        return pid;
    }
    static void Stop(pid_t pid) {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    static std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

    // Mode, owner and content of the victim's and root's files (of the database, which the runs
    // change, mode and owner only).
    std::map<std::string, std::string> Snapshot() {
        std::map<std::string, std::string> s;
        for (const fs::path& p : {Home() / ".bashrc", Home() / ".odbc.ini", Home() / "Tidora.db", base / "root-secret"}) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            s[p.string()] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) +
                            (p.extension() == ".db" ? "" : ":" + ReadFile(p));
        }
        return s;
    }
    // What the attacker (outside the settings group, or inside it) can read in a folder.
    std::string Readable(const User& who, const fs::path& folder) {
        return Shell(who, "cat " + Q(folder) + "/* " + Q(folder) + "/.[!.]* 2>/dev/null; true").out;
    }
    void ExpectNothingChangedOrLeaked() {
        EXPECT_EQ(Snapshot(), before);
        for (const fs::path& p : {Home() / "missing", base / "root-missing"}) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        for (const User* who : {&attacker, &member})
            for (const fs::path& folder : {Machine(), Shared()}) {
                const std::string seen = Readable(*who, folder);
                EXPECT_EQ(seen.find(kSecret), std::string::npos) << folder;
                EXPECT_EQ(seen.find(tidoran::test::kTestPassword), std::string::npos) << folder;
            }
    }

    fs::path base;
    unsigned settingsGroup = 0, workGroup = 0;
    User victim, attacker, member;
    std::map<std::string, std::string> before;
};

const std::vector<std::string> kSetProxyPort = {"--reg-set", "HKLM", kServerKey, "ProxyPort", "8080"};

// ---------------------------------------------------------------------------------------------
// The computer's settings folder

TEST_F(Attacks, OutsideTheGroupNothingCanBePlantedInTheSettingsFolder) {
    for (const std::string& plant :
         {"ln -s " + Q(Home() / ".bashrc") + " " + Q(Machine() / ".lock"),
          "ln -sf " + Q(Home() / ".odbc.ini") + " " + Q(Machine() / "settings.reg"),
          "mkfifo " + Q(Machine() / "fifo"), "rm -f " + Q(Machine() / "settings.reg"),
          "echo x >> " + Q(Machine() / "settings.reg"), "flock -n " + Q(Machine() / ".lock") + " true"}) {
        EXPECT_NE(Shell(attacker, plant).exitCode, 0) << plant;
    }
    EXPECT_EQ(ReadFile(Machine() / "settings.reg").find("x\n"), std::string::npos);
}

// Links put in place of the lock and of the store, by a member of the group (or by anyone, into a
// folder left open to all by an older version): the victim's and root's runs change no file they
// point at, copy nothing out of them, and say what is wrong.
TEST_F(Attacks, LinksInTheSettingsFolderAreNotFollowed) {
    const struct {
        const char* name;
        fs::path target;
        const User* runner;
    } cases[] = {
        {".lock", Home() / ".bashrc", &victim},           {".lock", Home() / "Tidora.db", &victim},
        {".lock", Home() / "missing", &victim},           {".lock", base / "root-secret", nullptr},
        {".lock", base / "root-missing", nullptr},        {"settings.reg", Home() / ".odbc.ini", &victim},
        {"settings.reg", base / "root-secret", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " -> " + c.target.string());
        const fs::path planted = Machine() / c.name;
        const std::string keep = planted.string() + ".kept";
        ASSERT_EQ(Shell(member, "mv " + Q(planted) + " '" + keep + "'; ln -s " + Q(c.target) + " " + Q(planted)).exitCode, 0);
        const ProcessResult set = Run(c.runner, kSetProxyPort);
        EXPECT_EQ(set.exitCode, 1);
        EXPECT_NE(set.err.find(planted.string() + ": a symbolic link"), std::string::npos) << set.err;
        // A start of the program writes there on its own.
        const ProcessResult start = Run(c.runner, {"--test-connection"});
        EXPECT_NE(start.exitCode, -1) << "did not end";
        ExpectNothingChangedOrLeaked();
        fs::remove(planted);
        fs::rename(keep, planted);
    }
}

TEST_F(Attacks, FifoDeviceOversizedStoreAndAHeldLockEndTheRunWithAMessage) {
    const fs::path store = Machine() / "settings.reg";
    const struct {
        std::string plant, why;
    } cases[] = {
        {"mkfifo " + Q(store), ": a FIFO"},
        {"ln -s /dev/zero " + Q(store), ": a symbolic link"},
        {"head -c 2100000 /dev/zero > " + Q(store), ": larger than 1048576 bytes"},
    };
    const std::string saved = ReadFile(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plant);
        ASSERT_EQ(Shell(member, "rm -f " + Q(store) + " && " + c.plant).exitCode, 0);
        const ProcessResult query = Run(&victim, {"--reg-query", "HKLM", kServerKey, "UseProxy"});
        EXPECT_EQ(query.exitCode, 0);
        EXPECT_EQ(query.out, "\n");
        EXPECT_NE(query.err.find(store.string() + c.why), std::string::npos) << query.err;
        const ProcessResult set = Run(&victim, kSetProxyPort);
        EXPECT_EQ(set.exitCode, 1);
        EXPECT_NE(set.err.find(store.string() + c.why), std::string::npos) << set.err;
        EXPECT_NE(Run(&victim, {"--test-connection"}).exitCode, -1) << "did not end";
    }
    ASSERT_EQ(Shell(member, "rm -f " + Q(store)).exitCode, 0);
    WriteFile(store, saved);

    // A member holding the lock for good: the write gives up after its wait.
    const pid_t holder = Start(member, {"/usr/bin/flock", (Machine() / ".lock").string(), "sleep", "120"});
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(tidoran::test::WaitUntil(
        [&] { return Shell(victim, "flock -n " + Q(Machine() / ".lock") + " true").exitCode != 0; }, kBound))
        << "the holder never took the lock";
    const ProcessResult set = Run(&victim, kSetProxyPort);
    Stop(holder);
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_NE(set.err.find((Machine() / ".lock").string() + ": another program has held this lock for 2 s"),
              std::string::npos)
        << set.err;
    ExpectNothingChangedOrLeaked();
}

TEST_F(Attacks, AUserOutsideTheGroupCannotChangeTheProxy) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"UseProxy", "YES"}, {"ProxyServer", "127.0.0.1"}, {"ProxyPort", "3128"}}) {
        const ProcessResult set = Run(&attacker, {"--reg-set", "HKLM", kServerKey, name, value});
        EXPECT_EQ(set.exitCode, 1) << name;
        EXPECT_NE(set.err.find("could not be stored"), std::string::npos) << set.err;
    }
    const ProcessResult query = Run(&attacker, {"--reg-query", "HKLM", kServerKey, "UseProxy"});
    EXPECT_EQ(query.out, "NO\n");
    EXPECT_EQ(query.err, "");

    // In the window: the start's own notes are skipped without a word, and "Spara inställningar"
    // says why nothing was kept.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setenv("TIDORAN_REGISTRY", (base / "registry").c_str(), 1);
        ::setenv("TIDORAN_RAS_LIBRARY", (base / "none.so").c_str(), 1);
        const gid_t groups[] = {static_cast<gid_t>(attacker.groups[0])};
        if (::setgroups(1, groups) != 0 || ::setresgid(attacker.uid, attacker.uid, attacker.uid) != 0 ||
            ::setresuid(attacker.uid, attacker.uid, attacker.uid) != 0)
            ::_exit(2);
        tidoran::app::HeadlessView view;
        tidoran::test::RecordingUserInterface ui;
        tidoran::FixedClock clock{46000.5};
        tidoran::app::TMainForm form(view, ui, clock, {"/nonexistent/", "127.0.0.1:1", "127.0.0.1:2"});
        form.GetDefaultValues();
        form.CheckBox1Click();
        view.SetChecked(tidoran::app::Control::CheckBox4, true);
        view.SetText(tidoran::app::Control::edProxyServer, "127.0.0.1");
        form.BitBtn2Click();
        std::string texts;
        for (const std::string& t : ui.Texts()) texts += t + "\n--\n";
        [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], texts.data(), texts.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string texts;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) texts.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(texts, "Du får inte ändra datorns inställningar.\r\rDet får de som är med i gruppen tidoran-sms. Be "
                     "datorns administratör att lägga till dig:\r\rsudo adduser ANVÄNDARNAMN tidoran-sms\r\rLogga "
                     "sedan ut och in igen.\n--\n");
    EXPECT_EQ(Run(&victim, {"--reg-query", "HKLM", kServerKey, "ProxyServer"}).out, "\n");
    EXPECT_EQ(Run(&victim, {"--reg-query", "HKLM", kServerKey, "UseProxy"}).out, "NO\n");
}

// ---------------------------------------------------------------------------------------------
// A work folder shared by a team

// A work folder open to every user, as /tmp is: what another user plants under the run's names, or
// a lock they hold, stops no run; a folder they make under the name of the victim's own is refused
// with a message and never used.
TEST_F(Attacks, PlantedFilesInAFolderOpenToAllBlockNoRun) {
    tidoran::test::GatewayStandIn gateway;
    const fs::path open = base / "open";
    Dir(open, 0, 0, 01777);
    const std::string plant = "cd " + Q(open) +
                              " && printf '[Message]\\nPassword=planted\\n' > whoz987.zi~ && : > errors.zip && "
                              ": > tidoran-sms.lock && chmod 666 whoz987.zi~ errors.zip tidoran-sms.lock";
    ASSERT_EQ(Shell(attacker, plant).exitCode, 0);
    const pid_t holder = Start(attacker, {"/usr/bin/flock", (open / "tidoran-sms.lock").string(), "sleep", "120"});
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 100 && Shell(attacker, "flock -n " + Q(open / "tidoran-sms.lock") + " true").exitCode == 0; ++i)
        ::usleep(50000);
    const ProcessResult run = Run(&victim, {"--transfer"}, gateway.host(), open);
    Stop(holder);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("1 SMS överfördes!"), std::string::npos) << run.err;
    const fs::path own = open / ("tidoran-sms-" + std::to_string(victim.uid));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, victim.uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Shell(attacker, "ls " + Q(own)).exitCode, 2) << "the attacker can look inside";
    ExpectNothingChangedOrLeaked();

    // The victim's folder made beforehand by the attacker, or a link in its place: refused with a
    // message, and nothing is written through it.
    const fs::path fresh = base / "open-fresh";
    Dir(fresh, 0, 0, 01777);
    const fs::path taken = fresh / ("tidoran-sms-" + std::to_string(victim.uid));
    const struct {
        std::string make, why;
    } cases[] = {
        {"mkdir -m 777 " + Q(taken), "tillhör en annan användare"},
        {"ln -s " + Q(Home()) + " " + Q(taken), "där finns en länk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        ASSERT_EQ(Shell(attacker, c.make).exitCode, 0);
        const ProcessResult refused = Run(&victim, {"--transfer"}, gateway.host(), fresh);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find(taken.string() + ", men "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.why), std::string::npos) << refused.err;
        if (fs::is_directory(fs::symlink_status(taken))) {
            EXPECT_TRUE(fs::is_empty(taken));
        }
        ExpectNothingChangedOrLeaked();
        ASSERT_EQ(Shell(attacker, "rm -rf " + Q(taken)).exitCode, 0);
    }
}

TEST_F(Attacks, LinksInASharedWorkFolderAreNotFollowed) {
    tidoran::test::GatewayStandIn gateway;
    const fs::path work = Shared();
    // A link as the run lock stops the run at once, and says why.
    ASSERT_EQ(Shell(attacker, "ln -s " + Q(Home() / ".bashrc") + " " + Q(work / "tidoran-sms.lock")).exitCode, 0);
    ProcessResult run = Run(&victim, {"--transfer"}, gateway.host(), work);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find((work / "tidoran-sms.lock").string() + ": a symbolic link"), std::string::npos) << run.err;
    ASSERT_EQ(Shell(attacker, "rm -f " + Q(work / "tidoran-sms.lock")).exitCode, 0);

    // Links under every other name the run uses: the run goes through, and writes through none.
    for (const char* name : {"accepted-rows.journal.tmp", "accepted-rows.journal", "whoz987.zi~", "errors.zip"})
        ASSERT_EQ(Shell(attacker, "ln -s " + Q(Home() / ".bashrc") + " " + Q(work / name)).exitCode, 0);
    run = Run(&victim, {"--transfer"}, gateway.host(), work);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("1 SMS överfördes!"), std::string::npos) << run.err;
    ExpectNothingChangedOrLeaked();

    // Files of the attacker's own put back under those names as fast as they go: the victim never
    // writes into one (the run may fail, but ends).
    tidoran::test::SqliteDb((Home() / "Tidora.db").string())
        .Exec("INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, SENDSMS) VALUES "
              "(datetime('now', 'localtime', '+1 day'), '0701234567', 'Åsa', 'T')");
    before = Snapshot();
    const std::string loop = "cd " + Q(work) +
                             " && for i in $(seq 1 20000); do for f in whoz987.zi~ errors.zip; do rm -f $f; : > $f; "
                             "chmod 666 $f; cat $f >> stolen 2>/dev/null; done; done";
    const pid_t racer = Start(attacker, {"/bin/sh", "-c", loop});
    ASSERT_GT(racer, 0);
    // Under way once its first round has left a trace.
    EXPECT_TRUE(tidoran::test::WaitUntil([&] { return fs::exists(work / "stolen"); }, kBound)) << "the racer never ran";
    run = Run(&victim, {"--transfer"}, gateway.host(), work);
    Stop(racer);
    EXPECT_NE(run.exitCode, -1) << "did not end";
    if (fs::exists(work / "stolen")) {
        EXPECT_EQ(fs::file_size(work / "stolen"), 0u);
    }
    ExpectNothingChangedOrLeaked();
}

}  // namespace
