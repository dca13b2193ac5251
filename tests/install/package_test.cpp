// The Debian packages that scripts/package made from this build folder (a ctest fixture), unpacked
// into a temporary root with dpkg -x and looked at from there.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

using tidoran::test::ProcessResult;
using tidoran::test::ReadFile;
using tidoran::test::RunProcess;
using tidoran::test::TempDir;
using tidoran::test::Which;
namespace fs = std::filesystem;

namespace {

// Runs a tool found on PATH.
ProcessResult Tool(const std::string& name, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // Which returns an empty path when the tool is missing. 127, the shell's not-found status,
    // reports that without running anything.
    const std::string path = Which(name);
    if (path.empty()) return {127, "", name + " is not installed (scripts/setup installs it)"};
    args.insert(args.begin(), path);
    // The tool's path goes first, as argv[0], and the tool has up to 60 to finish, the same kind
    // of limit the gateway tests pass as 10.
    return RunProcess(args, env, 60);
}

// Takes the first .deb in the package folder whose name starts with name and an underscore, so one
// package name does not match a longer one sharing its start. Returns an empty path when none
// matches.
fs::path PackageFile(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(TIDORAN_PACKAGE_DIR)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(name + "_", 0) == 0 && entry.path().extension() == ".deb") return entry.path();
    }
    return {};
}

// Both packages unpacked, each into a root of its own, once for all tests.
class Package : public ::testing::Test {
protected:
    // A raw pointer set once per suite, so both unpacked trees are shared by every test and
    // deleted in TearDownTestSuite.
    static inline TempDir* scratch = nullptr;
    static fs::path SmsRoot() { return scratch->path() / "sms"; }
    static fs::path GatewayRoot() { return scratch->path() / "gateway"; }
    static fs::path Deb(const std::string& name) { return PackageFile(name); }

    static void SetUpTestSuite() {
        scratch = new TempDir;
        for (const auto& [name, root] : {std::pair{"tidoran-sms", SmsRoot()}, {"tidoran-gateway", GatewayRoot()}}) {
            const fs::path deb = Deb(name);
            // A missing package is passed over here, so SetUp can fail each test with a message
            // saying which package is absent.
            if (deb.empty()) continue;
            fs::create_directories(root);
            // dpkg-deb -x unpacks the package's files without installing it. Its result is not
            // checked here; SetUp checks the unpacked program instead.
            Tool("dpkg-deb", {"-x", deb.string(), root.string()});
        }
    }
    static void TearDownTestSuite() {
        delete scratch;
        scratch = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(Deb("tidoran-sms").empty()) << "no tidoran-sms package in " << TIDORAN_PACKAGE_DIR;
        ASSERT_FALSE(Deb("tidoran-gateway").empty()) << "no tidoran-gateway package in " << TIDORAN_PACKAGE_DIR;
        ASSERT_TRUE(fs::exists(SmsRoot() / "usr/bin/tidoran-sms")) << "dpkg -x did not unpack the program";
    }

    // The installed program, with its settings and work folder kept in the test's own folder.
    ProcessResult Installed(const fs::path& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, {"TIDORAN_REGISTRY=" + (own / "registry").string(),
                                 "TIDORAN_WORK_DIR=" + own.path().string(), "QT_QPA_PLATFORM=offscreen"});
    }

    // A manual page as man shows it, with groff's hyphens and minus signs as plain '-'.
    static ProcessResult Man(const fs::path& page) {
        // A 200 column width keeps option names from being wrapped, cat as the pager gives plain
        // output, and --warnings has groff report problems on stderr.
        ProcessResult r = Tool("man", {"--warnings", "-E", "UTF-8", "-l", page.string()},
                               {"MANWIDTH=200", "MANPAGER=cat", "PAGER=cat", "LANG=C.UTF-8", "MAN_KEEP_FORMATTING="});
        // Hyphens, minus signs and non-breaking hyphens become '-', so a search for --option
        // matches the rendered text.
        for (const std::string dash : {"\u2010", "\u2212", "\u2011"})
            for (size_t p; (p = r.out.find(dash)) != std::string::npos;) r.out.replace(p, dash.size(), "-");
        return r;
    }

    // A member rather than static, so each test gets a fresh folder.
    TempDir own;
};

TEST_F(Package, FilesLandInTheUsualPlacesAndEachComponentInItsOwnPackage) {
    for (const char* file : {"usr/bin/tidoran-sms", "usr/lib/libtidoran-ras.so",
                             "usr/share/applications/tidoran-sms.desktop",
                             "usr/share/icons/hicolor/scalable/apps/tidoran-sms.svg",
                             "usr/share/icons/hicolor/48x48/apps/tidoran-sms.png",
                             "usr/share/icons/hicolor/256x256/apps/tidoran-sms.png",
                             "usr/share/man/man1/tidoran-sms.1.gz", "usr/lib/systemd/user/tidoran-sms.service",
                             "usr/lib/systemd/user/tidoran-sms.timer", "usr/share/doc/tidoran-sms/README.md"})
        EXPECT_TRUE(fs::is_regular_file(SmsRoot() / file)) << file;
    // The gateway's files must be in its own package only.
    for (const char* file : {"usr/bin/tidoran-gateway", "usr/share/man/man1/tidoran-gateway.1.gz"}) {
        EXPECT_TRUE(fs::is_regular_file(GatewayRoot() / file)) << file;
        EXPECT_FALSE(fs::exists(SmsRoot() / file)) << file;
    }
    // Likewise the SMS program must not be in the gateway package.
    EXPECT_FALSE(fs::exists(GatewayRoot() / "usr/bin/tidoran-sms"));
    // PNG icons of the size their folder says.
    for (const auto& [size, file] : {std::pair{48, "48x48"}, {256, "256x256"}}) {
        const std::string png = ReadFile(SmsRoot() / "usr/share/icons/hicolor" / file / "apps/tidoran-sms.png");
        ASSERT_GE(png.size(), 24u);
        // A PNG starts with an 8 byte signature and then the IHDR chunk's length and type. Width
        // is at byte 16 and height at byte 20, both big-endian, hence the 24 byte minimum.
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        auto be32 = [&](size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(be32(16), size);
        EXPECT_EQ(be32(20), size);
    }
}

TEST_F(Package, InstalledProgramsRunFromTheUnpackedTree) {
    const ProcessResult version = Installed(SmsRoot() / "usr/bin/tidoran-sms", {"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // The version line must match exactly, including the trailing newline.
    EXPECT_EQ(version.out, "tidoran-sms 1.01\n");
    const ProcessResult help = Installed(SmsRoot() / "usr/bin/tidoran-sms", {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: tidoran-sms"), std::string::npos);
    EXPECT_NE(help.out.find("tidoran-sms.lock"), std::string::npos);
    const ProcessResult gateway = Installed(GatewayRoot() / "usr/bin/tidoran-gateway", {"--help"});
    EXPECT_EQ(gateway.exitCode, 0) << gateway.err;
    EXPECT_NE(gateway.out.find("Usage: tidoran-gateway"), std::string::npos);
}

// A package goes to every customer: it carries no identity, and a computer where none was set up
// sends nothing and says which command sets it up.
TEST_F(Package, AFreshInstallWithoutAnIdentitySendsNothingAndSaysHowToSetItUp) {
    const fs::path program = SmsRoot() / "usr/bin/tidoran-sms";
    // The built program must not contain the test password's bytes, so the package carries no
    // identity from the tests.
    EXPECT_EQ(ReadFile(program).find(tidoran::test::kTestPassword), std::string::npos);
    const fs::path db = own / "Tidora.db";
    // One booking due a day from now with SENDSMS 'T', so the run would have something to send if
    // it got that far.
    const ProcessResult made = Tool(
        "sqlite3", {db.string(), "CREATE TABLE SMSBOKNINGAR (ID INTEGER PRIMARY KEY, SMSDATUM DATETIME, MOBILNR TEXT, "
                                 "NAMN TEXT, SENDSMS TEXT); INSERT INTO SMSBOKNINGAR (SMSDATUM, MOBILNR, NAMN, SENDSMS) "
                                 "VALUES (datetime('now', 'localtime', '+1 day'), '0701234567', 'Åsa', 'T');"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The customer file named here does not exist, so no identity is set up. The gateway and
    // dial-up library point at nothing usable.
    const std::vector<std::string> env{
        "TIDORAN_REGISTRY=" + (own / "registry").string(), "TIDORAN_WORK_DIR=" + (own / "work").string(),
        "TIDORAN_CUSTOMER_FILE=" + (own / "no-customer.conf").string(),
        // Nothing may go out; were it to, only to a closed port on this computer.
        "TIDORAN_GATEWAY_HOSTS=127.0.0.1:1", "TIDORAN_RAS_LIBRARY=" + (own / "none.so").string()};
    // The database name and the always-connected setting are written first, so the transfer gets
    // past those checks and can only stop at the missing identity.
    ASSERT_EQ(RunProcess({program.string(), "--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName",
                          db.string()},
                         env)
                  .exitCode,
              0);
    ASSERT_EQ(RunProcess({program.string(), "--reg-set", "HKLM", "SOFTWARE\\Verdalund\\SMSServer",
                          "AlwaysConnectedToInternet", "YES"},
                         env)
                  .exitCode,
              0);
    const ProcessResult run = RunProcess({program.string(), "--transfer"}, env);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("Kundens identitet är inte inlagd på den här datorn"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("sudo tidoran-sms --set-customer NAMN LÖPNUMMER KUNDNUMMER"), std::string::npos)
        << run.err;
    // No connection message means the run stopped before trying to connect.
    EXPECT_EQ(run.err.find("Det gick inte att ansluta"), std::string::npos) << run.err;
    // The booking row is still there: nothing was taken from the database.
    EXPECT_EQ(Tool("sqlite3", {db.string(), "SELECT COUNT(*) FROM SMSBOKNINGAR"}).out, "1\n");
}

// Debian's policy: each package says under which terms it comes (machine-readable) and what changed.
TEST_F(Package, EachPackageHasItsCopyrightAndChangelogAndLintianFindsNoError) {
    const bool haveLintian = !Which("lintian").empty();
    for (const auto& [name, root] : {std::pair{std::string("tidoran-sms"), SmsRoot()},
                                     {std::string("tidoran-gateway"), GatewayRoot()}}) {
        SCOPED_TRACE(name);
        const fs::path doc = root / "usr/share/doc" / name;
        const std::string copyright = ReadFile(doc / "copyright");
        EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
                  0u);
        EXPECT_NE(copyright.find("\nFiles: *\nCopyright: "), std::string::npos);
        // Compressed as Debian wants it: gzip with no name and no time stamp inside.
        const std::string gz = ReadFile(doc / "changelog.Debian.gz");
        ASSERT_GE(gz.size(), 10u);
        // gzip magic and deflate method. Flag bit 0x08 would mean a stored file name, and bytes 4
        // to 7 hold the modification time, which must be zero.
        EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(gz[3] & 0x08, 0) << "the file's name is stored";
        EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "a time stamp is stored";
        const ProcessResult log = Tool("gzip", {"-dc", (doc / "changelog.Debian.gz").string()});
        // dpkg-deb -f prints the field with a trailing newline, which substr drops. The
        // changelog's first line must then start with the package name and that version in
        // parentheses.
        const std::string version = Tool("dpkg-deb", {"-f", Deb(name).string(), "Version"}).out;
        EXPECT_EQ(log.out.rfind(name + " (" + version.substr(0, version.size() - 1) + ") ", 0), 0u) << log.out;

        if (!haveLintian) continue;
        const ProcessResult lintian = Tool("lintian", {"--fail-on", "error", Deb(name).string()});
        EXPECT_EQ(lintian.exitCode, 0) << lintian.out << lintian.err;
        // A newline is prepended so an error tag on the very first line is found too.
        EXPECT_EQ(("\n" + lintian.out).find("\nE: "), std::string::npos) << lintian.out;
    }
    if (!haveLintian) GTEST_SKIP() << "lintian is not installed (scripts/setup installs it): not run";
}

// The program looks for its provider in ../lib from its own folder; the one installed there loads.
TEST_F(Package, DialUpProviderLoadsFromWhereTheProgramLooks) {
    // The path is built through usr/bin/.. to follow the program's own lookup. RTLD_NOW resolves
    // every symbol at load, so a missing dependency fails here.
    const fs::path provider = SmsRoot() / "usr/bin" / ".." / "lib" / "libtidoran-ras.so";
    void* lib = dlopen(provider.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Both entry points must be exported.
    EXPECT_NE(dlsym(lib, "TidoranRasOpen"), nullptr);
    EXPECT_NE(dlsym(lib, "RasEnumEntriesA"), nullptr);
}

TEST_F(Package, DesktopEntryIsValidAndNamesTheInstalledProgramAndIcon) {
    const fs::path entry = SmsRoot() / "usr/share/applications/tidoran-sms.desktop";
    const ProcessResult r = Tool("desktop-file-validate", {entry.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Empty output means not even a hint was printed.
    EXPECT_EQ(r.out + r.err, "");  // not even a hint
    const std::string text = ReadFile(entry);
    // Exec and Icon use bare names, found through PATH and the icon theme.
    EXPECT_NE(text.find("\nExec=tidoran-sms\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=tidoran-sms\n"), std::string::npos);
}

TEST_F(Package, ManualPagesRenderAndDescribeEveryOptionAndVariableOfTheHelp) {
    const struct {
        fs::path program, page;
    } cases[] = {
        {SmsRoot() / "usr/bin/tidoran-sms", SmsRoot() / "usr/share/man/man1/tidoran-sms.1.gz"},
        {GatewayRoot() / "usr/bin/tidoran-gateway", GatewayRoot() / "usr/share/man/man1/tidoran-gateway.1.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page.filename().string());
        const ProcessResult man = Man(c.page);
        ASSERT_EQ(man.exitCode, 0) << man.err;
        EXPECT_EQ(man.err, "");  // groff had nothing to warn about
        // Each heading must stand on a line of its own.
        for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES"})
            EXPECT_NE(man.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;

        // Every option and every environment variable that --help names.
        const ProcessResult help = Installed(c.program, {"--help"});
        std::set<std::string> words;
        // Matches long options and upper-case words containing an underscore, which are the
        // environment variables. Headings such as NAME have no underscore and are not matched.
        static const std::regex word(R"(--[a-z][a-z0-9-]*|\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b)");
        for (std::sregex_iterator it(help.out.begin(), help.out.end(), word), end; it != end; ++it)
            words.insert(it->str());
        // At least five words, so an empty or broken help text cannot pass with nothing to look
        // for.
        EXPECT_GE(words.size(), 5u);
        for (const auto& w : words) EXPECT_NE(man.out.find(w), std::string::npos) << w << " is not in the page";
    }
}

// The names of a control field's packages, versions and alternatives left out.
std::set<std::string> FieldPackages(const std::string& field) {
    std::set<std::string> names;
    // A name counts at the field's start or after a comma or '|', after any spaces. From "ppp,
    // network-manager (>= 1.0) | wpasupplicant" it takes ppp, network-manager and wpasupplicant,
    // while the version, which follows no separator, is skipped.
    static const std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
    for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

TEST_F(Package, DependenciesAreDeclared) {
    const ProcessResult sms = Tool("dpkg-deb", {"-f", Deb("tidoran-sms").string(), "Depends"});
    ASSERT_EQ(sms.exitCode, 0) << sms.err;
    // A substring search, so a versioned or alternative entry still matches.
    for (const char* lib : {"libqt6widgets6", "libssl3", "libsqlite3-0", "libodbc2", "libstdc++6",
                            "qt6-translations-l10n"})
        EXPECT_NE(sms.out.find(lib), std::string::npos) << lib << " in " << sms.out;
    const ProcessResult gateway = Tool("dpkg-deb", {"-f", Deb("tidoran-gateway").string(), "Depends"});
    ASSERT_EQ(gateway.exitCode, 0) << gateway.err;
    EXPECT_NE(gateway.out.find("libcpp-httplib"), std::string::npos) << gateway.out;
    // The gateway package must pull in no Qt library.
    EXPECT_EQ(gateway.out.find("libqt6"), std::string::npos) << gateway.out;
}

// A computer that never dials gets no dial-up tools: they are only suggested, and nothing that
// apt installs by default (Depends, Recommends) brings them.
TEST_F(Package, DialUpToolsAreOnlySuggested) {
    const std::set<std::string> dialUp = {"network-manager", "modemmanager", "ppp", "wpasupplicant"};
    // Pre-Depends is checked as well, since it installs before the package just as Depends does.
    for (const char* field : {"Depends", "Recommends", "Pre-Depends"}) {
        const ProcessResult r = Tool("dpkg-deb", {"-f", Deb("tidoran-sms").string(), field});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const std::string& name : FieldPackages(r.out))
            EXPECT_EQ(dialUp.count(name), 0u) << name << " in " << field << ": " << r.out;
    }
    const ProcessResult recommends = Tool("dpkg-deb", {"-f", Deb("tidoran-sms").string(), "Recommends"});
    // Recommends must hold exactly one package.
    EXPECT_EQ(FieldPackages(recommends.out), std::set<std::string>{"ca-certificates"}) << recommends.out;
    const ProcessResult suggests = Tool("dpkg-deb", {"-f", Deb("tidoran-sms").string(), "Suggests"});
    const std::set<std::string> suggested = FieldPackages(suggests.out);
    for (const char* name : {"network-manager", "modemmanager", "ppp", "libsqliteodbc", "odbc-postgresql"})
        EXPECT_EQ(suggested.count(name), 1u) << name << " in " << suggests.out;
}

// The maintainer scripts, run against a temporary root through DPKG_ROOT. As root, that root has a
// group file of its own, where the scripts add and remove the group (never in this computer's).
TEST_F(Package, PostInstallMakesTheSettingsGroupAndFolderAndPurgeRemovesThem) {
    // dpkg-deb -e puts the maintainer scripts into control. The scripts work under root through
    // DPKG_ROOT.
    const fs::path control = own / "control", root = own / "root";
    ASSERT_EQ(Tool("dpkg-deb", {"-e", Deb("tidoran-sms").string(), control.string()}).exitCode, 0);
    const fs::path store = root / "var/lib/tidoran-sms";
    const std::vector<std::string> env{"DPKG_ROOT=" + root.string()};
    // Each script runs under /bin/sh and must write nothing to stderr; the exit code goes back to
    // the caller.
    auto script = [&](const char* name, const char* action) {
        const ProcessResult r = RunProcess({"/bin/sh", (control / name).string(), action}, env);
        EXPECT_EQ(r.err, "") << name;
        return r.exitCode;
    };
    const bool asRoot = ::geteuid() == 0;
    // As root, the scripts edit the group files in root, so these are seeded with the root group
    // only.
    if (asRoot) {
        fs::create_directories(root / "etc");
        tidoran::test::WriteFile(root / "etc/group", "root:x:0:\n");
        tidoran::test::WriteFile(root / "etc/gshadow", "root:*::\n");
    }
    // Reads the package group's id from root's group file: substr(14) skips "tidoran-sms:x:", and
    // stoul stops at the next colon. When not running as root it is always empty.
    auto groupId = [&]() -> std::optional<gid_t> {
        if (!asRoot) return std::nullopt;
        std::istringstream lines(ReadFile(root / "etc/group"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("tidoran-sms:x:", 0) == 0) return static_cast<gid_t>(std::stoul(line.substr(14)));
        return std::nullopt;
    };
    // lstat looks at a link itself, not its target. Owner and group are only checked as root.
    auto expectMode = [&](const fs::path& p, mode_t mode) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, mode) << p;
        if (asRoot) {
            EXPECT_EQ(st.st_uid, 0u) << p;
            ASSERT_TRUE(groupId().has_value());
            EXPECT_EQ(st.st_gid, *groupId()) << p;
        }
    };

    ASSERT_EQ(script("postinst", "configure"), 0);
    EXPECT_TRUE(fs::is_directory(store));
    // The setgid bit makes files created in the folder take its group.
    expectMode(store, 02775);
    if (asRoot) {
        EXPECT_LT(*groupId(), 1000u);  // a system group
    }

    // An upgrade from a folder open to every user keeps the settings, narrows the modes and drops
    // what someone else put there.
    ::chmod(store.c_str(), 0777);
    // The folder is left open to every user and holds a world-writable settings file, someone
    // else's file, a link named .lock and a FIFO.
    tidoran::test::WriteFile(store / "settings.reg", "kept");
    ::chmod((store / "settings.reg").c_str(), 0666);
    tidoran::test::WriteFile(store / "someone-elses", "x");
    fs::create_symlink(store / "someone-elses", store / ".lock");
    ASSERT_EQ(::mkfifo((store / "fifo").c_str(), 0666), 0);
    const std::optional<gid_t> before = groupId();
    ASSERT_EQ(script("postinst", "configure"), 0);
    // A second configure makes no new group.
    EXPECT_EQ(groupId(), before);  // made once
    expectMode(store, 02775);
    expectMode(store / "settings.reg", 0664);
    // The other file stays but is narrowed to 0660. The link and the FIFO are removed, and
    // symlink_status is used so a link is seen even when dangling.
    expectMode(store / "someone-elses", 0660);
    EXPECT_EQ(ReadFile(store / "settings.reg"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(store / ".lock")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(store / "fifo")));

    // The customer's identity, as --set-customer leaves it: kept by a removal, gone with a purge.
    const fs::path customer = root / "etc/tidoran-sms/customer.conf";
    fs::create_directories(customer.parent_path());
    tidoran::test::WriteFile(customer, "Name=Kund\n");

    // A plain removal keeps the settings, the customer file and the group.
    EXPECT_EQ(script("postrm", "remove"), 0);
    EXPECT_TRUE(fs::exists(store / "settings.reg"));
    EXPECT_TRUE(fs::exists(customer));
    EXPECT_EQ(groupId(), before);
    // The purge's output must name the command that clears the files left in users' homes, since
    // the script removes only what is under root.
    const ProcessResult purge = RunProcess({"/bin/sh", (control / "postrm").string(), "purge"}, env);
    EXPECT_EQ(purge.exitCode, 0) << purge.err;
    // What stays in the users' homes, and how each removes it.
    EXPECT_NE(purge.out.find("rm -rf ~/.config/tidoran-sms ~/.local/state/tidoran-sms"), std::string::npos)
        << purge.out;
    EXPECT_FALSE(fs::exists(store));
    EXPECT_FALSE(fs::exists(customer.parent_path()));
    EXPECT_EQ(groupId(), std::nullopt);
    // The skip comes last, so the mode checks above still count.
    if (!asRoot) GTEST_SKIP() << "not root: the scripts cannot make a group nor give files to root, so owners and "
                                 "groups went unchecked (the modes were checked)";
}

TEST_F(Package, UserServiceRunsTheInstalledTransferAndTheUnitsVerify) {
    const fs::path units = SmsRoot() / "usr/lib/systemd/user";
    const std::string service = ReadFile(units / "tidoran-sms.service");
    EXPECT_NE(service.find("\nExecStart=/usr/bin/tidoran-sms --transfer\n"), std::string::npos) << service;
    EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos);
    EXPECT_NE(service.find("\nStandardError=journal\n"), std::string::npos);
    const std::string timer = ReadFile(units / "tidoran-sms.timer");
    // The timer's calendar expression fires at minute 0 of every hour and every 15 minutes after.
    EXPECT_NE(timer.find("\nOnCalendar=*:0/15\n"), std::string::npos) << timer;
    EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos);

    if (Which("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    // systemd checks that the program exists: point the copy at the unpacked one.
    const fs::path copy = own / "units";
    fs::create_directories(copy);
    std::string local = service;
    // 20 is the length of /usr/bin/tidoran-sms, which is swapped for the unpacked program's path.
    local.replace(local.find("/usr/bin/tidoran-sms"), 20, (SmsRoot() / "usr/bin/tidoran-sms").string());
    tidoran::test::WriteFile(copy / "tidoran-sms.service", local);
    tidoran::test::WriteFile(copy / "tidoran-sms.timer", timer);
    // verify --user is given a runtime folder of the test's own, private to the user.
    fs::create_directories(own / "runtime");
    ::chmod((own / "runtime").c_str(), 0700);
    const ProcessResult r = Tool("systemd-analyze", {"--user", "verify", "--man=no", (copy / "tidoran-sms.service").string(),
                                                     (copy / "tidoran-sms.timer").string()},
                                 {"XDG_RUNTIME_DIR=" + (own / "runtime").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Empty stderr means systemd had no warning about either unit.
    EXPECT_EQ(r.err, "");
}

}  // namespace
