#pragma once
// The main window's logic: start-up, settings, the transfer run, the gateway exchange and the
// connection manager. It talks to the user only through IMainView and IUserInterface, so the Qt
// window and the command line run the same code.
#include <cstdint>
#include <memory>
#include <string>

#include "app/transfer_rows.h"
#include "app/view.h"
#include "bookings/bookings.h"
#include "common/clock.h"
#include "crypto/cipher.h"
#include "dialup/dialup.h"
#include "net/http.h"

namespace tidoran::app {

inline constexpr const char* kCaption = "Överför SMS från Tidoran   ver: 1.01";
inline constexpr const char* kApplicationTitle = "SMS-överföringsprogram Tidoran";
inline constexpr const char* kMarker = "Authentication is required!";
inline constexpr const char* kGatewayUser = "Tormundar";
inline constexpr const char* kGatewayPassword = "vindlapp";
inline constexpr const char* kUploadFileName = "errors.zip";
// The row under "Spara inställningar" that shows the booking database and changes it.
inline constexpr int kDatabaseRowHeight = 26;
inline constexpr int kHeightShown = 343 + kDatabaseRowHeight;
inline constexpr int kHeightHidden = 67;

// Where a new TMainForm looks for its folders and hosts; tests set them directly.
struct FormEnvironment {
    std::string programFolder;  // with a trailing '/'
    std::string primaryGatewayHost;
    std::string fallbackGatewayHost;
    static FormEnvironment FromProcess();
};

class TMainForm {
public:
    TMainForm(IMainView& view, IUserInterface& ui, const Clock& clock, FormEnvironment env);
    ~TMainForm();

    // Start-up, run once after the window's controls exist.
    void FormCreate();

    // Handlers of the controls.
    void SpeedButton5Click();  // "Överför SMS nu"
    void SpeedButton7Click();  // "Testa anslutning"
    void BitBtn2Click();       // "Spara inställningar"
    void CheckBox1Click();     // "Visa inställningar"
    void RadioButton2Click();  // "Anslut via fjärranslutning:"
    void CancelBtnClick();     // "Stäng"
    void DatabaseButtonClick();  // "Byt databas..."

    // The operations of a run.
    void SendSMSMessages();
    bool SendSMSData(const std::string& filename);
    bool ConnectToInternet();
    bool DisconnectFromInternet();
    bool ConnectToSQLServer();
    bool anySMSBokningarExists();
    bool getRASConnections();
    void GetDefaultValues();
    void SetHTTPParams();
    bool ProbeGateway();
    void SelectGatewayHost();
    void SelectComboEntry(const std::string& text);
    void ShowInformation(const std::string& text, bool failure = true);
    bool PickDatabase();   // the file-open dialog; stores the picked file; false when cancelled
    bool UseDataSource();  // splices DataSource into the connection string; false after telling why not

    // Handlers of the components' events.
    void DialUp1NotConnected(int errorCode, const std::string& errorMessage);
    void HTTPWorkBegin(net::TWorkMode mode, int64_t workCountMax);
    void HTTPWork(net::TWorkMode mode, int64_t workCount);
    void HTTPWorkEnd(net::TWorkMode mode);

    // Fields.
    std::string ProgramFolder;
    std::string DataSource;
    bool ConnectedToInternet = false;
    TransferCounts LastRun;  // what the last transfer run did with the rows it read
    crypto::TKey128 Key{};
    std::string computerName;  // nothing fills it; the batch file carries it empty
    bool selfConnected = false;
    std::string GatewayHost;
    std::string PrimaryGatewayHost;
    std::string FallbackGatewayHost;
    // The regional settings the batch is written with: the user's locale, with the date forms the
    // gateway reads set at start-up and before each run.
    bookings::TFormatSettings FormatSettings = bookings::TFormatSettings::FromLocale();

    // Components, owned for the life of the window.
    bookings::TADOConnection ADOConnection1;
    bookings::TADOQuery QSMSBOKNINGAR;
    bookings::TADOQuery ANTALSMSBOKNINGAR;
    crypto::TBlowfishCipher Blowfish1;
    net::THttpClient HTTP;
    dialup::TDialUp DialUp1;

    IMainView& view() { return view_; }

private:
    void SetStatus(const std::string& text);  // and repaint the top bar, so it shows while blocked
    void ToggleLight();
    void ShowInformationOr(const std::string& text, const std::string& fallbackLeadIn);
    void SetDateFormats();

    IMainView& view_;
    IUserInterface& ui_;
    const Clock& clock_;
};

// The database as the window shows it: the path, or the ODBC connection string without its password.
std::string DatabaseDisplayText(const std::string& dataSource);

// The designed connection string with `dataSource` put in place of its "Data Source=" item.
std::string SpliceDataSource(const std::string& connectionString, const std::string& dataSource);

}  // namespace tidoran::app
