// The dial-up component against the scripted provider library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "dialup/dialup.h"
#include "dialup/raslibrary.h"
#include "support/testsupport.h"
#include "tests/dialup/dial_events.h"

namespace {

using tidoran::dialup::TDialMode;
using tidoran::dialup::TDialUp;
using tidoran::dialup::TLanguage;
using tidoran::test::DialEvents;
using tidoran::test::TickUntil;
using tidoran::test::ScopedEnv;
using tidoran::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class DialUpTest : public ::testing::Test {
protected:
    void SetUp() override { tidoran::dialup::detail::ResetRasLibrary(); }
    void TearDown() override { tidoran::dialup::detail::ResetRasLibrary(); }

    void Script(const std::string& text) { tidoran::test::WriteFile(script_, text); }
    // The calls the provider saw, without the text look-ups unless asked for.
    std::vector<std::string> Calls(bool withTexts = false) {
        std::vector<std::string> calls;
        if (!std::filesystem::exists(log_)) return calls;
        for (auto& l : Lines(tidoran::test::ReadFile(log_)))
            if (withTexts || l.rfind("RasGetErrorStringA", 0) != 0) calls.push_back(l);
        return calls;
    }
    void ClearCalls() { std::filesystem::remove(log_); }
    // A synchronous dial of `entry`, its events recorded; with the provider following `script`.
    int SyncDial(const std::string& script, const std::string& entry) {
        Script(script);
        return SyncDial(entry);
    }
    int SyncDial(const std::string& entry) {
        dialUp_.DialMode = TDialMode::dmSync;
        dialUp_.Entry = entry;
        events_.Bind(dialUp_);
        return dialUp_.Dial();
    }

    TempDir dir_;
    std::filesystem::path script_ = dir_ / "script";
    std::filesystem::path log_ = dir_ / "calls.log";
    ScopedEnv library_{"TIDORAN_RAS_LIBRARY", TIDORAN_RAS_SCRIPT_LIBRARY};
    ScopedEnv fallback_{"TIDORAN_RAS_FALLBACK_LIBRARY", (dir_ / "no-rnaph.so").string()};
    ScopedEnv scriptEnv_{"TIDORAN_RAS_SCRIPT", script_.string()};
    ScopedEnv logEnv_{"TIDORAN_RAS_LOG", log_.string()};
    TDialUp dialUp_;
    DialEvents events_;
};

// ---- Listing --------------------------------------------------------------------------------

TEST_F(DialUpTest, ListsEntriesInOrderAndReportsEachOne) {
    Script("entry Telia Mobil\nentry Åtkomst via modem\nentry ISP 2\n");
    std::vector<std::string> reported;
    dialUp_.OnEntryGet = [&](const std::string& name) { reported.push_back(name); };
    EXPECT_EQ(dialUp_.GetEntries(), 0);
    EXPECT_THAT(dialUp_.Entries(), ElementsAre("Telia Mobil", "Åtkomst via modem", "ISP 2"));
    EXPECT_EQ(reported, dialUp_.Entries());
    EXPECT_THAT(Calls(), ElementsAre("TidoranRasOpen result=0", "RasEnumEntriesA size=264 cb=26400 result=0 count=3"));
}

struct CountCase {
    int entries;
    int result;
    std::size_t listed;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.entries << " entries"; }

class EntryCountTest : public DialUpTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(EntryCountTest, ListsUpToOneHundredEntriesAndNoneBeyond) {
    Script("entries " + std::to_string(GetParam().entries) + " Modem\n");
    int calls = 0;
    dialUp_.OnEntryGet = [&](const std::string&) { ++calls; };
    EXPECT_EQ(dialUp_.GetEntries(), GetParam().result);
    EXPECT_EQ(dialUp_.Entries().size(), GetParam().listed);
    EXPECT_EQ(static_cast<std::size_t>(calls), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(Counts, EntryCountTest,
                         ::testing::Values(CountCase{0, 0, 0}, CountCase{100, 0, 100}, CountCase{101, 603, 0},
                                           CountCase{250, 603, 0}),
                         [](const auto& info) { return "Entries" + std::to_string(info.param.entries); });

TEST_F(DialUpTest, AFailedListingLeavesTheListEmpty) {
    Script("entry A\nentry B\n");
    ASSERT_EQ(dialUp_.GetEntries(), 0);
    ASSERT_EQ(dialUp_.Entries().size(), 2u);
    Script("entry A\nenum-result 610\n");
    EXPECT_EQ(dialUp_.GetEntries(), 610);
    EXPECT_THAT(dialUp_.Entries(), IsEmpty());
}

// ---- Dialling -------------------------------------------------------------------------------

TEST_F(DialUpTest, SynchronousDialThatSucceeds) {
    EXPECT_EQ(SyncDial("entry Telia Mobil\ndial-handle 4711\n", "Telia Mobil"), 0);
    EXPECT_EQ(dialUp_.hRAS, 4711u);
    EXPECT_THAT(events_.seen, ElementsAre("dialing", "connect"));
    EXPECT_THAT(Calls(), ElementsAre("TidoranRasOpen result=0", "RasHangUpA handle=0 result=6",
                                     "RasGetEntryDialParamsA size=1052 result=0 entry=Telia Mobil",
                                     "RasDialA notifier=none result=0 handle=4711 entry=Telia Mobil"));
}

TEST_F(DialUpTest, SynchronousDialThatFailsHangsUpTheHalfMadeConnectionAndReportsTheText) {
    EXPECT_EQ(SyncDial("entry Telia Mobil\ndial-handle 77\ndial-result 680\nerror-text 680 There is no dial tone.\n",
                       "Telia Mobil"),
              680);
    EXPECT_THAT(events_.seen, ElementsAre("dialing", "not-connected 680 There is no dial tone."));
    EXPECT_EQ(dialUp_.hRAS, 77u);  // the failed handle is kept
    auto calls = Calls(true);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "RasDialA notifier=none result=680 handle=77 entry=Telia Mobil");
    EXPECT_EQ(calls[calls.size() - 2], "RasHangUpA handle=77 result=0");
    EXPECT_EQ(calls.back(), "RasGetErrorStringA code=680 cb=100");
}

TEST_F(DialUpTest, AFailedDialWithoutAHandleHangsNothingUp) {
    EXPECT_EQ(SyncDial("entry X\ndial-handle 0\ndial-result 678\n", "X"), 678);
    EXPECT_THAT(events_.seen, ElementsAre("dialing", "not-connected 678 RAS error 678"));
    EXPECT_EQ(dialUp_.hRAS, 0u);
    auto calls = Calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& l) { return l.rfind("RasHangUpA", 0) == 0; }), 1);
}

struct ParamsCase {
    const char* name;
    std::string script;
    std::string entry;
    int code;
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class DialParamsTest : public DialUpTest, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(DialParamsTest, UnreadableDialParametersStopTheDialWithOnError) {
    EXPECT_EQ(SyncDial(GetParam().script, GetParam().entry), GetParam().code);
    EXPECT_THAT(events_.seen, ElementsAre("error " + std::to_string(GetParam().code) + " GetEntryDialParams failed"));
    for (const auto& call : Calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("RasDialA")));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DialParamsTest,
    ::testing::Values(ParamsCase{"ProviderRefuses", "entry Telia\nparams-result 615\n", "Telia", 615},
                      ParamsCase{"EntryRemoved", "entry Telia\n", "Gone since start-up", 623},
                      // A name that does not fit the record must not be cut down to another entry's.
                      ParamsCase{"NameTooLong", "entry " + std::string(256, 'a') + "\n", std::string(257, 'a'), 623},
                      ParamsCase{"NameWithNul", "entry ab\n", std::string("ab\0cd", 5), 623}),
    [](const auto& info) { return info.param.name; });

TEST_F(DialUpTest, ANameOfExactlyTheRecordsLimitIsDialled) {
    std::string name(256, 'n');
    EXPECT_EQ(SyncDial("entry " + name + "\n", name), 0);
    EXPECT_THAT(Calls().back(), HasSubstr("entry=" + name));
}

TEST_F(DialUpTest, DialWhileConnectedFirstHangsUpTheHeldConnection) {
    ASSERT_EQ(SyncDial("entry A\n", "A"), 0);
    uintptr_t first = dialUp_.hRAS;
    ASSERT_NE(first, 0u);
    ClearCalls();
    ASSERT_EQ(dialUp_.Dial(), 0);
    auto calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "RasHangUpA handle=" + std::to_string(first) + " result=0");
    EXPECT_NE(dialUp_.hRAS, first);
}

// ---- Hanging up -----------------------------------------------------------------------------

TEST_F(DialUpTest, HangUpHangsUpTheLastDialAndKeepsTheHandle) {
    ASSERT_EQ(SyncDial("entry A\ndial-handle 31\nhangup-result 668\n", "A"), 0);
    ClearCalls();
    EXPECT_EQ(dialUp_.HangUp(), 668);  // the provider's result is passed on
    EXPECT_EQ(dialUp_.hRAS, 31u);
    EXPECT_THAT(Calls(), ElementsAre("RasHangUpA handle=31 result=668"));
}

TEST_F(DialUpTest, HangUpBeforeAnyDialPassesHandleZeroAndReturnsTheCode) {
    Script("");
    EXPECT_EQ(dialUp_.HangUp(), 6);
    EXPECT_EQ(dialUp_.HangUpConn(12), 0);
    EXPECT_THAT(Calls(), ElementsAre("TidoranRasOpen result=0", "RasHangUpA handle=0 result=6",
                                     "RasHangUpA handle=12 result=0"));
}

// ---- Status texts ---------------------------------------------------------------------------

TEST_F(DialUpTest, StatusStringGivesTheStateTextOrTheProvidersErrorText) {
    Script("error-text 691 Access was denied because the user name or password is not valid.\n");
    const std::pair<int, const char*> states[] = {
        {0, "Opening port"},    {5, "Start authenticating"}, {14, "Authenticated"}, {21, "Logging on network"},
        {4096, "Interactive"},  {4099, "Password expired"},  {8192, "Connected"},   {8193, "Disconnected"},
        {22, ""},               {-1, ""},                    {4100, ""},            {8194, ""},
    };
    for (auto [state, text] : states) EXPECT_EQ(dialUp_.StatusString(state, 0), text) << state;
    EXPECT_EQ(Calls(true), std::vector<std::string>{});  // state texts need no provider
    for (int state : {0, 8192, 12345})
        EXPECT_EQ(dialUp_.StatusString(state, 691),
                  "Access was denied because the user name or password is not valid.");
    EXPECT_NE(dialUp_.StatusStringCZ(8192, 0), "");
    EXPECT_NE(dialUp_.StatusStringPO(8192, 0), dialUp_.StatusStringCZ(8192, 0));
    EXPECT_EQ(dialUp_.StatusStringPO(8194, 0), "");
    EXPECT_EQ(dialUp_.StatusStringCZ(1, 691), dialUp_.StatusString(1, 691));
}

TEST_F(DialUpTest, ErrorTextsAreLimitedToTheBuffer) {
    Script("error-text 720 " + std::string(300, 'x') + "\n");
    EXPECT_EQ(dialUp_.StatusString(0, 720), std::string(99, 'x'));
}

// ---- Asynchronous dialling ------------------------------------------------------------------

TEST_F(DialUpTest, AsynchronousDialDeliversEachNotificationOnTheTimerTick) {
    Script("entry A\nasync-state 0 0\nasync-state 14 0\nasync-state 8193 651\nasync-state 8192 0\n"
           "error-text 651 The modem reported an error.\n");
    dialUp_.Entry = "A";
    ASSERT_EQ(dialUp_.DialMode, TDialMode::dmAsync);
    std::atomic<int> pending{0};
    dialUp_.OnAsyncPending = [&] { ++pending; };
    std::vector<std::string> seen;
    dialUp_.OnAsyncEvent = [&](int state, int error, const std::string& text) {
        seen.push_back(std::to_string(state) + "/" + std::to_string(error) + " " + text);
    };
    events_.Bind(dialUp_);
    EXPECT_EQ(dialUp_.Dial(), 0);
    EXPECT_NE(dialUp_.hRAS, 0u);
    TickUntil(dialUp_, [&] { return seen.size() >= 4; });
    EXPECT_THAT(seen, ElementsAre("0/0 Opening port", "14/0 Authenticated", "8193/651 The modem reported an error.",
                                  "8192/0 Connected"));
    EXPECT_EQ(pending.load(), 4);
    EXPECT_THAT(events_.seen, ElementsAre("dialing"));  // the end of the dial is the owner's to read
    EXPECT_THAT(Calls(), ::testing::Contains("RasDialA notifier=callback result=0 handle=" +
                                             std::to_string(dialUp_.hRAS) + " entry=A"));
}

TEST_F(DialUpTest, AsynchronousStatusTextsFollowTheLanguage) {
    Script("entry A\nasync-state 8192 0\n");
    dialUp_.Entry = "A";
    dialUp_.Language = TLanguage::Portuguese;
    std::string text;
    dialUp_.OnAsyncEvent = [&](int, int, const std::string& t) { text = t; };
    ASSERT_EQ(dialUp_.Dial(), 0);
    TickUntil(dialUp_, [&] { return !text.empty(); });
    EXPECT_EQ(text, dialUp_.StatusStringPO(8192, 0));
}

TEST_F(DialUpTest, AsynchronousDialThatCannotStartReportsOnError) {
    Script("entry A\ndial-result 633\nerror-text 633 The modem is already in use.\n");
    dialUp_.Entry = "A";
    events_.Bind(dialUp_);
    EXPECT_EQ(dialUp_.Dial(), 633);
    EXPECT_THAT(events_.seen, ElementsAre("dialing", "error 633 The modem is already in use."));
    EXPECT_FALSE(dialUp_.TimerEnabled());
}

TEST_F(DialUpTest, ANotificationForADestroyedComponentIsDropped) {
    Script("entry A\nasync-state 0 0\nasync-state 8192 0\n");
    {
        TDialUp gone;
        gone.Entry = "A";
        ASSERT_EQ(gone.Dial(), 0);
    }  // destroyed with notifications on their way; the provider's thread must neither wait nor touch it
    EXPECT_EQ(SyncDial("A"), 0);
    EXPECT_FALSE(dialUp_.TimerEnabled());
}

// ---- Finding the provider's functions -------------------------------------------------------

TEST_F(DialUpTest, AMissingLibraryRaisesErrorOpeningRasapi) {
    ScopedEnv missing("TIDORAN_RAS_LIBRARY", (dir_ / "nothing-here.so").string());
    EXPECT_THAT([&] { dialUp_.GetEntries(); },
                testing::ThrowsMessage<tidoran::Exception>(testing::StrEq("Error opening rasapi.dll")));
}

TEST_F(DialUpTest, AProviderThatRefusesToOpenCountsAsMissingUntilItAgrees) {
    Script("open-fail\nentry A\n");
    EXPECT_THROW(
        {
            try {
                dialUp_.GetEntries();
            } catch (const tidoran::Exception& e) {
                EXPECT_STREQ(e.what(), "Error opening rasapi.dll");
                throw;
            }
        },
        tidoran::Exception);
    Script("entry A\n");  // for example the program it drives has been installed meanwhile
    EXPECT_EQ(dialUp_.GetEntries(), 0);
    EXPECT_THAT(dialUp_.Entries(), ElementsAre("A"));
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const tidoran::Exception& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(DialUpTest, AFunctionMissingFromBothLibrariesOrAMissingFallbackLibrary) {
    ScopedEnv partial("TIDORAN_RAS_LIBRARY", TIDORAN_RAS_PARTIAL_LIBRARY);
    EXPECT_EQ(ErrorOf([&] { dialUp_.HangUp(); }), "Error opening rnaph.dll");
    {
        ScopedEnv fallback("TIDORAN_RAS_FALLBACK_LIBRARY", TIDORAN_RAS_PARTIAL_LIBRARY);
        EXPECT_EQ(ErrorOf([&] { dialUp_.HangUp(); }), "Function RasHangUpA not found!");
    }
}

TEST_F(DialUpTest, AFunctionMissingAfterTheFirstResolutionIsNotLookedForInTheFallback) {
    ScopedEnv partial("TIDORAN_RAS_LIBRARY", TIDORAN_RAS_PARTIAL_LIBRARY);
    ScopedEnv fallback("TIDORAN_RAS_FALLBACK_LIBRARY", TIDORAN_RAS_SCRIPT_LIBRARY);
    Script("entry A\n");
    ASSERT_EQ(dialUp_.GetEntries(), 0);
    EXPECT_THAT(dialUp_.Entries(), ElementsAre("partial"));
    dialUp_.Entry = "A";
    EXPECT_EQ(ErrorOf([&] { dialUp_.Dial(); }), "Function RasHangUpA not found!");
    EXPECT_EQ(ErrorOf([&] { dialUp_.StatusString(0, 600); }), "Function RasGetErrorStringA not found!");
    EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(DialUpTest, TheFallbackLibraryServesEveryCallOnceItWasUsed) {
    ScopedEnv partial("TIDORAN_RAS_LIBRARY", TIDORAN_RAS_PARTIAL_LIBRARY);
    ScopedEnv fallback("TIDORAN_RAS_FALLBACK_LIBRARY", TIDORAN_RAS_SCRIPT_LIBRARY);
    Script("entry From fallback\n");
    EXPECT_EQ(dialUp_.HangUp(), 6);
    // The primary library has RasEnumEntriesA, but the fallback now answers.
    EXPECT_EQ(dialUp_.GetEntries(), 0);
    EXPECT_THAT(dialUp_.Entries(), ElementsAre("From fallback"));
    EXPECT_EQ(SyncDial("From fallback"), 0);
}

}  // namespace
