#include "app/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
