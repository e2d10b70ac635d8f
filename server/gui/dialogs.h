// The dialogs of the server's window: JTAG Settings, User Output Bits, Port Settings, Start-up
// Options and Drivers For Tap. Each shows its messages through the window's Ask.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "server/shell/document.h"
#include "server/shell/shell.h"

namespace gui {

using Ask = std::function<QMessageBox::StandardButton(const QString& text, QMessageBox::Icon icon,
                                                      QMessageBox::StandardButtons buttons)>;

// Makes a field read-only or writable; a read-only field shows the window's background, as a
// field the user cannot change looks.
void SetReadOnly(QLineEdit* field, bool readOnly);

// Reads an edit as a non-negative decimal within the bounds (the leading digits; 0 when empty).
// A non-digit or a value above the maximum is refused with its message and the focus goes back
// into the edit with its text selected.
// A refusal names the field (its label as shown) before the reason.
bool ValidateIntegerEdit(QLineEdit* edit, int32_t* value, int32_t maximum, int32_t minimum, const Ask& ask,
                         const QString& field);

// JTAG timing and reset lines: the configuration file's settings or the user's own.
class JtagSettingsDialog : public QDialog {
public:
    JtagSettingsDialog(shell::TapConfiguration& config, Ask ask, QWidget* parent = nullptr);

    void accept() override;
    void reject() override;

    QRadioButton* useFile = nullptr;
    QRadioButton* useBelow = nullptr;
    std::array<QRadioButton*, 5> presets{};
    QLineEdit* high = nullptr;
    QLineEdit* low = nullptr;
    QCheckBox* adaptive = nullptr;
    std::array<QRadioButton*, 3> resets{};  // by reset choice: nTRST, nSRST, both

private:
    void UpdateControls();
    void PeriodEdited(QLineEdit* edit, int32_t* period);
    bool ValidatePeriod(QLineEdit* edit, int32_t* value);
    QString FieldName(const QLineEdit* edit) const;

    shell::TapConfiguration& config_;
    Ask ask_;
    shell::TimingSettings file_;
    shell::TimingSettings user_;
    uint32_t useFile_;
    bool validating_ = false;
    // The edit whose text the last check refused (and said so), until it changes or OK has
    // refused it silently.
    QLineEdit* refused_ = nullptr;
    QString refusedText_;
};

// How the interface unit's two user output bits are driven and which TAP they follow. What it
// writes to the unit or reads of it is the document's engine work, off the window thread, one
// piece at a time in the order the user asked for it.
class UserOutputBitsDialog : public QDialog {
public:
    UserOutputBitsDialog(shell::ServerDocument& doc, const Ask& ask, QWidget* parent = nullptr);

    // Bit 1 or 2: the mode radio buttons (by mode; null where the bit has no such mode), the TAP
    // list and the state field.
    std::array<QRadioButton*, 5> modeButtons(int bit) const { return modes_[bit - 1]; }
    QComboBox* tapList(int bit) const { return taps_[bit - 1]; }
    QLineEdit* stateField(int bit) const { return states_[bit - 1]; }
    // The timer's work: both bits' states from the engine.
    void RefreshStates();

private:
    void CheckStoredTap(int bit, const Ask& ask);
    void Wire(int bit);
    void ChooseMode(int bit, uint32_t mode);
    void ApplyBit(int bit);
    void RefreshState(int bit);
    void EnableFor(int bit);
    // Runs a piece of the unit's work after those asked for before it. The window keeps handling
    // events while one runs, so a click may ask for more meanwhile: it waits its turn.
    void InTurn(std::function<void()> work);

    shell::ServerDocument& doc_;
    std::deque<std::function<void()>> waiting_;
    bool working_ = false;
    int tapCount_ = 0;
    std::array<std::array<QRadioButton*, 5>, 2> modes_{};
    std::array<QComboBox*, 2> taps_{};
    std::array<QLineEdit*, 2> states_{};
    QTimer timer_;
};

// The parallel port and the forced 4-bit mode; OK keeps the choice in the two values.
class PortSettingsDialog : public QDialog {
public:
    PortSettingsDialog(int32_t* port, int32_t* force4Bit, uint32_t currentMode, QWidget* parent = nullptr);
    void accept() override;

    QComboBox* portBox = nullptr;
    QCheckBox* force4 = nullptr;
    QLineEdit* modeField = nullptr;

private:
    int32_t* port_;
    int32_t* force4Bit_;
};

// Network access, the port mapper and the start-up configuration, for the next start.
class StartupOptionsDialog : public QDialog {
public:
    StartupOptionsDialog(shell::StartupSettings& settings, QString lastConfigFile, Ask ask, QWidget* parent = nullptr);
    void accept() override;

    QCheckBox* allowNetwork = nullptr;
    QCheckBox* startPortmap = nullptr;
    std::array<QRadioButton*, 4> options{};  // by option 1-4
    QLineEdit* fileEdit = nullptr;
    QPushButton* browse = nullptr;

private:
    void EnableFile();

    shell::StartupSettings& settings_;
    QString lastConfigFile_;
    Ask ask_;
};

// About: the server's version, and the interface unit's model and revisions when the unit can
// be asked (string 512 otherwise).
class AboutDialog : public QDialog {
public:
    // The unit's details as the document read them (none: they could not be read).
    AboutDialog(const std::optional<shell::UnitDetails>& unit, const std::string& product, QWidget* parent = nullptr);
    QLabel* version;
    QLabel* hardware;  // the model and the two revisions, or string 512
};

// The drivers of one TAP with the connection details of the selected one and what the engine
// read of the device on the TAP.
class DriversForTapDialog : public QDialog {
public:
    DriversForTapDialog(const shell::ServerDocument& doc, uint32_t tap, QWidget* parent = nullptr);

    QListWidget* drivers = nullptr;
    QLineEdit* connectedTo = nullptr;
    QLineEdit* connectId = nullptr;
    QLineEdit* at = nullptr;
    QLineEdit* versionRequired = nullptr;
    QLineEdit* irLength = nullptr;
    QLineEdit* deviceName = nullptr;
    QLineEdit* deviceNumber = nullptr;
    QLineEdit* versionNumber = nullptr;
    QLineEdit* manufacturer = nullptr;
    QLineEdit* manufacturerNumber = nullptr;

private:
    void FillInFurtherDriverDetails();

    const shell::ServerDocument& doc_;
    uint32_t tap_;
};

}  // namespace gui
