// The program's side of the gateway: host selection, the probe, the upload and its progress texts,
// against the gateway stand-in and scripted servers over real TLS on 127.0.0.1.
#include <algorithm>
#include <filesystem>

#include "app/form_fixture.h"
#include "crypto/cipher.h"
#include "support/servers.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;
namespace fs = std::filesystem;

namespace {

// Each test calls MakeForm with its hosts before Gateway(), which reads the form's settings once
// per connection.
class GatewayForm : public FormFixture {
protected:
    void SetUp() override { TestAuthorityDir(); }

    std::string Closed() { return "127.0.0.1:" + std::to_string(ClosedPort()); }

    // Where the upload file lies in the work folder; the tests check that it is gone after every
    // outcome.
    fs::path UploadFile() const { return dir.path() / "work" / "errors.zip"; }

    // Writes the batch as whoz987.zi~ in the work folder and returns its path.
    fs::path WriteBatch(const std::string& content = "[Message]\r\nType=SMS\r\n") {
        const fs::path batch = dir.path() / "work" / "whoz987.zi~";
        fs::create_directories(batch.parent_path());
        WriteFile(batch, content);
        return batch;
    }

    // True if the text was ever shown in the status label, not only if it is the latest one.
    bool Shows(const std::string& text) {
        return std::find(view.statusHistory.begin(), view.statusHistory.end(), text) != view.statusHistory.end();
    }
};

}  // namespace

TEST_F(GatewayForm, TheMarkerCountsAnywhereInTheBodyAndOnlyInItsOwnLetterCase) {
    // The marker must appear exactly, with its letter case and exclamation mark, but it may stand
    // anywhere in the body; an empty body never counts.
    const std::pair<std::string, bool> cases[] = {
        {"<html>Authentication is required!</html>", true},
        {"before Authentication is required! after", true},
        {"authentication is required!", false},
        {"Authentication is required", false},
        {"", false},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        ScriptedHttpsServer server({{200, body}});
        // MakeForm drops the previous connection, so each case probes its own server.
        MakeForm(server.host(), server.host());
        EXPECT_EQ(Gateway().ProbeGateway(), expected);
    }
}

TEST_F(GatewayForm, ProbeSwitchesToTheFallbackAndBackAgain) {
    GatewayStandIn gateway;
    const std::string primary = Closed();
    MakeForm(primary, gateway.host());
    EXPECT_TRUE(Gateway().ProbeGateway());  // the first request fails, the check goes to the fallback
    EXPECT_EQ(Gateway().GatewayHost, gateway.host());
    EXPECT_EQ(gateway.Requests().size(), 1u);

    gateway.Stop();
    EXPECT_ANY_THROW(Gateway().ProbeGateway());  // the fallback fails too: back to the primary, whose error escapes
    EXPECT_EQ(Gateway().GatewayHost, primary);
}

TEST_F(GatewayForm, StoredHostOnlyMattersWhenItIsThePrimary) {
    GatewayStandIn gateway;
    ScriptedHttpsServer other({{200, "Authentication is required!"}});
    MakeForm(gateway.host(), other.host());
    // The stored host equals the fallback, so the probe stays on the fallback it already used.
    SetServerValue("HTTPSERVER", other.host());
    Gateway().GatewayHost = other.host();  // an earlier probe ended on the fallback
    EXPECT_TRUE(Gateway().ProbeGateway());
    EXPECT_EQ(Gateway().GatewayHost, other.host());

    // The stored host now equals the primary, so a fresh run's probe returns to the primary even
    // though the host was left on the fallback.
    SetServerValue("HTTPSERVER", gateway.host());
    gatewayConnection.reset();  // a new run reads the stored host anew
    Gateway().GatewayHost = other.host();
    EXPECT_TRUE(Gateway().ProbeGateway());
    EXPECT_EQ(Gateway().GatewayHost, gateway.host());
    EXPECT_EQ(gateway.Requests().size(), 2u);
}

TEST_F(GatewayForm, AcceptedUploadIsTheBatchByteForByteAndLeavesNoUploadFile) {
    GatewayStandIn gateway;
    MakeForm(gateway.host(), gateway.host());
    form->FormCreate();
    const std::string batch = "[Message]\r\nType=SMS\r\nFromName=tB4-ok-mWz\r\n[SMS1]\r\nNAMN=\xC5sa\r\n";
    EXPECT_TRUE(Gateway().SendSMSData(WriteBatch(batch).string()));
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(fs::exists(UploadFile()));
    EXPECT_EQ(ReadFile(gateway.out() / "batch-0001.ini"), batch);
    ASSERT_EQ(gateway.Sms().size(), 1u);
    EXPECT_NE(gateway.Sms()[0].find("\"NAMN\":\"Åsa\""), std::string::npos);
}

TEST_F(GatewayForm, RefusedUploadShowsTheReplyAndLeavesNoUploadFile) {
    // The body is UTF-8, and the message is expected to show it with its ä intact after the fixed
    // prefix.
    ScriptedHttpsServer server({{200, "Kvoten \xC3\xA4r slut"}});
    MakeForm(server.host(), server.host());
    form->FormCreate();
    EXPECT_FALSE(Gateway().SendSMSData(WriteBatch().string()));
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].text, "Det gick inte att skicka data till Verdalund!\r\rKvoten är slut");
    EXPECT_EQ(Shown()[0].caption, "Information");
    EXPECT_FALSE(fs::exists(UploadFile()));  // it holds patients' numbers and the customer's password
}

TEST_F(GatewayForm, UploadThatCannotConnectShowsTheErrorDeletesTheFileAndKeepsTheHost) {
    const std::string closed = Closed();
    // Both hosts refuse. The upload reports the socket error instead of switching hosts, so
    // GatewayHost stays on the primary.
    MakeForm(closed, "127.0.0.1:9");
    form->FormCreate();
    // A leftover upload file, to show that a failed upload deletes it too.
    WriteFile(UploadFile(), "left over from a refused upload");
    EXPECT_FALSE(Gateway().SendSMSData(WriteBatch().string()));
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].text.rfind("Det gick inte att skicka data till Verdalund!\r\rSocket Error # ", 0), 0u)
        << Shown()[0].text;
    EXPECT_NE(Shown()[0].text.find("Connection refused"), std::string::npos);
    EXPECT_FALSE(fs::exists(UploadFile()));
    EXPECT_EQ(Gateway().GatewayHost, closed);
}

TEST_F(GatewayForm, MissingBatchFileFailsInTheEncryption) {
    MakeForm();
    form->FormCreate();
    // No batch was ever written, so the failure comes from opening it for encryption.
    EXPECT_FALSE(Gateway().SendSMSData((dir.path() / "work" / "whoz987.zi~").string()));
    ASSERT_EQ(Shown().size(), 1u);
    EXPECT_EQ(Shown()[0].text.rfind("Error in SendSMSData!\r\rCannot open file \"", 0), 0u) << Shown()[0].text;
    EXPECT_FALSE(fs::exists(UploadFile()));
}

TEST_F(GatewayForm, ProgressTextsForAKnownAndAnUnknownSize) {
    GatewayStandIn gateway;
    MakeForm(gateway.host(), gateway.host());
    form->FormCreate();
    const std::string head = "[Message]\r\nType=SMS\r\nPad=";
    const std::string batch = head + std::string(5000 - head.size(), 'x');  // enciphered: 5008 bytes
    ASSERT_TRUE(Gateway().SendSMSData(WriteBatch(batch).string()));
    // With a known size there is a Transfering line first, then running counts such as 2048 of
    // 5008, and Work done! at the end.
    EXPECT_TRUE(Shows("Transfering: 5008 bytes, please wait..."));
    EXPECT_TRUE(Shows("2048 bytes of 5008 bytes."));
    EXPECT_TRUE(Shows("5008 bytes of 5008 bytes."));
    EXPECT_EQ(view.statusHistory.back(), "Work done!");

    ScriptedHttpsServer chunked({{200, "Authentication is required!", true}});
    MakeForm(chunked.host(), chunked.host());
    view.statusHistory.clear();
    // Set first so the loop below can tell the probe's own status texts apart from what was
    // already there.
    view.SetText(Control::StatusLabel, "before");
    ASSERT_TRUE(Gateway().ProbeGateway());
    for (const std::string& s : view.statusHistory)
        EXPECT_TRUE(s == "before" || s == "Work done!" || s.find(" bytes.") != std::string::npos) << s;
    // The counts of a chunked body include its chunk-size lines: "1b\r\n", 27 bytes, "\r\n0\r\n\r\n".
    EXPECT_TRUE(Shows("38 bytes.")) << ::testing::PrintToString(view.statusHistory);
    // With an unknown size there is no Transfering line, only counts.
    EXPECT_FALSE(std::any_of(view.statusHistory.begin(), view.statusHistory.end(),
                             [](const std::string& s) { return s.rfind("Transfering", 0) == 0; }));
}

TEST_F(GatewayForm, RequestsCarryTheGatewayCredentialsAndNoProxyUnlessChosen) {
    MakeForm();
    view.SetText(Control::edProxyServer, "proxy.example");
    view.SetPortValue(3128);
    // Credentials go on every request; the proxy edit and port are ignored while CheckBox4 is
    // unchecked.
    Gateway().SetHTTPParams();
    EXPECT_TRUE(Gateway().HTTP.Request().BasicAuthentication);
    EXPECT_EQ(Gateway().HTTP.Request().Username, "Tormundar");
    EXPECT_EQ(Gateway().HTTP.Request().Password, "vindlapp");
    EXPECT_EQ(Gateway().HTTP.ProxyParams().ProxyServer, "");
    EXPECT_EQ(Gateway().HTTP.ProxyParams().ProxyPort, 0);
    view.SetChecked(Control::CheckBox4, true);
    // Gateway() reads the settings only when the connection is made, so the checked box takes
    // effect only after this reset.
    gatewayConnection.reset();  // the next run's settings
    Gateway().SetHTTPParams();
    EXPECT_EQ(Gateway().HTTP.ProxyParams().ProxyServer, "proxy.example");
    EXPECT_EQ(Gateway().HTTP.ProxyParams().ProxyPort, 3128);
    // The proxy gets no basic authentication even when it is used.
    EXPECT_FALSE(Gateway().HTTP.ProxyParams().BasicAuthentication);
}
