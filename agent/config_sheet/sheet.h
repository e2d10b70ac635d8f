// The configuration sheet: a modal dialog with one page per shown tab, the processor panel
// of multiprocessor mode at its left edge, and OK / Cancel. Every page follows one protocol
// (SheetPage): it may refuse to be left, to apply on OK or to switch processors, and then the
// sheet stays where it is after the page has said why.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "agent/config/config_sheet_plugin.h"

class QListWidget;
class QLineEdit;
class QTabWidget;
class QDialogButtonBox;

namespace configsheet {

// One processor of the panel (multiprocessor mode): a driver of the Connect tab's list and
// the private copy of its settings block; OK writes the blocks back as "TARGET_PROCESSORS".
struct Processor {
    DriverListEntry* driver;
    toolconf block;  // owned
};

class ConfigSheet;

// What every page sees of the sheet.
struct SheetEnv {
    const ConfigSheetServices* services;
    WinRDIConfigContext* context;
    ConfigSheet* sheet;

    bool Multiprocessor() const { return services->host.multiprocessorMode() != 0; }
    // What a driver type is, as the family registry answers through the services.
    DriverTypeFacts DriverType(uint8_t type) const { return DriverTypeOf(services->driverType, type); }
    // A driver the sheet offers as a processor: a core family this agent debugs.
    bool IsProcessor(uint8_t type) const { return DriverType(type).kind == DriverKind::kProcessor; }
    int HostRdiVersion() const { return services->host.currentRdiVersion(); }
    QString ProductName() const { return QString::fromUtf8(services->host.productName()); }
    toolconf Root() const { return WinRDIConfig_GetToolConf(context); }
};

class SheetPage : public QWidget {
public:
    explicit SheetPage(SheetEnv* env) : env_(env) {}
    virtual QString Caption() const = 0;
    virtual int DialogId() const = 0;
    // Shown in the sheet at all.
    virtual bool IsShown() const { return true; }
    // Loads the controls (current driver, root or the current processor's block).
    virtual void Activate() {}
    // Validates the controls when another page is chosen; false keeps the page.
    virtual bool Leave() { return true; }
    // OK: validates and writes the settings; false keeps the sheet open on this page.
    virtual bool Apply() = 0;
    virtual void Cancel() {}
    // Multiprocessor mode: the current processor becomes next (null: none); false refuses.
    virtual bool SwitchProcessor(Processor* /*next*/) { return true; }
    // A question to a server is out (its answer comes back to the window thread).
    virtual bool Asking() const { return false; }

    bool active = false;

protected:
    SheetEnv* env_;
};

class ConfigSheet : public QDialog {
public:
    ConfigSheet(const ConfigSheetServices* services, WinRDIConfigContext* context, const QString& caption,
                QWidget* parent = nullptr);
    ~ConfigSheet() override;
    // Makes the shown pages (which read the settings and may ask the server at once).
    void BuildPages();

    // Messages: a modal box with only OK, unless a sink takes them (tests). The caption is
    // "Error" unless one is given.
    void ErrorBox(const QString& text, const QString& caption = QString());
    void SetMessageSink(std::function<void(const QString&)> sink) { sink_ = std::move(sink); }
    // Yes/No questions: a modal box over the sheet, No the default (the questions asked here
    // change or lose something on Yes), unless a sink answers them (tests).
    bool AskYesNo(const QString& caption, const QString& text);
    void SetQuestionSink(std::function<bool(const QString&)> sink) { askSink_ = std::move(sink); }
    // A string of the agent's string table with the product name filled in.
    QString Text(int id) const;
    // Raises the shown sheet and gives it the focus again (after another program's window came up).
    void BringToFront();

    SheetEnv& Env() { return env_; }
    QTabWidget* Tabs() const { return tabs_; }
    QListWidget* Panel() const { return panel_; }
    SheetPage* Page(int dialogId) const;
    SheetPage* CurrentPage() const;
    // A page waits for a server's answer.
    bool Asking() const;
    bool ShowPage(int dialogId);  // false when the page is hidden or the current page refused

    // The Connect tab's chosen driver (null: none).
    DriverListEntry* CurrentDriver() const { return currentDriver_; }
    void SetCurrentDriver(DriverListEntry* driver) { currentDriver_ = driver; }
    // The server location whose drivers the Connect tab lists now (empty: none yet).
    const QString& CurrentServer() const { return currentServer_; }
    void SetCurrentServer(const QString& server) { currentServer_ = server; }

    // Multiprocessor panel.
    void ClearProcessors();
    void AddProcessor(DriverListEntry* driver, toolconf block, bool select);
    Processor* CurrentProcessor() const;
    const std::vector<Processor>& Processors() const { return processors_; }
    // Asks every page to switch; a refusal leaves the current processor selected.
    bool SelectProcessor(int index);

    // The help viewer on the current page's topic (the Help button).
    void ShowPageHelp();

    // OK and Cancel as the buttons do them; OK returns false when a page refused, and then
    // leaves the settings as they were before it (none of the pages' writes stay).
    bool TryAccept();
    void Cancel();
    // Esc, the window's close box and the Cancel button all end the sheet here: cancelled.
    void reject() override;
    int SheetResult() const { return sheetResult_; }
    void SetSheetResult(int result) { sheetResult_ = result; }

private:
    void OnTabChanged(int index);
    QWidget* BoxOwner();

    SheetEnv env_;
    QTabWidget* tabs_ = nullptr;
    QListWidget* panel_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    std::vector<SheetPage*> pages_;  // shown pages, in tab order (owned by the tab widget)
    std::vector<Processor> processors_;
    int currentProcessor_ = -1;
    DriverListEntry* currentDriver_ = nullptr;
    QString currentServer_;
    int sheetResult_ = 0;
    int lastTab_ = 0;
    bool revertingTab_ = false;
    std::function<void(const QString&)> sink_;
    std::function<bool(const QString&)> askSink_;
};

// The pages, in tab order.
SheetPage* MakeConnectPage(SheetEnv* env);
SheetPage* MakeProcsettingsPage(SheetEnv* env);
SheetPage* MakeAdvancedPage(SheetEnv* env);
SheetPage* MakeBoardPage(SheetEnv* env);
SheetPage* MakeChanviewPage(SheetEnv* env);
SheetPage* MakeTracePage(SheetEnv* env);
SheetPage* MakeAboutPage(SheetEnv* env);

// Makes a field read-only (or editable again) and look it: a read-only field has the window's
// background, so that it does not look as if it could be typed into.
void SetReadOnly(QLineEdit* field, bool readOnly);

// The help page of a tab ("connect", ...), "index" for an unknown one.
QString HelpPageOf(int dialogId);

// The texts of the agent's string table that the sheet uses (empty for an unknown id);
// "%s" stands for the product name where the text has it.
const char* SheetString(int id);

}  // namespace configsheet
