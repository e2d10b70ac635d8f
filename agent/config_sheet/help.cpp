#include "agent/config_sheet/help.h"

#include <QDialogButtonBox>
#include <QKeySequence>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWhatsThis>

namespace configsheet {
namespace {

QPointer<HelpViewer>& Viewer() {
    static QPointer<HelpViewer> viewer;
    return viewer;
}

}  // namespace

HelpViewer::HelpViewer(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("helpViewer"));
    setWindowTitle(QStringLiteral("Polyprobe Configuration Help"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    browser_ = new QTextBrowser(this);
    browser_->setOpenLinks(true);
    browser_->setSearchPaths({QStringLiteral(":/help/sheet")});
    layout->addWidget(browser_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    auto* contents = buttons->addButton(QStringLiteral("&Contents"), QDialogButtonBox::ActionRole);
    connect(contents, &QPushButton::clicked, this, [this] { ShowPage(QStringLiteral("index")); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    resize(560, 480);
}

void HelpViewer::ShowPage(const QString& page) {
    browser_->setSource(QUrl(QStringLiteral("qrc:/help/sheet/%1.html").arg(page)));
}

HelpViewer* ShowHelp(QWidget* parent, const QString& page) {
    QPointer<HelpViewer>& viewer = Viewer();
    if (viewer == nullptr) viewer = new HelpViewer(parent != nullptr ? parent->window() : nullptr);
    viewer->ShowPage(page);
    viewer->show();
    viewer->raise();
    return viewer;
}

HelpViewer* OpenHelpViewer() { return Viewer(); }

void AddHelp(QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp) {
    if (box != nullptr) {
        box->addButton(QDialogButtonBox::Help);
        QObject::connect(box, &QDialogButtonBox::helpRequested, dialog, [dialog, page] { ShowHelp(dialog, page); });
    }
    if (controlHelp) dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    auto* f1 = new QShortcut(QKeySequence(QKeySequence::HelpContents), dialog);
    f1->setContext(Qt::WindowShortcut);
    QObject::connect(f1, &QShortcut::activated, dialog, [dialog, page, controlHelp] {
        QWidget* focus = dialog->focusWidget();
        if (controlHelp && focus != nullptr && !focus->whatsThis().isEmpty()) {
            QWhatsThis::showText(focus->mapToGlobal(focus->rect().bottomLeft()), focus->whatsThis(), focus);
            return;
        }
        ShowHelp(dialog, page);
    });
}

}  // namespace configsheet
