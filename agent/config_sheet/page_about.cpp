// The About tab: the product banner and the version of the host program and the agent library.
// Our own files carry a version mark ("@(#)Polyprobe-version " version, a tab, description);
// a file without one shows "Unknown" and no description.
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include <string>
#include <vector>

#include "agent/config/trace_tab.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {

// Looks for a version mark inside files and lists what it finds. ReadFileVersion scans a file in
// blocks of 1 MiB and puts the tail of each block, as long as the mark, in front of the next, so a
// mark split between two blocks is still found. The text after the first mark ends at a NUL byte
// and is split at its tab. AboutPage::Fill gathers the paths, has each non-empty one scanned and
// adds a row for it; it runs on construction and again on Activate, so the rows follow the capture
// list as it is then.
FileVersion ReadFileVersion(const QString& path) {
    FileVersion result{QStringLiteral("Unknown"), QString()};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return result;
    static const QByteArray kMark("@(#)Polyprobe-version ");
    QByteArray carry;
    while (!file.atEnd()) {
        QByteArray chunk = carry + file.read(1 << 20);
        qsizetype at = chunk.indexOf(kMark);
        if (at >= 0) {
            // The longest text kept is 255 characters, a tab and 1023 characters, 1279 in all,
            // which fits in 1300 bytes when each character takes one byte.
            QByteArray rest = chunk.mid(at + kMark.size(), 1300);
            // A mark near the end of the block may have its text cut off there; the file position
            // is just past the block, so reading on supplies the rest.
            if (rest.indexOf('\0') < 0 && !file.atEnd()) rest += file.read(1300);
            rest = rest.left(rest.indexOf('\0') >= 0 ? rest.indexOf('\0') : rest.size());
            qsizetype tab = rest.indexOf('\t');
            // "1.2", a tab and "Host" give version "1.2" and description "Host"; without a tab the
            // whole text is the version and the description stays empty.
            result.version = QString::fromUtf8(tab >= 0 ? rest.left(tab) : rest).left(255);
            result.description = tab >= 0 ? QString::fromUtf8(rest.mid(tab + 1)).left(1023) : QString();
            return result;
        }
        carry = chunk.right(kMark.size());
    }
    return result;
}

// Cuts at the first dot, not the last, so "/opt/lib/libabc.so.1" gives "libabc". Without a slash
// lastIndexOf returns -1, and the name starts at 0, the whole path.
QString BaseName(const QString& path) {
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot >= 0 ? name.left(dot) : name;
}

namespace {

// The columns' least widths: Name, Version, Full path, Description.
constexpr int kColumnWidths[] = {70, 60, 100, 100};

class AboutPage : public SheetPage {
public:
    explicit AboutPage(SheetEnv* env) : SheetPage(env) {
        setObjectName(QStringLiteral("aboutPage"));
        auto* layout = new QVBoxLayout(this);
        auto* banner = new QLabel(QStringLiteral("%1 JTAG debug agent, version %2")
                                      .arg(env->ProductName(), QStringLiteral(POLYPROBE_VERSION_TEXT)),
                                  this);
        QFont bold = banner->font();
        bold.setBold(true);
        banner->setFont(bold);
        layout->addWidget(banner);
        layout->addWidget(new QLabel(QStringLiteral("Copyright the Polyprobe developers."), this));
        list_ = new QTreeWidget(this);
        list_->setObjectName(QStringLiteral("components"));
        list_->setRootIsDecorated(false);
        // A stretched last column would take its width from the view instead of the width Fill
        // gives it.
        list_->header()->setStretchLastSection(false);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Version"), QStringLiteral("Full path"),
                                QStringLiteral("Description")});
        for (int i = 0; i < 4; ++i) list_->setColumnWidth(i, kColumnWidths[i]);
        layout->addWidget(list_, 1);
        Fill();
    }
    QString Caption() const override { return QStringLiteral("About"); }
    int DialogId() const override { return kTabAbout; }
    bool IsShown() const override { return env_->ProductName().compare("Polyprobe", Qt::CaseInsensitive) == 0; }
    void Activate() override { Fill(); }
    // The page has nothing to store, so it only reports its result to the sheet.
    bool Apply() override {
        env_->sheet->SetSheetResult(1);
        return true;
    }

private:
    // The host program, the agent library and every capture library listed on the Trace tab;
    // each column as wide as its longest text, so nothing is cut (the list scrolls instead).
    void Fill() {
        list_->clear();
        QStringList paths = {QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(),
                             QString::fromUtf8(env_->services->agentPath != nullptr ? env_->services->agentPath : "")};
        std::vector<std::string> captures;
        TabTrace_GetCaptureDLLList(env_->context, &captures);
        for (const std::string& capture : captures) paths << QString::fromStdString(capture);
        for (const QString& path : paths) {
            // A path that cannot be resolved, or an agent path that is null, arrives here as an
            // empty string and gets no row.
            if (path.isEmpty()) continue;
            FileVersion v = ReadFileVersion(path);
            new QTreeWidgetItem(list_, QStringList{BaseName(path), v.version, path, v.description});
        }
        for (int column = 0; column < list_->columnCount(); ++column) {
            list_->resizeColumnToContents(column);
            // Short or missing texts would leave a narrow column, so the fixed widths act as a
            // lower limit.
            list_->setColumnWidth(column, std::max(list_->columnWidth(column), kColumnWidths[column]));
        }
    }
    QTreeWidget* list_;
};

}  // namespace

SheetPage* MakeAboutPage(SheetEnv* env) { return new AboutPage(env); }

}  // namespace configsheet
