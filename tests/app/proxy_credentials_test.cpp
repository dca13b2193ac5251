// The proxy's credentials file: written with its mode, read without trusting what lies at its
// place, and nothing (the proxy's 407 as it comes) when there is none or it cannot be used.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "app/cli.h"
#include "app/proxy_credentials.h"
#include "support/testsupport.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder and points the credentials path variable at a file
// inside an "etc" subfolder that does not exist yet, so writing must create that folder and
// nothing stored by another test can be read.
class ProxyCredentialsFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir / "etc" / "proxy.conf";
    // Members are initialised in declaration order, so dir exists before file is built from it,
    // and file is set before env reads its string; reordering these three would give env an empty
    // path.
    ScopedEnv env{"TIDORAN_PROXY_CREDENTIALS_FILE", file.string()};
};

}  // namespace

TEST_F(ProxyCredentialsFile, WrittenCredentialsReadBackWholeWithTheirMode) {
    // Before anything is written there is no file, and loading gives no value instead of throwing.
    EXPECT_FALSE(LoadProxyCredentials().has_value());
    // The backslash, the non-ASCII letter and the password's leading and trailing spaces, "=" and
    // "#" must all come back byte for byte, so the stored form can neither trim nor split these
    // values.
    WriteProxyCredentials(file, {"DOMÄN\\anna", " lösen=ord #1 "});
    const std::optional<ProxyCredentials> back = LoadProxyCredentials();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->user, "DOMÄN\\anna");
    EXPECT_EQ(back->password, " lösen=ord #1 ");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The 07777 mask keeps only the permission bits and drops the file-type bits: read and write
    // for the owner, read for the group, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ProxyCredentialsFilePath(), file);
}

TEST_F(ProxyCredentialsFile, ValuesBasicCannotCarryAreRefused) {
    struct Case {
        ProxyCredentials c;
        const char* problem;
    } const cases[] = {
        {{"anna:x", "pw"}, "the user name holds a colon"},
        {{"", "pw"}, "the user name is empty"},
        {{"anna", "p\rw"}, "the password holds a control character"},
        {{"anna", std::string(257, 'p')}, "the password is longer than 256 bytes"},
    };
    // For each refused value the write must throw with exactly its problem text and leave no file
    // behind, so the checks run before anything is created; checking after every case also shows
    // that no earlier case left a file.
    for (const Case& c : cases) {
        try {
            WriteProxyCredentials(file, c.c);
            ADD_FAILURE() << "stored: " << c.problem;
        } catch (const EProxyCredentialsError& e) {
            EXPECT_EQ(e.Message(), c.problem);
        }
        EXPECT_FALSE(fs::exists(file)) << c.problem;
    }
}

TEST_F(ProxyCredentialsFile, AFileThatCannotBeUsedGivesNoCredentials) {
    struct Case {
        const char* name;
        std::function<void()> make;
    } const cases[] = {
        {"NoPassword", [&] { WriteFile(file, "user=anna\n"); }},
        {"ControlCharacter", [&] { WriteFile(file, "user=anna\npassword=a\rb\n"); }},
        {"ALink", [&] {
             WriteFile(dir / "elsewhere", "user=anna\npassword=pw\n");
             fs::create_symlink(dir / "elsewhere", file);
         }},
        {"AFolder", [&] { fs::create_directories(file); }},
    };
    for (const Case& c : cases) {
        // The previous case may have left a folder or a link at the path, so the path is cleared
        // whole and its parent created again before the next case builds its own.
        fs::remove_all(file);
        fs::create_directories(file.parent_path());
        c.make();
        // Reading throws for each unusable file, while loading turns the same failure into no
        // value at all.
        EXPECT_THROW(ReadProxyCredentials(file), EProxyCredentialsError) << c.name;
        EXPECT_FALSE(LoadProxyCredentials().has_value()) << c.name;
    }
}

// The option takes exactly one user name: with none or with two arguments the command line is
// refused.
TEST(ProxyCredentialsCommand, TakesOneUserName) {
    const auto cmd = ParseCommandLine({"--set-proxy-credentials", "anna"});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->command, Command::SetProxyCredentials);
    EXPECT_EQ(cmd->args, std::vector<std::string>{"anna"});
    EXPECT_FALSE(ParseCommandLine({"--set-proxy-credentials"}).has_value());
    EXPECT_FALSE(ParseCommandLine({"--set-proxy-credentials", "anna", "pw"}).has_value());
}
