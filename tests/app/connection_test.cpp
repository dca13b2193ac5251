// The connection manager: every road of connecting, disconnecting and "Testa anslutning", with a
// scripted dial-up provider and real gateways over TLS on 127.0.0.1.
#include <algorithm>

#include "app/form_fixture.h"
#include "support/servers.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;

namespace {

// Body that marks a real gateway answer; of the scripted servers here, only the third answer of
// the dial-then-answer test carries it.
constexpr const char* kMarkerPage = "<html>Authentication is required!</html>";

// Start must run before the first Gateway() call, because Gateway() takes the form's settings at
// its first use and keeps them for the whole connection.
class Connection : public FormFixture {
protected:
    // Members of this class are set after the base fixture's own TIDORAN_RAS_LIBRARY, so the
    // scripted provider replaces the missing one for these tests.
    ScopedEnv provider{"TIDORAN_RAS_LIBRARY", TIDORAN_RAS_SCRIPT_LIBRARY};
    // The file Start writes each test's entry list and scripted dial results into.
    ScopedEnv script{"TIDORAN_RAS_SCRIPT", (dir.path() / "ras.script").string()};
    // Read back by RasLog to learn which dial-up calls were made.
    ScopedEnv log{"TIDORAN_RAS_LOG", (dir.path() / "ras.log").string()};

    void SetUp() override { TestAuthorityDir(); }

    // A form on `host`, with the dial-up option chosen or not, and the entries of `rasScript` listed.
    void Start(const std::string& host, bool dialUp, const std::string& rasScript = "entry Mobilt\n") {
        // Written before the form is made, so the entries are in place when FormCreate runs.
        WriteFile(dir / "ras.script", rasScript);
        // Dial-up is stored as NO for AlwaysConnectedToInternet; the assertion below checks that
        // the form shows this choice as RadioButton2.
        SetServerValue("AlwaysConnectedToInternet", dialUp ? "NO" : "YES");
        // The entry a dial uses; a script that lists only other entries leaves nothing selected,
        // which the list-error test depends on.
        SetServerValue("RASConnection", "Mobilt");
        MakeForm(host, host);
        form->FormCreate();
        // An ASSERT in this helper ends only Start, not the calling test.
        ASSERT_EQ(view.Checked(Control::RadioButton2), dialUp);
        // Cleared so that each test sees only the messages and status texts of its own connection
        // attempt, not those of form creation.
        Shown().clear();
        view.statusHistory.clear();
    }

    // Empty when the provider wrote no log, so the checks below then read as nothing dialled and
    // nothing hung up.
    std::string RasLog() {
        return std::filesystem::exists(dir / "ras.log") ? ReadFile(dir / "ras.log") : std::string();
    }
    bool Dialled() { return RasLog().find("RasDialA") != std::string::npos; }
    // A hang-up of a real connection: Dial itself first hangs up handle 0, which is none.
    bool HungUp() {
        const std::string log = RasLog();
        // Example: "RasHangUpA handle=0 " matches all 20 compared characters and is skipped, while
        // "RasHangUpA handle=7 " differs at the handle and counts; the trailing space stops a
        // handle such as 05 from being taken for 0.
        for (size_t p = log.find("RasHangUpA handle="); p != std::string::npos; p = log.find("RasHangUpA handle=", p + 1))
            if (log.compare(p, 20, "RasHangUpA handle=0 ") != 0) return true;
        return false;
    }
    std::string Status() { return view.Text(Control::StatusLabel); }
};

}  // namespace

TEST_F(Connection, AlreadyConnectedMakesNoRequestAndChangesNoText) {
    GatewayStandIn gateway;
    Start(gateway.host(), false);
    Gateway().ConnectedToInternet = true;
    EXPECT_TRUE(Gateway().ConnectToInternet());
    EXPECT_TRUE(gateway.Requests().empty());
    EXPECT_TRUE(view.statusHistory.empty());
}

TEST_F(Connection, DirectAnswerWithTheMarkerConnectsAndStoresTheHost) {
    GatewayStandIn gateway;
    Start(gateway.host(), false);
    EXPECT_TRUE(Gateway().ConnectToInternet());
    EXPECT_TRUE(Gateway().ConnectedToInternet);
    EXPECT_FALSE(Gateway().selfConnected);
    EXPECT_EQ(Status(), "Ansluten till Internet");
    EXPECT_EQ(ServerValue("HTTPSERVER"), gateway.host());
    EXPECT_TRUE(Shown().empty());
}

TEST_F(Connection, DirectAnswerWithoutTheMarkerStillLetsAnAlwaysConnectedRunGoOn) {
    ScriptedHttpsServer server({{200, "no marker here"}});
    Start(server.host(), false);
    // The light's state before the attempt, to check that the attempt switched it on and back off.
    const bool lit = view.Lit();
    EXPECT_TRUE(Gateway().ConnectToInternet());
    // Without the marker the run still returns true, since the line is always connected, yet the
    // flag stays false and no host is stored.
    EXPECT_FALSE(Gateway().ConnectedToInternet);
    EXPECT_EQ(view.Lit(), lit);  // toggled twice
    EXPECT_EQ(std::count(view.statusHistory.begin(), view.statusHistory.end(), "Ansluter till Internet..."), 1);
    EXPECT_EQ(ServerValue("HTTPSERVER"), "");
    // The test button is still expected to give the information box, not a failure.
    form->SpeedButton7Click();
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].text, "Anslutningen till Internet fungerar som den skall!");
    EXPECT_EQ(Shown()[0].caption, "Information");
    EXPECT_FALSE(Shown()[0].failure);
}

TEST_F(Connection, DirectErrorUnderAlwaysConnectedIsReported) {
    // ClosedPort gives a port nothing listens on, so the direct request fails with a socket error.
    Start("127.0.0.1:" + std::to_string(ClosedPort()), false);
    EXPECT_FALSE(Gateway().ConnectToInternet());
    ASSERT_EQ(Shown().size(), 1u);
    // rfind from position 0 can match only at the start, so this is a starts-with check on the
    // prefix.
    EXPECT_EQ(Shown()[0].text.rfind("Det gick inte att ansluta till Internet!\r\rSocket Error # ", 0), 0u)
        << Shown()[0].text;
    EXPECT_FALSE(Dialled());
}

TEST_F(Connection, DialUpWithNoEntrySelectedGivesTheListError) {
    // The script lists only Annat, so the stored entry Mobilt is not found and no entry is
    // selected.
    Start("127.0.0.1:" + std::to_string(ClosedPort()), true, "entry Annat\n");
    ASSERT_EQ(view.ItemIndex(), -1);
    EXPECT_FALSE(Gateway().ConnectToInternet());
    ASSERT_EQ(Shown().size(), 1u);  // the direct attempt failed silently
    EXPECT_EQ(Shown()[0].text, "Det gick inte att ansluta till Internet!\r\rList index out of bounds (-1)");
    EXPECT_FALSE(Dialled());
    // selfConnected ends up set even though no dial was made.
    EXPECT_TRUE(Gateway().selfConnected);
}

TEST_F(Connection, FailedDialShowsTheEntryAndTheSystemText) {
    // The script fails the dial with 651 and gives that code a system text; the entry's name comes
    // in the first box and the system text in the second.
    Start("127.0.0.1:" + std::to_string(ClosedPort()), true,
          "entry Mobilt\ndial-result 651\nerror-text 651 The modem reported an error\n");
    EXPECT_FALSE(Gateway().ConnectToInternet());
    ASSERT_EQ(Shown().size(), 2u);
    EXPECT_EQ(Shown()[0].text, "Det gick inte att ansluta till Internet genom fjärranslutningen Mobilt!");
    EXPECT_EQ(Shown()[1].text, "The modem reported an error");
    EXPECT_EQ(Status(), "Fel vid anslutning till Internet");
    EXPECT_FALSE(Gateway().ConnectedToInternet);
}

TEST_F(Connection, UnreadableDialParametersFailWithoutAMessage) {
    // A params-result failure ends with the same error status as a failed dial but adds no
    // message.
    Start("127.0.0.1:" + std::to_string(ClosedPort()), true, "entry Mobilt\nparams-result 623\n");
    EXPECT_FALSE(Gateway().ConnectToInternet());
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(Status(), "Fel vid anslutning till Internet");
}

TEST_F(Connection, DialThenAnsweringGatewayConnectsWithoutStoringTheHost) {
    // The gateway fails both direct requests, then answers over the dialled line.
    ScriptedHttpsServer server({{500, "nere"}, {500, "nere"}, {200, kMarkerPage}});
    Start(server.host(), true);
    EXPECT_TRUE(Gateway().ConnectToInternet());
    EXPECT_TRUE(Dialled());
    EXPECT_EQ(Status(), "Ansluten till Verdalund");
    EXPECT_TRUE(Gateway().ConnectedToInternet);
    EXPECT_TRUE(Gateway().selfConnected);
    EXPECT_EQ(ServerValue("HTTPSERVER"), "");
    EXPECT_TRUE(Shown().empty());

    // After this test's own dial, disconnecting hangs up a real handle, not only the handle 0 that
    // Dial hangs up first.
    EXPECT_TRUE(Gateway().DisconnectFromInternet());
    EXPECT_EQ(Status(), "Kopplar från Internet");
    EXPECT_TRUE(HungUp());
    EXPECT_FALSE(Gateway().ConnectedToInternet);
}

TEST_F(Connection, DialThenFailingGatewayReportsAndLeavesTheLineUp) {
    ScriptedHttpsServer server({{500, "nere"}});
    Start(server.host(), true);
    // The run fails with the server's 500 in its message, but the line is left up:
    // ConnectedToInternet stays true and no real hang-up is logged.
    EXPECT_FALSE(Gateway().ConnectToInternet());
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].text.rfind("Det gick inte att ansluta till Internet!\r\r", 0), 0u);
    EXPECT_NE(Shown()[0].text.find("500"), std::string::npos);
    EXPECT_TRUE(Gateway().ConnectedToInternet);
    EXPECT_FALSE(HungUp());
    // A run now skips the probe: the flag says the line is up.
    const int before = server.requests();
    EXPECT_TRUE(Gateway().ConnectToInternet());
    EXPECT_EQ(server.requests(), before);
}

TEST_F(Connection, DisconnectingHangsUpWheneverDialUpIsChosen) {
    GatewayStandIn gateway;
    Start(gateway.host(), true);
    EXPECT_TRUE(Gateway().ConnectToInternet());  // answered directly: no dial
    EXPECT_FALSE(Dialled());
    EXPECT_EQ(Status(), "Ansluten till Internet");
    EXPECT_EQ(ServerValue("HTTPSERVER"), gateway.host());
    EXPECT_TRUE(Gateway().DisconnectFromInternet());
    EXPECT_EQ(Status(), "Kopplar från Internet");
    // Any hang-up entry counts here, since no dial was made that could log one of its own.
    EXPECT_NE(RasLog().find("RasHangUpA"), std::string::npos);
}

TEST_F(Connection, TestButtonShowsItsTwoBoxes) {
    GatewayStandIn gateway;
    Start(gateway.host(), false);
    form->SpeedButton7Click();
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].text, "Anslutningen till Internet fungerar som den skall!");
    EXPECT_EQ(gateway.Requests().size(), 2u);

    gateway.Stop();
    Shown().clear();
    form->SpeedButton7Click();
    ASSERT_EQ(Shown().size(), 2u);
    EXPECT_EQ(Shown()[1].text, "Det gick inte att ansluta till Internet");
    EXPECT_EQ(Shown()[1].caption, "Error");
    EXPECT_EQ(Shown()[1].icon, MessageIcon::Stop);
}
