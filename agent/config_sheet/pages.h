// The pages' own dialogs and what the tests reach of the pages.
#pragma once

#include <QDialog>
#include <QString>
#include <cstring>
#include <vector>

#include "agent/config/winrdi_product.h"
#include "agent/config_sheet/sheet.h"

class QLineEdit;
class QPushButton;
class QDialogButtonBox;

namespace configsheet {

// Select Server Location: a network address of at most 100 characters; OK only when not empty.
class LocationDialog : public QDialog {
public:
    LocationDialog(QWidget* parent, const QString& location);
    QString Location() const;
    QLineEdit* Edit() const;
    QPushButton* OkButton() const;

private:
    QLineEdit* edit_;
    QDialogButtonBox* buttons_;
};

// Driver Details: name, type, the driver file's version and the version the server requires.
class DriverDetailsDialog : public QDialog {
public:
    DriverDetailsDialog(QWidget* parent, const ConfigSheetServices& services, const DriverListEntry* entry);
    QString Field(const char* label) const;  // "Driver Name", "Type", "Version", "Server Requires"
};

// The server location the settings name: the getter's, or in multiprocessor mode, while no
// processor block names one yet, the root's (kept from a session of one processor). Null: none.
const char* ConfiguredLocation(WinRDIConfigContext* context);

// The Connect page asks server for its drivers as its buttons do.
void QueryServer(SheetPage* connectPage, const char* server);

// What the Channel Viewers page's Add button asks for (a file dialog unless replaced).
void SetChannelViewerChooser(SheetPage* chanviewPage, std::function<QString()> chooser);
// What the Trace page's Add button asks for (a file dialog unless replaced).
void SetTraceLibraryChooser(SheetPage* tracePage, std::function<QString()> chooser);

}  // namespace configsheet

namespace configsheet {

// The dialog a family's settings button opens (SettingDialog, agent/config/family_settings.h)
// over its words, which it changes only on OK: true when it was accepted.
bool RunVectorTablesDialog(QWidget* parent, uint32_t* words);

}  // namespace configsheet

namespace configsheet {
// The version mark of one of our files: "Unknown" and no description without one.
struct FileVersion {
    QString version;
    QString description;
};
FileVersion ReadFileVersion(const QString& path);
// The part after the last '/' up to the first '.'.
QString BaseName(const QString& path);
}  // namespace configsheet

class QPushButton;

namespace configsheet {
// The welcome box, shown before the sheet while no server location is configured.
class WelcomeDialog : public QDialog {
public:
    WelcomeDialog(QWidget* parent, const QString& product);
    QPushButton* OkButton() const { return ok_; }

private:
    QPushButton* ok_;
};
// No server location is configured (or there is no toolconf or Connect tab).
bool NeedsWelcome(WinRDIConfigContext* context);
}  // namespace configsheet
