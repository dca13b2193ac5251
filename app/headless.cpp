#include "app/headless.h"

#include <algorithm>
#include <ostream>

#include "transfer/customer.h"
#include "common/text.h"

namespace tidoran::app {

void ApplyDesignedPresets(IMainView& view) {
    view.SetText(Control::StatusLabel, "Idle...");
    // The identity provisioned on this computer, else the build's presets; empty when the
    // provisioned file cannot be read, so that no run goes out under another identity.
    const transfer::CustomerIdentity customer = transfer::LoadCustomer().identity;
    view.SetText(Control::Edit3, customer.name);
    view.SetText(Control::Edit4, customer.runningNumber);
    view.SetText(Control::Edit2, customer.customerNumber);
    view.SetText(Control::Edit1, customer.password);
    for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4, Control::edProxyServer,
                      Control::edProxyPort, Control::ComboBox2})
        view.SetEnabled(c, false);
    view.SetText(Control::edProxyServer, "");
    view.SetPortValue(80);
    view.SetChecked(Control::CheckBox1, false);
    view.SetChecked(Control::CheckBox4, false);
    view.SetChecked(Control::RadioButton1, true);
    view.SetLit(false);
    view.SetProgressPosition(0);
}

HeadlessView::HeadlessView() { ApplyDesignedPresets(*this); }

std::string HeadlessView::Text(Control c) const {
    if (c == Control::ComboBox2)
        return itemIndex_ >= 0 && itemIndex_ < static_cast<int>(items_.size()) ? items_[itemIndex_] : std::string();
    if (c == Control::edProxyPort) return std::to_string(port_);
    auto it = controls_.find(c);
    return it == controls_.end() ? std::string() : it->second.text;
}

void HeadlessView::SetText(Control c, const std::string& text) {
    controls_[c].text = text;
    if (c == Control::StatusLabel) {
        // A long transfer sets the status line once per block read: only the last texts are kept.
        if (statusHistory.size() >= kStatusHistoryLimit) statusHistory.erase(statusHistory.begin());
        statusHistory.push_back(text);
    }
}

bool HeadlessView::Checked(Control c) const {
    auto it = controls_.find(c);
    return it != controls_.end() && it->second.checked;
}

void HeadlessView::SetChecked(Control c, bool checked) {
    controls_[c].checked = checked;
    if (checked && c == Control::RadioButton1) controls_[Control::RadioButton2].checked = false;
    if (checked && c == Control::RadioButton2) controls_[Control::RadioButton1].checked = false;
}

bool HeadlessView::Enabled(Control c) const {
    auto it = controls_.find(c);
    return it == controls_.end() || it->second.enabled;
}

void HeadlessView::SetEnabled(Control c, bool enabled) { controls_[c].enabled = enabled; }

std::string HeadlessView::Hint(Control c) const {
    auto it = controls_.find(c);
    return it == controls_.end() ? std::string() : it->second.hint;
}

void HeadlessView::SetHint(Control c, const std::string& hint) { controls_[c].hint = hint; }

void HeadlessView::SetPortValue(int value) { port_ = std::clamp(value, 1, 100000); }

void HeadlessView::ClearItems() {
    items_.clear();
    itemIndex_ = -1;
}

void HeadlessView::SetItemIndex(int index) {
    itemIndex_ = index >= 0 && index < static_cast<int>(items_.size()) ? index : -1;
}

std::string MessageForDisplay(const std::string& text) {
    // Messages carry text from the network (a gateway's reply): no escape sequence of it may reach
    // a terminal or a label.
    std::string out = text::ReplaceControlCharacters(text);
    std::replace(out.begin(), out.end(), '\r', '\n');
    return out;
}

std::string WithPriority(const std::string& text, const char* priority) {
    std::string out;
    text::ForEachLine(text, [&](std::string_view line) {
        if (!line.empty()) out.append(priority).append(line).append("\n");
    });
    return out;
}

std::string WithPriority(const std::string& text, bool failure) { return WithPriority(text, failure ? "<3>" : "<6>"); }

void ConsoleUserInterface::MessageBox(const std::string& text, const std::string& caption, MessageIcon,
                                      bool failure) {
    if (failure) ++failures_;
    const std::string block = caption + ": " + MessageForDisplay(text) + "\n\n";
    out_ << (journal_ ? WithPriority(block, failure) : block) << std::flush;
}

void ConsoleUserInterface::Warning(const std::string& text, const std::string& caption) {
    const std::string block = caption + ": " + MessageForDisplay(text) + "\n\n";
    out_ << (journal_ ? WithPriority(block, "<4>") : block) << std::flush;
}

}  // namespace tidoran::app
