/*
 * Ties the shared help viewer to the server's own book: both functions pass the one Book() object,
 * built on first use, on to pp::qthelp.
 */
#include "server/gui/help.h"

namespace gui {
namespace {

const pp::qthelp::HelpBook& Book() {
    static const pp::qthelp::HelpBook book{QStringLiteral("Polyprobe Server Help"), QStringLiteral("server")};
    return book;
}

}  // namespace

HelpViewer* ShowHelp(QWidget* parent, const QString& page) { return pp::qthelp::ShowHelp(Book(), parent, page); }

void AddHelp(QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp) {
    pp::qthelp::AddHelp(Book(), dialog, box, page, controlHelp);
}

}  // namespace gui
