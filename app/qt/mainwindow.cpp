#include "app/qt/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>

#include <iostream>

#include "app/headless.h"
#include "app/qt/history_dialog.h"

namespace tidoran::app {
namespace {

constexpr int kClientWidth = 295;
constexpr int kDesignedHeight = 341;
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

void QtUserInterface::MessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool) {
    QMessageBox box(icon == MessageIcon::Stop ? QMessageBox::Critical : QMessageBox::Warning, Q(caption),
                    Q(MessageForDisplay(text)), QMessageBox::Ok, parent_);
    box.exec();
}

std::optional<std::string> QtUserInterface::OpenDatabaseDialog() {
    QFileDialog dialog(parent_);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({"Microsoft Access Databases (*.mdb)", "SQLite databases (*.db *.sqlite *.sqlite3)"});
    dialog.setDefaultSuffix("mdb");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return S(dialog.selectedFiles().first());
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
    log_ = std::make_unique<MessageLog>(*ui_);
    form_ = std::make_unique<TMainForm>(*this, *log_, *clock, env ? *env : FormEnvironment::FromProcess());
    WireHandlers();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

TMainWindow::~TMainWindow() = default;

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
    for (QLineEdit* e : {Edit1, Edit2, Edit3, Edit4}) e->setMaxLength(10);
    Edit3->setToolTip(QString::fromUtf8(kHintCustomerName));
    Edit4->setToolTip(QString::fromUtf8(kHintCustomerName));
    Edit2->setToolTip(QString::fromUtf8(kHintCustomerNumber));
    Edit1->setToolTip(QString::fromUtf8(kHintCustomerNumber));
    SetBackground(Edit2, QPalette::Base, QColor(0xC0, 0xC0, 0xC0));
    SetBackground(Edit1, QPalette::Base, QColor(0xC0, 0xC0, 0xC0));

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
    connect(SpeedButton5, &QPushButton::clicked, this,
            [this] { Guarded([this] { RecordedTransfer(*form_, *log_, *clock_, std::cerr); }); });
    connect(SpeedButton7, &QPushButton::clicked, this, [this] { Guarded([this] { form_->SpeedButton7Click(); }); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { Guarded([this] { form_->BitBtn2Click(); }); });
    connect(CheckBox1, &QCheckBox::clicked, this, [this] { Guarded([this] { form_->CheckBox1Click(); }); });
    connect(RadioButton2, &QRadioButton::clicked, this, [this] { Guarded([this] { form_->RadioButton2Click(); }); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { Guarded([this] { form_->CancelBtnClick(); }); });

    // The designed controls fill the window: the history opens from its context menu instead.
    historyAction_ = new QAction(QString::fromUtf8("Historik..."), this);
    historyAction_->setObjectName("HistoryAction");
    historyAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    historyAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(historyAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(historyAction_, &QAction::triggered, this, [this] {
        THistoryDialog dialog(this, history::DefaultFile(), QueryTimer());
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
    }
    return nullptr;
}

std::string TMainWindow::Text(Control c) const {
    QWidget* w = Widget(c);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return S(e->text());
    if (auto* l = qobject_cast<QLabel*>(w)) return S(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return S(b->text());
    if (auto* cb = qobject_cast<QComboBox*>(w)) return cb->currentIndex() < 0 ? std::string() : S(cb->currentText());
    if (auto* sp = qobject_cast<QSpinBox*>(w)) return std::to_string(sp->value());
    return {};
}

void TMainWindow::SetText(Control c, const std::string& text) {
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
    if (auto* b = qobject_cast<QAbstractButton*>(Widget(c))) b->setChecked(checked);
}

bool TMainWindow::Enabled(Control c) const { return Widget(c)->isEnabled(); }
void TMainWindow::SetEnabled(Control c, bool enabled) { Widget(c)->setEnabled(enabled); }
std::string TMainWindow::Hint(Control c) const { return S(Widget(c)->toolTip()); }

void TMainWindow::SetHint(Control c, const std::string& hint) {
    // The preferred dial-up entry is kept as the option's hint, which is never shown.
    Widget(c)->setToolTip(Q(hint));
    if (c == Control::RadioButton2) Widget(c)->setToolTipDuration(0);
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
    ProgressBar1->setRange(0, max > 0 ? 1000 : 0);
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
