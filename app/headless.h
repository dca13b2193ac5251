#pragma once
// The window without a display (control states held in memory), for the tests of the window's
// logic; and messages written to a stream, as the command line shows them.
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "app/view.h"
#include "common/text.h"

namespace tidoran::app {

// Puts the designed texts and states into a view's controls, the customer's identity in use among them.
void ApplyDesignedPresets(IMainView& view);

class HeadlessView final : public IMainView {
public:
    HeadlessView();

    std::string Text(Control c) const override;
    void SetText(Control c, const std::string& text) override;
    bool Checked(Control c) const override;
    void SetChecked(Control c, bool checked) override;
    bool Enabled(Control c) const override;
    void SetEnabled(Control c, bool enabled) override;
    std::string Hint(Control c) const override;
    void SetHint(Control c, const std::string& hint) override;
    int PortValue() const override { return port_; }
    void SetPortValue(int value) override;
    void ClearItems() override;
    void AddItem(const std::string& item) override { items_.push_back(item); }
    std::vector<std::string> Items() const override { return items_; }
    int ItemIndex() const override { return itemIndex_; }
    void SetItemIndex(int index) override;
    bool Lit() const override { return lit_; }
    void SetLit(bool lit) override { lit_ = lit; }
    int64_t ProgressMax() const override { return progressMax_; }
    void SetProgressMax(int64_t max) override { progressMax_ = max; }
    int64_t ProgressPosition() const override { return progressPosition_; }
    void SetProgressPosition(int64_t position) override { progressPosition_ = position; }
    int ClientHeight() const override { return height_; }
    void SetClientHeight(int height) override { height_ = height; }
    void RepaintTopBar() override { ++repaints_; }
    void Close() override { closed_ = true; }

    // What tests look at.
    static constexpr size_t kStatusHistoryLimit = 512;
    std::vector<std::string> statusHistory;  // the last texts the status line showed, in order
    int repaints() const { return repaints_; }
    bool closed() const { return closed_; }

private:
    struct State {
        std::string text, hint;
        bool checked = false;
        bool enabled = true;
    };
    std::map<Control, State> controls_;
    std::vector<std::string> items_;
    int itemIndex_ = -1;
    int port_ = 80;
    bool lit_ = false;
    int64_t progressMax_ = 100, progressPosition_ = 0;
    int height_ = 341;
    int repaints_ = 0;
    bool closed_ = false;
};

// Messages go to a stream, one block each, carriage returns as line ends. Never waits for input.
class ConsoleUserInterface final : public IUserInterface {
public:
    // `journal`: each line starts with its priority, "<3>" for failures and "<6>" otherwise.
    explicit ConsoleUserInterface(std::ostream& out, bool journal = false) : out_(out), journal_(journal) {}
    void MessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool failure) override;
    std::optional<std::string> OpenDatabaseDialog() override { return std::nullopt; }
    bool CanAskForDatabase() const override { return false; }
    void SetHourglass(bool) override {}
    void ProcessMessages() override {}

    // No failure, yet something to look at: "<4>" in the journal.
    void Warning(const std::string& text, const std::string& caption);

    int failures() const { return failures_; }

private:
    std::ostream& out_;
    bool journal_;
    int failures_ = 0;
};

// Each line of `text` with the journal's priority prefix; blank lines, which the journal would
// keep as empty entries, are left out.
std::string WithPriority(const std::string& text, bool failure);
std::string WithPriority(const std::string& text, const char* priority);  // "<4>", say

// "\r" as the message boxes use it, turned into line ends for a terminal or a Qt label; control
// characters other than line ends and tabs replaced (text::ReplaceControlCharacters).
std::string MessageForDisplay(const std::string& text);

}  // namespace tidoran::app
