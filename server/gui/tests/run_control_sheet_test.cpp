// The run-control set-up sheet: its pages over the run-control table, the typed device lists it
// refuses and keeps, what OK and Cancel leave in the devices' settings, and the whole way from the
// window's Run Control menu to the engine's records and poll interval.
#include <gtest/gtest.h>

#include <QApplication>

#include "server/engine/sync_start.h"
#include "server/gui/run_control_sheet.h"
#include "server/gui/tests/gui_server.h"

namespace {

using guitest::GuiServer;

// A table of n devices, two drivers a TAP.
struct Table {
    // The sheets and pages under test work on this table directly, so what they store can be read
    // back through settings().
    shell::RunControlDeviceTable table;
    // Texts passed to the ask() callback, in order; a test that expects no complaint checks that
    // this stays empty.
    std::vector<QString> messages;
    // Device i sits on TAP i / 2, so nine devices fill TAPs 0 to 3 with two each and leave device
    // 8 alone on TAP 4.
    explicit Table(uint32_t n) {
        std::vector<shell::DriverEntryView> views;
        for (uint32_t i = 0; i < n; ++i) views.push_back({i / 2, "Core" + std::to_string(i), false, -1});
        table.Build(views);
    }
    // Stands in for a message box: it records the text and answers OK at once, so a refused list
    // cannot block the test. The callback captures this, so the Table must outlive the sheet or
    // page that holds it; each test declares the Table first.
    gui::Ask ask() {
        return [this](const QString& text, QMessageBox::Icon, QMessageBox::StandardButtons) {
            messages.push_back(text);
            return QMessageBox::Ok;
        };
    }
    // Precondition: d is below the device count, as the looked-up device is dereferenced
    // unchecked.
    shell::RunControlDeviceList& settings(uint32_t d) { return table.GetRunControlDevice(d)->settings; }
};

// The entries in the order shown, which is what the tests on remembered lists compare.
QStringList Items(QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

TEST(RunControlSheet, FourDevicesAPageThenTheSettings) {
    guitest::App();
    Table t(9);
    // Nine devices at four a page give three device pages, and the settings page makes four tabs.
    // The remembered page 7 lies past them, while 30 is the poll rate the slider must start on.
    gui::RunControlSheet sheet(t.table, 30, 7, t.ask());
    EXPECT_EQ(sheet.windowTitle(), "Run Control Dialog");
    ASSERT_EQ(sheet.tabs->count(), 4);
    EXPECT_EQ(sheet.tabs->tabText(0), "0 - 3");
    EXPECT_EQ(sheet.tabs->tabText(1), "4 - 7");
    EXPECT_EQ(sheet.tabs->tabText(2), "8");
    EXPECT_EQ(sheet.tabs->tabText(3), "Settings");
    EXPECT_EQ(sheet.tabs->currentIndex(), 0) << "a remembered page beyond the pages starts on the first";
    EXPECT_EQ(sheet.settings->slider->value(), 30);
    EXPECT_EQ(sheet.settings->slider->minimum(), 0);
    EXPECT_EQ(sheet.settings->slider->maximum(), 100);
    EXPECT_EQ(sheet.settings->slider->tickInterval(), 10);

    const gui::RunControlPage* last = sheet.pages.at(2);
    EXPECT_EQ(last->slot(0).group->title(), "Device &8:   TAP 4   Core8");
    EXPECT_EQ(Items(last->slot(0).list), QStringList{"All Devices"}) << "every device starts with all devices";
    EXPECT_TRUE(last->slot(0).modes[0]->isChecked());
    // Device 8 is alone on the last page, yet the page still has four slots; the three spare ones
    // must be disabled so that nothing can be set for devices that do not exist.
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(last->slot(i).group->title(), "NOT VALID");
        EXPECT_FALSE(last->slot(i).list->isEnabled());
        EXPECT_FALSE(last->slot(i).syncStart->isEnabled());
        for (QRadioButton* b : last->slot(i).modes) EXPECT_FALSE(b->isEnabled());
    }
    EXPECT_EQ(sheet.pages[0]->slot(1).syncStart->text(), "S&ync. Start");

    // No devices: only the settings page.
    Table none(0);
    // The remembered page 2 is out of range here too, as the settings page is the single tab.
    gui::RunControlSheet empty(none.table, 50, 2, none.ask());
    ASSERT_EQ(empty.tabs->count(), 1);
    EXPECT_EQ(empty.tabs->tabText(0), "Settings");
}

TEST(RunControlSheet, TypedListsAreCheckedAndKept) {
    guitest::App();
    struct Case {
        const char* text;
        const char* message;  // null: accepted
    };
    // Devices run from 0 to 7 and the list belongs to device 4. In "0-7, 3" the 3 is already
    // inside the range. 4294967296 is 2^32, which would wrap to the valid device 0 if it were cut
    // to 32 bits. "4" names the device itself, which cannot be its own dependant, so nothing is
    // left. "all devices" differs from the "All Devices" entry in case and is read as a list.
    const Case cases[] = {
        {"3-1", "Invalid range specified."},
        {"1,,2", "Badly formatted list."},
        {"1-2-3", "Badly formatted list."},
        {"2 2", "Duplicate device entry in list."},
        {"0-7, 3", "Duplicate device entry in list."},
        {"9", "There is an invalid device in this list."},
        {"4294967296", "There is an invalid device in this list."},
        {"a", "This list contains illegal characters."},
        {"all devices", "This list contains illegal characters."},
        {"4", "This list contains no valid entries."},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh table for each case, so the message count and the stored lists start from
        // nothing.
        Table t(8);
        // The page starts at device 4, so its slot 0 edits the settings of device 4.
        gui::RunControlPage page(t.table, 4, 4, 8, t.ask());
        page.slot(0).list->setEditText(c.text);
        EXPECT_EQ(page.OnDeviceChanged(0), c.message == nullptr);
        if (c.message != nullptr) {
            ASSERT_EQ(t.messages.size(), 1u);
            EXPECT_EQ(t.messages[0].toStdString(), c.message);
        } else {
            EXPECT_TRUE(t.messages.empty());
        }
        EXPECT_EQ(t.settings(4).GetListCount(), 0u) << "nothing of a refused or empty text is stored";
        EXPECT_EQ(t.settings(4).GetAllDevices(), 0u) << "the all-devices choice is gone all the same";
    }

    // Accepted lists are remembered and shown first, as device list text.
    Table t(8);
    // This page starts at device 0, so slot 2 is device 2. Its own number is dropped from what is
    // typed: "0-3, 5" expands to 0, 1, 2, 3, 5 and is stored as 0, 1, 3, 5, which is shown as
    // "0-1, 3, 5".
    gui::RunControlPage page(t.table, 0, 4, 8, t.ask());
    QComboBox* box = page.slot(2).list;
    box->setEditText("0-3, 5");
    ASSERT_TRUE(page.OnDeviceChanged(2));
    EXPECT_EQ(t.settings(2).GetList(0)->indices, (std::vector<int32_t>{0, 1, 3, 5}));
    EXPECT_EQ(Items(box), (QStringList{"0-1, 3, 5", "All Devices"}));
    EXPECT_EQ(box->currentText(), "0-1, 3, 5");
    // A space separates entries as a comma does, and the order typed does not matter: 7 and 6 are
    // sorted and joined into the range "6-7".
    box->setEditText("7 6");
    ASSERT_TRUE(page.OnDeviceChanged(2));
    EXPECT_EQ(Items(box), (QStringList{"6-7", "0-1, 3, 5", "All Devices"}));
    box->setEditText("0,1 3,5");  // equal to an older list: moved to the front, not copied
    ASSERT_TRUE(page.OnDeviceChanged(2));
    EXPECT_EQ(Items(box), (QStringList{"0-1, 3, 5", "6-7", "All Devices"}));
    // Two lists are remembered already, so the third of these makes five, and the one used longest
    // ago, "6-7", falls out.
    for (const char* more : {"1", "4", "6"}) {
        box->setEditText(more);
        ASSERT_TRUE(page.OnDeviceChanged(2));
    }
    EXPECT_EQ(Items(box), (QStringList{"6", "4", "1", "0-1, 3, 5", "All Devices"})) << "four lists stay";
    // Choosing all devices moves that entry to the front and leaves the four remembered lists in
    // place behind it.
    box->setEditText("All Devices");
    ASSERT_TRUE(page.OnDeviceChanged(2));
    EXPECT_EQ(t.settings(2).GetAllDevices(), 1u);
    EXPECT_EQ(Items(box), (QStringList{"All Devices", "6", "4", "1", "0-1, 3, 5"}));
    EXPECT_TRUE(t.messages.empty());
}

// Leaving a typed list with Tab checks it there and then, not only at OK.
TEST(RunControlSheet, LeavingATypedListChecksIt) {
    guitest::App();
    Table t(8);
    gui::RunControlPage page(t.table, 0, 4, 8, t.ask());
    // Keyboard focus goes to a widget in an active window, so the page has to be shown and
    // activated before the box can gain focus and then lose it.
    page.show();
    page.activateWindow();
    QComboBox* box = page.slot(0).list;
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(guitest::PumpUntil([&] { return box->hasFocus(); }, 5000));
    box->setEditText("3-1");
    // Moving the focus to the next slot's box is what triggers the check; OnDeviceChanged is not
    // called by the test here.
    page.slot(1).list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(guitest::PumpUntil([&] { return !t.messages.empty(); }, 5000));
    EXPECT_EQ(t.messages[0].toStdString(), "Invalid range specified.");
}

TEST(RunControlSheet, OkWritesShownPagesAndARefusedListKeepsThePage) {
    guitest::App();
    Table t(9);
    // Device 8 is alone on the third page. The mode set here must survive OK, which would fail if
    // the sheet also wrote pages that were not shown.
    t.settings(8).SetStopMode(1);  // on a page never shown
    gui::RunControlSheet sheet(t.table, 50, 0, t.ask());
    gui::RunControlPage* first = sheet.pages[0];
    first->slot(0).list->setEditText("2-3");
    first->slot(0).modes[2]->setChecked(true);
    first->slot(0).syncStart->setChecked(true);
    first->slot(1).list->setEditText("5");
    first->slot(1).modes[1]->setChecked(true);
    // Empty text is accepted without a message, so the one message expected below comes from slot
    // 3 alone.
    first->slot(2).list->setEditText("");  // neither a list nor all devices: no dependants
    first->slot(3).list->setEditText("x");

    sheet.tabs->setCurrentIndex(1);
    EXPECT_EQ(sheet.tabs->currentIndex(), 0) << "a refused list keeps its page";
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0], "This list contains illegal characters.");
    // OK checks the current page as a tab change does, so the sheet stays unaccepted while slot 3
    // holds "x".
    sheet.accept();
    EXPECT_NE(sheet.result(), QDialog::Accepted);

    first->slot(3).list->setEditText("All Devices");
    sheet.tabs->setCurrentIndex(1);
    ASSERT_EQ(sheet.tabs->currentIndex(), 1);
    sheet.pages[1]->slot(0).syncStart->setChecked(true);
    // Jumps from the second page straight to the settings, passing over the page of device 8.
    sheet.tabs->setCurrentIndex(3);
    sheet.settings->slider->setValue(80);
    sheet.accept();
    ASSERT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.PollRate(), 80u);
    EXPECT_EQ(sheet.ActivePage(), 3);

    EXPECT_EQ(t.settings(0).dependants, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(t.settings(0).GetStopMode(), 2u);
    EXPECT_EQ(t.settings(0).GetSyncStart(), 1u);
    EXPECT_EQ(t.settings(1).dependants, (std::vector<uint32_t>{5}));
    EXPECT_EQ(t.settings(1).GetStopMode(), 1u);
    EXPECT_EQ(t.settings(1).GetSyncStart(), 0u);
    EXPECT_EQ(t.settings(2).dependantCount, 0u);
    // All devices means every device of the nine but the owner, so device 3 is missing from its
    // own dependants.
    EXPECT_EQ(t.settings(3).dependants, (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(t.settings(4).GetSyncStart(), 1u);
    EXPECT_EQ(t.settings(8).GetStopMode(), 1u) << "a page never shown keeps its devices' settings";
}

// From the Run Control menu to the engine: the settings reach its records in Custom mode only, the
// poll rate sets its stop-poll interval, Cancel restores what was typed meanwhile.
TEST(RunControlSheet, SettingsReachTheEngineThroughTheWindow) {
    GuiServer s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    shell::ServerDocument& doc = s.window->Document();
    ASSERT_EQ(doc.runControl.GetRunControlDeviceCount(), 2u);
    const int id = s.Open(0, "Tarn316", "debugger-one");
    ASSERT_GE(id, 0);
    // The window learns of the connection some time after Open returns, so the test waits for the
    // table to carry its id. Adding 0u makes the comparison unsigned.
    ASSERT_TRUE(
        guitest::PumpUntil([&] { return doc.runControl.GetRunControlDevice(0)->connectionId == 0u + id; }, 2000));
    // Copies the record out inside the callback, so the checks work on a snapshot and must call
    // this again after each change.
    auto engineDevice = [&](size_t i) {
        engine::RunControlDevice d;
        engine::WithRunControlDevices(*s.engine, [&](std::vector<engine::RunControlDevice>& t) { d = t.at(i); });
        return d;
    };

    // The hook plays the user on the dialog that SetupCustomRunControl opens, and has to end with
    // accept or reject. A failed ASSERT in it leaves the lambda, not the test.
    s.window->dialogHook = [](QDialog* dialog) {
        auto* sheet = dynamic_cast<gui::RunControlSheet*>(dialog);
        ASSERT_NE(sheet, nullptr);
        ASSERT_EQ(sheet->tabs->count(), 2);
        EXPECT_EQ(sheet->tabs->tabText(0), "0 - 1");
        gui::RunControlPage* page = sheet->pages[0];
        EXPECT_EQ(page->slot(1).group->title(), "Device &1:   TAP 1   Tarn512");
        page->slot(0).list->setEditText("1");
        page->slot(0).modes[2]->setChecked(true);
        page->slot(0).syncStart->setChecked(true);
        // The settings page is current at OK, which makes 1 the page the sheet starts on next
        // time.
        sheet->tabs->setCurrentIndex(1);
        sheet->settings->slider->setValue(0);
        sheet->accept();
    };
    s.window->SetupCustomRunControl();
    EXPECT_EQ(s.window->RunControlStartPage(), 1);
    EXPECT_EQ(engine::RunControlPollRate(*s.engine), 0u);
    EXPECT_EQ(engine::SyncStart_PollIntervalFor(*s.engine, id), 50u) << "rate 0 polls every 50 ms";
    EXPECT_EQ(engineDevice(0).stopMode, 0u) << "Independent: the engine's records keep their settings";
    EXPECT_TRUE(engineDevice(0).dependants.empty());

    // Mode 3 is Custom. Switching to it hands the settings stored by the earlier OK to the engine,
    // with no new visit to the sheet.
    s.window->SetRunControlMode(3, false);
    engine::RunControlDevice d = engineDevice(0);
    EXPECT_EQ(d.stopMode, 2u);
    EXPECT_EQ(d.syncStart, 1u);
    EXPECT_EQ(d.dependants, (std::vector<uint32_t>{1}));

    // In Custom mode OK reaches the records at once; Cancel brings back the lists and the flags.
    s.window->dialogHook = [](QDialog* dialog) {
        auto* sheet = dynamic_cast<gui::RunControlSheet*>(dialog);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->tabs->currentIndex(), 1) << "starts on the page active at the last OK";
        EXPECT_EQ(sheet->settings->slider->value(), 0);
        sheet->tabs->setCurrentIndex(0);
        sheet->pages[0]->slot(0).modes[1]->setChecked(true);
        sheet->settings->slider->setValue(50);
        sheet->accept();
    };
    // The mode is not set again before the checks, so the new stop mode must have reached the
    // engine through OK itself. Rate 50 gives 25 ms, against 50 ms at rate 0.
    s.window->SetupCustomRunControl();
    EXPECT_EQ(engineDevice(0).stopMode, 1u);
    EXPECT_EQ(engine::SyncStart_PollIntervalFor(*s.engine, id), 25u);

    s.window->dialogHook = [](QDialog* dialog) {
        auto* sheet = dynamic_cast<gui::RunControlSheet*>(dialog);
        ASSERT_NE(sheet, nullptr);
        gui::RunControlPage* page = sheet->pages[0];
        // OnDeviceChanged stores the list in the table at once, before OK, so Cancel has something
        // real to undo on both devices.
        page->slot(1).list->setEditText("0");
        ASSERT_TRUE(page->OnDeviceChanged(1));
        page->slot(0).list->setEditText("All Devices");
        ASSERT_TRUE(page->OnDeviceChanged(0));
        sheet->settings->slider->setValue(100);
        sheet->reject();
    };
    s.window->SetupCustomRunControl();
    // Device 1 is back to having no list and all devices chosen; device 0 is back to the list {1}
    // from the first OK. The rate of 100 never reaches the engine, which stays at 50.
    EXPECT_EQ(doc.runControl.GetRunControlDevice(1)->settings.GetListCount(), 0u);
    EXPECT_EQ(doc.runControl.GetRunControlDevice(1)->settings.GetAllDevices(), 1u);
    EXPECT_EQ(doc.runControl.GetRunControlDevice(0)->settings.GetAllDevices(), 0u);
    EXPECT_EQ(doc.runControl.GetRunControlDevice(0)->settings.GetList(0)->indices, (std::vector<int32_t>{1}));
    EXPECT_EQ(engine::RunControlPollRate(*s.engine), 50u);
    EXPECT_EQ(engineDevice(0).dependants, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(s.Close(id));
}

}  // namespace
