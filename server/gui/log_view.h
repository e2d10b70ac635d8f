// The log view: the document's ring of the last 100 lines, oldest first, in a fixed-pitch font
// with long lines wrapped. Lines reach the ring on the view's 500 ms timer; the view follows them
// while the user has it at its end and otherwise stays where the user scrolled.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include "server/shell/document.h"

namespace gui {

class LogView : public QPlainTextEdit {
public:
    explicit LogView(shell::ServerDocument& doc, QWidget* parent = nullptr);
    // The timer's work: pending lines into the ring and the view.
    void Flush();
    // Shows the ring again (after "Clear Debug Window").
    void Refill();

private:
    shell::ServerDocument& doc_;
    QTimer timer_;
};

}  // namespace gui
