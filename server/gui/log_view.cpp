#include "server/gui/log_view.h"

#include <QScrollBar>

namespace gui {

LogView::LogView(shell::ServerDocument& doc, QWidget* parent) : QPlainTextEdit(parent), doc_(doc) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The view holds the ring's lines: a line arriving at a full ring takes the oldest one's place.
    setMaximumBlockCount(static_cast<int>(shell::kLogRingLines));
    QFont f("Courier");
    f.setStyleHint(QFont::TypeWriter);
    setFont(f);
    timer_.setInterval(500);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Flush(); });
    timer_.start();
    Refill();
}

// New lines go after the shown ones; the view follows them while its last line is in sight and
// otherwise keeps the lines the user scrolled to in place.
void LogView::Flush() {
    const size_t arriving = doc_.PendingLineCount();
    if (arriving == 0) return;
    doc_.FlushPendingLines();
    const size_t count = doc_.GetLogLineCount();
    if (arriving >= count) {
        // Every line of the ring is new.
        QScrollBar* bar = verticalScrollBar();
        const int at = bar->value();
        const bool atEnd = at == bar->maximum();
        Refill();
        bar->setValue(atEnd ? bar->maximum() : at);
        return;
    }
    std::string line;
    for (size_t i = count - arriving; i < count; ++i) {
        doc_.GetLogLine(i, &line);
        appendPlainText(QString::fromStdString(line));
    }
}

void LogView::Refill() {
    QString text;
    std::string line;
    for (size_t i = 0; i < doc_.GetLogLineCount(); ++i) {
        doc_.GetLogLine(i, &line);
        if (i != 0) text += '\n';
        text += QString::fromStdString(line);
    }
    setPlainText(text);
    moveCursor(QTextCursor::End);  // a view shown the first time shows the newest line
}

}  // namespace gui
