// The nmcli provider, driven through the dial-up component, in the cases a real NetworkManager
// (nm_test.cpp) cannot show: a fake nmcli on PATH records its arguments and plays back prepared
// answers, and an empty PATH has none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dialup/dialup.h"
#include "dialup/raslibrary.h"
#include "support/testsupport.h"

namespace {

using tidoran::dialup::TDialMode;
using tidoran::dialup::TDialUp;
using tidoran::test::ScopedEnv;
using tidoran::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers by what it is asked: "active" (the list of active profiles), "up", "down", or "show" (the
// list of profiles). For each, the files <key>.out, <key>.err, <key>.rc and <key>.sleep in
// $FAKE_NMCLI_DIR give standard output, standard error, exit status and a delay.
constexpr const char* kFakeNmcli = R"SH(#!/bin/sh
d="$FAKE_NMCLI_DIR"
{ printf 'nmcli'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$d/calls.log"
key=show
for a in "$@"; do
  case "$a" in
    --active) key=active ;;
    up) key=up ;;
    down) key=down ;;
  esac
done
[ -f "$d/$key.sleep" ] && sleep "$(cat "$d/$key.sleep")"
[ -f "$d/$key.out" ] && cat "$d/$key.out"
[ -f "$d/$key.err" ] && cat "$d/$key.err" >&2
[ -f "$d/$key.rc" ] && exit "$(cat "$d/$key.rc")"
exit 0
)SH";

class NmcliProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tidoran::dialup::detail::ResetRasLibrary();
        std::filesystem::create_directories(bin_);
        tidoran::test::WriteFile(bin_ / "nmcli", kFakeNmcli);
        chmod((bin_ / "nmcli").c_str(), 0755);
        Answer("show.out", "Wired connection 1:802-3-ethernet\nTelia Mobil:gsm\n");
        dialUp_.DialMode = TDialMode::dmSync;
        dialUp_.OnNotConnected = [this](int code, const std::string& text) {
            failures_.push_back(std::to_string(code) + " " + text);
        };
    }
    void TearDown() override { tidoran::dialup::detail::ResetRasLibrary(); }

    void Answer(const std::string& file, const std::string& text) { tidoran::test::WriteFile(dir_ / file, text); }
    std::vector<std::string> CallsWith(const std::string& part) {
        std::vector<std::string> found;
        if (!std::filesystem::exists(dir_ / "calls.log")) return found;
        std::istringstream in(tidoran::test::ReadFile(dir_ / "calls.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    TempDir dir_;
    std::filesystem::path bin_ = dir_ / "bin";
    ScopedEnv library_{"TIDORAN_RAS_LIBRARY", TIDORAN_RAS_NMCLI_LIBRARY};
    ScopedEnv fallback_{"TIDORAN_RAS_FALLBACK_LIBRARY", (dir_ / "no-rnaph.so").string()};
    ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
    ScopedEnv fake_{"FAKE_NMCLI_DIR", dir_.path().string()};
    ScopedEnv timeout_{"TIDORAN_NMCLI_TIMEOUT", std::nullopt};
    TDialUp dialUp_;
    std::vector<std::string> failures_;
};

// nmcli reaches a system bus on which NetworkManager does not run.
TEST_F(NmcliProviderTest, NetworkManagerNotRunningIsReportedWithItsText) {
    Answer("show.rc", "8");
    Answer("show.err", "Error: NetworkManager is not running.\n");
    EXPECT_EQ(dialUp_.GetEntries(), 711);
    EXPECT_EQ(dialUp_.StatusString(0, 711), "NetworkManager is not available: NetworkManager is not running.");
}

// nmcli outlasting its own --wait, and the default wait when TIDORAN_NMCLI_TIMEOUT is not set.
TEST_F(NmcliProviderTest, AnNmcliThatHangsIsStoppedAtTheTimeLimit) {
    dialUp_.Entry = "Telia Mobil";
    EXPECT_EQ(dialUp_.Dial(), 0);
    EXPECT_THAT(CallsWith(" [up] "), ElementsAre("nmcli [--wait] [90] [connection] [up] [id] [Telia Mobil]"));
    EXPECT_EQ(dialUp_.HangUp(), 0);

    ScopedEnv timeout("TIDORAN_NMCLI_TIMEOUT", "1");
    Answer("up.sleep", "60");
    EXPECT_EQ(dialUp_.Dial(), 638);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_THAT(failures_[0], HasSubstr("638 The connection attempt timed out"));
    // NetworkManager may still be activating: the half-made connection is taken down.
    EXPECT_THAT(CallsWith(" [down] "), ElementsAre("nmcli [--wait] [90] [connection] [down] [id] [Telia Mobil]",
                                                   "nmcli [--wait] [1] [connection] [down] [id] [Telia Mobil]"));
}

TEST_F(NmcliProviderTest, WithoutNmcliOnPathTheProviderDoesNotOpen) {
    ScopedEnv path("PATH", (dir_ / "empty").string());
    EXPECT_THAT([&] { dialUp_.GetEntries(); },
                testing::ThrowsMessage<tidoran::Exception>(testing::StrEq("Error opening rasapi.dll")));
}

}  // namespace
