/*
 * Holds the main window's logic behind IMainView and IUserInterface, and reads the same settings
 * for a command-line run. FormCreate loads the customer problem, the database path, the date
 * formats, the stored settings and the dial-up entries, in that order. That order puts the stored
 * entry's name in RadioButton2's hint before the entry list is filled and matched against it. The
 * handlers read and write the settings store directly. The two runs gather the controls into a
 * TransferConfig, hand it to transfer/, and show the returned messages. ReadTransferConfig builds
 * the same config without a window, from the store and the provisioned customer.
 */
#include "app/mainunit.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "transfer/customer.h"
#include "app/environment.h"
#include "app/proxy_credentials.h"
#include "common/build_config.h"
#include "common/text.h"
#include "settings/registry.h"
#include "transfer/record.h"

namespace tidoran::app {
namespace fs = std::filesystem;
using bookings::IsOdbcDataSource;
using settings::kCalendarKey;
using settings::kServerKey;
using settings::ReadRegistryString;
using settings::RegistryRoot;
using settings::WriteRegistryString;

namespace {

constexpr const char* kDesignedConnectionString =
    "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\Tidoran\\Tidora.mdb;Persist Security Info=False";
// Carriage returns mark the line breaks of message texts; the message boxes turn them into line
// ends.
constexpr const char* kNoDatabaseChosen =
    "Ingen bokningsdatabas är vald.\r\rVälj den senare: kryssa i \"Visa inställningar\" och tryck på "
    "\"Byt databas...\".";

// Computer-wide settings live under kServerKey in HKEY_LOCAL_MACHINE; the per-user database path
// lives under kCalendarKey in HKEY_CURRENT_USER.
bool WriteServerSetting(const char* name, const std::string& value) {
    return WriteRegistryString(RegistryRoot::HKEY_LOCAL_MACHINE, kServerKey, name, value);
}

std::string ReadServerSetting(const char* name) {
    return ReadRegistryString(RegistryRoot::HKEY_LOCAL_MACHINE, kServerKey, name);
}

// A decimal integer, optionally signed; nothing else.
std::optional<int> ParseInteger(const std::string& text) {
    // An empty text, or a lone sign, is not a number.
    if (text.empty()) return std::nullopt;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
        // The magnitude may reach 2147483648 so that "-2147483648" parses. Stopping at the first
        // larger value keeps v from overflowing on long inputs.
        if (v > 2147483648LL) return std::nullopt;
    }
    if (text[0] == '-') v = -v;
    // An unsigned "2147483648" passes the loop and is rejected here; "-2147483648" is negated
    // first and passes.
    if (v > 2147483647LL) return std::nullopt;
    return static_cast<int>(v);
}

// Nothing when no proxy credentials are stored; otherwise user and password as the pair
// TransferConfig takes.
std::optional<std::pair<std::string, std::string>> ProxyCredentialsInUse() {
    const std::optional<ProxyCredentials> proxy = LoadProxyCredentials();
    if (!proxy) return std::nullopt;
    return std::make_pair(proxy->user, proxy->password);
}

std::string NotAllowedToChangeSettingsText() {
    // Without a login name, the shown command carries a placeholder to fill in.
    const std::string user = LoginName().value_or("ANVÄNDARNAMN");
    return std::string("Du får inte ändra datorns inställningar.\r\r") + "Det får de som är med i gruppen " +
           settings::kSettingsGroup + ". Be datorns administratör att lägga till dig:\r\r" + "sudo adduser " + user +
           " " + settings::kSettingsGroup + "\r\rLogga sedan ut och in igen.";
}

}  // namespace

FormEnvironment FormEnvironment::FromProcess() {
    const GatewayHosts hosts = ResolveGatewayHosts();
    return {ResolveProgramFolder(), hosts.primary, hosts.fallback};
}

TMainForm::TMainForm(IMainView& view, IUserInterface& ui, const Clock& clock, FormEnvironment env)
    : ProgramFolder(std::move(env.programFolder)),
      PrimaryGatewayHost(std::move(env.primaryGatewayHost)),
      FallbackGatewayHost(std::move(env.fallbackGatewayHost)),
      view_(view),
      ui_(ui),
      clock_(clock) {
    // DialUp1 only lists entries here; ReadTransferConfig gives its own TDialUp the same language.
    DialUp1.Language = dialup::TLanguage::English;
}

TMainForm::~TMainForm() = default;

// ---------------------------------------------------------------------------------------------
// Window helpers

void TMainForm::ShowInformation(const std::string& text, bool failure) {
    ui_.MessageBox(text, "Information", MessageIcon::Warning, failure);
}

void ViewProgress::Status(const std::string& text) {
    view_.SetText(Control::StatusLabel, text);
    view_.RepaintTopBar();
}

// ---------------------------------------------------------------------------------------------
// Start-up and the window's own handlers

void TMainForm::FormCreate() {
    // Keeps FormEnvironment's rule of a trailing '/', even when the environment gave none.
    if (ProgramFolder.empty() || ProgramFolder.back() != '/') ProgramFolder += '/';
    Key = crypto::KeyFromHex(build::kCipherKeyHex);

    // Only the problem is kept; unlike ReadTransferConfig, the identity itself is not copied into
    // the controls here.
    CustomerProblem = transfer::LoadCustomer().problem;
    if (!CustomerProblem.empty()) ShowInformation(transfer::kLeadInNoCustomer + CustomerProblem);

    DataSource = ReadRegistryString(RegistryRoot::HKEY_CURRENT_USER, kCalendarKey, "DatabaseName");
    std::error_code ec;
    // An ODBC connection string names no file: only a missing file asks for one.
    if (DataSource.empty() || (!IsOdbcDataSource(DataSource) && !fs::exists(DataSource, ec))) {
        // Cancelling leaves DataSource as read. A ConsoleUserInterface returns no pick and cannot
        // ask, so it shows no message either.
        if (!PickDatabase() && ui_.CanAskForDatabase()) ShowInformation(kNoDatabaseChosen, false);
    }
    view_.SetText(Control::DatabaseLabel, DatabaseDisplayText(DataSource));

    FormatSettings = transfer::GatewayDateFormats(FormatSettings);
    GetDefaultValues();
    // Must follow GetDefaultValues, which leaves the stored entry name in RadioButton2's hint for
    // getRASConnections to match. With no entries listed, dial-up is forced off: RadioButton1
    // checked, RadioButton2 disabled.
    if (!getRASConnections()) {
        view_.SetChecked(Control::RadioButton1, true);
        view_.SetEnabled(Control::RadioButton2, false);
    }
}

bool TMainForm::PickDatabase() {
    std::optional<std::string> picked = ui_.OpenDatabaseDialog();
    if (!picked) return false;
    std::error_code ec;
    const std::string path = fs::absolute(*picked, ec).string();
    // The chosen path is stored before DataSource changes; callers update the label.
    WriteRegistryString(RegistryRoot::HKEY_CURRENT_USER, kCalendarKey, "DatabaseName", path);
    DataSource = path;
    return true;
}

void TMainForm::DatabaseButtonClick() {
    if (!PickDatabase()) return;
    view_.SetText(Control::DatabaseLabel, DatabaseDisplayText(DataSource));  // the next run opens it
}

void TMainForm::CheckBox1Click() {
    const bool shown = view_.Checked(Control::CheckBox1);
    // Stored as "-1" when checked, which GetDefaultValues reads back as checked.
    WriteServerSetting("ShowSettings", shown ? "-1" : "0");
    // kHeightShown is 343 + 26 = 369, against 67 when hidden.
    view_.SetClientHeight(shown ? kHeightShown : kHeightHidden);
}

void TMainForm::RadioButton2Click() {
    view_.SetEnabled(Control::ComboBox2, view_.Checked(Control::RadioButton2));
    // Choosing dial-up enables the entry list and unchecks the proxy box.
    view_.SetChecked(Control::CheckBox4, false);
}

void TMainForm::CancelBtnClick() { view_.Close(); }

// ---------------------------------------------------------------------------------------------
// Settings

void TMainForm::GetDefaultValues() {
    try {
        // "-1" is what the box stores when checked, so it must read back as checked too.
        const std::string show = ReadServerSetting("ShowSettings");
        const bool checked = show == "1" || show == "-1";
        // When the state differs, the handler runs here and again below. When it matches, only the
        // call below runs, which writes the setting back (a stored "1" becomes "-1") and sets the
        // height.
        if (view_.Checked(Control::CheckBox1) != checked) {
            view_.SetChecked(Control::CheckBox1, checked);
            CheckBox1Click();  // a change of state runs the handler by itself
        }
        CheckBox1Click();

        // A missing or malformed port reads as 80; no clamp is applied here.
        view_.SetPortValue(ParseInteger(ReadServerSetting("ProxyPort")).value_or(80));
        view_.SetText(Control::edProxyServer, ReadServerSetting("ProxyServer"));

        view_.SetChecked(Control::CheckBox4, ReadServerSetting("UseProxy") == "YES");

        // Anything but "YES", including no value, chooses dial-up. RadioButton2Click then unchecks
        // the proxy box set just above, so a stored UseProxy=YES shows unchecked.
        if (ReadServerSetting("AlwaysConnectedToInternet") == "YES") {
            view_.SetChecked(Control::RadioButton1, true);
        } else {
            view_.SetChecked(Control::RadioButton2, true);
            RadioButton2Click();
        }

        // The stored entry name is parked in the hint, where getRASConnections looks for it.
        view_.SetHint(Control::RadioButton2, ReadServerSetting("RASConnection"));
    } catch (const std::exception& e) {
        ShowInformation(std::string("Error in GetDefaultValues\r\r") + e.what());
    }
}

void TMainForm::BitBtn2Click() {
    // The computer's settings belong to the members of the settings group; anyone else is told how
    // to become one rather than seeing the values silently not kept.
    if (!settings::MayChangeRoot(RegistryRoot::HKEY_LOCAL_MACHINE)) {
        ShowInformation(NotAllowedToChangeSettingsText());
        return;
    }
    // RASConnection is written only when dial-up is chosen; with always-connected, the stored
    // entry stays as it was.
    if (view_.Checked(Control::RadioButton1)) {
        WriteServerSetting("AlwaysConnectedToInternet", "YES");
    } else {
        WriteServerSetting("AlwaysConnectedToInternet", "NO");
        WriteServerSetting("RASConnection", view_.Text(Control::ComboBox2));
    }
    WriteServerSetting("ProxyServer", view_.Text(Control::edProxyServer));
    // The port is written as decimal text, which ParseInteger reads back.
    WriteServerSetting("ProxyPort", std::to_string(view_.PortValue()));
    WriteServerSetting("UseProxy", view_.Checked(Control::CheckBox4) ? "YES" : "NO");
}


// ---------------------------------------------------------------------------------------------
// The two runs

transfer::TransferConfig TMainForm::MakeTransferConfig() {
    transfer::TransferConfig c;
    c.workFolder = ProgramFolder;
    c.dataSource = DataSource;
    c.primaryGatewayHost = PrimaryGatewayHost;
    c.fallbackGatewayHost = FallbackGatewayHost;
    // Read from the store at each call rather than kept in the form.
    c.storedGatewayHost = ReadServerSetting("HTTPSERVER");
    c.customerName = view_.Text(Control::Edit3);
    c.runningNumber = view_.Text(Control::Edit4);
    c.customerNumber = view_.Text(Control::Edit2);
    c.password = view_.Text(Control::Edit1);
    c.customerProblem = CustomerProblem;
    c.computerName = computerName;
    c.alwaysConnected = view_.Checked(Control::RadioButton1);
    c.dialUp = view_.Checked(Control::RadioButton2);
    const int index = view_.ItemIndex();
    const std::vector<std::string> items = view_.Items();
    // An ItemIndex of -1, or any index outside the list, leaves dialEntry unset.
    if (index >= 0 && index < static_cast<int>(items.size())) c.dialEntry = items[static_cast<size_t>(index)];
    c.useProxy = view_.Checked(Control::CheckBox4);
    c.proxyServer = view_.Text(Control::edProxyServer);
    c.proxyPort = view_.PortValue();
    c.proxyCredentials = ProxyCredentialsInUse();
    c.key = Key;
    c.formatSettings = FormatSettings;
    c.requestDeadlineMs = TestRequestDeadlineMs();
    return c;
}

void TMainForm::ShowMessages(const std::vector<transfer::Message>& messages) {
    for (const transfer::Message& m : messages)
        ui_.MessageBox(m.text, m.caption, m.stop ? MessageIcon::Stop : MessageIcon::Warning, m.failure);
}

void TMainForm::BeginTransfer() { ui_.SetHourglass(true); }

void TMainForm::ShowTransferResult(const transfer::TransferResult& result) {
    view_.RepaintTopBar();
    // The repaint and the end of the hourglass come before the message boxes, and pending events
    // are processed after them.
    ui_.SetHourglass(false);
    // The run's locks are given back by now: a timed run may start while these wait for a click.
    ShowMessages(result.messages);
    ui_.ProcessMessages();
}

transfer::TransferResult TMainForm::SpeedButton5Click() {
    BeginTransfer();
    ViewProgress progress(view_);
    // The run finishes here on the calling thread. Its result is recorded in HistoryFile, with the
    // retention read now and standard error as the stream, before any message is shown.
    const transfer::TransferResult result = transfer::RunTransfer(MakeTransferConfig(), clock_, progress);
    transfer::RecordRun(result, CurrentUserName(), HistoryFile, history::ReadRetention(), std::cerr);
    ShowTransferResult(result);
    return result;
}

void TMainForm::SpeedButton7Click() {
    ViewProgress progress(view_);
    // A connection test is neither recorded nor shown with the hourglass.
    ShowMessages(transfer::TestConnection(MakeTransferConfig(), clock_, progress));
}

// ---------------------------------------------------------------------------------------------
// Dial-up entries

bool TMainForm::getRASConnections() {
    bool result = false;
    try {
        view_.ClearItems();
        // True only when GetEntries returns 0. Whatever Entries yields is still added to the list.
        result = DialUp1.GetEntries() == 0;
        for (const std::string& entry : DialUp1.Entries()) view_.AddItem(entry);
        // Selects the entry named by the hint that GetDefaultValues stored.
        SelectComboEntry(view_.Hint(Control::RadioButton2));
    } catch (...) {
        // No dial-up networking on this computer: start-up turns the option off.
    }
    return result;
}

void TMainForm::SelectComboEntry(const std::string& wanted) {
    const std::vector<std::string> items = view_.Items();
    for (size_t i = 0; i < items.size(); ++i) {
        // The first item matching with Latin-1 case folded wins; no match leaves the selection
        // unchanged.
        if (text::EqualsFoldingLatin1(items[i], wanted)) {
            view_.SetItemIndex(static_cast<int>(i));
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The command line's settings

transfer::TransferConfig ReadTransferConfig(const FormEnvironment& env) {
    transfer::TransferConfig c;
    c.workFolder = env.programFolder;
    // Same trailing-slash rule as FormCreate.
    if (c.workFolder.empty() || c.workFolder.back() != '/') c.workFolder += '/';
    c.primaryGatewayHost = env.primaryGatewayHost;
    c.fallbackGatewayHost = env.fallbackGatewayHost;
    c.dataSource = ReadRegistryString(RegistryRoot::HKEY_CURRENT_USER, kCalendarKey, "DatabaseName");

    // Said by the run itself, which then sends nothing.
    const transfer::CustomerLookup customer = transfer::LoadCustomer();
    c.customerProblem = customer.problem;
    c.customerName = customer.identity.name;
    c.runningNumber = customer.identity.runningNumber;
    c.customerNumber = customer.identity.customerNumber;
    c.password = customer.identity.password;

    // One read of the computer's settings for the whole run.
    const settings::RegistryValues server = settings::ReadRegistryKey(RegistryRoot::HKEY_LOCAL_MACHINE, kServerKey);
    c.storedGatewayHost = server.Get("HTTPSERVER");
    c.useProxy = server.Get("UseProxy") == "YES";
    c.proxyServer = server.Get("ProxyServer");
    // Parsed as in the window but clamped: a stored "0" becomes 1, and "abc" or no value gives 80.
    c.proxyPort = std::clamp(ParseInteger(server.Get("ProxyPort")).value_or(80), 1, 100000);
    c.proxyCredentials = ProxyCredentialsInUse();
    c.alwaysConnected = server.Get("AlwaysConnectedToInternet") == "YES";
    // Dial-up whenever not always connected, even if no listed entry matches below.
    c.dialUp = !c.alwaysConnected;

    // The stored entry, when the computer lists it; without dial-up networking, always connected.
    dialup::TDialUp dialUp;
    dialUp.Language = dialup::TLanguage::English;
    bool listed = false;
    try {
        listed = dialUp.GetEntries() == 0;
        const std::string wanted = server.Get("RASConnection");
        for (const std::string& entry : dialUp.Entries())
            if (!c.dialEntry && text::EqualsFoldingLatin1(entry, wanted)) c.dialEntry = entry;
    } catch (...) {
    }
    // A non-zero GetEntries result, or an exception before it returns, overrides the stored
    // choice. An exception after a result of 0 leaves listed true.
    if (!listed) {
        c.alwaysConnected = true;
        c.dialUp = false;
    }

    // The key comes from the build configuration, as in FormCreate.
    c.key = crypto::KeyFromHex(build::kCipherKeyHex);
    c.formatSettings = bookings::TFormatSettings::FromLocale();
    c.requestDeadlineMs = TestRequestDeadlineMs();
    return c;
}

}  // namespace tidoran::app
