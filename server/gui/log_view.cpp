#include "server/gui/log_view.h"

#include <QScrollBar>

namespace gui {

LogView::LogView(shell::ServerDocument& doc, QWidget* parent) : QPlainTextEdit(parent), doc_(doc) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont f("Courier");
    f.setStyleHint(QFont::TypeWriter);
    setFont(f);
    timer_.setInterval(500);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Flush(); });
    timer_.start();
    Refill();
}

void LogView::Flush() {
    if (doc_.PendingLineCount() == 0) return;
    doc_.FlushPendingLines();
    Refill();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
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
}

}  // namespace gui
