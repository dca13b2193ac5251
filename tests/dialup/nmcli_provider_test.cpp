// The nmcli provider, driven through the dial-up component, against a fake nmcli on PATH that
// records its arguments and plays back prepared answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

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

// Answers by what it is asked: "active" (the list of active profiles), "bluetooth-<name>" (a
// Bluetooth profile's kind), "up", "down", or "show" (the list of profiles). For each, the files
// <key>.out, <key>.err, <key>.rc and <key>.sleep in $FAKE_NMCLI_DIR give standard output, standard
// error, exit status and a delay.
constexpr const char* kFakeNmcli = R"SH(#!/bin/sh
d="$FAKE_NMCLI_DIR"
{ printf 'nmcli'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$d/calls.log"
key=show
last=
for a in "$@"; do
  case "$a" in
    --active) key=active ;;
    bluetooth.type) key=bluetooth ;;
    up) key=up ;;
    down) key=down ;;
  esac
  last="$a"
done
[ "$key" = bluetooth ] && key="bluetooth-$last"
[ -f "$d/$key.sleep" ] && sleep "$(cat "$d/$key.sleep")"
[ -f "$d/$key.out" ] && cat "$d/$key.out"
[ -f "$d/$key.err" ] && cat "$d/$key.err" >&2
[ -f "$d/$key.rc" ] && exit "$(cat "$d/$key.rc")"
exit 0
)SH";

constexpr const char* kProfiles =
    "Wired connection 1:802-3-ethernet\n"
    "Telia Mobil:gsm\n"
    "Hem\\:PPPoE\\\\1:pppoe\n"
    "Firma VPN:vpn\n"
    "Telefon DUN:bluetooth\n"
    "Hörlurar:bluetooth\n"
    "Verizon:cdma\n"
    "Kontor:802-11-wireless\n"
    "lo:loopback\n";

class NmcliProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        tidoran::dialup::detail::ResetRasLibrary();
        std::filesystem::create_directories(bin_);
        tidoran::test::WriteFile(bin_ / "nmcli", kFakeNmcli);
        chmod((bin_ / "nmcli").c_str(), 0755);
        Answer("show.out", kProfiles);
        Answer("bluetooth-Telefon DUN.out", "dun\n");
        Answer("bluetooth-Hörlurar.out", "panu\n");
        dialUp_.DialMode = TDialMode::dmSync;
        dialUp_.OnNotConnected = [this](int code, const std::string& text) {
            failures_.push_back(std::to_string(code) + " " + text);
        };
    }
    void TearDown() override { tidoran::dialup::detail::ResetRasLibrary(); }

    void Answer(const std::string& file, const std::string& text) { tidoran::test::WriteFile(dir_ / file, text); }
    std::vector<std::string> Calls() {
        if (!std::filesystem::exists(dir_ / "calls.log")) return {};
        std::vector<std::string> lines;
        std::string text = tidoran::test::ReadFile(dir_ / "calls.log");
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }
    std::vector<std::string> CallsWith(const std::string& part) {
        std::vector<std::string> found;
        for (auto& c : Calls())
            if (c.find(part) != std::string::npos) found.push_back(c);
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

TEST_F(NmcliProviderTest, ListsOnlyProfilesOfDialUpKinds) {
    EXPECT_EQ(dialUp_.GetEntries(), 0);
    EXPECT_THAT(dialUp_.Entries(), ElementsAre("Telia Mobil", "Hem:PPPoE\\1", "Firma VPN", "Telefon DUN", "Verizon"));
    EXPECT_THAT(Calls().front(), "nmcli [-t] [-e] [yes] [-f] [NAME,TYPE] [connection] [show]");
    EXPECT_THAT(CallsWith("bluetooth.type"),
                ElementsAre("nmcli [-g] [bluetooth.type] [connection] [show] [id] [Telefon DUN]",
                            "nmcli [-g] [bluetooth.type] [connection] [show] [id] [Hörlurar]"));
}

TEST_F(NmcliProviderTest, NetworkManagerNotRunningIsReportedWithItsText) {
    Answer("show.rc", "8");
    Answer("show.err", "Error: NetworkManager is not running.\n");
    EXPECT_EQ(dialUp_.GetEntries(), 711);
    EXPECT_EQ(dialUp_.StatusString(0, 711), "NetworkManager is not available: NetworkManager is not running.");
}

TEST_F(NmcliProviderTest, ADialThatSucceedsAndItsHangUp) {
    int connected = 0;
    dialUp_.OnConnect = [&] { ++connected; };
    dialUp_.Entry = "Telia Mobil";
    EXPECT_EQ(dialUp_.Dial(), 0);
    EXPECT_EQ(connected, 1);
    EXPECT_NE(dialUp_.hRAS, 0u);
    EXPECT_THAT(CallsWith(" [up] "), ElementsAre("nmcli [--wait] [90] [connection] [up] [id] [Telia Mobil]"));
    EXPECT_THAT(CallsWith(" [down] "), ::testing::IsEmpty());

    EXPECT_EQ(dialUp_.HangUp(), 0);
    EXPECT_THAT(CallsWith(" [down] "), ElementsAre("nmcli [--wait] [90] [connection] [down] [id] [Telia Mobil]"));
    // Once taken down, the handle is spent: the next hang-up changes nothing.
    EXPECT_EQ(dialUp_.HangUp(), 6);
    EXPECT_EQ(CallsWith(" [down] ").size(), 1u);
}

TEST_F(NmcliProviderTest, ADialThatFailsReportsNmclisTextAndTakesTheHalfMadeConnectionDown) {
    Answer("up.rc", "4");
    Answer("up.err",
           "Error: Connection activation failed: No SIM card present.\n"
           "Hint: use 'journalctl -xe NM_CONNECTION=x' to get more details.\n");
    Answer("down.rc", "10");
    Answer("down.err", "Error: 'Telia Mobil' is not an active connection.\n");
    dialUp_.Entry = "Telia Mobil";
    EXPECT_EQ(dialUp_.Dial(), 651);
    EXPECT_THAT(failures_, ElementsAre("651 The connection could not be established: Connection activation failed: "
                                       "No SIM card present."));
    EXPECT_THAT(CallsWith(" [down] "), ElementsAre("nmcli [--wait] [90] [connection] [down] [id] [Telia Mobil]"));
}

TEST_F(NmcliProviderTest, HangUpLeavesAProfileAloneThatWasUpBeforeTheDial) {
    Answer("active.out", "Kontor:802-11-wireless\nFirma VPN:vpn\n");
    dialUp_.Entry = "Firma VPN";
    EXPECT_EQ(dialUp_.Dial(), 0);
    EXPECT_THAT(CallsWith(" [up] "), ::testing::IsEmpty());
    EXPECT_EQ(dialUp_.HangUp(), 0);
    EXPECT_THAT(CallsWith(" [down] "), ::testing::IsEmpty());

    // Dialling another entry brings that one up; its hang-up takes down that one and nothing else.
    dialUp_.Entry = "Verizon";
    EXPECT_EQ(dialUp_.Dial(), 0);
    EXPECT_EQ(dialUp_.HangUp(), 0);
    EXPECT_THAT(CallsWith(" [down] "), ElementsAre("nmcli [--wait] [90] [connection] [down] [id] [Verizon]"));
}

TEST_F(NmcliProviderTest, AProfileThatIsNotADialUpKindCannotBeDialled) {
    int errors = 0;
    dialUp_.OnError = [&](int code, const std::string& text) {
        ++errors;
        EXPECT_EQ(code, 623);
        EXPECT_EQ(text, "GetEntryDialParams failed");
    };
    dialUp_.Entry = "Kontor";
    EXPECT_EQ(dialUp_.Dial(), 623);
    EXPECT_EQ(errors, 1);
    EXPECT_THAT(CallsWith(" [up] "), ::testing::IsEmpty());
}

TEST_F(NmcliProviderTest, NamesReachNmcliAsOneArgumentEach) {
    const std::string name = "x'; touch pwned; $(touch pwned2) \"y";
    Answer("show.out", "x'; touch pwned; $(touch pwned2) \"y:gsm\n");
    ASSERT_EQ(dialUp_.GetEntries(), 0);
    ASSERT_THAT(dialUp_.Entries(), ElementsAre(name));
    dialUp_.Entry = name;
    EXPECT_EQ(dialUp_.Dial(), 0);
    EXPECT_THAT(CallsWith(" [up] "), ElementsAre("nmcli [--wait] [90] [connection] [up] [id] [" + name + "]"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST_F(NmcliProviderTest, AnNmcliThatHangsIsStoppedAtTheTimeLimit) {
    ScopedEnv timeout("TIDORAN_NMCLI_TIMEOUT", "1");
    Answer("up.sleep", "60");
    dialUp_.Entry = "Telia Mobil";
    EXPECT_EQ(dialUp_.Dial(), 638);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_THAT(failures_[0], HasSubstr("638 The connection attempt timed out"));
    // NetworkManager may still be activating: the half-made connection is taken down.
    EXPECT_THAT(CallsWith(" [down] "), ElementsAre("nmcli [--wait] [1] [connection] [down] [id] [Telia Mobil]"));
}

TEST_F(NmcliProviderTest, AnAsynchronousDialReportsItsStates) {
    Answer("up.rc", "4");
    Answer("up.err", "Error: Connection activation failed: Secrets were required, but not provided.\n");
    dialUp_.DialMode = TDialMode::dmAsync;
    dialUp_.Entry = "Verizon";
    std::vector<std::string> seen;
    dialUp_.OnAsyncEvent = [&](int state, int error, const std::string& text) {
        seen.push_back(std::to_string(state) + "/" + std::to_string(error) + " " + text);
    };
    EXPECT_EQ(dialUp_.Dial(), 0);
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < giveUp) {
        if (dialUp_.TimerEnabled()) dialUp_.TimerTick();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_THAT(seen, ElementsAre("0/0 Opening port",
                                  "8193/651 The connection could not be established: Connection activation failed: "
                                  "Secrets were required, but n"));  // cut to the 100-byte buffer
}

TEST_F(NmcliProviderTest, TheProviderBesideTheProgramIsLoadedByDefault) {
    ScopedEnv library("TIDORAN_RAS_LIBRARY", std::nullopt);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                        "libtidoran-ras.so"));
    EXPECT_EQ(dialUp_.GetEntries(), 0);
    EXPECT_EQ(dialUp_.Entries().size(), 5u);
}

TEST_F(NmcliProviderTest, WithoutNmcliOnPathTheProviderDoesNotOpen) {
    ScopedEnv path("PATH", (dir_ / "empty").string());
    EXPECT_THAT([&] { dialUp_.GetEntries(); },
                testing::ThrowsMessage<tidoran::Exception>(testing::StrEq("Error opening rasapi.dll")));
}

}  // namespace
