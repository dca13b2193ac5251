/*
 * Shows the transfer history and the timer's state. The constructor opens the history file once,
 * when it exists, and fills the runs table with one row per run, storing each run's id in the
 * first cell. Selecting a row calls ShowSmsOf, which asks the same open history for that run's SMS
 * and lays them out with one column per field key. The timer label shows TimerStateText of an
 * answer passed in, or of one that QueryTimerInBackground fetches on a detached thread and posts
 * back to the window's thread. Read errors go to the note label rather than out of the dialog.
 */
#include "app/qt/history_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "app/history_cli.h"
#include "history/history.h"

namespace tidoran::app {

namespace {

// Each wait is bounded separately: start, finish, and the reap after a kill, so a hung systemctl
// holds its thread at most about 9 seconds.
constexpr int kTimerWaitMs = 3000;
// A column as wide as its longest text would push the others out of the window: a long message or
// SMS text is cut at this width and shown whole as the cell's tool tip.
constexpr int kMaxColumnWidth = 320;
// kMinWidth is a floor for the dialog's width, and kHeight its starting height; both are then
// capped at 90% of the screen.
constexpr int kMinWidth = 560, kHeight = 480;

QString Q(const std::string& s) { return QString::fromStdString(s); }

QTableWidgetItem* Item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // ItemIsEditable is left out, so cells can be selected but not edited.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setToolTip(text);
    return item;
}

// Columns sized to their texts, none wider than kMaxColumnWidth; the width the table needs to show
// them all without scrolling.
int FitColumns(QTableWidget* table) {
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);  // a wide column scrolls smoothly
    table->resizeColumnsToContents();
    // The count starts with both frame edges and the vertical scroll bar. With a frame of 1, a bar
    // of 15 and columns of 100 and 400, the second column is cut to 320 and the result is 2 + 15 +
    // 100 + 320 = 437.
    int width = 2 * table->frameWidth() + table->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < table->columnCount(); ++c) {
        if (table->columnWidth(c) > kMaxColumnWidth) table->setColumnWidth(c, kMaxColumnWidth);
        width += table->columnWidth(c);
    }
    return width;
}

}  // namespace

std::optional<std::string> QueryTimer() {
    QProcess p;
    // Standard error is kept apart, so only the properties reach TimerStateText.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("show"),
                                          QStringLiteral("tidoran-sms.timer"), QStringLiteral("-p"),
                                          QStringLiteral("ActiveState"), QStringLiteral("-p"),
                                          QStringLiteral("NextElapseUSecRealtime")});
    // Nothing when systemctl cannot be started, for example when it is not installed.
    if (!p.waitForStarted(kTimerWaitMs)) return std::nullopt;
    if (!p.waitForFinished(kTimerWaitMs)) {
        // The hung process is killed and then waited for, so that it is reaped before the QProcess
        // is destroyed.
        p.kill();
        p.waitForFinished(kTimerWaitMs);
        return std::nullopt;
    }
    // A crash or a non-zero exit counts as no answer.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    // The output is capped at 4096 bytes.
    return p.readAllStandardOutput().left(4096).toStdString();
}

void THistoryDialog::QueryTimerInBackground() {
    timer_->setText(QString::fromUtf8("Schemalagda överföringar: frågar systemd..."));
    // The QPointer becomes null once the dialog is destroyed; it is tested only on the window's
    // thread.
    QPointer<THistoryDialog> dialog(this);
    // Detached: the query is bounded in time, and an answer that comes after the dialog closed is
    // dropped on the window's thread.
    std::thread([dialog] {
        const std::string text = TimerStateText(QueryTimer());
        // qApp is the context, so the call still reaches the window's thread after the dialog is
        // gone, where the null check drops it.
        QMetaObject::invokeMethod(
            qApp, [dialog, text] {
                if (dialog) dialog->timer_->setText(Q(text));
            },
            Qt::QueuedConnection);
    }).detach();
}

THistoryDialog::THistoryDialog(QWidget* parent, const std::filesystem::path& file,
                               const std::optional<std::string>& timer)
    : QDialog(parent), file_(file) {
    setObjectName("HistoryDialog");
    setWindowTitle(QString::fromUtf8("Historik"));
    auto* layout = new QVBoxLayout(this);
    timer_ = new QLabel(Q(TimerStateText(timer)), this);
    timer_->setObjectName("TimerLabel");
    layout->addWidget(timer_);
    note_ = new QLabel(this);
    note_->setObjectName("NoteLabel");
    note_->setWordWrap(true);
    // The note stays hidden until a read fails.
    note_->hide();
    layout->addWidget(note_);

    runs_ = new QTableWidget(this);
    runs_->setObjectName("RunsTable");
    const QStringList headers = {"Nr", "Start", "Slut", "Användare", "Resultat", "SMS", "Passerade borttagna",
                                 "Byte", "Gateway", "Meddelande"};
    runs_->setColumnCount(static_cast<int>(headers.size()));
    runs_->setHorizontalHeaderLabels(headers);
    runs_->setSelectionBehavior(QAbstractItemView::SelectRows);
    runs_->setSelectionMode(QAbstractItemView::SingleSelection);
    runs_->verticalHeader()->hide();
    runs_->horizontalHeader()->setStretchLastSection(true);
    // With stretches of 3 and 2, the runs table takes three fifths of the spare height.
    layout->addWidget(runs_, 3);

    sms_ = new QTableWidget(this);
    sms_->setObjectName("SmsTable");
    sms_->verticalHeader()->hide();
    layout->addWidget(new QLabel(QString::fromUtf8("SMS i den valda överföringen:"), this));
    layout->addWidget(sms_, 2);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QString::fromUtf8("Stäng"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    std::vector<history::Run> list;
    std::error_code ec;
    // A missing file leaves history_ unset and both tables empty, with no note. An error from
    // symlink_status counts as no file.
    if (std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) {
        try {
            // If opening throws, history_ stays unset and ShowSmsOf does nothing. If Runs throws
            // after the file opened, history_ stays open for the SMS.
            list = history_.emplace(file_).Runs();
        } catch (const std::exception& e) {
            note_->setText(QString::fromUtf8("Historiken kan inte läsas: ") + Q(e.what()));
            note_->show();
        }
    }
    runs_->setRowCount(static_cast<int>(list.size()));
    for (int row = 0; row < static_cast<int>(list.size()); ++row) {
        const history::Run& r = list[static_cast<size_t>(row)];
        const QString cells[] = {QString::number(r.id), Q(r.start), Q(r.end), Q(r.user),
                                 QString::fromUtf8(history::OutcomeText(r.outcome)), QString::number(r.smsSent),
                                 QString::number(r.passedRemoved), QString::number(r.bytesUploaded),
                                 Q(r.gatewayHost), Q(Printable(r.message))};
        for (int col = 0; col < static_cast<int>(std::size(cells)); ++col) runs_->setItem(row, col, Item(cells[col]));
        // ShowSmsOf reads the id back from this role rather than parsing the cell's text.
        runs_->item(row, 0)->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(r.id));
    }
    // Only the runs' columns set the dialog's width; the SMS table is fitted later and does not
    // resize the dialog.
    const int tableWidth = FitColumns(runs_);
    // The handler is connected before selectRow, so the first run's SMS show at once.
    connect(runs_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) { ShowSmsOf(row); });
    if (!list.empty()) runs_->selectRow(0);

    // As wide as the runs' columns, within the screen; what is wider still scrolls inside its table.
    // The parent centres the dialog over itself when it is shown.
    const QMargins margins = layout->contentsMargins();
    // For example, a table width of 900 with margins of 9 and 9 gives 918; on a screen 1000 wide,
    // the width is then capped at 900.
    int width = std::max(kMinWidth, tableWidth + margins.left() + margins.right());
    int height = kHeight;
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        width = std::min(width, area.width() * 9 / 10);
        height = std::min(height, area.height() * 9 / 10);
    }
    resize(width, height);
}

void THistoryDialog::ShowSmsOf(int row) {
    // Clearing items and setting both counts to zero leaves an empty table when the row is invalid
    // or the read fails.
    sms_->clear();
    sms_->setRowCount(0);
    sms_->setColumnCount(0);
    // Row is -1 when the selection is cleared.
    if (row < 0 || !runs_->item(row, 0) || !history_) return;
    std::vector<history::Fields> list;
    try {
        list = history_->SmsOf(runs_->item(row, 0)->data(Qt::UserRole).toLongLong());
    } catch (const std::exception& e) {
        note_->setText(QString::fromUtf8("Historiken kan inte läsas: ") + Q(e.what()));
        note_->show();
        return;
    }
    // One column per key, in the order the keys first appear.
    std::map<std::string, int> column;
    QStringList headers;
    for (const auto& fields : list)
        for (const auto& kv : fields)
            if (column.emplace(kv.first, static_cast<int>(headers.size())).second) headers << Q(Printable(kv.first));
    sms_->setColumnCount(static_cast<int>(headers.size()));
    sms_->setHorizontalHeaderLabels(headers);
    sms_->setRowCount(static_cast<int>(list.size()));
    for (int r = 0; r < static_cast<int>(list.size()); ++r)
        for (const auto& [key, value] : list[static_cast<size_t>(r)])
            sms_->setItem(r, column[key], Item(Q(Printable(value))));
    // The returned width is not used here.
    FitColumns(sms_);
}

}  // namespace tidoran::app
