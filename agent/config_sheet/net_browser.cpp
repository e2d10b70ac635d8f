/*
 * Fills a tree with the servers found on the network and the drivers they offer, and hands back
 * the user's choice. Start launches one thread that gathers names, from the host list and a
 * broadcast, and then starts workers that share them out and ask the servers. Threads touch no
 * widget: they post calls to the dialog's thread, which adds tree items and ends the search in
 * Complete. The lock guards the server list, the worker list and the count of active workers.
 * Closing during a search only raises closing_; the dialog ends once the threads have reported the
 * end.
 */
#include "agent/config_sheet/net_browser.h"

#include <strings.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/config_sheet/help.h"
#include "agent/config_sheet/icons.h"

namespace configsheet {
namespace {

// Device items carry kDriverNode + 1, so neither the climb to a computer nor the driver tests
// match them.
enum NodeKind { kComputer = 3, kDriverNode = 4 };
constexpr int kKindRole = Qt::UserRole;
constexpr int kSelectableRole = Qt::UserRole + 1;
constexpr int kTapRole = Qt::UserRole + 2;
constexpr int kNameRole = Qt::UserRole + 3;
constexpr int kLocationRole = Qt::UserRole + 4;  // a computer's location: the name or address asked

// What the tree says of a computer that was asked and gave no list, by the answer's status.
QString SilenceText(int status) {
    struct Entry {
        int status;
        const char* text;
    };
    static const Entry kTexts[] = {{kSpecServerNotInitialised, "not initialised"},
                                   {kSpecServerTooOld, "server too old"}};
    for (const Entry& e : kTexts)
        if (e.status == status) return QString::fromUtf8(e.text);
    return QStringLiteral("does not answer");
}

// "name (address)" for an address that resolves to a name; the name or address itself otherwise.
std::string ShownName(const std::string& location) {
    const std::string name = HostNameOf(location);
    return name.empty() || name == location ? location : name + " (" + location + ")";
}

QString Plural(int count, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(count == 1 ? one : many));
}

// A busy driver that we hold ourselves does not count as taken.
bool IsBusyNotOurs(uint32_t flags) { return (flags & kDriverBusy) != 0 && (flags & kDriverConnectedByUs) == 0; }

QTreeWidgetItem* Computer(QTreeWidgetItem* item) {
    while (item != nullptr && item->data(0, kKindRole).toInt() != kComputer) item = item->parent();
    return item;
}

// The item to select instead of a node that cannot be chosen: a device's driver when that can
// be chosen, else the computer.
QTreeWidgetItem* Redirect(QTreeWidgetItem* item) {
    // A device under a processor driver gives that driver; a device under any other driver, or
    // such a driver itself, gives the computer.
    if (item->data(0, kSelectableRole).toBool()) return item;
    QTreeWidgetItem* parent = item->parent();
    if (parent != nullptr && parent->data(0, kKindRole).toInt() == kDriverNode &&
        parent->data(0, kSelectableRole).toBool())
        return parent;
    return Computer(item);
}

}  // namespace

NetBrowser::NetBrowser(QWidget* parent, const ConfigSheetServices& services, BrowseSettings settings)
    : QDialog(parent), services_(services), settings_(std::move(settings)) {
    setWindowTitle(QStringLiteral("Select Server Location"));
    setObjectName(QStringLiteral("netBrowser"));
    auto* layout = new QVBoxLayout(this);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("servers"));
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    layout->addWidget(tree_, 1);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    layout->addWidget(status_);
    auto* hostRow = new QHBoxLayout;
    auto* hostLabel = new QLabel(QStringLiteral("Also &ask:"), this);
    hosts_ = new QLineEdit(this);
    hosts_->setObjectName(QStringLiteral("hosts"));
    hosts_->setPlaceholderText(QStringLiteral("computers to ask, separated by commas"));
    QString hostText;
    for (const std::string& host : settings_.hosts)
        hostText += (hostText.isEmpty() ? "" : ", ") + QString::fromStdString(host);
    hosts_->setText(hostText);
    hostLabel->setBuddy(hosts_);
    searchAgain_ = new QPushButton(QStringLiteral("&Search again"), this);
    searchAgain_->setObjectName(QStringLiteral("searchAgain"));
    searchAgain_->setAutoDefault(false);
    hostRow->addWidget(hostLabel);
    hostRow->addWidget(hosts_, 1);
    hostRow->addWidget(searchAgain_);
    layout->addLayout(hostRow);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("Network address:"), this);
    address_ = new QLineEdit(this);
    address_->setObjectName(QStringLiteral("address"));
    address_->setMaxLength(static_cast<int>(kMaxServerNameLength));
    label->setBuddy(address_);
    row->addWidget(label);
    row->addWidget(address_, 1);
    layout->addLayout(row);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons_);
    OkButton()->setEnabled(false);
    tree_->setWhatsThis(
        QStringLiteral("The computers that answered, each with the drivers its server offers. Choose "
                       "a computer, or a processor driver on it."));
    address_->setWhatsThis(QStringLiteral("The network address of the chosen computer; you can also type one."));
    hosts_->setWhatsThis(
        QStringLiteral("Computers the browser asks besides those that answer on the local network: names or "
                       "addresses, separated by commas. Search again keeps the list for the next time."));
    connect(searchAgain_, &QPushButton::clicked, this, [this] { SearchAgain(); });
    connect(hosts_, &QLineEdit::returnPressed, this, [this] { SearchAgain(); });
    AddHelp(this, buttons_, QStringLiteral("select_server_location"));
    resize(420, 360);

    // Both buttons go through done, which holds the closing back while a search runs.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { done(Accepted); });
    connect(buttons_, &QDialogButtonBox::rejected, this, [this] { done(Rejected); });
    connect(address_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Choose writes this field itself after storing the driver; without the test its choice
        // would be cleared here. Typed text drops the driver and TAP, since they belong to a
        // computer picked in the tree.
        if (settingAddress_) return;
        location_ = text.left(static_cast<int>(kMaxServerNameLength));
        driver_.clear();
        tap_ = 0;
        OkButton()->setEnabled(HasChoice());
    });
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* now, QTreeWidgetItem*) { OnSelection(now); });
    // Choose redirects, so a double click on a driver that is no processor accepts its computer
    // alone.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        if (item == nullptr || item->data(0, kKindRole).toInt() != kDriverNode) return;
        Choose(item);
        done(Accepted);
    });
}

// The threads use this object, so they must end before its members go. Calls still queued are
// dropped with the object, so Complete may not have run and the cursor is then restored here.
NetBrowser::~NetBrowser() {
    closing_ = true;
    JoinThreads();
    if (started_ && busy_) QApplication::restoreOverrideCursor();
}

void NetBrowser::JoinThreads() {
    // The enumerator goes first because it alone adds workers; once it has ended the list is
    // final.
    if (enumerator_.joinable()) enumerator_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The workers are moved out and joined without the lock, as each needs it to finish;
        // joining under it would deadlock.
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        if (worker.joinable()) worker.join();
}

QPushButton* NetBrowser::OkButton() const { return buttons_->button(QDialogButtonBox::Ok); }
QString NetBrowser::Status() const { return status_->text(); }
void NetBrowser::SetStatus(const QString& text) { status_->setText(text); }

void NetBrowser::Post(std::function<void()> call) {
    // Queued calls run in the dialog's thread, where widgets may be touched, and calls from one
    // thread keep their order.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

int NetBrowser::exec() {
    Start();
    return QDialog::exec();
}

void NetBrowser::Start() {
    if (started_) return;
    started_ = true;
    busy_ = true;
    closing_ = false;
    searchAgain_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    SetStatus(QStringLiteral("Locating servers..."));
    // Assigning over a thread that is still joinable ends the program, so a repeated search must
    // join the old one first, as SearchAgain does.
    enumerator_ = std::thread([this] { Enumerate(); });
}

// The enumeration thread: the host list, then the hosts that answer the broadcast, each once;
// then the workers.
void NetBrowser::Enumerate() {
    std::vector<std::string> names;
    // Names are compared without case and the first spelling stays: LAB1 from the host list, then
    // lab1 from the broadcast, leaves LAB1.
    auto add = [&names](const std::string& name) {
        for (const std::string& n : names)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return;
        names.push_back(name);
    };
    for (const std::string& host : settings_.hosts) add(host);
    if (!settings_.broadcast.empty() && !closing_) {
        Post([this] { SetStatus(QStringLiteral("Asking the network for servers...")); });
        for (const std::string& host : FindServersByBroadcast(settings_.broadcast, settings_.waitMs, closing_))
            add(host);
    }
    // Held until the workers are started. A new worker waits for it in Work, so none can count
    // activeWorkers_ down to 0, and so complete the search, while others are still being added.
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& name : names) servers_.push_back({name, false});
    // With no worker to do it, this thread must post the completion itself.
    if (servers_.empty()) {
        Post([this] { Complete(QStringLiteral("Nothing found")); });
        return;
    }
    Post([this] { SetStatus(QStringLiteral("Expanding...")); });
    const int wanted = std::min<int>(kMaxWorkers, static_cast<int>(servers_.size()));
    for (int i = 0; i < wanted && !closing_; ++i) {
        try {
            workers_.emplace_back([this] { Work(); });
            // Counted only after the thread exists; a failed start ends the loop, and the workers
            // already made share all the servers.
            ++activeWorkers_;
        } catch (const std::system_error&) {
            break;
        }
    }
    // Reached with no thread started, or with closing_ raised before the first; no worker will
    // complete the search then.
    if (activeWorkers_ == 0) Post([this] { Complete(QStringLiteral("Failed")); });
}

// A deep copy is needed because Work frees the list while the posted AddServer may still be
// waiting. Null names become empty strings.
std::vector<NetBrowser::DriverItem> NetBrowser::CopyList(const DriverListEntry* list) {
    std::vector<DriverItem> drivers;
    for (const DriverListEntry* e = list; e != nullptr; e = e->next) {
        DriverItem d{{e->name != nullptr ? e->name : "", e->type, e->flags}, e->tap, {}};
        for (const DriverListEntry* v = e->devices; v != nullptr; v = v->next)
            d.devices.push_back({v->name != nullptr ? v->name : "", v->type, v->flags});
        drivers.push_back(std::move(d));
    }
    return drivers;
}

// A worker: takes the first server nobody has taken and asks it for its drivers, until none is
// left or the dialog is closing. The last worker to end completes the enumeration.
void NetBrowser::Work() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!closing_) {
        auto next = std::find_if(servers_.begin(), servers_.end(), [](const Server& s) { return !s.claimed; });
        if (next == servers_.end()) break;
        // Claimed under the lock, so no two workers ask the same server.
        next->claimed = true;
        const std::string name = next->name;
        const int position = static_cast<int>(next - servers_.begin()) + 1;
        const int total = static_cast<int>(servers_.size());
        // The lock is released while the server is asked, so a slow answer does not hold up the
        // other workers.
        hold.unlock();
        if (!closing_)
            Post([this, name, position, total] {
                SetStatus(QStringLiteral("Expanding... %1 (%2 of %3)")
                              .arg(QString::fromStdString(name), QString::number(position), QString::number(total)));
            });
        DriverListEntry* list = nullptr;
        // Without the service the answer counts as status 1, which SilenceText shows as no answer.
        int status = services_.browseServerDrivers != nullptr ? services_.browseServerDrivers(name.c_str(), &list) : 1;
        const QString location = QString::fromStdString(name);
        const QString shown = QString::fromStdString(ShownName(name));
        if (status == 0) {
            std::vector<DriverItem> drivers = CopyList(list);
            Post([this, location, shown, drivers] { AddServer(location, shown, drivers); });
        } else {
            Post([this, location, shown, status] { AddSilent(location, shown, status); });
        }
        if (list != nullptr) services_.freeDriverList(list);
        // Taken again before the loop test, so that the loop ends with the lock held for the count
        // below.
        hold.lock();
    }
    // Each worker gets its own value: three workers see 2, 1 and 0, and the one with 0 posts the
    // completion. Counting and posting happen under the lock, so the completion is queued behind
    // the results of all workers.
    const int left = --activeWorkers_;
    if (closing_) Post([this, left] { SetStatus(QStringLiteral("Stopping... (%1 left)").arg(left)); });
    if (left == 0) Post([this] { Complete(QString()); });
}

// A server that answered: its item, and under it one item per driver and device.
void NetBrowser::AddServer(const QString& location, const QString& shown, const std::vector<DriverItem>& drivers) {
    // Answers already queued may still arrive after closing began; they are ignored.
    if (closing_) return;
    ++answered_;
    auto* computer = new QTreeWidgetItem(tree_, QStringList{shown});
    computer->setIcon(0, TreeIcon(TreeImage::kComputer));
    computer->setData(0, kKindRole, kComputer);
    computer->setData(0, kSelectableRole, true);
    computer->setData(0, kLocationRole, location);
    for (const DriverItem& d : drivers) {
        const bool processor = DriverTypeOf(services_.driverType, d.self.type).kind == DriverKind::kProcessor;
        auto* item = new QTreeWidgetItem(
            computer, QStringList{QStringLiteral("TAP %1: %2").arg(d.tap).arg(QString::fromStdString(d.self.name))});
        item->setData(0, kKindRole, kDriverNode);
        item->setData(0, kSelectableRole, processor);
        item->setData(0, kTapRole, d.tap);
        item->setData(0, kNameRole, QString::fromStdString(d.self.name));
        QFont font = item->font(0);
        font.setBold(processor);
        item->setFont(0, font);
        item->setIcon(0, DriverIcon(processor, IsBusyNotOurs(d.self.flags)));
        if (IsBusyNotOurs(d.self.flags)) item->setToolTip(0, QStringLiteral("busy"));
        for (const Device& v : d.devices) {
            auto* device = new QTreeWidgetItem(item, QStringList{QString::fromStdString(v.name)});
            device->setIcon(0, TreeIcon(TreeImage::kDevice, IsBusyNotOurs(v.flags)));
            device->setData(0, kKindRole, kDriverNode + 1);
            device->setData(0, kSelectableRole, false);
        }
    }
    // Servers answer in no fixed order, so the tree is sorted after each one.
    tree_->sortItems(0, Qt::AscendingOrder);
    computer->setExpanded(true);
}

// A computer that was asked and gave no list: listed greyed, with why, never chosen.
void NetBrowser::AddSilent(const QString& location, const QString& shown, int status) {
    if (closing_) return;
    ++silent_;
    auto* computer = new QTreeWidgetItem(tree_, QStringList{QStringLiteral("%1 (%2)").arg(shown, SilenceText(status))});
    computer->setIcon(0, TreeIcon(TreeImage::kComputer));
    computer->setData(0, kKindRole, kComputer);
    computer->setData(0, kSelectableRole, false);
    computer->setData(0, kLocationRole, location);
    computer->setFlags(Qt::NoItemFlags);
    tree_->sortItems(0, Qt::AscendingOrder);
}

// What the search found, for the status line once it has ended.
QString NetBrowser::Summary() const {
    if (answered_ == 0) return QStringLiteral("No server answered");
    QString text = QStringLiteral("Found %1").arg(Plural(answered_, "server", "servers"));
    if (silent_ > 0) text += QStringLiteral("; %1 did not answer").arg(Plural(silent_, "computer", "computers"));
    return text;
}

void NetBrowser::Complete(const QString& text) {
    // Lets the cursor be restored only once a search, since each restore undoes one override.
    if (!busy_) return;
    busy_ = false;
    QApplication::restoreOverrideCursor();
    if (closing_) {
        // The base class's done is the one that closes; the result is that of the last attempt to
        // close.
        QDialog::done(closeResult_);
        return;
    }
    searchAgain_->setEnabled(true);
    SetStatus(text.isEmpty() ? Summary() : text);
}

// The edited host list is kept for the next time, and the search runs again over it.
void NetBrowser::SearchAgain() {
    // Enter in the host field comes here even while the button is disabled.
    if (busy_) return;
    // The last worker posts the completion before it returns, so threads may still be ending. They
    // must be gone before the settings, lists and counters change.
    JoinThreads();
    settings_.hosts = SplitNameList(hosts_->text().toStdString());
    if (!SaveBrowseHosts(settings_.hosts)) SetStatus(QStringLiteral("The host list could not be kept"));
    {
        std::lock_guard<std::mutex> hold(lock_);
        servers_.clear();
        activeWorkers_ = 0;
    }
    answered_ = 0;
    silent_ = 0;
    tree_->clear();
    // What stays chosen is the address in its field, without a driver of the old tree.
    location_ = address_->text();
    driver_.clear();
    tap_ = 0;
    OkButton()->setEnabled(HasChoice());
    started_ = false;
    Start();
}

void NetBrowser::done(int result) {
    if (!busy_) {
        QDialog::done(result);
        return;
    }
    // The dialog stays open until Complete, so the threads keep a live object; a later call
    // replaces the result.
    closeResult_ = result;
    closing_ = true;
    SetStatus(QStringLiteral("Stopping..."));
}

void NetBrowser::OnSelection(QTreeWidgetItem* now) {
    // setCurrentItem below signals a change again; the flag stops that nested call, and the target
    // is chosen once, at the end.
    if (now == nullptr || redirecting_) return;
    QTreeWidgetItem* target = Redirect(now);
    if (target != now) {
        redirecting_ = true;
        tree_->setCurrentItem(target);
        redirecting_ = false;
    }
    if (target != nullptr) Choose(target);
}

// A computer chooses itself with no driver; a processor driver chooses its computer, itself
// and its TAP.
void NetBrowser::Choose(QTreeWidgetItem* item) {
    // A double click passes the item as clicked, so it is redirected here too.
    item = Redirect(item);
    QTreeWidgetItem* computer = Computer(item);
    if (computer == nullptr || !computer->data(0, kSelectableRole).toBool()) return;
    location_ = computer->data(0, kLocationRole).toString();
    if (item != computer) {
        driver_ = item->data(0, kNameRole).toString();
        tap_ = item->data(0, kTapRole).toInt();
    } else {
        driver_.clear();
        tap_ = 0;
    }
    // Keeps the textChanged handler from clearing the driver and TAP just stored.
    settingAddress_ = true;
    address_->setText(location_);
    settingAddress_ = false;
    OkButton()->setEnabled(true);
}

// Returns 0 with the three results written, 1 when cancelled or nothing was chosen, and 2, without
// opening the dialog, when the settings give neither hosts nor a broadcast. The results are
// untouched unless it returns 0.
int SelectServer(QWidget* parent, const ConfigSheetServices& services, QString* location, QString* driver, int* tap) {
    BrowseSettings settings = ReadBrowseSettings();
    if (settings.hosts.empty() && settings.broadcast.empty()) return 2;
    NetBrowser browser(parent, services, std::move(settings));
    if (browser.exec() != QDialog::Accepted || !browser.HasChoice()) return 1;
    *location = browser.Location();
    *driver = browser.Driver();
    *tap = browser.Tap();
    return 0;
}

}  // namespace configsheet
