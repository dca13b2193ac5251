// Secrets at rest: the batch file, the upload file and the current user's settings store are the
// owner's alone, whatever the umask; the settings store survives a kill in a burst of writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "reliability/harness.h"
#include "settings/registry.h"

namespace tidoran::reliability {
namespace {

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

TEST(SecretsAtRest, FilesAreTheOwnersAloneUnderAnOpenUmask) {
    Installation inst(20);
    // The settings again, now written with nothing masked.
    ASSERT_EQ(inst.Run({"--reg-set", "HKCU", "Software\\Verdalund\\Tidora", "DatabaseName", inst.db().path().string()},
                       0, 60, 0)
                  .exit,
              0);
    const fs::path user = inst.root() / "registry" / "HKEY_CURRENT_USER";
    ASSERT_TRUE(fs::is_directory(user));
    EXPECT_EQ(ModeOf(user) & 077, 0u) << "the user's settings folder";
    for (const auto& e : fs::directory_iterator(user)) EXPECT_EQ(ModeOf(e.path()) & 077, 0u) << e.path();

    // A refused upload leaves neither the batch file nor the enciphered upload file behind: they
    // hold the patients' numbers and the customer's password.
    auto gateway = inst.StartGateway({"--fault", "no-marker", "--fault-on", "post"});
    const auto r = inst.Run({"--transfer"}, gateway->port(), 60, 0);
    EXPECT_EQ(r.exit, 1) << r.err;
    for (const char* name : {"whoz987.zi~", "errors.zip"}) EXPECT_FALSE(fs::exists(inst.work() / name)) << name;

    // Kept for diagnosis, the batch is the owner's alone.
    inst.extraEnv.push_back("TIDORAN_KEEP_BATCH=1");
    EXPECT_EQ(inst.Run({"--transfer"}, gateway->port(), 60, 0).exit, 1);
    ASSERT_TRUE(fs::exists(inst.work() / "whoz987.zi~"));
    EXPECT_EQ(ModeOf(inst.work() / "whoz987.zi~") & 077, 0u);
    EXPECT_FALSE(fs::exists(inst.work() / "errors.zip"));
    // An existing, wider file is not reused as it is.
    fs::permissions(inst.work() / "whoz987.zi~", fs::perms::all);
    EXPECT_EQ(inst.Run({"--transfer"}, gateway->port(), 60, 0).exit, 1);
    EXPECT_EQ(ModeOf(inst.work() / "whoz987.zi~") & 077, 0u);
}

// Round r of the writer sets every value to "r-" and 200 letters; values are written in order.
long RoundOf(const std::string& text) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0 || text.size() != dash + 201) return -1;
    const long r = std::atol(text.c_str());
    if (text.find_first_not_of(static_cast<char>('a' + r % 26), dash + 1) != std::string::npos) return -1;
    return r;
}

TEST(SecretsAtRest, SettingsStoreSurvivesAKillInABurstOfWrites) {
    test::TempDir dir;
    const fs::path registry = dir / "registry";
    const std::vector<std::string> env{"TIDORAN_REGISTRY=" + registry.string()};
    const std::string burst = (test::BinaryDir() / "bin" / "tidoran-store-burst").string();
    {
        Child first({burst, "0", "1"}, env, dir / "out", dir / "err");
        ASSERT_EQ(first.Wait(60), 0);
    }
    test::ScopedEnv scoped("TIDORAN_REGISTRY", registry.string());
    std::mt19937 random(12345);
    int cutMidRound = 0;
    std::vector<long> previous(16, 0);  // the first writer's one round
    for (int attempt = 0; attempt < 12; ++attempt) {
        {
            // Each writer starts above every round before it, so values only ever grow.
            Child writer({burst, std::to_string((attempt + 1) * 1000000L)}, env, dir / "out", dir / "err");
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
            ASSERT_TRUE(writer.Running()) << "the writer stopped by itself";
            writer.Kill();
        }
        std::vector<long> rounds;
        for (int v = 0; v < 16; ++v) {
            char name[16];
            std::snprintf(name, sizeof name, "Value%02d", v);
            const std::string text =
                settings::ReadRegistryString(settings::RegistryRoot::HKEY_CURRENT_USER, "Software\\Burst", name);
            rounds.push_back(RoundOf(text));
            ASSERT_GE(rounds.back(), 0) << name << " is neither old nor new: \"" << text.substr(0, 40) << "\"";
        }
        // Each value is either what it held before this writer started (old) or a round this writer
        // wrote (new); written in order, so the new ones come first and are of its last two rounds.
        const long start = (attempt + 1) * 1000000L;
        for (int v = 0; v < 16; ++v) {
            EXPECT_TRUE(rounds[v] == previous[v] || rounds[v] >= start) << "Value" << v << " went back";
            if (rounds[v] >= start) {
                EXPECT_GE(rounds[v], rounds[0] - 1);
            }
            if (v > 0) {
                EXPECT_LE(rounds[v], rounds[v - 1]);
            }
        }
        previous = rounds;
        if (rounds[15] != rounds[0]) ++cutMidRound;
        EXPECT_EQ(ModeOf(registry / "HKEY_CURRENT_USER" / "settings.reg") & 077, 0u);
    }
    std::cout << "[reliability] settings store: 12 kills, " << cutMidRound << " in the middle of a round\n";
}

}  // namespace
}  // namespace tidoran::reliability
