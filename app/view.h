#pragma once
// What the program's logic needs of a window: the controls' texts, checked and enabled states, the
// status line, light and progress bar, the client height, message boxes, the file-open dialog and
// the hourglass. The Qt window and the command line each provide one.
#include <optional>
#include <string>
#include <vector>

namespace tidoran::app {

enum class Control {
    StatusLabel,
    Edit1,          // password
    Edit2,          // customer number
    Edit3,          // customer name
    Edit4,          // customer running number
    CheckBox1,      // "Visa inställningar"
    CheckBox4,      // "Använd Proxy Server"
    edProxyServer,
    edProxyPort,
    RadioButton1,   // "Alltid ansluten"
    RadioButton2,   // "Anslut via fjärranslutning:"
    ComboBox2,      // dial-up entries
    DatabaseLabel,  // the booking database in use
};

class IMainView {
public:
    virtual ~IMainView() = default;

    virtual std::string Text(Control c) const = 0;  // a combo box's text is its selected item's
    virtual void SetText(Control c, const std::string& text) = 0;
    // Setting a state never runs a handler; the logic runs the handlers that the change implies.
    virtual bool Checked(Control c) const = 0;
    virtual void SetChecked(Control c, bool checked) = 0;  // checking a radio button unchecks the other
    virtual bool Enabled(Control c) const = 0;
    virtual void SetEnabled(Control c, bool enabled) = 0;
    virtual std::string Hint(Control c) const = 0;
    virtual void SetHint(Control c, const std::string& hint) = 0;

    virtual int PortValue() const = 0;      // edProxyPort
    virtual void SetPortValue(int value) = 0;  // clamped to 1..100000

    virtual void ClearItems() = 0;  // ComboBox2
    virtual void AddItem(const std::string& item) = 0;
    virtual std::vector<std::string> Items() const = 0;
    virtual int ItemIndex() const = 0;  // -1: nothing selected
    virtual void SetItemIndex(int index) = 0;

    virtual bool Lit() const = 0;  // StatusLight1
    virtual void SetLit(bool lit) = 0;
    virtual int64_t ProgressMax() const = 0;  // ProgressBar1
    virtual void SetProgressMax(int64_t max) = 0;
    virtual int64_t ProgressPosition() const = 0;
    virtual void SetProgressPosition(int64_t position) = 0;

    virtual int ClientHeight() const = 0;
    virtual void SetClientHeight(int height) = 0;
    virtual void RepaintTopBar() = 0;
    virtual void Close() = 0;
};

enum class MessageIcon { Warning, Stop };

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    // A modal box; returns when the user has closed it. `failure` marks what the command line
    // counts as a failed run.
    virtual void MessageBox(const std::string& text, const std::string& caption, MessageIcon icon,
                            bool failure) = 0;
    // The full path of the picked database file, or nothing when the user cancelled.
    virtual std::optional<std::string> OpenDatabaseDialog() = 0;
    // False where no one can be asked (the command line): nothing to say when nothing was picked.
    virtual bool CanAskForDatabase() const { return true; }
    virtual void SetHourglass(bool on) = 0;
    virtual void ProcessMessages() = 0;
};

}  // namespace tidoran::app
