#pragma once
// The main window in Qt Widgets: the controls with their designed places and presets, and the
// IMainView that the logic works through. Every handler goes to TMainForm.
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/mainunit.h"
#include "app/view.h"
#include "transfer/transfer.h"

class QApplication;
class QCheckBox;
class QCoreApplication;
class QFileDialog;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QFrame;
class QAction;

namespace tidoran::app {

// The lime or dark green square of the top bar.
class TStatusLight : public QWidget {
public:
    explicit TStatusLight(QWidget* parent);
    bool lit() const { return lit_; }
    void setLit(bool lit);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool lit_ = false;
};

// Message boxes, the file-open dialog and the hourglass of the window.
class QtUserInterface final : public IUserInterface {
public:
    explicit QtUserInterface(QWidget* parent) : parent_(parent) {}
    void MessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool failure) override;
    std::optional<std::string> OpenDatabaseDialog() override;
    void SetHourglass(bool on) override;
    void ProcessMessages() override;

private:
    QWidget* parent_;
};

// Moves `dialog` to the centre of `over` when that is shown, else of the screen.
void CentreOver(QWidget* dialog, QWidget* over);

// The dialog that asks for the booking database, in Swedish with SQLite files first.
std::unique_ptr<QFileDialog> MakeDatabaseDialog(QWidget* parent);

// Qt's own texts in Swedish; false when Qt's translations are not installed.
bool LoadSwedishQtTranslations(QCoreApplication& app);

// The application's name, desktop entry and translations, before the window is made.
void SetUpApplication(QApplication& app);

class TMainWindow final : public QWidget, public IMainView {
public:
    // `ui` replaces the window's own message boxes and dialogs (tests); `clock` and `env` likewise.
    explicit TMainWindow(IUserInterface* ui = nullptr, const Clock* clock = nullptr,
                         std::optional<FormEnvironment> env = std::nullopt);
    ~TMainWindow() override;

    TMainForm& form() { return *form_; }
    // "Historik...": the transfer history, from the window's context menu or Ctrl+H.
    QAction* historyAction() const { return historyAction_; }
    QWidget* control(const char* objectName) const;
    // A run ("Överför SMS nu" or "Testa anslutning") is under way on its own thread.
    bool Busy() const { return busy_; }

    // IMainView
    std::string Text(Control c) const override;
    void SetText(Control c, const std::string& text) override;
    bool Checked(Control c) const override;
    void SetChecked(Control c, bool checked) override;
    bool Enabled(Control c) const override;
    void SetEnabled(Control c, bool enabled) override;
    std::string Hint(Control c) const override;
    void SetHint(Control c, const std::string& hint) override;
    int PortValue() const override;
    void SetPortValue(int value) override;
    void ClearItems() override;
    void AddItem(const std::string& item) override;
    std::vector<std::string> Items() const override;
    int ItemIndex() const override;
    void SetItemIndex(int index) override;
    bool Lit() const override;
    void SetLit(bool lit) override;
    int64_t ProgressMax() const override;
    void SetProgressMax(int64_t max) override;
    int64_t ProgressPosition() const override;
    void SetProgressPosition(int64_t position) override;
    int ClientHeight() const override;
    void SetClientHeight(int height) override;
    void RepaintTopBar() override;
    void Close() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    void WireHandlers();
    // Runs a handler; an error that escapes it is shown, as the application's last resort.
    template <typename F>
    void Guarded(F&& handler);
    QWidget* Widget(Control c) const;
    // Runs `work` on a thread of its own, with the buttons that would start another run disabled;
    // `done` gets its outcome back on the window's thread. The window keeps repainting meanwhile.
    void RunInBackground(std::function<std::function<void()>(transfer::Progress&)> work);
    void StartTransfer();
    void StartConnectionTest();

    std::unique_ptr<QtUserInterface> ownUi_;
    IUserInterface* ui_;
    std::unique_ptr<Clock> ownClock_;
    const Clock* clock_ = nullptr;
    std::unique_ptr<TMainForm> form_;
    std::thread worker_;
    bool busy_ = false;
    bool closeWhenDone_ = false;
    transfer::StopRequest stop_;
    QAction* historyAction_ = nullptr;

    QFrame* Panel1 = nullptr;
    TStatusLight* StatusLight1 = nullptr;
    QLabel* StatusLabel = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QLineEdit *Edit1 = nullptr, *Edit2 = nullptr, *Edit3 = nullptr, *Edit4 = nullptr;
    QCheckBox* CheckBox4 = nullptr;
    QLineEdit* edProxyServer = nullptr;
    QSpinBox* edProxyPort = nullptr;
    QPushButton* SpeedButton7 = nullptr;
    QRadioButton *RadioButton1 = nullptr, *RadioButton2 = nullptr;
    QComboBox* ComboBox2 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QFrame* Panel2 = nullptr;
    QPushButton* SpeedButton5 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QPushButton* CancelBtn = nullptr;
    QLabel* DatabaseLabel = nullptr;
    QPushButton* DatabaseButton = nullptr;
    std::string database_;           // the full text behind DatabaseLabel
    std::string radioButton2Hint_;   // RadioButton2's hint: the stored dial-up entry, never shown
    bool centred_ = false;
    int64_t progressMax_ = 100;  // QProgressBar holds int; byte counts may exceed it
    int64_t progressPosition_ = 0;
};

}  // namespace tidoran::app
