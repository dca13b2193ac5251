#include "app/qt/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QTranslator>
#include <QValidator>

#include <iostream>
#include <memory>

#include "transfer/record.h"

#include "app/headless.h"
#include "app/qt/history_dialog.h"

namespace tidoran::app {
namespace {

constexpr int kClientWidth = 295;
constexpr int kDesignedHeight = 341 + kDatabaseRowHeight;
constexpr int kTypedLength = 10;  // characters the user may type into an identity field
constexpr int kBottomBarHeight = 41;
constexpr const char* kHintCustomerName = "Skriv det Kundnamn som erhållits av Verdalund";
constexpr const char* kHintCustomerNumber = "Skriv det kundnummer som erhållits av Verdalund";
constexpr const char* kHintStart = "Starta uppdateringen omedelbart";

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }

template <typename W>
W* Make(QWidget* parent, const char* name, int x, int y, int w = -1, int h = -1) {
    auto* widget = new W(parent);
    widget->setObjectName(name);
    if (w < 0) {
        widget->adjustSize();
        widget->move(x, y);
    } else {
        widget->setGeometry(x, y, w, h);
    }
    return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(name);
    label->adjustSize();
    label->move(x, y);
    return label;
}

void SetBackground(QWidget* w, QPalette::ColorRole role, const QColor& color) {
    QPalette p = w->palette();
    p.setColor(role, color);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// Limits what the user types, not what the program puts in: setMaxLength would cut a provisioned
// value, and the window would then send another identity than the command line.
class TypingLimit final : public QValidator {
public:
    TypingLimit(int length, QObject* parent) : QValidator(parent), length_(length) {}
    State validate(QString& input, int&) const override { return input.size() <= length_ ? Acceptable : Invalid; }

private:
    int length_;
};

// A password shown as '*', as the window was designed, rather than the style's own dot.
class StarPasswordStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Keeps a fixed-width text inside its control when the face in use is wider than Tahoma: the
// text gets a smaller size rather than being cut.
void FitText(QWidget* w) {
    QFont font = w->font();
    while (w->sizeHint().width() > w->width() && font.pixelSize() > 8) {
        font.setPixelSize(font.pixelSize() - 1);
        w->setFont(font);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TStatusLight::TStatusLight(QWidget* parent) : QWidget(parent) {}

void TStatusLight::setLit(bool lit) {
    if (lit_ == lit) return;
    lit_ = lit;
    repaint();  // at once: the thread may stay busy for a while
}

void TStatusLight::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(0, 0, w, h, lit_ ? QColor(0x00, 0xFF, 0x00) : QColor(0x00, 0x64, 0x00));
    p.setPen(Qt::white);
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(0, 0, 0, h - 1);
    p.setPen(Qt::gray);
    p.drawLine(0, h - 1, w - 1, h - 1);
    p.drawLine(w - 1, 0, w - 1, h - 1);
}

// ---------------------------------------------------------------------------------------------

void CentreOver(QWidget* dialog, QWidget* over) {
    QRect area;
    if (over && over->isVisible()) {
        area = over->frameGeometry();
    } else {
        QScreen* screen = over ? over->screen() : nullptr;
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        area = screen->availableGeometry();
    }
    const QSize size = dialog->frameGeometry().size();
    dialog->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

namespace {

// A message box that takes its size when shown, and is centred then: over the main window, or on
// the screen when the window is not shown yet (the start-up's own messages come before it).
class CentredMessageBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        CentreOver(this, parentWidget());
    }
};

// The same for a dialog whose size is known before it is shown.
class CentreWhenShown final : public QObject {
public:
    CentreWhenShown(QWidget* dialog, QWidget* over) : QObject(dialog), over_(over) { dialog->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) CentreOver(static_cast<QWidget*>(watched), over_);
        return false;
    }

private:
    QWidget* over_;
};

}  // namespace

void QtUserInterface::MessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool) {
    CentredMessageBox box(icon == MessageIcon::Stop ? QMessageBox::Critical : QMessageBox::Warning, Q(caption),
                          Q(MessageForDisplay(text)), QMessageBox::Ok, parent_);
    box.exec();
}

std::unique_ptr<QFileDialog> MakeDatabaseDialog(QWidget* parent) {
    auto dialog = std::make_unique<QFileDialog>(parent);
    // Qt's own dialog, so that it speaks Swedish with the rest of the window whatever the desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setLocale(QLocale(QLocale::Swedish, QLocale::Sweden));
    dialog->setWindowTitle(QString::fromUtf8("Välj bokningsdatabasen"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({"SQLite-databaser (*.db *.sqlite *.sqlite3)", "Alla filer (*)"});
    // Qt's Swedish catalogue lacks some of the dialog's own words.
    dialog->setLabelText(QFileDialog::LookIn, "Leta i:");
    dialog->setLabelText(QFileDialog::FileName, "Filnamn:");
    dialog->setLabelText(QFileDialog::FileType, "Filer av typen:");
    dialog->setLabelText(QFileDialog::Accept, QString::fromUtf8("Öppna"));
    dialog->setLabelText(QFileDialog::Reject, "Avbryt");
    return dialog;
}

std::optional<std::string> QtUserInterface::OpenDatabaseDialog() {
    const std::unique_ptr<QFileDialog> dialog = MakeDatabaseDialog(parent_);
    new CentreWhenShown(dialog.get(), parent_);  // owned by the dialog
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
    return S(dialog->selectedFiles().first());
}

bool LoadSwedishQtTranslations(QCoreApplication& app) {
    // The window is Swedish whatever the user's locale: Qt's own texts (the file dialog's buttons
    // and labels, the message boxes' OK) follow it.
    // Debian's Swedish set has Qt's texts in qt_sv rather than qtbase_sv.
    const QLocale swedish(QLocale::Swedish, QLocale::Sweden);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalog : {"qtbase", "qt"}) {
        auto translator = std::make_unique<QTranslator>(&app);
        if (translator->load(swedish, catalog, "_", folder) && QCoreApplication::installTranslator(translator.get())) {
            translator.release();  // the application owns it
            return true;
        }
    }
    return false;
}

void SetUpApplication(QApplication& app) {
    // Only the name: a display name would be appended to every window title by the platform.
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QGuiApplication::setDesktopFileName("tidoran-sms");  // matches the window to its desktop entry
    LoadSwedishQtTranslations(app);
}

void QtUserInterface::SetHourglass(bool on) {
    if (on) QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

void QtUserInterface::ProcessMessages() { QCoreApplication::processEvents(); }

// ---------------------------------------------------------------------------------------------

TMainWindow::TMainWindow(IUserInterface* ui, const Clock* clock, std::optional<FormEnvironment> env)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint) {
    setObjectName("MainForm");
    setWindowTitle(QString::fromUtf8(kCaption));
    // Tahoma 8 points is 11 pixels at 96 dpi; the controls' places are in pixels, so the text is too.
    // Without Tahoma, the metric-compatible Liberation Sans or a condensed face keeps the texts inside.
    QFont font;
    font.setFamilies({"Tahoma", "Liberation Sans", "DejaVu Sans Condensed", "DejaVu Sans"});
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(kClientWidth, kDesignedHeight);
    BuildControls();

    if (!ui) {
        ownUi_ = std::make_unique<QtUserInterface>(this);
        ui = ownUi_.get();
    }
    ui_ = ui;
    if (!clock) {
        ownClock_ = std::make_unique<SystemClock>();
        clock = ownClock_.get();
    }
    clock_ = clock;
    form_ = std::make_unique<TMainForm>(*this, *ui_, *clock, env ? *env : FormEnvironment::FromProcess());
    WireHandlers();
}

TMainWindow::~TMainWindow() {
    // The run's own deadlines bound this wait; its last report to the window is dropped with it.
    stop_.requested = true;
    if (worker_.joinable()) worker_.join();
}

namespace {

// A run's progress, passed on to the window's thread as queued calls. Each call carries what it
// needs by value: it may run after this object, which lives on the run's thread, is gone.
class QueuedProgress final : public transfer::Progress {
public:
    QueuedProgress(QObject* receiver, IMainView& view) : receiver_(receiver), view_(&view) {}
    void Status(const std::string& text) override {
        Post([view = view_, text] { ViewProgress(*view).Status(text); });
    }
    void ToggleLight() override {
        Post([view = view_] { ViewProgress(*view).ToggleLight(); });
    }
    void SetLit(bool lit) override {
        Post([view = view_, lit] { view->SetLit(lit); });
    }
    void SetProgressMax(int64_t max) override {
        Post([view = view_, max] { view->SetProgressMax(max); });
    }
    void SetProgressPosition(int64_t position) override {
        Post([view = view_, position] { view->SetProgressPosition(position); });
    }

private:
    template <typename F>
    void Post(F&& f) {
        // The window is the context: a call still queued when it is gone is dropped.
        QMetaObject::invokeMethod(receiver_, std::forward<F>(f), Qt::QueuedConnection);
    }
    QObject* receiver_;
    IMainView* view_;
};

}  // namespace

void TMainWindow::RunInBackground(std::function<std::function<void()>(transfer::Progress&)> work) {
    if (busy_) return;  // a second click while a run is under way starts nothing
    busy_ = true;
    stop_.requested = false;
    for (QWidget* w : {static_cast<QWidget*>(SpeedButton5), static_cast<QWidget*>(SpeedButton7),
                       static_cast<QWidget*>(DatabaseButton)})
        w->setEnabled(false);
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, work = std::move(work)] {
        QueuedProgress progress(this, *this);
        std::function<void()> done = work(progress);
        QMetaObject::invokeMethod(
            this,
            [this, done = std::move(done)] {
                worker_.join();
                busy_ = false;
                for (QWidget* w : {static_cast<QWidget*>(SpeedButton5), static_cast<QWidget*>(SpeedButton7),
                                   static_cast<QWidget*>(DatabaseButton)})
                    w->setEnabled(true);
                if (closeWhenDone_) {
                    close();
                    return;
                }
                Guarded(done);
            },
            Qt::QueuedConnection);
    });
}

void TMainWindow::StartTransfer() {
    if (busy_) return;
    form_->BeginTransfer();
    const transfer::TransferConfig config = form_->MakeTransferConfig();
    const std::filesystem::path historyFile = form_->HistoryFile;
    const Clock* clock = clock_;
    const transfer::StopRequest* stop = &stop_;
    RunInBackground([this, config, historyFile, clock, stop](transfer::Progress& progress) -> std::function<void()> {
        auto result = std::make_shared<transfer::TransferResult>(transfer::RunTransfer(config, *clock, progress, stop));
        // Recorded when the work ends, not when its messages have been clicked away.
        transfer::RecordRun(*result, CurrentUserName(), historyFile, history::ReadRetention(), std::cerr);
        return [this, result] { form_->ShowTransferResult(*result); };
    });
}

void TMainWindow::StartConnectionTest() {
    if (busy_) return;
    const transfer::TransferConfig config = form_->MakeTransferConfig();
    const Clock* clock = clock_;
    RunInBackground([this, config, clock](transfer::Progress& progress) -> std::function<void()> {
        auto messages = std::make_shared<std::vector<transfer::Message>>(transfer::TestConnection(config, *clock, progress));
        return [this, messages] { form_->ShowMessages(*messages); };
    });
}

void TMainWindow::closeEvent(QCloseEvent* event) {
    if (busy_) {
        // Waits for the run's safe point: an upload under way has its reply awaited, so that its
        // bookings are neither lost nor sent twice.
        closeWhenDone_ = true;
        stop_.requested = true;
        SetText(Control::StatusLabel, "Väntar på att överföringen avslutas...");
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TMainWindow::showEvent(QShowEvent* event) {
    // Centred once, at the size start-up left it: centring the designed height and shrinking
    // afterwards would leave the window high above the centre.
    if (!centred_ && !event->spontaneous()) {
        centred_ = true;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - rect().center());
        }
    }
    QWidget::showEvent(event);
}

void TMainWindow::BuildControls() {
    Panel1 = Make<QFrame>(this, "Panel1", 0, 0, kClientWidth, 26);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Raised);
    Panel1->setAutoFillBackground(true);
    StatusLight1 = Make<TStatusLight>(Panel1, "StatusLight1", 8, 6, 13, 13);
    MakeLabel(Panel1, "Label1", "Status:", 28, 6);
    StatusLabel = Make<QLabel>(Panel1, "StatusLabel", 66, 6, 132, 13);
    StatusLabel->setText("Idle...");
    ProgressBar1 = Make<QProgressBar>(Panel1, "ProgressBar1", 202, 4, 87, 17);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    auto* GroupBox6 = Make<QGroupBox>(this, "GroupBox6", 8, 32, 281, 113);
    GroupBox6->setTitle(QString::fromUtf8("Användaruppgifter"));
    MakeLabel(GroupBox6, "Label2", "Kundnamn:", 8, 24);
    Edit3 = Make<QLineEdit>(GroupBox6, "Edit3", 80, 20, 145, 21);
    Edit4 = Make<QLineEdit>(GroupBox6, "Edit4", 232, 20, 41, 21);
    MakeLabel(GroupBox6, "Label5", "Kundnummer:", 8, 56);
    Edit2 = Make<QLineEdit>(GroupBox6, "Edit2", 80, 52, 193, 21);
    MakeLabel(GroupBox6, "Label8", "Lösenord:", 8, 88);
    Edit1 = Make<QLineEdit>(GroupBox6, "Edit1", 80, 84, 193, 21);
    Edit1->setEchoMode(QLineEdit::Password);
    auto* passwordStyle = new StarPasswordStyle;
    passwordStyle->setParent(Edit1);  // setStyle does not take it over
    Edit1->setStyle(passwordStyle);
    Edit3->setToolTip(QString::fromUtf8(kHintCustomerName));
    Edit4->setToolTip(QString::fromUtf8(kHintCustomerName));
    Edit2->setToolTip(QString::fromUtf8(kHintCustomerNumber));
    Edit1->setToolTip(QString::fromUtf8(kHintCustomerNumber));
    SetBackground(Edit2, QPalette::Base, QColor(0xC0, 0xC0, 0xC0));
    SetBackground(Edit1, QPalette::Base, QColor(0xC0, 0xC0, 0xC0));
    for (QLineEdit* e : {Edit1, Edit2, Edit3, Edit4}) {
        e->setValidator(new TypingLimit(kTypedLength, e));
        // Disabled so that the user cannot change them, yet meant to be read: the style's grey
        // disabled text is unreadable on the silver background.
        QPalette p = e->palette();
        p.setColor(QPalette::Disabled, QPalette::Text, p.color(QPalette::Active, QPalette::Text));
        e->setPalette(p);
    }

    auto* GroupBox5 = Make<QGroupBox>(this, "GroupBox5", 8, 152, 281, 113);
    GroupBox5->setTitle("Anslutning till Internet");
    auto* GroupBox7 = Make<QGroupBox>(GroupBox5, "GroupBox7", 8, 20, 265, 45);
    MakeLabel(GroupBox7, "Label4", "Server:", 8, 20);
    edProxyServer = Make<QLineEdit>(GroupBox7, "edProxyServer", 48, 16, 89, 21);
    MakeLabel(GroupBox7, "Label7", "Port:", 160, 20);
    edProxyPort = Make<QSpinBox>(GroupBox7, "edProxyPort", 187, 16, 72, 22);
    edProxyPort->setRange(1, 100000);
    edProxyPort->setValue(80);
    const QColor buttonFace = palette().color(QPalette::Button);
    SetBackground(edProxyServer, QPalette::Base, buttonFace);
    SetBackground(edProxyPort, QPalette::Base, buttonFace);
    // The check box sits on the frame's upper edge as its title.
    CheckBox4 = new QCheckBox(QString::fromUtf8("Använd Proxy Server"), GroupBox5);
    CheckBox4->setObjectName("CheckBox4");
    CheckBox4->adjustSize();
    CheckBox4->move(16, 17);
    CheckBox4->setAutoFillBackground(true);
    CheckBox4->raise();
    SpeedButton7 = Make<QPushButton>(GroupBox5, "SpeedButton7", 147, 66, 127, 22);
    SpeedButton7->setText("Testa anslutning");
    SpeedButton7->setFlat(true);
    SpeedButton7->setToolTip(QString::fromUtf8(kHintStart));
    RadioButton1 = Make<QRadioButton>(GroupBox5, "RadioButton1", 8, 72, 89, 17);
    RadioButton1->setText("Alltid ansluten");
    RadioButton2 = Make<QRadioButton>(GroupBox5, "RadioButton2", 8, 88, 137, 17);
    RadioButton2->setText(QString::fromUtf8("Anslut via fjärranslutning:"));
    ComboBox2 = Make<QComboBox>(GroupBox5, "ComboBox2", 146, 86, 129, 21);
    ComboBox2->setEditable(false);

    BitBtn2 = Make<QPushButton>(this, "BitBtn2", 8, 272, 281, 25);
    BitBtn2->setText(QString::fromUtf8("Spara inställningar"));

    // Not of the designed window: the booking database in use, and a way to choose another.
    MakeLabel(this, "Label9", "Databas:", 8, 305);
    DatabaseLabel = Make<QLabel>(this, "DatabaseLabel", 56, 305, 132, 13);
    DatabaseButton = Make<QPushButton>(this, "DatabaseButton", 192, 301, 97, 22);
    DatabaseButton->setText("Byt databas...");

    Panel2 = Make<QFrame>(this, "Panel2", 0, kDesignedHeight - kBottomBarHeight, kClientWidth, kBottomBarHeight);
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Raised);
    Panel2->setAutoFillBackground(true);
    SpeedButton5 = Make<QPushButton>(Panel2, "SpeedButton5", 7, 8, 110, 25);
    SpeedButton5->setText(QString::fromUtf8("Överför SMS nu"));
    SpeedButton5->setToolTip(QString::fromUtf8(kHintStart));
    SpeedButton5->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    CheckBox1 = Make<QCheckBox>(Panel2, "CheckBox1", 121, 13, 102, 17);
    CheckBox1->setText(QString::fromUtf8("Visa inställningar"));
    CancelBtn = Make<QPushButton>(Panel2, "CancelBtn", 224, 8, 65, 25);
    CancelBtn->setText(QString::fromUtf8("Stäng"));
    CancelBtn->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    Panel2->raise();  // the bottom bar covers the settings when the window is short
    for (QWidget* box : {static_cast<QWidget*>(RadioButton1), static_cast<QWidget*>(RadioButton2),
                         static_cast<QWidget*>(CheckBox1), static_cast<QWidget*>(CheckBox4)})
        FitText(box);

    ApplyDesignedPresets(*this);
}

template <typename F>
void TMainWindow::Guarded(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ui_->MessageBox(e.what(), "Error", MessageIcon::Stop, true);
    }
}

void TMainWindow::WireHandlers() {
    connect(SpeedButton5, &QPushButton::clicked, this, [this] { Guarded([this] { StartTransfer(); }); });
    connect(SpeedButton7, &QPushButton::clicked, this, [this] { Guarded([this] { StartConnectionTest(); }); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { Guarded([this] { form_->BitBtn2Click(); }); });
    connect(CheckBox1, &QCheckBox::clicked, this, [this] { Guarded([this] { form_->CheckBox1Click(); }); });
    // On a change of state only: clicking the option already selected changes nothing. The
    // program's own changes come with the signals blocked (SetChecked).
    connect(RadioButton2, &QRadioButton::toggled, this, [this](bool on) {
        if (on) Guarded([this] { form_->RadioButton2Click(); });
    });
    connect(DatabaseButton, &QPushButton::clicked, this, [this] { Guarded([this] { form_->DatabaseButtonClick(); }); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { Guarded([this] { form_->CancelBtnClick(); }); });

    // The designed controls fill the window: the history opens from its context menu instead.
    historyAction_ = new QAction(QString::fromUtf8("Historik..."), this);
    historyAction_->setObjectName("HistoryAction");
    historyAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    historyAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(historyAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(historyAction_, &QAction::triggered, this, [this] {
        THistoryDialog dialog(this, history::DefaultFile(), std::nullopt);
        dialog.QueryTimerInBackground();
        dialog.exec();
    });
}

void TMainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        CancelBtn->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

QWidget* TMainWindow::control(const char* objectName) const { return findChild<QWidget*>(objectName); }

QWidget* TMainWindow::Widget(Control c) const {
    switch (c) {
        case Control::StatusLabel: return StatusLabel;
        case Control::Edit1: return Edit1;
        case Control::Edit2: return Edit2;
        case Control::Edit3: return Edit3;
        case Control::Edit4: return Edit4;
        case Control::CheckBox1: return CheckBox1;
        case Control::CheckBox4: return CheckBox4;
        case Control::edProxyServer: return edProxyServer;
        case Control::edProxyPort: return edProxyPort;
        case Control::RadioButton1: return RadioButton1;
        case Control::RadioButton2: return RadioButton2;
        case Control::ComboBox2: return ComboBox2;
        case Control::DatabaseLabel: return DatabaseLabel;
    }
    return nullptr;
}

std::string TMainWindow::Text(Control c) const {
    if (c == Control::DatabaseLabel) return database_;
    QWidget* w = Widget(c);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return S(e->text());
    if (auto* l = qobject_cast<QLabel*>(w)) return S(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return S(b->text());
    if (auto* cb = qobject_cast<QComboBox*>(w)) return cb->currentIndex() < 0 ? std::string() : S(cb->currentText());
    if (auto* sp = qobject_cast<QSpinBox*>(w)) return std::to_string(sp->value());
    return {};
}

void TMainWindow::SetText(Control c, const std::string& text) {
    if (c == Control::DatabaseLabel) {
        // A long path loses its middle, not its file name; the whole of it is the label's tooltip.
        database_ = text;
        DatabaseLabel->setText(DatabaseLabel->fontMetrics().elidedText(Q(text), Qt::ElideMiddle, DatabaseLabel->width()));
        DatabaseLabel->setToolTip(Q(text));
        return;
    }
    QWidget* w = Widget(c);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(Q(text));
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(Q(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(Q(text));
}

bool TMainWindow::Checked(Control c) const {
    auto* b = qobject_cast<QAbstractButton*>(Widget(c));
    return b && b->isChecked();
}

void TMainWindow::SetChecked(Control c, bool checked) {
    // Setting a state runs no handler; the option that loses its check needs no blocking, as
    // only a gained check runs one.
    if (auto* b = qobject_cast<QAbstractButton*>(Widget(c))) {
        const QSignalBlocker blocker(b);
        b->setChecked(checked);
    }
}

bool TMainWindow::Enabled(Control c) const { return Widget(c)->isEnabled(); }
void TMainWindow::SetEnabled(Control c, bool enabled) { Widget(c)->setEnabled(enabled); }
std::string TMainWindow::Hint(Control c) const {
    if (c == Control::RadioButton2) return radioButton2Hint_;
    return S(Widget(c)->toolTip());
}

void TMainWindow::SetHint(Control c, const std::string& hint) {
    // The preferred dial-up entry is kept as the option's hint, which the option never shows.
    if (c == Control::RadioButton2) radioButton2Hint_ = hint;
    else Widget(c)->setToolTip(Q(hint));
}

int TMainWindow::PortValue() const { return edProxyPort->value(); }
void TMainWindow::SetPortValue(int value) { edProxyPort->setValue(value); }  // the range clamps it
void TMainWindow::ClearItems() { ComboBox2->clear(); }

void TMainWindow::AddItem(const std::string& item) {
    // A drop-down list gains no selection by being filled.
    const int index = ComboBox2->currentIndex();
    ComboBox2->addItem(Q(item));
    ComboBox2->setCurrentIndex(index);
}

std::vector<std::string> TMainWindow::Items() const {
    std::vector<std::string> items;
    for (int i = 0; i < ComboBox2->count(); ++i) items.push_back(S(ComboBox2->itemText(i)));
    return items;
}

int TMainWindow::ItemIndex() const { return ComboBox2->currentIndex(); }
void TMainWindow::SetItemIndex(int index) { ComboBox2->setCurrentIndex(index); }
bool TMainWindow::Lit() const { return StatusLight1->lit(); }
void TMainWindow::SetLit(bool lit) { StatusLight1->setLit(lit); }
int64_t TMainWindow::ProgressMax() const { return progressMax_; }

void TMainWindow::SetProgressMax(int64_t max) {
    progressMax_ = max;
    // A range of 0 to 0 is Qt's busy bar; the designed bar stays empty without a maximum.
    ProgressBar1->setRange(0, 1000);
    SetProgressPosition(progressPosition_);
}

int64_t TMainWindow::ProgressPosition() const { return progressPosition_; }

void TMainWindow::SetProgressPosition(int64_t position) {
    progressPosition_ = position;
    // Byte counts go past an int; the bar shows per mille of the maximum.
    if (progressMax_ > 0)
        ProgressBar1->setValue(static_cast<int>(std::clamp<int64_t>(position * 1000 / progressMax_, 0, 1000)));
    else
        ProgressBar1->setValue(0);
}

int TMainWindow::ClientHeight() const { return height(); }

void TMainWindow::SetClientHeight(int height) {
    setFixedSize(kClientWidth, height);
    Panel2->move(0, height - kBottomBarHeight);
}

void TMainWindow::RepaintTopBar() { Panel1->repaint(); }
void TMainWindow::Close() { close(); }

}  // namespace tidoran::app
