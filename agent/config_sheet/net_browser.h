// Select Server Location, the network browser: the servers found (the user's host list and a
// broadcast to the port mappers, server_discovery.h), each with its TAPs and drivers, asked on
// worker threads while the dialog stays responsive. One enumeration thread finds the servers
// and starts up to 64 workers; each worker takes the next server nobody has taken, asks it for
// its drivers (which may take 10 s) and hands the answer to the dialog's thread by a queued
// call. A computer found by its address shows its host name too, where the address resolves to
// one; a computer that was asked and did not answer is listed as such, and cannot be chosen.
// When the search ends the status line says what was found. The host list can be edited in the
// dialog: it is kept in the settings and the search runs again. OK or Cancel while the workers
// run shows "Stopping..." and closes the dialog when the last one has ended.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config_sheet_plugin.h"
#include "agent/config/winrdi_product.h"
#include "agent/config_sheet/server_discovery.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace configsheet {

class NetBrowser : public QDialog {
public:
    NetBrowser(QWidget* parent, const ConfigSheetServices& services, BrowseSettings settings);
    ~NetBrowser() override;

    // Starts finding servers (the dialog's start does it; tests call it on a dialog not run).
    void Start();
    bool Busy() const { return busy_; }
    QString Status() const;
    QTreeWidget* Tree() const { return tree_; }
    QLineEdit* Address() const { return address_; }
    QPushButton* OkButton() const;
    // The host list's field and the button that keeps it and searches again.
    QLineEdit* Hosts() const { return hosts_; }
    QPushButton* SearchAgainButton() const { return searchAgain_; }

    // The choice: a server, and a driver on it (empty: none chosen) with its TAP.
    bool HasChoice() const { return !location_.isEmpty(); }
    QString Location() const { return location_; }
    QString Driver() const { return driver_; }
    int Tap() const { return tap_; }

    // OK (1) or Cancel (0): at once when nothing runs, else once the workers have ended.
    void done(int result) override;
    int exec() override;

    static constexpr int kMaxWorkers = 64;

private:
    struct Device {
        std::string name;
        uint8_t type;
        uint32_t flags;
    };
    struct DriverItem {
        Device self;
        int tap;
        std::vector<Device> devices;
    };
    struct Server {
        std::string name;
        bool claimed = false;
    };

    void Enumerate();
    void Work();
    void Post(std::function<void()> call);
    void SetStatus(const QString& text);
    void AddServer(const QString& location, const QString& shown, const std::vector<DriverItem>& drivers);
    void AddSilent(const QString& location, const QString& shown, int status);
    void Complete(const QString& text);
    QString Summary() const;
    void SearchAgain();
    void JoinThreads();
    void OnSelection(QTreeWidgetItem* now);
    void Choose(QTreeWidgetItem* item);
    static std::vector<DriverItem> CopyList(const DriverListEntry* list);

    const ConfigSheetServices& services_;
    BrowseSettings settings_;
    QLabel* status_;
    QTreeWidget* tree_;
    QLineEdit* address_;
    QLineEdit* hosts_;
    QPushButton* searchAgain_;
    QDialogButtonBox* buttons_;
    int answered_ = 0;  // servers listed with their drivers in this search
    int silent_ = 0;    // computers asked that did not answer
    QString location_;
    QString driver_;
    int tap_ = 0;
    bool busy_ = false;  // dialog thread: an enumeration runs
    bool started_ = false;
    bool settingAddress_ = false;
    bool redirecting_ = false;
    int closeResult_ = 0;

    std::mutex lock_;  // the server list, the worker count and the threads
    std::vector<Server> servers_;
    int activeWorkers_ = 0;
    std::atomic<bool> closing_{false};
    std::thread enumerator_;
    std::vector<std::thread> workers_;
};

// Runs the browser modally. 0: OK with a choice (location, driver name or empty, TAP);
// 1: cancelled; 2: there is nothing to browse (no host list and no broadcast), so the caller
// asks for an address instead.
int SelectServer(QWidget* parent, const ConfigSheetServices& services, QString* location, QString* driver, int* tap);

}  // namespace configsheet
