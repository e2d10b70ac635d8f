/*
 * Builds the server's settings and information dialogs and carries their choices back to the
 * shell's data. JTAG Settings, Port Settings and Start-up Options edit within the dialog and write
 * their results only when OK is accepted, whereas User Output Bits applies each choice to the
 * document at once and polls the bits on a timer. About and Drivers For Tap only display. Warnings
 * mostly go through an Ask callback passed in by the caller, and Buttons gives the dialogs their
 * standard buttons and help.
 */
#include "server/gui/dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cctype>
#include <cstdio>

#include "server/gui/help.h"

namespace gui {
namespace {

constexpr int32_t kPeriodMaximum = 255;
// One character more than 255 needs, so a period that is too large can be typed and is then
// refused with a message.
constexpr int kPeriodChars = 4;
constexpr int kStateTimerMs = 500;
// The Start-up Options' file field shows a path of this many characters whole.
constexpr int kPathChars = 60;

// The dialog's buttons with Help (its help page), F1 and control help added.
QDialogButtonBox* Buttons(QDialog* d, QDialogButtonBox::StandardButtons which, const QString& helpPage) {
    auto* box = new QDialogButtonBox(which, d);
    QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    AddHelp(d, box, helpPage);
    return box;
}

// A read-only field at least as wide as its text (and as a connection's date and time).
void FitField(QLineEdit* field) {
    static const QString kWidest = QStringLiteral("Www Mmm 00 00:00:00");
    const QFontMetrics metrics = field->fontMetrics();
    const int text = std::max(metrics.horizontalAdvance(field->text()), metrics.horizontalAdvance(kWidest));
    // The two average characters and 8 pixels leave room for the frame and margins around the
    // text.
    field->setMinimumWidth(text + 2 * metrics.averageCharWidth() + 8);
}

QLineEdit* ReadOnlyField(QWidget* parent) {
    auto* e = new QLineEdit(parent);
    SetReadOnly(e, true);
    return e;
}

}  // namespace

void SetReadOnly(QLineEdit* field, bool readOnly) {
    field->setReadOnly(readOnly);
    // Takes the brush from the application's palette, not the field's own, whose Base may already
    // have been changed by an earlier call. That lets the field switch back and forth.
    const QPalette standard = QApplication::palette(field);
    QPalette p = field->palette();
    p.setBrush(QPalette::Base, standard.brush(readOnly ? QPalette::Window : QPalette::Base));
    field->setPalette(p);
}

// Reads leading digits and accepts only if they make up the whole text. "12a" is refused as no
// integer, "300" with a maximum of 255 as too large, and empty text passes as 0. *value is written
// on refusal too (12 and 300 here), so callers pass a local and copy it after success. minimum
// appears only in the message; a minus sign is not a digit, so the result cannot be negative.
bool ValidateIntegerEdit(QLineEdit* edit, int32_t* value, int32_t maximum, int32_t minimum, const Ask& ask,
                         const QString& field) {
    const std::string text = edit->text().toStdString();
    int64_t v = 0;
    // Each step is capped at INT32_MAX, so a long row of digits neither overflows the 64-bit sum
    // nor wraps in the cast, but still exceeds the maximum.
    size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), INT32_MAX);
    *value = static_cast<int32_t>(v);
    QString message;
    if (i != text.size())
        message = QString("The value must be an integer between %1 and %2.").arg(minimum).arg(maximum);
    else if (v > maximum)
        message = QString("This value is too large. The maximum allowed is %1.").arg(maximum);
    if (message.isEmpty()) return true;
    ask(field + ": " + message, QMessageBox::Warning, QMessageBox::Ok);
    edit->setFocus();
    edit->selectAll();
    return false;
}

// ---- JTAG Settings ----

JtagSettingsDialog::JtagSettingsDialog(shell::TapConfiguration& config, Ask ask, QWidget* parent)
    : QDialog(parent),
      config_(config),
      ask_(std::move(ask)),
      file_(config.fileTiming),
      user_(config.userTiming),
      useFile_(config.useFileTiming) {
    // The dialog works on its copies file_, user_ and useFile_; config_ stays as it is until
    // accept, so Cancel has nothing to undo.
    setWindowTitle("JTAG Settings");
    auto* layout = new QVBoxLayout(this);
    useFile = new QRadioButton("Use Settings from &Config File", this);
    useBelow = new QRadioButton("&Use Settings Below", this);
    layout->addWidget(useFile);
    layout->addWidget(useBelow);
    auto* timing = new QGroupBox("JTAG Bit Transfer Timing", this);
    auto* tl = new QVBoxLayout(timing);
    const char* const presetNames[5] = {"1&0 MHz", "&5 MHz", "&1 MHz", "&20 kHz", "Set Periods &Manually"};
    auto* presetGroup = new QButtonGroup(this);
    for (int k = 0; k < 5; ++k) {
        presets[k] = new QRadioButton(presetNames[k], timing);
        presetGroup->addButton(presets[k], k);
        tl->addWidget(presets[k]);
        QObject::connect(presets[k], &QRadioButton::toggled, this, [this, k](bool on) {
            // Changing the choice toggles two buttons, one off and one on; only the one switched
            // on counts. While the file's settings are in force, user_ must not change.
            if (!on || useFile_) return;
            user_.preset = k;
            UpdateControls();
        });
    }
    auto* periods = new QFormLayout;
    high = new QLineEdit(timing);
    low = new QLineEdit(timing);
    high->setMaxLength(kPeriodChars);
    low->setMaxLength(kPeriodChars);
    periods->addRow("&High Period", high);
    periods->addRow("&Low Period", low);
    tl->addLayout(periods);
    layout->addWidget(timing);
    auto* behaviour = new QGroupBox("Behavior", this);
    adaptive = new QCheckBox("A&daptive", behaviour);
    (new QVBoxLayout(behaviour))->addWidget(adaptive);
    layout->addWidget(behaviour);
    auto* reset = new QGroupBox("Reset Behavior", this);
    auto* rl = new QVBoxLayout(reset);
    const char* const resetNames[3] = {"Assert n&TRST", "Assert n&SRST", "Assert nTRST &and nSRST"};
    auto* resetGroup = new QButtonGroup(this);
    for (int k = 0; k < 3; ++k) {
        resets[k] = new QRadioButton(resetNames[k], reset);
        resetGroup->addButton(resets[k], k);
        QObject::connect(resets[k], &QRadioButton::toggled, this, [this, k](bool on) {
            if (!on || useFile_) return;
            user_.reset = k;
            UpdateControls();
        });
    }
    // Shown in another order than numbered: the button's index, not its place, is the stored reset
    // value.
    rl->addWidget(resets[2]);
    rl->addWidget(resets[0]);
    rl->addWidget(resets[1]);
    layout->addWidget(reset);
    layout->addWidget(Buttons(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel, "jtag_settings"));

    QObject::connect(useBelow, &QRadioButton::toggled, this, [this](bool on) {
        if (!on) return;
        useFile_ = 0;
        UpdateControls();
    });
    QObject::connect(useFile, &QRadioButton::toggled, this, [this](bool on) {
        // The second test matters when the dialog opens: setChecked below fires this handler with
        // useFile_ already set and both edits still empty, and reading them would overwrite the
        // user's periods with 0.
        if (!on || useFile_) return;
        useFile_ = 1;
        // The typed periods are kept as they stand.
        user_.high = high->text().toInt();
        user_.low = low->text().toInt();
        UpdateControls();
    });
    QObject::connect(adaptive, &QCheckBox::toggled, this, [this](bool on) {
        if (!useFile_) user_.adaptive = on ? 1 : 0;
    });
    QObject::connect(high, &QLineEdit::editingFinished, this, [this] { PeriodEdited(high, &user_.high); });
    QObject::connect(low, &QLineEdit::editingFinished, this, [this] { PeriodEdited(low, &user_.low); });

    (useFile_ ? useFile : useBelow)->setChecked(true);
    // A period of -1 from the configuration file makes the file's settings unavailable for
    // choosing.
    useFile->setEnabled(file_.high != -1 && file_.low != -1);
    // Needed even after setChecked, because the handler for the file's settings returns early when
    // they are already in force and would leave the controls unfilled.
    UpdateControls();
}

void JtagSettingsDialog::PeriodEdited(QLineEdit* edit, int32_t* period) {
    // Ignored while accept or reject is running, since the focus leaving the edit then fires
    // editingFinished once more.
    if (useFile_ || validating_) return;
    int32_t v = 0;
    if (ValidateIntegerEdit(edit, &v, kPeriodMaximum, 0, ask_, FieldName(edit))) {
        *period = v;
        refused_ = nullptr;
    } else {
        // Remembers the edit together with its text, so that ValidatePeriod recognises the same
        // refused entry and not a corrected one.
        refused_ = edit;
        refusedText_ = edit->text();
    }
}

// OK refuses a period the edit has just refused (Enter in the edit, or the click on OK that
// took the focus away) without saying so a second time.
bool JtagSettingsDialog::ValidatePeriod(QLineEdit* edit, int32_t* value) {
    if (edit == refused_ && edit->text() == refusedText_) {
        // The silent refusal is used up once. If "300" was refused on leaving the edit, the OK
        // that follows only returns false; pressing OK again with the same text brings up the
        // message.
        refused_ = nullptr;
        return false;
    }
    return ValidateIntegerEdit(edit, value, kPeriodMaximum, 0, ask_, FieldName(edit));
}

QString JtagSettingsDialog::FieldName(const QLineEdit* edit) const {
    return edit == high ? QStringLiteral("High Period") : QStringLiteral("Low Period");
}

// Shows the set of settings in force and brings the user's periods into line with the preset:
// presets 0 to 3 recompute both periods each time, a manual one only lifts negative values to 0.
// Every handler that changes the preset, the reset choice or the source of the settings ends here.
void JtagSettingsDialog::UpdateControls() {
    shell::TimingSettings& shown = useFile_ ? file_ : user_;
    if (!useFile_) {
        if (user_.preset >= 0 && user_.preset <= 3) {
            shell::TimingPresetToPeriods(user_.preset, &user_.high, &user_.low);
        } else {
            user_.high = std::max(user_.high, 0);
            user_.low = std::max(user_.low, 0);
        }
    }
    // Signals are blocked while the controls are filled, so showing values is not taken for a
    // choice by the user and written back into user_.
    const QSignalBlocker b1(high), b2(low), b3(adaptive);
    high->setText(QString::number(shown.high));
    low->setText(QString::number(shown.low));
    for (int k = 0; k < 5; ++k) {
        const QSignalBlocker b(presets[k]);
        presets[k]->setAutoExclusive(false);
        presets[k]->setChecked(k == shown.preset);
        presets[k]->setAutoExclusive(true);
        presets[k]->setEnabled(!useFile_);
    }
    for (int k = 0; k < 3; ++k) {
        const QSignalBlocker b(resets[k]);
        resets[k]->setAutoExclusive(false);
        resets[k]->setChecked(k == shown.reset);
        resets[k]->setAutoExclusive(true);
        resets[k]->setEnabled(!useFile_);
    }
    adaptive->setChecked(shown.adaptive != 0);
    adaptive->setEnabled(!useFile_);
    // The periods can be typed only with the user's settings and preset 4; in the other cases they
    // just show what the preset or the file gives.
    const bool writable = !useFile_ && user_.preset == 4;
    SetReadOnly(high, !writable);
    SetReadOnly(low, !writable);
}

void JtagSettingsDialog::accept() {
    if (!useFile_) {
        // Keeps PeriodEdited quiet while a message box takes the focus from the edit, so one bad
        // period is not reported twice.
        validating_ = true;
        int32_t h = 0, l = 0;
        // Stops at the first refused period, so only one message can appear. The results stay in
        // locals until both have passed.
        const bool ok = ValidatePeriod(high, &h) && ValidatePeriod(low, &l);
        validating_ = false;
        if (!ok) return;
        user_.high = h;
        user_.low = l;
    }
    // Stored even when the file's settings are chosen, so the user's own settings are there to
    // return to.
    config_.userTiming = user_;
    config_.useFileTiming = useFile_;
    QDialog::accept();
}

void JtagSettingsDialog::reject() {
    validating_ = true;  // the emptied edits are not checked on the way out
    high->setText("0");
    low->setText("0");
    QDialog::reject();
}

// ---- User Output Bits ----

namespace {

// The modes a bit offers, by mode: the button's text (null: the bit has no such mode).
const char* const kBitModeNames[2][5] = {
    {"Set &Low", "Set &High", "Set on Do&wnload", nullptr, "Set by &Debugger/Driver"},
    {"Set L&ow", "Set H&igh", nullptr, "Set on &Go", "Set by Debugger/D&river"},
};

// Mode 4 follows a TAP for either bit; besides that, bit 1 does so in mode 2 and bit 2 in mode 3,
// the modes that the other bit does not offer.
bool NeedsTap(int bit, uint32_t mode) { return mode == 4 || (bit == 1 ? mode == 2 : mode == 3); }

}  // namespace

UserOutputBitsDialog::UserOutputBitsDialog(shell::ServerDocument& doc, const Ask& ask, QWidget* parent)
    : QDialog(parent), doc_(doc) {
    setWindowTitle("User Output Bits");
    auto* layout = new QHBoxLayout(this);
    while (tapCount_ < static_cast<int>(shell::kMaxTAPSlots) && doc_.slots[tapCount_].present) ++tapCount_;
    // Bits are numbered from 1 here and in the document's calls, while the arrays are indexed by
    // bit - 1.
    for (int bit = 1; bit <= 2; ++bit) {
        auto* group = new QGroupBox(QString("Bit %1").arg(bit), this);
        auto* gl = new QVBoxLayout(group);
        auto* buttons = new QButtonGroup(group);
        for (uint32_t mode = 0; mode < 5; ++mode) {
            const char* name = kBitModeNames[bit - 1][mode];
            // The mode's entry in modes_ gets no button, which Wire tests for before connecting.
            if (name == nullptr) continue;
            auto* b = new QRadioButton(name, group);
            modes_[bit - 1][mode] = b;
            buttons->addButton(b);
            gl->addWidget(b);
        }
        states_[bit - 1] = ReadOnlyField(group);
        gl->addWidget(states_[bit - 1]);
        taps_[bit - 1] = new QComboBox(group);
        // The label's mnemonic moves to its list (without a buddy the "&" would show).
        auto* tapLabel = new QLabel(bit == 1 ? "&Tap Position" : "Tap &Position", group);
        tapLabel->setBuddy(taps_[bit - 1]);
        gl->addWidget(tapLabel);
        gl->addWidget(taps_[bit - 1]);
        for (int t = 0; t < tapCount_; ++t) taps_[bit - 1]->addItem(QString::number(t), t);
        layout->addWidget(group);
    }
    auto* right = new QVBoxLayout;
    right->addWidget(Buttons(this, QDialogButtonBox::Ok, "user_output_bits"));
    layout->addLayout(right);

    // The order matters: stored TAPs are corrected before the settings are published, and Wire
    // comes last so that checking the stored mode's button does not run ChooseMode.
    for (int bit = 1; bit <= 2; ++bit) CheckStoredTap(bit, ask);
    doc_.PublishOutputBits();
    for (int bit = 1; bit <= 2; ++bit) {
        EnableFor(bit);
        if (tapCount_ > 0) ApplyBit(bit);
        Wire(bit);
    }
    timer_.setInterval(kStateTimerMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { RefreshStates(); });
    timer_.start();
}

// A stored TAP that is no longer listed turns the bit off (said when its mode depended on it).
void UserOutputBitsDialog::CheckStoredTap(int bit, const Ask& ask) {
    shell::OutputBitSetting& s = doc_.outputBits[bit - 1];
    if (s.tap >= 0 && s.tap < tapCount_) {
        taps_[bit - 1]->setCurrentIndex(s.tap);
    } else {
        // A TAP of -1 was not set, so it is replaced silently. With two TAPs listed, a stored TAP
        // 3 on bit 1 in mode 2 gives the message, mode 0 and the list at TAP 0.
        if (s.tap != -1 && NeedsTap(bit, s.mode))
            ask(QString("TAP %1 was previously specified but is no longer valid for output bit %2. The bit will be "
                        "set off.")
                    .arg(s.tap)
                    .arg(bit),
                QMessageBox::Warning, QMessageBox::Ok);
        s.mode = 0;
        taps_[bit - 1]->setCurrentIndex(tapCount_ > 0 ? 0 : -1);
    }
    // Relies on the stored mode being one this bit has a button for.
    modes_[bit - 1][s.mode]->setChecked(true);
}

void UserOutputBitsDialog::Wire(int bit) {
    for (uint32_t mode = 0; mode < 5; ++mode) {
        QRadioButton* b = modes_[bit - 1][mode];
        if (b == nullptr) continue;
        // Without a TAP the modes that follow one cannot be chosen, so ChooseMode does not read a
        // TAP from an empty list.
        if (tapCount_ == 0 && NeedsTap(bit, mode)) b->setEnabled(false);
        QObject::connect(b, &QRadioButton::toggled, this, [this, bit, mode](bool on) {
            if (on) ChooseMode(bit, mode);
        });
    }
    QObject::connect(taps_[bit - 1], &QComboBox::currentIndexChanged, this, [this, bit] { ApplyBit(bit); });
}

void UserOutputBitsDialog::EnableFor(int bit) {
    const uint32_t mode = doc_.outputBits[bit - 1].mode;
    taps_[bit - 1]->setEnabled(NeedsTap(bit, mode) && tapCount_ > 0);
    states_[bit - 1]->setEnabled(mode == 4 && tapCount_ > 0);
}

void UserOutputBitsDialog::ChooseMode(int bit, uint32_t mode) {
    shell::OutputBitSetting& s = doc_.outputBits[bit - 1];
    // A mode that needs no TAP keeps the stored one, so the TAP is not lost while the bit is
    // simply set low or high.
    const int32_t tap = NeedsTap(bit, mode) ? taps_[bit - 1]->currentData().toInt() : s.tap;
    doc_.SetOutputBit(static_cast<uint32_t>(bit), mode, tap);
    EnableFor(bit);
    if (mode <= 1) {
        // Modes 0 and 1 double as the level to write, low and high, so the mode itself is passed
        // on as the value.
        InTurn([this, bit, mode] { doc_.WriteOutputBit(static_cast<uint32_t>(bit), mode); });
        return;
    }
    ApplyBit(bit);
}

// Stores the TAP selected in the list with the mode already in the document, reads the bit back,
// and then queues the call that follows the flag. That last step runs even with no TAP selected.
void UserOutputBitsDialog::ApplyBit(int bit) {
    if (taps_[bit - 1]->currentIndex() >= 0) {
        doc_.SetOutputBit(static_cast<uint32_t>(bit), doc_.outputBits[bit - 1].mode,
                          taps_[bit - 1]->currentData().toInt());
        RefreshState(bit);
    }
    InTurn([this, bit] { doc_.FollowOutputBitFlag(static_cast<uint32_t>(bit)); });
}

void UserOutputBitsDialog::RefreshState(int bit) {
    InTurn([this, bit] {
        const int32_t value = doc_.RefreshOutputBit(static_cast<uint32_t>(bit));
        // A negative result carries no level, so the field keeps its last text.
        if (value >= 0) states_[bit - 1]->setText(value != 0 ? "HIGH" : "LOW");
    });
}

void UserOutputBitsDialog::RefreshStates() {
    // A tick while the unit's work is still under way leaves its turn to the next tick.
    if (tapCount_ == 0 || working_) return;
    RefreshState(1);
    RefreshState(2);
}

// Runs the works one at a time in the order given. If a work is still running when another
// arrives, as when a click is handled meanwhile, the new one is only queued and the outer call's
// loop runs it afterwards. Works therefore do not nest, and a caller may return before its own has
// run.
void UserOutputBitsDialog::InTurn(std::function<void()> work) {
    waiting_.push_back(std::move(work));
    if (working_) return;
    working_ = true;
    while (!waiting_.empty()) {
        // Taken out of the queue before it runs, because the work may add to the queue through
        // another InTurn.
        const std::function<void()> next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }
    working_ = false;
}

// ---- Port Settings ----

PortSettingsDialog::PortSettingsDialog(int32_t* port, int32_t* force4Bit, uint32_t currentMode, QWidget* parent)
    : QDialog(parent), port_(port), force4Bit_(force4Bit) {
    setWindowTitle("Port Settings");
    auto* layout = new QFormLayout(this);
    portBox = new QComboBox(this);
    portBox->addItems({"AUTO", "LPT1 - 0x378", "LPT2 - 0x278"});
    // A stored port outside 0 to 2 leaves the box without a selection, and accept then keeps that
    // stored value unless the user picks one. Both pointers are written in accept, so they must
    // outlive the dialog.
    portBox->setCurrentIndex(*port >= 0 && *port <= 2 ? *port : -1);
    layout->addRow("&Port Address", portBox);
    force4 = new QCheckBox("Force &4-bit access", this);
    force4->setChecked(*force4Bit != 0);
    layout->addRow(force4);
    modeField = ReadOnlyField(this);
    // Any other mode value leaves the field blank.
    modeField->setText(currentMode == 1 ? "4-bit" : currentMode == 2 ? "8-bit" : currentMode == 4 ? "ECP" : "");
    layout->addRow("Current Port Mode", modeField);
    layout->addRow(Buttons(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel, "port_settings"));
}

void PortSettingsDialog::accept() {
    if (portBox->currentIndex() >= 0) *port_ = portBox->currentIndex();
    *force4Bit_ = force4->isChecked() ? 1 : 0;
    QDialog::accept();
}

// ---- Start-up Options ----

StartupOptionsDialog::StartupOptionsDialog(shell::StartupSettings& settings, QString lastConfigFile, Ask ask,
                                           QWidget* parent)
    : QDialog(parent), settings_(settings), lastConfigFile_(std::move(lastConfigFile)), ask_(std::move(ask)) {
    setWindowTitle("Start-up Options");
    auto* layout = new QVBoxLayout(this);
    auto* network = new QGroupBox("Network Settings", this);
    auto* nl = new QVBoxLayout(network);
    allowNetwork = new QCheckBox("Allow Network &Connections", network);
    startPortmap = new QCheckBox("&Start Portmap Service", network);
    nl->addWidget(allowNetwork);
    nl->addWidget(startPortmap);
    layout->addWidget(network);
    auto* startup = new QGroupBox("Start-up Configuration", this);
    auto* sl = new QVBoxLayout(startup);
    const char* const names[4] = {"&None", "&Auto-Configure", "&Load Configuration", "Auto-Configure at &20kHz"};
    auto* group = new QButtonGroup(this);
    for (int k = 0; k < 4; ++k) {
        options[k] = new QRadioButton(names[k], startup);
        group->addButton(options[k]);
    }
    // Puts the choice that loads a file last, right above the file group it enables. The index
    // still decides the stored option, which is k + 1.
    for (int k : {0, 1, 3, 2}) sl->addWidget(options[k]);
    layout->addWidget(startup);
    auto* loaded = new QGroupBox("Loaded &File", this);
    auto* fl = new QHBoxLayout(loaded);
    fileEdit = new QLineEdit(loaded);
    fileEdit->setMinimumWidth(fileEdit->fontMetrics().averageCharWidth() * kPathChars);
    browse = new QPushButton("&Browse...", loaded);
    fl->addWidget(fileEdit);
    fl->addWidget(browse);
    layout->addWidget(loaded);
    layout->addWidget(Buttons(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel, "startup_options"));

    allowNetwork->setChecked(settings_.remoteAccessAllowed != 0);
    startPortmap->setEnabled(settings_.remoteAccessAllowed != 0);
    // The portmap choice counts only with network connections allowed, so a stored 1 shows
    // unchecked while they are off.
    startPortmap->setChecked(settings_.remoteAccessAllowed != 0 && settings_.startPortmap != 0);
    if (settings_.configOption >= 1 && settings_.configOption <= 4)
        options[settings_.configOption - 1]->setChecked(true);
    fileEdit->setText(QString::fromStdString(settings_.configFile));
    EnableFile();
    // clicked fires for the user's action only, not for setChecked. Switching the network on also
    // ticks the portmap service, and switching it off clears and disables it.
    QObject::connect(allowNetwork, &QCheckBox::clicked, this, [this](bool on) {
        startPortmap->setEnabled(on);
        startPortmap->setChecked(on);
    });
    for (QRadioButton* b : options) QObject::connect(b, &QRadioButton::toggled, this, [this] { EnableFile(); });
    QObject::connect(browse, &QPushButton::clicked, this, [this] {
        const QString name =
            QFileDialog::getOpenFileName(this, "Loaded File", lastConfigFile_, "Config Files (*.cfg);;All Files (*)");
        if (!name.isEmpty()) fileEdit->setText(name);
    });
}

void StartupOptionsDialog::EnableFile() {
    const bool load = options[2]->isChecked();
    fileEdit->setEnabled(load);
    browse->setEnabled(load);
}

void StartupOptionsDialog::accept() {
    // Starts from the stored option, so a value outside 1 to 4, for which no button is checked,
    // survives OK if the user chooses nothing.
    int32_t option = settings_.configOption;
    for (int k = 0; k < 4; ++k)
        if (options[k]->isChecked()) option = k + 1;
    const int32_t allow = allowNetwork->isChecked() ? 1 : 0;
    const int32_t portmap = allow && startPortmap->isChecked() ? 1 : 0;
    // Compares the portmap setting as it takes effect: with network access off a stored 1 counts
    // as 0, so opening the dialog and pressing OK is not seen as a change.
    bool changed = option != settings_.configOption || allow != settings_.remoteAccessAllowed ||
                   portmap != (settings_.remoteAccessAllowed ? settings_.startPortmap : 0);
    const std::string file = fileEdit->text().toStdString();
    bool newFile = false;
    // The path is checked only when a file is to be loaded; with another option, an edited path is
    // discarded. Both refusals return before anything is stored and leave the dialog open.
    if (option == 3) {
        if (file.empty()) {
            ask_("You must specify a configuration file to be loaded.", QMessageBox::Warning, QMessageBox::Ok);
            return;
        }
        // A directory opens for reading too, but cannot be loaded at the next start.
        const QFileInfo info(fileEdit->text());
        FILE* f = info.isFile() ? std::fopen(file.c_str(), "r") : nullptr;
        if (f == nullptr) {
            ask_(QString("The  file %1 cannot be accessed. Please check that a valid path has been specified and the "
                         "file exists.")
                     .arg(fileEdit->text()),
                 QMessageBox::Warning, QMessageBox::Ok);
            return;
        }
        std::fclose(f);
        newFile = file != settings_.configFile;
        changed = changed || newFile;
    }
    if (changed) {
        ask_("The new settings will be used the next time the server is started.", QMessageBox::Information,
             QMessageBox::Ok);
        settings_.configOption = option;
        if (newFile) settings_.configFile = file;
        settings_.remoteAccessAllowed = allow;
        settings_.startPortmap = portmap;
    }
    QDialog::accept();
}

// ---- About ----

AboutDialog::AboutDialog(const std::optional<shell::UnitDetails>& unit, const std::string& product, QWidget* parent)
    : QDialog(parent) {
    const QString name = QString::fromStdString(product);
    setWindowTitle(QString("About %1 Server").arg(name));
    auto* layout = new QVBoxLayout(this);
    auto* server = new QGroupBox(QString("%1 Server").arg(name), this);
    auto* sl = new QVBoxLayout(server);
    auto* banner = new QLabel(QString("%1 Server: JTAG debug server for Tarn processor cores").arg(name), server);
    QFont bold = banner->font();
    bold.setBold(true);
    banner->setFont(bold);
    sl->addWidget(banner);
    version = new QLabel(QString("%1 Server Application Version %2.%3").arg(name).arg(2, 0, 16).arg(5, 0, 16), server);
    sl->addWidget(version);
    sl->addWidget(new QLabel("Copyright the Polyprobe developers.", server));
    layout->addWidget(server);
    auto* box = new QGroupBox(QString("%1 Hardware").arg(name), this);
    auto* ul = new QVBoxLayout(box);
    hardware = new QLabel(box);
    if (unit) {
        // Each revision byte holds major and minor in its two hex digits, so 0x23 is shown as 2.3.
        const unsigned fpga = unit->fpgaRevision, driver = unit->driverVersion;
        hardware->setText(QString::asprintf("Model: 0x%02X\nFPGA revision: %X.%X\nDriver version: %X.%X",
                                            static_cast<unsigned>(unit->model), fpga >> 4, fpga & 0xF, driver >> 4,
                                            driver & 0xF));
    } else {
        hardware->setText("An error prevented retrieval of hardware details.");
    }
    ul->addWidget(hardware);
    layout->addWidget(box);
    layout->addWidget(Buttons(this, QDialogButtonBox::Ok, "about"));
}

// ---- Drivers For Tap ----

DriversForTapDialog::DriversForTapDialog(const shell::ServerDocument& doc, uint32_t tap, QWidget* parent)
    : QDialog(parent), doc_(doc), tap_(tap) {
    setWindowTitle(QString("Drivers for TAP %1").arg(tap));
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel("List of Drivers", this));
    drivers = new QListWidget(this);
    left->addWidget(drivers);
    layout->addLayout(left);
    auto* right = new QVBoxLayout;
    auto* driver = new QGroupBox("Driver Details", this);
    auto* dl = new QFormLayout(driver);
    dl->addRow("Connected To", connectedTo = ReadOnlyField(driver));
    dl->addRow("connectId", connectId = ReadOnlyField(driver));
    dl->addRow("At", at = ReadOnlyField(driver));
    dl->addRow("Vers. Reqd", versionRequired = ReadOnlyField(driver));
    right->addWidget(driver);
    auto* device = new QGroupBox("Device Details", this);
    auto* vl = new QFormLayout(device);
    vl->addRow("IR Length", irLength = ReadOnlyField(device));
    vl->addRow("Device Name", deviceName = ReadOnlyField(device));
    vl->addRow("Device No.", deviceNumber = ReadOnlyField(device));
    vl->addRow("Version No.", versionNumber = ReadOnlyField(device));
    vl->addRow("Manufacturer", manufacturer = ReadOnlyField(device));
    vl->addRow("Man No.", manufacturerNumber = ReadOnlyField(device));
    right->addWidget(device);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QObject::connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    AddHelp(this, close, "drivers_for_tap");
    right->addWidget(close);
    layout->addLayout(right);

    // Rows follow the order of the connection entries, because FillInFurtherDriverDetails uses the
    // row number as the index into them.
    for (const shell::TapConnection& e : doc_.slots.at(tap_).connections.Entries())
        drivers->addItem(QString::fromStdString(e.driverName));
    QObject::connect(drivers, &QListWidget::currentRowChanged, this, [this] { FillInFurtherDriverDetails(); });
    // Selected after the signal is connected, so the first driver's details are filled in when the
    // dialog opens.
    if (drivers->count() > 0) drivers->setCurrentRow(0);
}

void DriversForTapDialog::FillInFurtherDriverDetails() {
    const int row = drivers->currentRow();
    const auto& entries = doc_.slots.at(tap_).connections.Entries();
    // The list is filled once but the entries are read live from the document, so a row can lie
    // beyond the present entries; the fields then stay as they are.
    if (row < 0 || static_cast<size_t>(row) >= entries.size()) return;
    const shell::TapConnection& e = entries[static_cast<size_t>(row)];
    // The connection's fields are blanked for a driver not in use, so nothing remains from the row
    // selected before.
    connectedTo->setText(e.inUse ? QString::fromStdString(e.connectedTo) : QString());
    at->setText(e.inUse ? QString::fromStdString(e.connectedAt) : QString());
    connectId->setText(e.inUse ? QString::number(e.connectionId) : QString());
    irLength->setText(QString::number(doc_.slots[tap_].irLength));
    versionRequired->setText(QString::fromStdString(e.versionRequired));
    // Done here as well as at the end, because the returns below leave the device fields empty
    // while the driver fields already need their width.
    for (QLineEdit* field : findChildren<QLineEdit*>()) FitField(field);
    if (!doc_.config.readCoreInfo) return;
    // Guards the index into tapInfo: a TAP at or beyond engineTAPCount has no device data, so its
    // fields stay blank.
    if (tap_ >= doc_.config.engineTAPCount) {
        std::fprintf(stderr, "FillInFurtherDriverDetails: Tap number does not have any tap information\n");
        return;
    }
    const auto& info = doc_.config.tapInfo[tap_];
    deviceName->setText(QString::fromLatin1(info.deviceName));
    deviceNumber->setText(QString::asprintf("0x%04X", info.partNumber));
    versionNumber->setText(QString::number(info.version));
    manufacturer->setText(QString::fromLatin1(info.manufacturerName));
    manufacturerNumber->setText(QString::asprintf("0x%03X", info.manufacturer));
    for (QLineEdit* field : findChildren<QLineEdit*>()) FitField(field);
}

}  // namespace gui
