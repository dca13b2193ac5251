#include "app/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testsupport.h"

using namespace tidoran::test;
namespace fs = std::filesystem;

// A work folder that is not there yet is made for the user alone, as the default one is; one that
// is there keeps its mode.
TEST(WorkFolder, MadeForTheUserAloneWhenMissing) {
    TempDir dir;
    const fs::path missing = dir / "named" / "work";
    {
        ScopedEnv work("TIDORAN_WORK_DIR", missing.string());
        EXPECT_EQ(tidoran::app::ResolveProgramFolder(), missing.string() + "/");
    }
    struct stat st {};
    ASSERT_EQ(::stat(missing.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    fs::create_directories(dir / "shared");
    fs::permissions(dir / "shared", fs::perms(02775));
    ScopedEnv shared("TIDORAN_WORK_DIR", (dir / "shared").string());
    EXPECT_EQ(tidoran::app::ResolveProgramFolder(), (dir / "shared").string() + "/");
    EXPECT_EQ(fs::status(dir / "shared").permissions(), fs::perms(02775));
}

// A folder every user may write is not used itself: the run's files go to a folder of the user's own
// in it, which nobody else can have made for them.
TEST(WorkFolder, AFolderOpenToAllGetsAPrivateFolderOfTheUsersOwn) {
    TempDir dir;
    const fs::path open = dir / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(01777));
    const fs::path own = open / ("tidoran-sms-" + std::to_string(::geteuid()));
    ScopedEnv work("TIDORAN_WORK_DIR", open.string());
    EXPECT_EQ(tidoran::app::ResolveProgramFolder(), own.string() + "/");
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Used again, and narrowed again when someone widened it.
    fs::permissions(own, fs::perms(0777));
    EXPECT_EQ(tidoran::app::ResolveProgramFolder(), own.string() + "/");
    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0700));
    fs::remove(own);

    const struct {
        const char* name;
        void (*plant)(const fs::path& own, const fs::path& elsewhere);
        const char* why;
    } cases[] = {
        {"link", [](const fs::path& o, const fs::path& e) { fs::create_directory_symlink(e, o); },
         "där finns en länk, som inte följs"},
        {"file", [](const fs::path& o, const fs::path&) { WriteFile(o, "planted"); },
         "där finns något annat än en mapp"},
        {"someone else's",
         [](const fs::path& o, const fs::path&) {
             fs::create_directory(o);
             ASSERT_EQ(::chown(o.c_str(), ::geteuid() == 0 ? 65534 : 0, 0), 0);
         },
         "den mapp som finns där tillhör en annan användare"},
    };
    fs::create_directories(dir / "elsewhere");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "someone else's" && ::geteuid() != 0) continue;  // skipped below
        c.plant(own, dir / "elsewhere");
        try {
            tidoran::app::ResolveProgramFolder();
            ADD_FAILURE() << "used";
        } catch (const tidoran::app::EWorkFolderRefused& e) {
            EXPECT_NE(e.Message().find(own.string() + ", men " + c.why), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("TIDORAN_WORK_DIR"), std::string::npos) << e.Message();
        }
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        fs::remove_all(own);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make (chown); that case was left out";
}
