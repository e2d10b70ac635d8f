#include "platform/qt/help_viewer.h"

#include <QDialogButtonBox>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWhatsThis>

namespace pp::qthelp {
namespace {

// The one viewer of the process (a window of the Qt thread, like every widget).
QPointer<HelpViewer>& Viewer() {
    static QPointer<HelpViewer> viewer;
    return viewer;
}

}  // namespace

HelpViewer::HelpViewer(const HelpBook& book, QWidget* parent) : QDialog(parent), folder_(book.folder) {
    setObjectName(QStringLiteral("helpViewer"));
    setWindowTitle(book.title);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    browser_ = new QTextBrowser(this);
    browser_->setOpenLinks(true);
    browser_->setSearchPaths({QStringLiteral(":/help/") + folder_});
    layout->addWidget(browser_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* contents = buttons->addButton(QStringLiteral("&Contents"), QDialogButtonBox::ActionRole);
    connect(contents, &QPushButton::clicked, this, [this] { ShowPage(QStringLiteral("index")); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    resize(560, 480);
}

void HelpViewer::ShowPage(const QString& page) {
    browser_->setSource(QUrl(QStringLiteral("qrc:/help/%1/%2.html").arg(folder_, page)));
}

HelpViewer* ShowHelp(const HelpBook& book, QWidget* parent, const QString& page) {
    QPointer<HelpViewer>& viewer = Viewer();
    if (viewer == nullptr) viewer = new HelpViewer(book, parent != nullptr ? parent->window() : nullptr);
    viewer->ShowPage(page);
    viewer->show();
    viewer->raise();
    return viewer;
}

HelpViewer* OpenHelpViewer() { return Viewer(); }

void AddHelp(const HelpBook& book, QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp) {
    if (box != nullptr) {
        box->addButton(QDialogButtonBox::Help);
        QObject::connect(box, &QDialogButtonBox::helpRequested, dialog,
                         [book, dialog, page] { ShowHelp(book, dialog, page); });
    }
    if (controlHelp) dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    auto* f1 = new QShortcut(QKeySequence(QKeySequence::HelpContents), dialog);
    f1->setContext(Qt::WindowShortcut);
    QObject::connect(f1, &QShortcut::activated, dialog, [book, dialog, page, controlHelp] {
        QWidget* focus = dialog->focusWidget();
        if (controlHelp && focus != nullptr && !focus->whatsThis().isEmpty()) {
            QWhatsThis::showText(focus->mapToGlobal(focus->rect().bottomLeft()), focus->whatsThis(), focus);
            return;
        }
        ShowHelp(book, dialog, page);
    });
}

}  // namespace pp::qthelp
