// Loading the stored settings into the window and storing them again.
#include "app/form_fixture.h"

using namespace tidoran;
using namespace tidoran::app;
using namespace tidoran::test;

namespace {

class SettingsForm : public FormFixture {};

}  // namespace

// Only "1" and "-1" show the settings panel; any other text, including a missing value, hides it,
// and start-up writes the state back as "-1" or "0". For example "yes" reads as hidden and is
// stored again as "0".
TEST_F(SettingsForm, ShowSettingsDecidesThePanelAndIsStoredAgainAtStartUp) {
    struct Case {
        std::optional<std::string> stored;
        bool shown;
        const char* storedAfter;
    };
    const Case cases[] = {
        {"1", true, "-1"},
        {"-1", true, "-1"},  // what the box itself stores must read back as checked
        {"0", false, "0"},
        {"yes", false, "0"},
        {std::nullopt, false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(missing)"));
        TempDir store;
        // A fresh registry folder per case keeps one case's stored value from reaching the next.
        ScopedEnv reg("TIDORAN_REGISTRY", store.path().string());
        if (c.stored) SetServerValue("ShowSettings", *c.stored);
        HeadlessView v;
        // A new view and form per case, so each reads only what its own registry holds.
        TMainForm f(v, ui, clock, Environment());
        f.GetDefaultValues();
        EXPECT_EQ(v.Checked(Control::CheckBox1), c.shown);
        // The window's height follows the box: the shown height with the settings, the hidden one
        // without.
        EXPECT_EQ(v.ClientHeight(), c.shown ? kHeightShown : kHeightHidden);
        EXPECT_EQ(ServerValue("ShowSettings"), c.storedAfter);
    }
}

// A click on the box stores its state at once, without "Spara inställningar", and resizes the
// window to 343 plus the database row when checked, or 67 when not.
TEST_F(SettingsForm, TogglingTheBoxStoresAtOnceAndChangesTheHeight) {
    MakeForm();
    view.SetChecked(Control::CheckBox1, true);
    form->CheckBox1Click();
    EXPECT_EQ(ServerValue("ShowSettings"), "-1");
    EXPECT_EQ(view.ClientHeight(), 343 + kDatabaseRowHeight);
    view.SetChecked(Control::CheckBox1, false);
    form->CheckBox1Click();
    EXPECT_EQ(ServerValue("ShowSettings"), "0");
    EXPECT_EQ(view.ClientHeight(), 67);
}

// Text that cannot be read as a number, a missing value and an empty one give 80, and a readable
// number is clamped to 1..100000: "250000" gives 100000, "0" and "-5" give 1. "99999999999" gives
// 80, so it is treated like unreadable text rather than being clamped to the maximum.
TEST_F(SettingsForm, ProxyPortTextBecomesAClampedNumber) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"abc", 80}, {std::nullopt, 80}, {"", 80}, {"0", 1}, {"250000", 100000}, {"8080", 8080}, {"-5", 1},
        {"99999999999", 80},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.value_or("(missing)"));
        TempDir store;
        ScopedEnv reg("TIDORAN_REGISTRY", store.path().string());
        if (stored) SetServerValue("ProxyPort", *stored);
        HeadlessView v;
        TMainForm f(v, ui, clock, Environment());
        f.GetDefaultValues();
        EXPECT_EQ(v.PortValue(), expected);
    }
}

// The comparison is case-sensitive: with lower-case "yes" the proxy box stays unchecked and the
// transfer uses no proxy, while the server name is still loaded into its field.
TEST_F(SettingsForm, OnlyUpperCaseYesChecksTheProxyAndSetsTheClient) {
    SetServerValue("AlwaysConnectedToInternet", "YES");
    SetServerValue("ProxyServer", "proxy.example");
    SetServerValue("ProxyPort", "3128");
    SetServerValue("UseProxy", "yes");
    MakeForm().GetDefaultValues();
    EXPECT_FALSE(view.Checked(Control::CheckBox4));
    EXPECT_EQ(view.Text(Control::edProxyServer), "proxy.example");
    EXPECT_FALSE(form->MakeTransferConfig().useProxy);

    // The registry is the same one, so a second form reads the changed value and carries server
    // and port into the transfer configuration.
    SetServerValue("UseProxy", "YES");
    HeadlessView v;
    TMainForm f(v, ui, clock, Environment());
    f.GetDefaultValues();
    EXPECT_TRUE(v.Checked(Control::CheckBox4));
    const transfer::TransferConfig config = f.MakeTransferConfig();
    EXPECT_TRUE(config.useProxy);
    EXPECT_EQ(config.proxyServer, "proxy.example");
    EXPECT_EQ(config.proxyPort, 3128);
}

// Even with UseProxy stored as "YES", any AlwaysConnectedToInternet value other than "YES",
// missing, "NO" or lower-case, selects the dial-up option, enables its list and leaves the proxy
// box unchecked.
TEST_F(SettingsForm, AnythingButYesSelectsDialUpAndClearsTheProxyBox) {
    for (std::optional<std::string> stored : {std::optional<std::string>(), std::optional<std::string>("NO"),
                                              std::optional<std::string>("yes")}) {
        SCOPED_TRACE(stored.value_or("(missing)"));
        TempDir store;
        ScopedEnv reg("TIDORAN_REGISTRY", store.path().string());
        if (stored) SetServerValue("AlwaysConnectedToInternet", *stored);
        SetServerValue("UseProxy", "YES");
        HeadlessView v;
        TMainForm f(v, ui, clock, Environment());
        f.GetDefaultValues();
        EXPECT_TRUE(v.Checked(Control::RadioButton2));
        EXPECT_FALSE(v.Checked(Control::RadioButton1));
        EXPECT_TRUE(v.Enabled(Control::ComboBox2));
        EXPECT_FALSE(v.Checked(Control::CheckBox4));
    }
}

TEST_F(SettingsForm, PreferredDialUpEntryIsKeptAsTheOptionsHint) {
    SetServerValue("RASConnection", "Mobilt bredband");
    MakeForm().GetDefaultValues();
    // The stored dial-up entry is kept as the option's hint.
    EXPECT_EQ(view.Hint(Control::RadioButton2), "Mobilt bredband");
}

// Saving with the always-connected option writes "YES" and the proxy settings, leaves the stored
// dial-up entry untouched and shows no message.
TEST_F(SettingsForm, SavingWithAlwaysConnectedLeavesTheDialUpEntryAlone) {
    SetServerValue("RASConnection", "Gammal");
    MakeForm();
    view.SetChecked(Control::RadioButton1, true);
    view.SetText(Control::edProxyServer, "proxy.example");
    view.SetPortValue(3128);
    view.SetChecked(Control::CheckBox4, true);
    form->BitBtn2Click();
    EXPECT_EQ(ServerValue("AlwaysConnectedToInternet"), "YES");
    EXPECT_EQ(ServerValue("RASConnection"), "Gammal");
    EXPECT_EQ(ServerValue("ProxyServer"), "proxy.example");
    EXPECT_EQ(ServerValue("ProxyPort"), "3128");
    EXPECT_EQ(ServerValue("UseProxy"), "YES");
    EXPECT_TRUE(ui.messages.empty());
}

// With the dial-up option and no entry selected, saving overwrites the old entry with an empty
// string and stores the proxy as off.
TEST_F(SettingsForm, SavingWithDialUpStoresTheSelectedEntryOrNothing) {
    SetServerValue("RASConnection", "Gammal");
    MakeForm();
    view.SetChecked(Control::RadioButton2, true);
    view.AddItem("Telia");
    view.AddItem("Tre");
    form->BitBtn2Click();
    EXPECT_EQ(ServerValue("AlwaysConnectedToInternet"), "NO");
    EXPECT_EQ(ServerValue("RASConnection"), "");  // no entry selected
    EXPECT_EQ(ServerValue("UseProxy"), "NO");
    // Index 1 selects the second of the two added entries, and the next save stores that one.
    view.SetItemIndex(1);
    form->BitBtn2Click();
    EXPECT_EQ(ServerValue("RASConnection"), "Tre");
}

// Settings saved from one form are read back by a new form with its own view: option, entry as
// hint, proxy server and port.
TEST_F(SettingsForm, SettingsSavedAreLoadedByTheNextStart) {
    MakeForm();
    view.SetChecked(Control::RadioButton2, true);
    view.AddItem("Telia");
    view.SetItemIndex(0);
    view.SetText(Control::edProxyServer, "p");
    view.SetPortValue(8000);
    form->BitBtn2Click();

    HeadlessView v;
    TMainForm f(v, ui, clock, Environment());
    f.GetDefaultValues();
    EXPECT_TRUE(v.Checked(Control::RadioButton2));
    EXPECT_EQ(v.Hint(Control::RadioButton2), "Telia");
    EXPECT_EQ(v.Text(Control::edProxyServer), "p");
    EXPECT_EQ(v.PortValue(), 8000);
}
