#include "app/mainunit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <vector>

#include <ext/stdio_filebuf.h>

#include "app/accepted_rows.h"
#include "app/customer.h"
#include "app/environment.h"
#include "app/proxy_credentials.h"
#include "app/run_lock.h"
#include "app/transfer_rows.h"
#include "batch/batch.h"
#include "common/build_config.h"
#include "common/safe_file.h"
#include "common/text.h"
#include "net/auth.h"
#include "settings/registry.h"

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
constexpr const char* kLeadInNoInternet = "Det gick inte att ansluta till Internet!\r\r";
constexpr const char* kLeadInNoUpload = "Det gick inte att skicka data till Verdalund!\r\r";
// Far above any real batch (29 MiB at 100,000 bookings); only a bound on what is read back.
constexpr uint64_t kMaxUploadBytes = uint64_t{1} << 30;
constexpr const char* kLeadInNoTable = "Det gick inte att öppna tabellen SMSBOKNINGAR!\r\r";
constexpr const char* kLeadInNoCustomer = "Det gick inte att läsa kunduppgifterna!\r\r";
constexpr const char* kNoDatabaseChosen =
    "Ingen bokningsdatabas är vald.\r\rVälj den senare: kryssa i \"Visa inställningar\" och tryck på "
    "\"Byt databas...\".";

bool WriteServerSetting(const char* name, const std::string& value) {
    return WriteRegistryString(RegistryRoot::HKEY_LOCAL_MACHINE, kServerKey, name, value);
}

std::string ReadServerSetting(const char* name) {
    return ReadRegistryString(RegistryRoot::HKEY_LOCAL_MACHINE, kServerKey, name);
}

// A decimal integer, optionally signed; nothing else.
std::optional<int> ParseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
        if (v > 2147483648LL) return std::nullopt;
    }
    if (text[0] == '-') v = -v;
    if (v > 2147483647LL) return std::nullopt;
    return static_cast<int>(v);
}

std::string NotAllowedToChangeSettingsText() {
    const std::string user = LoginName().value_or("ANVÄNDARNAMN");
    return std::string("Du får inte ändra datorns inställningar.\r\r") + "Det får de som är med i gruppen " +
           settings::kSettingsGroup + ". Be datorns administratör att lägga till dig:\r\r" + "sudo adduser " + user +
           " " + settings::kSettingsGroup + "\r\rLogga sedan ut och in igen.";
}

// The gateway's replies are plain ASCII where it matters; anything else is shown as it decodes.
std::string ReplyText(const std::string& bytes) {
    const std::u32string cps = text::DecodeUtf8(bytes);
    for (char32_t cp : cps)
        if (cp == U'\uFFFD') return text::Latin1ToUtf8(bytes);
    return bytes;
}

// The deletions an earlier run left unfinished (see AcceptedRowsJournal). False, after telling the
// user, when they are still there: sending now would deliver those rows twice.
bool FinishAcceptedDeletions(TMainForm& form) {
    try {
        FinishAcceptedDeletions(form.QSMSBOKNINGAR, AcceptedRowsJournal(form.ProgramFolder));
        return true;
    } catch (const std::exception& e) {
        try {
            form.QSMSBOKNINGAR.Close();
        } catch (const std::exception&) {
        }
        form.ShowInformation(kLeadInNoTable + std::string(e.what()));
        return false;
    }
}

}  // namespace

FormEnvironment FormEnvironment::FromProcess() {
    const GatewayHosts hosts = ResolveGatewayHosts();
    return {ResolveProgramFolder(), hosts.primary, hosts.fallback};
}

std::string DatabaseDisplayText(const std::string& dataSource) {
    if (dataSource.empty()) return "(ingen vald)";
    if (!IsOdbcDataSource(dataSource)) return dataSource;
    // The items of the connection string, a password's value hidden; braces quote a value.
    std::string out;
    size_t i = 0;
    while (i < dataSource.size()) {
        const size_t eq = dataSource.find('=', i);
        if (eq == std::string::npos) {
            out += dataSource.substr(i);
            break;
        }
        const std::string key = dataSource.substr(i, eq - i);
        size_t end = eq + 1;
        if (end < dataSource.size() && dataSource[end] == '{') {
            const size_t close = dataSource.find('}', end);
            end = close == std::string::npos ? dataSource.size() : close + 1;
        }
        end = std::min(dataSource.find(';', end), dataSource.size());
        const std::string folded = text::FoldLatin1Case(text::Trim(key));
        out += key + "=" + (folded == "pwd" || folded == "password" ? "****" : dataSource.substr(eq + 1, end - eq - 1));
        if (end < dataSource.size()) out += ';';
        i = end + 1;
    }
    return out;
}

std::string SpliceDataSource(const std::string& s, const std::string& dataSource) {
    const std::string item = "Data Source=";
    const size_t p = s.find(item);
    if (p == std::string::npos) return s;
    const size_t semi = s.find(';', p);
    const std::string tail = semi == std::string::npos ? std::string() : s.substr(semi);
    return s.substr(0, p) + item + dataSource + tail;
}

TMainForm::TMainForm(IMainView& view, IUserInterface& ui, const Clock& clock, FormEnvironment env)
    : ProgramFolder(std::move(env.programFolder)),
      PrimaryGatewayHost(std::move(env.primaryGatewayHost)),
      FallbackGatewayHost(std::move(env.fallbackGatewayHost)),
      QSMSBOKNINGAR("QSMSBOKNINGAR", ADOConnection1, "SELECT * FROM SMSBOKNINGAR"),
      ANTALSMSBOKNINGAR("ANTALSMSBOKNINGAR", ADOConnection1, "SELECT COUNT(*) AS ANTALPOSTER FROM SMSBOKNINGAR"),
      view_(view),
      ui_(ui),
      clock_(clock) {
    GatewayHost = PrimaryGatewayHost;
    ADOConnection1.SetConnectionString(kDesignedConnectionString);
    Blowfish1.SetCipherMode(crypto::TCipherMode::cmECB);
    DialUp1.DialMode = dialup::TDialMode::dmSync;
    DialUp1.Language = dialup::TLanguage::English;
    DialUp1.OnNotConnected = [this](int code, const std::string& message) { DialUp1NotConnected(code, message); };

    HTTP.SetClock(clock_);
    if (const auto ms = TestRequestDeadlineMs()) HTTP.SetRequestDeadline(*ms);
    HTTP.OnWorkBegin = [this](net::TWorkMode m, int64_t max) { HTTPWorkBegin(m, max); };
    HTTP.OnWork = [this](net::TWorkMode m, int64_t count) { HTTPWork(m, count); };
    HTTP.OnWorkEnd = [this](net::TWorkMode m) { HTTPWorkEnd(m); };
    HTTP.OnAuthorization = [](net::THttpAuthentication& auth, bool& handled) {
        auth.Username = kGatewayUser;
        auth.Password = kGatewayPassword;
        handled = true;
    };
    HTTP.OnProxyAuthorization = [](net::THttpAuthentication& auth, bool& handled) {
        // Provisioned proxy credentials, else empty ones (the proxy's 407 is then reported).
        const std::optional<ProxyCredentials> proxy = LoadProxyCredentials();
        auth.Username = proxy ? proxy->user : std::string();
        auth.Password = proxy ? proxy->password : std::string();
        handled = true;
    };
    HTTP.Request().BasicAuthentication = true;
    HTTP.Request().Accept = "text/html, */*";
}

TMainForm::~TMainForm() = default;

// ---------------------------------------------------------------------------------------------
// Window helpers

void TMainForm::ShowInformation(const std::string& text, bool failure) {
    ui_.MessageBox(text, "Information", MessageIcon::Warning, failure);
}

void TMainForm::ShowInformationOr(const std::string& text, const std::string& fallbackLeadIn) {
    try {
        ShowInformation(text);
    } catch (const std::exception& e) {
        ShowInformation(fallbackLeadIn + "\r\r" + e.what());
    }
}

void TMainForm::SetStatus(const std::string& text) {
    view_.SetText(Control::StatusLabel, text);
    view_.RepaintTopBar();
}

void TMainForm::ToggleLight() { view_.SetLit(!view_.Lit()); }

void TMainForm::SetDateFormats() {
    bookings::TFormatSettings& fs = FormatSettings;
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy/mm/dd";
    fs.ShortTimeFormat = "hh:mm:ss";
}

// ---------------------------------------------------------------------------------------------
// Start-up and the window's own handlers

void TMainForm::FormCreate() {
    if (ProgramFolder.empty() || ProgramFolder.back() != '/') ProgramFolder += '/';
    Key = crypto::KeyFromHex(build::kCipherKeyHex);
    Blowfish1.SetKey(Key);

    if (const CustomerLookup customer = LoadCustomer(); !customer.problem.empty())
        ShowInformation(kLeadInNoCustomer + customer.problem);

    DataSource = ReadRegistryString(RegistryRoot::HKEY_CURRENT_USER, kCalendarKey, "DatabaseName");
    std::error_code ec;
    // An ODBC connection string names no file: only a missing file asks for one.
    if (DataSource.empty() || (!IsOdbcDataSource(DataSource) && !fs::exists(DataSource, ec))) {
        if (!PickDatabase() && ui_.CanAskForDatabase()) ShowInformation(kNoDatabaseChosen, false);
    }
    view_.SetText(Control::DatabaseLabel, DatabaseDisplayText(DataSource));

    if (!UseDataSource()) return;

    SetDateFormats();
    GetDefaultValues();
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
    WriteRegistryString(RegistryRoot::HKEY_CURRENT_USER, kCalendarKey, "DatabaseName", path);
    DataSource = path;
    return true;
}

bool TMainForm::UseDataSource() {
    try {
        ADOConnection1.SetConnected(false);
        ADOConnection1.SetConnectionString(SpliceDataSource(ADOConnection1.ConnectionString(), DataSource));
        return true;
    } catch (const std::exception& e) {
        ShowInformation("Det gick inte att öppna databasen " + DataSource + "!" + "\r\r" + e.what());
        return false;
    }
}

void TMainForm::DatabaseButtonClick() {
    if (!PickDatabase()) return;
    view_.SetText(Control::DatabaseLabel, DatabaseDisplayText(DataSource));
    UseDataSource();  // the next run opens the new database
}

void TMainForm::CheckBox1Click() {
    const bool shown = view_.Checked(Control::CheckBox1);
    WriteServerSetting("ShowSettings", shown ? "-1" : "0");
    view_.SetClientHeight(shown ? kHeightShown : kHeightHidden);
}

void TMainForm::RadioButton2Click() {
    view_.SetEnabled(Control::ComboBox2, view_.Checked(Control::RadioButton2));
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
        if (view_.Checked(Control::CheckBox1) != checked) {
            view_.SetChecked(Control::CheckBox1, checked);
            CheckBox1Click();  // a change of state runs the handler by itself
        }
        CheckBox1Click();

        view_.SetPortValue(ParseInteger(ReadServerSetting("ProxyPort")).value_or(80));
        view_.SetText(Control::edProxyServer, ReadServerSetting("ProxyServer"));

        view_.SetChecked(Control::CheckBox4, ReadServerSetting("UseProxy") == "YES");
        if (view_.Checked(Control::CheckBox4)) {
            HTTP.ProxyParams().ProxyPort = view_.PortValue();
            HTTP.ProxyParams().ProxyServer = view_.Text(Control::edProxyServer);
        }

        if (ReadServerSetting("AlwaysConnectedToInternet") == "YES") {
            view_.SetChecked(Control::RadioButton1, true);
        } else {
            view_.SetChecked(Control::RadioButton2, true);
            RadioButton2Click();
        }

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
    if (view_.Checked(Control::RadioButton1)) {
        WriteServerSetting("AlwaysConnectedToInternet", "YES");
    } else {
        WriteServerSetting("AlwaysConnectedToInternet", "NO");
        WriteServerSetting("RASConnection", view_.Text(Control::ComboBox2));
    }
    WriteServerSetting("ProxyServer", view_.Text(Control::edProxyServer));
    WriteServerSetting("ProxyPort", std::to_string(view_.PortValue()));
    WriteServerSetting("UseProxy", view_.Checked(Control::CheckBox4) ? "YES" : "NO");
}

// ---------------------------------------------------------------------------------------------
// Booking database

bool TMainForm::ConnectToSQLServer() {
    try {
        ToggleLight();
        try {
            ADOConnection1.Open();
            ToggleLight();
            return true;
        } catch (const std::exception& e) {
            ShowInformation("Det gick inte att öppna databasen " + DataSource + "!" + "\r\r" + e.what());
            return false;
        }
    } catch (const std::exception& e) {
        ShowInformation(std::string("Error in ConnectToSQLServer\r\r") + e.what());
        return false;
    }
}

bool TMainForm::anySMSBokningarExists() {
    try {
        ToggleLight();
        bool result = false;
        try {
            ANTALSMSBOKNINGAR.Open();
            result = ANTALSMSBOKNINGAR.FieldByName("ANTALPOSTER").AsInteger() > 0;
            ANTALSMSBOKNINGAR.Close();
        } catch (const std::exception& e) {
            ANTALSMSBOKNINGAR.Close();
            ShowInformation(kLeadInNoTable + std::string(e.what()));
            result = false;
        }
        ToggleLight();
        return result;
    } catch (const std::exception& e) {
        ShowInformation(std::string("Error in AnySMSBokningarExists\r\r") + e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The transfer run

void TMainForm::SpeedButton5Click() {
    // Two runs at once (the window and a timed run, say) would send the same rows twice: a run
    // that finds another under way gives way at once. The lock is held until the run has ended.
    std::optional<RunLock> lock;
    try {
        lock = RunLock::TryAcquire(ProgramFolder + kRunLockFileName);
    } catch (const ERunLockError& e) {
        ui_.MessageBox("Det gick inte att låsa överföringen: " + e.Message(), "Error", MessageIcon::Stop, true);
        return;
    }
    if (!lock) {
        ui_.MessageBox("En överföring pågår redan. Försök igen senare.", "Error", MessageIcon::Stop, true);
        return;
    }
    try {
        ui_.SetHourglass(true);
        SetDateFormats();
        SetStatus("Kontrollerar SMS-Bokningar, vänta...");
        SendSMSMessages();
        view_.SetLit(false);
        view_.RepaintTopBar();
        view_.SetProgressPosition(0);
        view_.SetProgressMax(0);
        ui_.SetHourglass(false);
        ui_.ProcessMessages();
    } catch (const std::exception& e) {
        ui_.SetHourglass(false);
        ShowInformation(std::string("Error in SendSMSButton\r\r") + e.what());
    }
}

void TMainForm::SendSMSMessages() {
    LastRun = {};
    try {
        ToggleLight();
        if (!ConnectToSQLServer()) return;
        // One transfer at a time per booking database, whichever computer or work folder runs it.
        std::optional<DatabaseTransferLock> databaseLock;
        try {
            databaseLock = DatabaseTransferLock::TryAcquire(ADOConnection1);
        } catch (const std::exception& e) {
            ui_.MessageBox("Det gick inte att låsa överföringen: " + std::string(e.what()), "Error", MessageIcon::Stop,
                           true);
            return;
        }
        if (!databaseLock) {
            ui_.MessageBox("En överföring pågår redan. Försök igen senare.", "Error", MessageIcon::Stop, true);
            return;
        }

        // A plain comparison of code units: one blank, or nothing, is no name.
        if (!(text::Utf8ToUtf16(view_.Text(Control::Edit3)) > std::u16string(u" "))) {
            ShowInformation("Inget Kundnamn!  Kundnamn måste fyllas i!");
        } else if (view_.Text(Control::Edit1).empty()) {
            ShowInformation("Inget Lösenord!  Lösenord måste fyllas i!");
        } else if (view_.Text(Control::Edit2).empty()) {
            ShowInformation("Inget Kundnummer!  Kundnummer måste fyllas i!");
        } else if (FinishAcceptedDeletions(*this) && anySMSBokningarExists() && ConnectToInternet()) {
            try {
                QSMSBOKNINGAR.Open();
                QSMSBOKNINGAR.First();
                CheckColumnNames(QSMSBOKNINGAR);
                const std::string batchFile = ProgramFolder + batch::kBatchFileName;
                const batch::BatchIdentity identity{view_.Text(Control::Edit2), view_.Text(Control::Edit1),
                                                    view_.Text(Control::Edit4), computerName};
                const std::vector<bool> sent =
                    batch::WriteBatchFile(batchFile, QSMSBOKNINGAR, identity, FormatSettings, clock_,
                                          [this] { ToggleLight(); });
                if (SendSMSData(batchFile))
                    LastRun = DeleteAcceptedRows(QSMSBOKNINGAR, AcceptedRowsJournal(ProgramFolder), sent);
                QSMSBOKNINGAR.Close();
                ShowInformation(TransferSummary(LastRun), false);
            } catch (const std::exception& e) {
                try {
                    QSMSBOKNINGAR.Close();
                } catch (const std::exception&) {
                }
                ShowInformation(kLeadInNoTable + std::string(e.what()));
            }
            DisconnectFromInternet();
        }
        SetStatus("Idle...");
    } catch (const std::exception& e) {
        ShowInformation(std::string("Error in SendSMSMessages\r\r") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Gateway

void TMainForm::SetHTTPParams() {
    try {
        auto& req = HTTP.Request();
        req.BasicAuthentication = true;
        req.Username = kGatewayUser;
        req.Password = kGatewayPassword;
        auto& proxy = HTTP.ProxyParams();
        if (view_.Checked(Control::CheckBox4)) {
            proxy.ProxyServer = view_.Text(Control::edProxyServer);
            proxy.ProxyPort = view_.PortValue();
        } else {
            proxy.ProxyServer.clear();
            proxy.ProxyPort = 0;
        }
        proxy.BasicAuthentication = false;
        proxy.ProxyUsername.clear();
        proxy.ProxyPassword.clear();
    } catch (const std::exception& e) {
        ui_.MessageBox(std::string("Error in SetHTTPParams; ") + e.what(), "Error", MessageIcon::Stop, true);
    }
}

// Chooses the gateway host by a GET of /connect on the current one: when it fails, the other host
// is taken, unchecked. The answer itself is not looked at, so ProbeGateway, which calls this,
// sends a second GET to the host chosen and reads the answer of that one.
void TMainForm::SelectGatewayHost() {
    try {
        if (ReadServerSetting("HTTPSERVER") == PrimaryGatewayHost) GatewayHost = PrimaryGatewayHost;
        SetHTTPParams();
        HTTP.Request().SetContentType("");
        HTTP.Get("https://" + GatewayHost + "/connect");
    } catch (...) {
        GatewayHost = GatewayHost == PrimaryGatewayHost ? FallbackGatewayHost : PrimaryGatewayHost;
    }
}

// Two requests: the one of SelectGatewayHost, then this one to the host it chose.
bool TMainForm::ProbeGateway() {
    SelectGatewayHost();
    SetHTTPParams();
    HTTP.Request().SetContentType("");
    const std::string body = HTTP.Get("https://" + GatewayHost + "/connect");
    return body.find(kMarker) != std::string::npos;
}

bool TMainForm::SendSMSData(const std::string& filename) {
    const std::string uploadFile = ProgramFolder + kUploadFileName;
    std::error_code ec;
    try {
        fs::remove(uploadFile, ec);
        Blowfish1.EncryptFile(filename, uploadFile);
        bool result = false;
        try {
            // Read back through the descriptor of a regular file: the work folder may be shared, and a
            // link or FIFO slipped in under the upload's name must not be sent or waited for.
            auto opened = safe_file::OpenRegularForReading(AT_FDCWD, uploadFile, uploadFile, kMaxUploadBytes);
            if (!opened) throw Exception("Cannot open file \"" + uploadFile + "\".");
            __gnu_cxx::stdio_filebuf<char> uploadBuffer(opened->fd.release(), std::ios::in | std::ios::binary);
            std::istream source(&uploadBuffer);
            std::ostringstream reply;
            SetHTTPParams();
            HTTP.Request().SetContentType("text/html");
            HTTP.Post("https://" + GatewayHost + "/POSTSMSDATA", source, reply);
            const std::string body = ReplyText(reply.str());
            if (body.find(kMarker) == std::string::npos) {
                // The refused upload stays on disk until the next upload replaces it.
                ShowInformation(kLeadInNoUpload + body);
                return false;
            }
            result = true;
        } catch (const std::exception& e) {
            ShowInformation(kLeadInNoUpload + std::string(e.what()));
        }
        fs::remove(uploadFile, ec);
        return result;
    } catch (const std::exception& e) {
        ShowInformation(std::string("Error in SendSMSData!\r\r") + e.what());
        return false;
    }
}

void TMainForm::HTTPWorkBegin(net::TWorkMode, int64_t workCountMax) {
    view_.SetProgressPosition(0);
    view_.SetProgressMax(workCountMax);
    if (workCountMax > 0)
        view_.SetText(Control::StatusLabel, "Transfering: " + std::to_string(workCountMax) + " bytes, please wait...");
}

void TMainForm::HTTPWork(net::TWorkMode, int64_t workCount) {
    const int64_t max = view_.ProgressMax();
    if (max > 0) {
        view_.SetText(Control::StatusLabel,
                      std::to_string(workCount) + " bytes of " + std::to_string(max) + " bytes.");
        view_.SetProgressPosition(workCount);
    } else {
        view_.SetText(Control::StatusLabel, std::to_string(workCount) + " bytes.");
    }
}

void TMainForm::HTTPWorkEnd(net::TWorkMode) {
    // Also runs while a failed transfer unwinds: the feedback must not add an error of its own.
    try {
        view_.SetText(Control::StatusLabel, "Work done!");
        ToggleLight();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Connection manager

bool TMainForm::ConnectToInternet() {
    if (ConnectedToInternet) return true;
    net::LoadTlsLibrary();
    try {
        SetStatus("Ansluter till Internet...");
        bool answered = false;
        try {
            answered = ProbeGateway();
        } catch (const std::exception& e) {
            if (view_.Checked(Control::RadioButton1)) {
                ShowInformation(kLeadInNoInternet + std::string(e.what()));
                return false;
            }
        }
        if (answered) {
            selfConnected = false;
            SetStatus("Ansluten till Internet");
            WriteServerSetting("HTTPSERVER", GatewayHost);
            ConnectedToInternet = true;
            return true;
        }

        ToggleLight();
        if (!view_.Checked(Control::RadioButton2)) {
            // Always connected, and the gateway answered without the marker.
            ToggleLight();
            return true;
        }

        selfConnected = true;
        SetStatus("Ansluter till Internet...");
        const int index = view_.ItemIndex();
        const std::vector<std::string> items = view_.Items();
        if (index < 0 || index >= static_cast<int>(items.size()))
            throw Exception("List index out of bounds (" + std::to_string(index) + ")");
        DialUp1.Entry = items[static_cast<size_t>(index)];
        if (DialUp1.Dial() != 0) {
            ConnectedToInternet = false;
            SetStatus("Fel vid anslutning till Internet");
            ToggleLight();
            return false;
        }
        SetStatus("Ansluten till Internet");
        ConnectedToInternet = true;
        try {
            if (ProbeGateway()) {
                SetStatus("Ansluten till Verdalund");
                return true;
            }
            ToggleLight();
            return false;
        } catch (const std::exception& e) {
            ShowInformation(kLeadInNoInternet + std::string(e.what()));
            return false;
        }
    } catch (const std::exception& e) {
        ShowInformationOr(kLeadInNoInternet + std::string(e.what()), "Error in ConnectToInternet");
        return false;
    }
}

bool TMainForm::DisconnectFromInternet() {
    try {
        ConnectedToInternet = false;
        HTTP.Disconnect();
        if (view_.Checked(Control::RadioButton2)) {
            SetStatus("Kopplar från Internet");
            DialUp1.HangUp();
        }
        return true;
    } catch (const std::exception& e) {
        ShowInformationOr("Det gick inte att koppla från Internet!\r\r" + std::string(e.what()),
                          "Error in DisconnectFromInternet");
        return false;
    }
}

void TMainForm::SpeedButton7Click() {
    ConnectedToInternet = false;
    if (ConnectToInternet()) {
        ui_.MessageBox("Anslutningen till Internet fungerar som den skall!", "Information", MessageIcon::Warning,
                       false);
        DisconnectFromInternet();
    } else {
        ui_.MessageBox("Det gick inte att ansluta till Internet", "Error", MessageIcon::Stop, true);
    }
}

void TMainForm::DialUp1NotConnected(int, const std::string& errorMessage) {
    ShowInformation("Det gick inte att ansluta till Internet genom fjärranslutningen " +
                    view_.Text(Control::ComboBox2) + "!");
    ShowInformation(errorMessage);
}

bool TMainForm::getRASConnections() {
    bool result = false;
    try {
        view_.ClearItems();
        result = DialUp1.GetEntries() == 0;
        for (const std::string& entry : DialUp1.Entries()) view_.AddItem(entry);
        SelectComboEntry(view_.Hint(Control::RadioButton2));
    } catch (...) {
        // No dial-up networking on this computer: start-up turns the option off.
    }
    return result;
}

void TMainForm::SelectComboEntry(const std::string& wanted) {
    const std::vector<std::string> items = view_.Items();
    for (size_t i = 0; i < items.size(); ++i) {
        if (text::EqualsFoldingLatin1(items[i], wanted)) {
            view_.SetItemIndex(static_cast<int>(i));
            return;
        }
    }
}

}  // namespace tidoran::app
