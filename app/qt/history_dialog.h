#pragma once
// "Historik...": the transfer history in a table, each run's SMS below it, and whether unattended
// runs are on.
#include <QDialog>
#include <filesystem>
#include <optional>
#include <string>

#include "history/history.h"

class QLabel;
class QTableWidget;

namespace tidoran::app {

// The answer of `systemctl --user show tidoran-sms.timer ...`, or nothing when there is no
// systemd to ask or it does not answer within a few seconds.
std::optional<std::string> QueryTimer();

class THistoryDialog final : public QDialog {
public:
    THistoryDialog(QWidget* parent, const std::filesystem::path& file, const std::optional<std::string>& timer);

    QTableWidget* runs() const { return runs_; }
    QTableWidget* sms() const { return sms_; }
    QLabel* timer() const { return timer_; }
    // Asks systemd for the timer on a thread of its own (it may take seconds) and shows the answer
    // when it comes; the dialog stays usable meanwhile.
    void QueryTimerInBackground();

private:
    void ShowSmsOf(int row);

    std::filesystem::path file_;
    std::optional<history::History> history_;  // opened once, for the runs and each run's SMS
    QLabel* timer_ = nullptr;
    QLabel* note_ = nullptr;
    QTableWidget* runs_ = nullptr;
    QTableWidget* sms_ = nullptr;
};

}  // namespace tidoran::app
