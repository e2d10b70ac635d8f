// The run-control set-up sheet: for every device of the loaded configuration, which other devices
// stop when it stops (a typed device list or all devices), how far that stop spreads and whether
// it takes part in the synchronised start, four devices a page; a last page sets the sync-stop
// poll rate. The sheet writes the devices' settings; the caller keeps a snapshot to restore on
// Cancel and applies the settings to the engine's records.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <array>
#include <cstdint>
#include <vector>

#include "server/gui/dialogs.h"
#include "server/shell/run_control.h"

namespace gui {

inline constexpr uint32_t kDevicesPerPage = 4;

// Up to four consecutive devices of the run-control table.
class RunControlPage : public QWidget {
public:
    RunControlPage(shell::RunControlDeviceTable& table, uint32_t firstDevice, uint32_t devicesOnPage,
                   uint32_t deviceCount, Ask ask, QWidget* parent = nullptr);

    struct Slot {
        QGroupBox* group = nullptr;
        QComboBox* list = nullptr;
        std::array<QRadioButton*, 3> modes{};  // stop modes 0 disabled, 1 single, 2 cascade
        QCheckBox* syncStart = nullptr;
    };
    const Slot& slot(uint32_t i) const { return slots_.at(i); }
    uint32_t DevicesOnPage() const { return devicesOnPage_; }

    // Checks the slot's typed list and stores it; false when it was refused (the focus goes back
    // into the combo box).
    bool OnDeviceChanged(uint32_t slot);
    // Checks every occupied slot in order; false at the first refusal (the page stays open).
    bool Leave();
    // Writes the page's choices into its devices' settings.
    void Apply();
    // Empties the typed texts so that no check runs while the sheet goes away.
    void Cancel();
    // No further checks (the sheet has closed with OK).
    void StopChecking() { checking_ = true; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowDevice(uint32_t slot);
    shell::RunControlDeviceList& Settings(uint32_t slot);

    shell::RunControlDeviceTable& table_;
    uint32_t first_;
    uint32_t devicesOnPage_;
    uint32_t deviceCount_;
    Ask ask_;
    std::array<Slot, kDevicesPerPage> slots_{};
    bool checking_ = false;
};

// The sync-stop poll rate: Low (max. debug performance) to High (min. stop delay).
class RunControlSettingsPage : public QWidget {
public:
    RunControlSettingsPage(uint32_t pollRate, QWidget* parent = nullptr);
    QSlider* slider = nullptr;
};

class RunControlSheet : public QDialog {
public:
    // The table's devices in pages of four, then the settings page; starts on startPage when
    // there is such a page.
    RunControlSheet(shell::RunControlDeviceTable& table, uint32_t pollRate, int startPage, const Ask& ask,
                    QWidget* parent = nullptr);

    void accept() override;
    void reject() override;

    QTabWidget* tabs = nullptr;
    std::vector<RunControlPage*> pages;
    RunControlSettingsPage* settings = nullptr;

    // After OK: the slider's position and the page that was active.
    uint32_t PollRate() const { return pollRate_; }
    int ActivePage() const { return activePage_; }

private:
    void PageChanged(int index);

    std::vector<bool> shown_;
    int current_ = 0;
    bool switching_ = false;
    uint32_t pollRate_ = 0;
    int activePage_ = 0;
};

}  // namespace gui
