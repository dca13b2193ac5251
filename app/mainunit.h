#pragma once
// The main window's logic: start-up, settings, and turning the controls into a run's settings and
// its result into messages. It talks to the user only through IMainView and IUserInterface.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/view.h"
#include "bookings/bookings.h"
#include "common/user.h"
#include "common/clock.h"
#include "crypto/cipher.h"
#include "dialup/dialup.h"
#include "history/history.h"
#include "transfer/ledger.h"
#include "transfer/transfer.h"

namespace tidoran::app {

inline constexpr const char* kCaption = "Överför SMS från Tidoran   ver: 1.01";
inline constexpr const char* kApplicationTitle = "SMS-överföringsprogram Tidoran";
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

// The status line, light and progress bar of a view, as a run reports them.
class ViewProgress final : public transfer::Progress {
public:
    explicit ViewProgress(IMainView& view) : view_(view) {}
    void Status(const std::string& text) override;  // and repaints the top bar, so it shows at once
    void ToggleLight() override { view_.SetLit(!view_.Lit()); }
    void SetLit(bool lit) override { view_.SetLit(lit); }
    void SetProgressMax(int64_t max) override { view_.SetProgressMax(max); }
    void SetProgressPosition(int64_t position) override { view_.SetProgressPosition(position); }

private:
    IMainView& view_;
};

// The window's logic: start-up, settings and the two runs' front end. The runs themselves are in
// transfer/; the form turns its controls into a TransferConfig and shows what comes back.
class TMainForm {
public:
    TMainForm(IMainView& view, IUserInterface& ui, const Clock& clock, FormEnvironment env);
    ~TMainForm();

    // Start-up, run once after the window's controls exist.
    void FormCreate();

    // Handlers of the controls. The two runs show their messages once their work is done.
    transfer::TransferResult SpeedButton5Click();  // "Överför SMS nu": runs, records and shows one transfer
    void SpeedButton7Click();  // "Testa anslutning"
    void BitBtn2Click();       // "Spara inställningar"
    void CheckBox1Click();     // "Visa inställningar"
    void RadioButton2Click();  // "Anslut via fjärranslutning:"
    void CancelBtnClick();     // "Stäng"
    void DatabaseButtonClick();  // "Byt databas..."

    // The pieces of "Överför SMS nu", for a window that runs the transfer on another thread.
    transfer::TransferConfig MakeTransferConfig();  // reads the settings store once
    void BeginTransfer();                            // hourglass and first status, before the run
    void ShowTransferResult(const transfer::TransferResult& result);  // after it: messages and view

    bool getRASConnections();
    void GetDefaultValues();
    void SelectComboEntry(const std::string& text);
    void ShowInformation(const std::string& text, bool failure = true);
    bool PickDatabase();  // the file-open dialog; stores the picked file; false when cancelled

    // Fields.
    std::string ProgramFolder;
    std::string DataSource;
    crypto::TKey128 Key{};
    std::string computerName;  // nothing fills it; the batch file carries it empty
    std::string CustomerProblem;  // why the identity fields are empty; said at start-up and by each run
    std::string PrimaryGatewayHost;
    std::string FallbackGatewayHost;
    std::filesystem::path HistoryFile = history::DefaultFile();
    // The regional settings the batch is written with: the user's locale, with the date forms the
    // gateway reads set by each run.
    bookings::TFormatSettings FormatSettings = bookings::TFormatSettings::FromLocale();

    dialup::TDialUp DialUp1;  // lists the dial-up entries; each run dials with its own

    IMainView& view() { return view_; }

    void ShowMessages(const std::vector<transfer::Message>& messages);  // one message box each, in order

private:

    IMainView& view_;
    IUserInterface& ui_;
    const Clock& clock_;
};

using transfer::DatabaseDisplayText;

// The settings a run of the command line uses: the stored ones (one read of the store), the
// provisioned customer, the dial-up entry stored when it is listed.
transfer::TransferConfig ReadTransferConfig(const FormEnvironment& env);

using tidoran::CurrentUserName;

}  // namespace tidoran::app
