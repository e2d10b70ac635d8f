/*
 * Edits the run-control settings of the table's devices in a tabbed dialog, with a last tab for
 * the poll rate. A device list is parsed and stored in the table as soon as the focus leaves its
 * box or its page is left, and a refused one holds the user on the page. Stop mode, sync start and
 * the dependants derived from the lists wait for OK, which applies only the pages that were shown.
 * The poll rate and the last open tab are kept in the sheet for its caller.
 */
#include "server/gui/run_control_sheet.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "server/gui/help.h"

namespace gui {
namespace {

const char* const kAllDevices = "All Devices";
const char* const kNotValid = "NOT VALID";
constexpr int kPollRateTicks = 10;

// Per slot, the disabled button's and the check box's labels (their shortcuts differ).
const char* const kDisabledLabels[kDevicesPerPage] = {"&Disabled", "D&isabled", "Di&sabled", "Dis&abled"};
const char* const kSyncLabels[kDevicesPerPage] = {"&Sync. Start", "S&ync. Start", "Sy&nc. Start", "Syn&c. Start"};

// Three devices from 4 on give "4 - 6"; a page with device 4 alone gives just "4".
QString PageTitle(uint32_t first, uint32_t count) {
    return count == 1 ? QString::number(first) : QString("%1 - %2").arg(first).arg(first + count - 1);
}

}  // namespace

RunControlPage::RunControlPage(shell::RunControlDeviceTable& table, uint32_t firstDevice, uint32_t devicesOnPage,
                               uint32_t deviceCount, Ask ask, QWidget* parent)
    : QWidget(parent),
      table_(table),
      first_(firstDevice),
      devicesOnPage_(std::min(devicesOnPage, kDevicesPerPage)),
      deviceCount_(deviceCount),
      ask_(std::move(ask)) {
    auto* layout = new QVBoxLayout(this);
    for (uint32_t i = 0; i < kDevicesPerPage; ++i) {
        Slot& s = slots_[i];
        s.group = new QGroupBox(this);
        auto* g = new QVBoxLayout(s.group);
        s.list = new QComboBox(s.group);
        s.list->setEditable(true);
        s.list->setInsertPolicy(QComboBox::NoInsert);
        s.list->setMinimumWidth(220);
        // The combo box has the focus and hands its focus events to its edit directly, past any
        // filter on the edit: the box itself is watched.
        s.list->installEventFilter(this);
        g->addWidget(s.list);
        auto* row = new QHBoxLayout;
        auto* group = new QButtonGroup(s.group);
        const char* const labels[3] = {kDisabledLabels[i], "Single", "Cascade"};
        for (int m = 0; m < 3; ++m) {
            s.modes[m] = new QRadioButton(labels[m], s.group);
            group->addButton(s.modes[m], m);
            row->addWidget(s.modes[m]);
        }
        row->addStretch();
        s.syncStart = new QCheckBox(kSyncLabels[i], s.group);
        row->addWidget(s.syncStart);
        g->addLayout(row);
        layout->addWidget(s.group);

        // A short last page still builds every slot, so all pages look alike; the spare ones are
        // disabled, and the other methods stop at devicesOnPage_.
        if (i >= devicesOnPage_) {
            s.group->setTitle(kNotValid);
            s.list->setEnabled(false);
            for (QRadioButton* b : s.modes) b->setEnabled(false);
            s.syncStart->setEnabled(false);
            continue;
        }
        // Device numbers run on across the pages: slot 2 of the page that starts at 4 is device 6.
        // The table must have each device given to the page.
        const uint32_t d = first_ + i;
        const shell::RunControlDevice* device = table_.GetRunControlDevice(d);
        s.group->setTitle(QString("Device &%1:   TAP %2   %3")
                              .arg(d)
                              .arg(device->tapIndex)
                              .arg(QString::fromStdString(device->driverName)));
        ShowDevice(i);
        const uint32_t mode = device->settings.GetStopMode();
        // The button's index is the stop mode itself. A stored mode of 3 or more checks none of
        // them, and Apply then leaves that mode as it is.
        if (mode < 3) s.modes[mode]->setChecked(true);
        s.syncStart->setChecked(device->settings.GetSyncStart() != 0);
    }
    layout->addStretch();
}

shell::RunControlDeviceList& RunControlPage::Settings(uint32_t slot) {
    return table_.GetRunControlDevice(first_ + slot)->settings;
}

// The current choice first: "All Devices" before the remembered lists when it is chosen, after
// them when not.
void RunControlPage::ShowDevice(uint32_t slot) {
    QComboBox* box = slots_[slot].list;
    const shell::RunControlDeviceList& s = Settings(slot);
    const QSignalBlocker block(box);
    box->clear();
    if (s.GetAllDevices()) box->addItem(kAllDevices);
    // The list at index 0 is the one in force: it is shown first here, and Apply makes the
    // dependants from it.
    for (size_t k = 0; k < s.GetListCount(); ++k)
        box->addItem(QString::fromStdString(shell::FormatDeviceList(s.GetList(k)->indices)));
    if (!s.GetAllDevices()) box->addItem(kAllDevices);
    if (box->count() > 0) box->setCurrentIndex(0);
}

// Takes the slot's text into the settings and returns false only when the parser refuses it; Leave
// passes that on to keep the page open.
bool RunControlPage::OnDeviceChanged(uint32_t slot) {
    if (slot >= devicesOnPage_) return true;
    // A message box shown by ask_ takes the focus from the combo box, and that FocusOut would
    // start the same check again through eventFilter.
    checking_ = true;
    shell::RunControlDeviceList& s = Settings(slot);
    QComboBox* box = slots_[slot].list;
    const QString text = box->currentText();
    bool accepted = true;
    if (text == kAllDevices) {
        s.SetAllDevices(1);
        ShowDevice(slot);
    } else {
        s.SetAllDevices(0);
        std::vector<int32_t> list;
        const shell::DeviceListResult rc =
            shell::ParseDeviceList(text.toStdString(), first_ + slot, deviceCount_, &list);
        if (rc != shell::DeviceListResult::kAccepted) {
            ask_(shell::DeviceListMessage(rc), QMessageBox::Warning, QMessageBox::Ok);
            // The refused text stays in the box, so the user can correct it there.
            box->setFocus();
            accepted = false;
        } else if (!list.empty()) {
            s.AddRecentList(list);
            // The remembered lists have changed, so the box is filled anew with the entered list
            // as its current item.
            ShowDevice(slot);
        }
    }
    checking_ = false;
    return accepted;
}

// Stops at the first refused slot, so one attempt to leave brings up one message at most; the
// slots before it are already stored.
bool RunControlPage::Leave() {
    for (uint32_t i = 0; i < devicesOnPage_; ++i)
        if (!OnDeviceChanged(i)) return false;
    return true;
}

void RunControlPage::Apply() {
    const uint32_t n = static_cast<uint32_t>(table_.GetRunControlDeviceCount());
    for (uint32_t i = 0; i < devicesOnPage_; ++i) {
        const uint32_t d = first_ + i;
        shell::RunControlDeviceList& s = Settings(i);
        if (s.GetAllDevices()) {
            // Passes the device count and the device's own number: for slot 1 of the page that
            // starts at 4, in a table of 6, that is (6, 5).
            s.UseAllDevices(n, d);
        } else if (s.GetListCount() > 0) {
            const std::vector<int32_t>& list = s.GetList(0)->indices;
            // SetDependants takes unsigned numbers while the remembered lists are signed, hence
            // the copy.
            const std::vector<uint32_t> dependants(list.begin(), list.end());
            s.SetDependants(static_cast<uint32_t>(dependants.size()), dependants.data());
        } else {
            s.SetDependants(0, nullptr);
        }
        // The button group is exclusive, so the first checked button is the only one.
        for (uint32_t m = 0; m < 3; ++m) {
            if (slots_[i].modes[m]->isChecked()) {
                s.SetStopMode(m);
                break;
            }
        }
        s.SetSyncStart(slots_[i].syncStart->isChecked() ? 1 : 0);
    }
}

void RunControlPage::Cancel() {
    checking_ = true;  // the page goes away: no check of what was typed
    for (Slot& s : slots_) s.list->setEditText(QString());
}

bool RunControlPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut && !checking_) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Opening the drop-down list also takes the focus from the box, while the user is still
        // choosing; checking then would be too early.
        if (reason != Qt::PopupFocusReason) {
            for (uint32_t i = 0; i < devicesOnPage_; ++i)
                if (watched == slots_[i].list) OnDeviceChanged(i);
        }
    }
    return QWidget::eventFilter(watched, event);
}

RunControlSettingsPage::RunControlSettingsPage(uint32_t pollRate, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("Sync. stop poll rate", this);
    auto* grid = new QGridLayout(group);
    slider = new QSlider(Qt::Horizontal, group);
    slider->setRange(0, 100);
    slider->setTickInterval(kPollRateTicks);
    slider->setTickPosition(QSlider::TicksBelow);
    // The limit is applied before the cast: 4294967295 becomes 100, where casting first would give
    // -1 and so the low end.
    slider->setValue(static_cast<int>(std::min<uint32_t>(pollRate, 100)));
    slider->setMinimumWidth(240);
    grid->addWidget(new QLabel("Low", group), 0, 0);
    // Four columns: the slider fills the middle two, and the captions below take two each, so they
    // meet under its centre.
    grid->addWidget(slider, 0, 1, 1, 2);
    grid->addWidget(new QLabel("High", group), 0, 3);
    grid->addWidget(new QLabel("Max. Debug\nPerformance", group), 1, 0, 1, 2, Qt::AlignLeft);
    auto* right = new QLabel("Min. Stop\nDelay", group);
    right->setAlignment(Qt::AlignRight);
    grid->addWidget(right, 1, 2, 1, 2, Qt::AlignRight);
    layout->addWidget(group);
    layout->addStretch();
}

RunControlSheet::RunControlSheet(shell::RunControlDeviceTable& table, uint32_t pollRate, int startPage, const Ask& ask,
                                 QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("Run Control Dialog");
    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    const uint32_t n = static_cast<uint32_t>(table.GetRunControlDeviceCount());
    // Ten devices at four to a page give pages from 0, 4 and 8, the last with min(4, 10 - 8) = 2
    // devices. An empty table leaves just the settings tab.
    for (uint32_t first = 0; first < n; first += kDevicesPerPage) {
        const uint32_t count = std::min(kDevicesPerPage, n - first);
        auto* page = new RunControlPage(table, first, count, n, ask, tabs);
        pages.push_back(page);
        tabs->addTab(page, PageTitle(first, count));
    }
    settings = new RunControlSettingsPage(pollRate, tabs);
    // Added after the device pages, so that a tab index below pages.size() is also the index into
    // pages; PageChanged and accept rely on this order.
    tabs->addTab(settings, "Settings");
    layout->addWidget(tabs);
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Help: the device pages' topic, or the settings page's.
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    QObject::connect(buttons, &QDialogButtonBox::helpRequested, this, [this] {
        ShowHelp(this, tabs->currentWidget() == settings ? "run_control_settings" : "run_control");
    });
    layout->addWidget(buttons);

    shown_.assign(static_cast<size_t>(tabs->count()), false);
    current_ = startPage >= 0 && startPage < tabs->count() ? startPage : 0;
    // The start tab is marked by hand, as currentChanged is connected only further down; unmarked,
    // its edits would be skipped on OK.
    shown_[static_cast<size_t>(current_)] = true;
    {
        const QSignalBlocker block(tabs);
        tabs->setCurrentIndex(current_);
    }
    QObject::connect(tabs, &QTabWidget::currentChanged, this, [this](int index) { PageChanged(index); });
}

// Leaving a device page checks its lists; a refused one keeps the page.
void RunControlSheet::PageChanged(int index) {
    if (switching_ || index == current_) return;
    // The tab widget has already switched when this runs, so a refusal has to switch back. The
    // settings tab lies past pages and needs no check.
    if (static_cast<size_t>(current_) < pages.size() && !pages[static_cast<size_t>(current_)]->Leave()) {
        // Going back emits currentChanged once more; the flag makes that nested call return at
        // once.
        switching_ = true;
        tabs->setCurrentIndex(current_);
        switching_ = false;
        return;
    }
    current_ = index;
    // Qt reports -1 when no tab is current, which has no entry in shown_.
    if (index >= 0) shown_[static_cast<size_t>(index)] = true;
}

void RunControlSheet::accept() {
    // Only the current page is checked, since the others passed Leave when the user left them. A
    // refusal keeps the sheet open with nothing applied.
    if (static_cast<size_t>(current_) < pages.size() && !pages[static_cast<size_t>(current_)]->Leave()) return;
    for (size_t i = 0; i < pages.size(); ++i) {
        // A page that was never opened cannot have been edited, so its devices keep their settings
        // untouched.
        if (shown_[i]) pages[i]->Apply();
        pages[i]->StopChecking();
    }
    // Both results are set before QDialog::accept, which ends the modal loop and lets the caller
    // read them.
    pollRate_ = static_cast<uint32_t>(settings->slider->value());
    activePage_ = current_;
    QDialog::accept();
}

void RunControlSheet::reject() {
    // Comes before QDialog::reject, because hiding the sheet takes the focus from a box and would
    // otherwise check half-typed text. Escape and the title bar's close button lead here too.
    for (RunControlPage* p : pages) p->Cancel();
    QDialog::reject();
}

}  // namespace gui
