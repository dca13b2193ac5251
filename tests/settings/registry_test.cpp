/*
 * Tests a registry-like settings store kept as files: WriteRegistryString and ReadRegistryString
 * keep each root in its own folder under the directory named by TIDORAN_REGISTRY, in a
 * settings.reg file guarded by a .lock file. ParseStore and SerializeStore are tested on their own
 * for the text format. The fixture points TIDORAN_REGISTRY at a fresh temporary directory, so
 * every test starts with no stores. PlantedStore first writes a real machine store and then swaps
 * its files for links, FIFOs, oversized files or held locks, and checks that each is refused with
 * a named message.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "settings/registry.h"
#include "settings/store_file.h"
#include "support/error_of.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::settings;
using tidoran::test::ReadFile;
using tidoran::test::ScopedEnv;
using tidoran::test::TempDir;
using tidoran::test::WriteFile;

namespace {

constexpr auto HKCU = RegistryRoot::HKEY_CURRENT_USER;
constexpr auto HKLM = RegistryRoot::HKEY_LOCAL_MACHINE;

// Member order matters: dir is built before env reads dir.path(), and on teardown env restores the
// variable before dir is removed.
class RegistryTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv env{"TIDORAN_REGISTRY", dir.path().string()};
    // PlantedStore::Folder and the mode checks spell out the same root folders by hand, so
    // RootName must keep giving those names.
    std::filesystem::path StoreFile(RegistryRoot root) { return dir / RootName(root) / "settings.reg"; }
};

// Builds n copies of unit, so Repeat("x", 3) is "xxx"; the tests use it to reach kMaxRegistryText
// exactly.
std::string Repeat(const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST_F(RegistryTest, ValuesRoundTripExactly) {
    const std::string values[] = {
        "",
        "/tmp/a b/ö.db",
        "a=b;c[d]e\\f%g",
        "Åsa Öberg, Ängelholm",
        "line1\r\nline2\ttab",
        " leading and trailing ",
        "%41 is not decoded",
        Repeat("ö", kMaxRegistryText),  // 1024 characters although 2048 bytes
    };
    int i = 0;
    for (const std::string& v : values) {
        // Each value gets its own name, Value0 to Value7, so no write replaces an earlier one in
        // the same key.
        const std::string name = "Value" + std::to_string(i++);
        ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, name, v)) << v;
        EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, name), v);
    }
}

TEST_F(RegistryTest, EveryValueNameRoundTrips) {
    // Names that look like comments, key headers, escapes or blank lines, plus the empty name and
    // a lone carriage return, must all stay value names when written.
    const std::string names[] = {"#", "#comment", "[", "[Key]", "[SOFTWARE\\Verdalund\\SMSServer]", "a#b[c]",
                                 "x=y", "%23", " #blank first", "", "\r", "ö#"};
    for (const std::string& name : names) {
        ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, name, "value of " + name)) << name;
        // Written after it, so that a name read back as a key would carry this one away.
        ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "After", "after " + name)) << name;
        EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, name), "value of " + name) << name;
        EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "After"), "after " + name) << name;
    }
}

TEST(StoreFile, FilesWrittenBeforeNamesWereEscapedReadAsBefore) {
    // The first line is a comment and not a key; "%3D" and "%23" in names decode to '=' and '#',
    // while a '#' that is not leading stays literal.
    const StoreData data = ParseStore("# tidoran-sms settings\n[K\\P]\nA#b=1\nx%3Dy=2\n%23c=3\n");
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data[0].values.size(), 3u);
    EXPECT_EQ(data[0].values[0].name, "A#b");
    EXPECT_EQ(data[0].values[1].name, "x=y");
    EXPECT_EQ(data[0].values[2].name, "#c");
    // Only a leading '#' or '[' is escaped: other names are written as they were.
    EXPECT_EQ(SerializeStore(data), "# tidoran-sms settings\n[K\\P]\nA#b=1\nx%3Dy=2\n%23c=3\n");
}

TEST_F(RegistryTest, KeyPathsAndNamesIgnoreLetterCase) {
    // A second write with differently cased path and name replaces the first value rather than
    // adding one, so the read gives "y".
    ASSERT_TRUE(WriteRegistryString(HKCU, "Software\\Verdalund\\Tidora", "DatabaseName", "x"));
    EXPECT_EQ(ReadRegistryString(HKCU, "SOFTWARE\\VERDALUND\\TIDORA", "databasename"), "x");
    ASSERT_TRUE(WriteRegistryString(HKCU, "software\\verdalund\\tidora", "DATABASENAME", "y"));
    EXPECT_EQ(ReadRegistryString(HKCU, "Software\\Verdalund\\Tidora", "DatabaseName"), "y");
    // Letter case is ignored for non-ASCII letters too, not only for A to Z.
    ASSERT_TRUE(WriteRegistryString(HKCU, "Nyckel\\Åäö", "Värde", "z"));
    EXPECT_EQ(ReadRegistryString(HKCU, "NYCKEL\\ÅÄÖ", "VÄRDE"), "z");
}

TEST_F(RegistryTest, MissingKeysValuesAndRootsReadEmpty) {
    // Read before any write, when no store file exists yet; a missing value reads the same as a
    // stored empty string.
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyPort"), "");
    ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "ProxyPort", "8080"));
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyServer"), "");
    EXPECT_EQ(ReadRegistryString(HKLM, "SOFTWARE\\Other", "ProxyPort"), "");
    EXPECT_EQ(ReadRegistryString(HKCU, kServerKey, "ProxyPort"), "");  // roots are separate stores
}

TEST_F(RegistryTest, TextsOverTheLimitAreNotStoredAndReadAsMissing) {
    const std::string longest = Repeat("x", kMaxRegistryText);
    const std::string tooLong = longest + "x";
    EXPECT_TRUE(WriteRegistryString(HKLM, kServerKey, "V", longest));
    // A rejected write leaves the earlier value in place, as the next read shows.
    EXPECT_FALSE(WriteRegistryString(HKLM, kServerKey, "V", tooLong));
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "V"), longest);
    // The limit also holds for the value name and for the key path.
    EXPECT_FALSE(WriteRegistryString(HKLM, kServerKey, tooLong, "v"));
    EXPECT_FALSE(WriteRegistryString(HKLM, tooLong, "V", "v"));

    // A longer value put into the file by someone else reads as missing.
    std::string file = ReadFile(StoreFile(HKLM));
    // The store holds only kServerKey, so this appended line falls inside that key's section.
    file += "Long=" + tooLong + "\n";
    WriteFile(StoreFile(HKLM), file);
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "Long"), "");
}

TEST_F(RegistryTest, DamagedStoreReadsAsMissingValuesAndCanBeWrittenAgain) {
    ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "A", "first"));
    ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "B", "second"));
    const std::string good = ReadFile(StoreFile(HKLM));

    // The binary case passes its length explicitly so the embedded NUL is kept.
    const std::string damaged[] = {
        good.substr(0, good.size() - 3),          // cut short in the last line
        std::string("\0\xff\xfe[garbage\n=\n%zz=1\n", 20),
        std::string(5000, '\xAB'),
        "[unterminated\nA=x\n",
        "",
    };
    // Each damaged form must read without throwing and with B missing, then accept a new write and
    // read it back.
    for (const std::string& d : damaged) {
        WriteFile(StoreFile(HKLM), d);
        EXPECT_NO_THROW(ReadRegistryString(HKLM, kServerKey, "B"));
        EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "B"), "");
        EXPECT_TRUE(WriteRegistryString(HKLM, kServerKey, "C", "third"));
        EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "C"), "third");
    }
    // What survives a cut: every complete line before it.
    WriteFile(StoreFile(HKLM), good.substr(0, good.size() - 3));
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "A"), "first");
}

TEST_F(RegistryTest, UserStoreIsPrivateAndMachineStoreIsSharedByItsGroup) {
    ASSERT_TRUE(WriteRegistryString(HKCU, kCalendarKey, "DatabaseName", "secret"));
    ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "ProxyPort", "80"));
    struct stat st {};
    ASSERT_EQ(::stat(StoreFile(HKCU).c_str(), &st), 0);
    // The mask 0777 drops the file type bits and keeps only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "HKEY_CURRENT_USER").c_str(), &st), 0);
    // The user root folder is private to its owner as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(StoreFile(HKLM).c_str(), &st), 0);
    // The machine store is group-writable, so several accounts in one group can share it.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    // Nobody outside the folder's group can hold the lock and so stall the writers.
    ASSERT_EQ(::stat((dir / "HKEY_LOCAL_MACHINE" / ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(RegistryTest, WriteThatCannotCreateTheStoreReturnsFalse) {
    // A regular file sits where the root folder would be created, so creating the folder has to
    // fail.
    WriteFile(dir / "blocker", "a file where a folder should be");
    // Overrides the fixture's variable for this test only; the fixture's value comes back when
    // blocked goes out of scope.
    ScopedEnv blocked("TIDORAN_REGISTRY", (dir / "blocker").string());
    // The write reports failure by returning false rather than throwing, and stores nothing.
    EXPECT_FALSE(WriteRegistryString(HKLM, kServerKey, "ProxyPort", "80"));
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyPort"), "");
}

TEST(RegistryRoots, ParseNamesInAnyLetterCase) {
    EXPECT_EQ(ParseRoot("HKCU"), RegistryRoot::HKEY_CURRENT_USER);
    EXPECT_EQ(ParseRoot("hkey_current_user"), RegistryRoot::HKEY_CURRENT_USER);
    EXPECT_EQ(ParseRoot("HKLM"), RegistryRoot::HKEY_LOCAL_MACHINE);
    EXPECT_EQ(ParseRoot("HKEY_LOCAL_MACHINE"), RegistryRoot::HKEY_LOCAL_MACHINE);
    // Roots other than the two supported ones, and the empty string, are not accepted.
    EXPECT_EQ(ParseRoot("HKEY_USERS"), std::nullopt);
    EXPECT_EQ(ParseRoot(""), std::nullopt);
}

TEST(RegistryRoots, DefaultFoldersFollowXdg) {
    // Uses no fixture, and clears TIDORAN_REGISTRY so the default folders apply.
    ScopedEnv reg("TIDORAN_REGISTRY", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg-test");
    EXPECT_EQ(RootFolder(RegistryRoot::HKEY_CURRENT_USER), "/tmp/xdg-test/tidoran-sms");
    EXPECT_EQ(RootFolder(RegistryRoot::HKEY_LOCAL_MACHINE), "/var/lib/tidoran-sms");
}

TEST(StoreFile, SerializedFormParsesBackToTheSameData) {
    // Covers '=' in a name, '%', ']' and a newline in text, an empty name, and a key path with ']'
    // that has no values.
    StoreData data = {{"A\\B", {{"x=y", "v%1]\n"}, {"", "empty name"}}}, {"C]", {}}};
    const StoreData back = ParseStore(SerializeStore(data));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].path, "A\\B");
    ASSERT_EQ(back[0].values.size(), 2u);
    EXPECT_EQ(back[0].values[0].name, "x=y");
    EXPECT_EQ(back[0].values[0].text, "v%1]\n");
    EXPECT_EQ(back[0].values[1].text, "empty name");
    // A key with no values still survives the round trip as its own section.
    EXPECT_EQ(back[1].path, "C]");
}

// What someone else may have put into a shared store folder: the store is refused with a message
// that names it, nothing outside the folder is read, changed or created, and nothing waits for ever.
class PlantedStore : public RegistryTest {
protected:
    std::filesystem::path Folder() { return dir / "HKEY_LOCAL_MACHINE"; }
    // Creates the machine folder, store and lock, so each test has real files to replace.
    void SetUp() override { ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "ProxyPort", "80")); }
    // Runs a write that is expected to throw ERegistrySecurityError and returns the message
    // ErrorOf takes from it.
    std::string WriteError() {
        return tidoran::test::ErrorOf<ERegistrySecurityError>([] { WriteRegistryString(HKLM, kServerKey, "ProxyPort", "81"); });
    }
};

TEST_F(PlantedStore, LinksAreNeitherFollowedNorChanged) {
    const std::filesystem::path victim = dir / "victim";
    WriteFile(victim, "[SOFTWARE\\Verdalund\\SMSServer]\nSecret=password\n");
    ::chmod(victim.c_str(), 0600);
    const struct {
        const char* name;
        std::filesystem::path target;
    } cases[] = {{"settings.reg", victim}, {".lock", victim}, {".lock", dir / "missing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The real file has to go before a link can take its name.
        std::filesystem::remove(Folder() / c.name);
        std::filesystem::create_symlink(c.target, Folder() / c.name);
        const std::string message = WriteError();
        EXPECT_NE(message.find((Folder() / c.name).string()), std::string::npos) << message;
        EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
        EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "Secret"), "");
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        // 07777 also keeps setuid, setgid and sticky bits, so any mode change through the link
        // would show.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile(victim), "[SOFTWARE\\Verdalund\\SMSServer]\nSecret=password\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
        // Removes the link so cases do not stack; later cases run with the store file absent.
        std::filesystem::remove(Folder() / c.name);
    }
}

TEST_F(PlantedStore, FifoAndOversizedStoreAreRefusedAtOnce) {
    const std::filesystem::path store = Folder() / "settings.reg";
    std::filesystem::remove(store);
    ASSERT_EQ(::mkfifo(store.c_str(), 0666), 0);
    // Refusing at once means opening the FIFO does not block waiting for a writer.
    EXPECT_NE(WriteError().find(store.string() + ": a FIFO"), std::string::npos);
    // Reads do not throw on a refused store: they give an empty result.
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyPort"), "");

    std::filesystem::remove(store);
    // Header, value line and kMaxStoreBytes filler bytes go past the bound.
    WriteFile(store, "[SOFTWARE\\Verdalund\\SMSServer]\nProxyPort=80\n" + std::string(kMaxStoreBytes, ';'));
    const std::string message = WriteError();
    EXPECT_NE(message.find(store.string() + ": larger than 1048576 bytes"), std::string::npos) << message;
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyPort"), "");

    // At the bound it is still read.
    std::filesystem::resize_file(store, kMaxStoreBytes);
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyPort"), "80");
}

TEST_F(PlantedStore, ALockHeldByAnotherProgramEndsTheWaitWithAMessage) {
    // Shortens the lock wait so the test ends quickly.
    ScopedEnv shortWait("TIDORAN_TEST_REGISTRY_LOCK_WAIT", "1");
    // flock needs no write access, so a read-only descriptor is enough to hold the lock
    // exclusively.
    tidoran::UniqueFd held(::open((Folder() / ".lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const std::string message = WriteError();
    EXPECT_NE(message.find((Folder() / ".lock").string() + ": another program has held this lock"),
              std::string::npos)
        << message;
    // The read still returns the stored value while the lock is held.
    EXPECT_EQ(ReadRegistryString(HKLM, kServerKey, "ProxyPort"), "80");
    // Closing the descriptor releases the lock, so the next write goes through.
    held.reset();
    EXPECT_TRUE(WriteRegistryString(HKLM, kServerKey, "ProxyPort", "81"));
}

TEST_F(PlantedStore, ModesOfFilesItDidNotMakeStayAsTheyAre) {
    ::chmod((Folder() / ".lock").c_str(), 0600);
    ::chmod(Folder().c_str(), 0750);
    // The write must keep the modes set above and not reset them to the ones it uses when creating
    // files.
    ASSERT_TRUE(WriteRegistryString(HKLM, kServerKey, "ProxyPort", "81"));
    struct stat st {};
    ASSERT_EQ(::stat((Folder() / ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // No temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Folder())) ++entries;
    // Only settings.reg and .lock remain, so any temporary file used by the write was removed.
    EXPECT_EQ(entries, 2);
}
