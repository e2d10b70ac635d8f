/*
 * Shows the bytes that arrive on one descriptor as text and writes the typed lines to another, all
 * on Qt's event loop without blocking. Socket notifiers drive it: input runs ReadChannel, a line
 * about the channel's end runs ReadNotices, and room for output runs Flush. Send only queues a
 * line in pending_, and Flush writes as much as the socket takes. The end of the input leads to
 * EndOfChannel, which sets in_ to -1, so that later reads and sends return at once.
 */
#include "agent/viewer/terminal_window.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <cerrno>

namespace terminal {
namespace {

// The text kept in the window: the last lines only, so that a program that writes for hours
// does not fill the memory.
constexpr int kMaxLines = 10000;
// What a person may have typed and not yet sent before more is refused.
constexpr qsizetype kMaxPending = 1 << 20;

// The read and write loops here run until the call says it would block; without this flag they
// would stall the window. If the flags cannot be read, the descriptor is left as it is.
void NonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

TerminalWindow::TerminalWindow(int inFd, int outFd, QWidget* parent) : QWidget(parent), in_(inFd), out_(outFd) {
    setWindowTitle(QStringLiteral("Comms Channel Terminal"));
    setObjectName(QStringLiteral("terminal"));
    auto* layout = new QVBoxLayout(this);
    output_ = new QPlainTextEdit(this);
    output_->setObjectName(QStringLiteral("output"));
    output_->setReadOnly(true);
    output_->setMaximumBlockCount(kMaxLines);
    output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    output_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(output_, 1);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("notice"));
    status_->setWordWrap(true);
    status_->hide();
    layout->addWidget(status_);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("&Send:"), this);
    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("input"));
    input_->setPlaceholderText(QStringLiteral("a line for the program; Enter sends it"));
    label->setBuddy(input_);
    send_ = new QPushButton(QStringLiteral("Send"), this);
    send_->setObjectName(QStringLiteral("send"));
    row->addWidget(label);
    row->addWidget(input_, 1);
    row->addWidget(send_);
    layout->addLayout(row);
    resize(640, 400);

    NonBlocking(in_);
    NonBlocking(out_);
    reader_ = new QSocketNotifier(in_, QSocketNotifier::Read, this);
    writer_ = new QSocketNotifier(out_, QSocketNotifier::Write, this);
    // A socket with room is always writable, so this notifier would fire without pause; Flush
    // turns it on only while bytes are left over.
    writer_->setEnabled(false);
    connect(reader_, &QSocketNotifier::activated, this, [this] { ReadChannel(); });
    connect(writer_, &QSocketNotifier::activated, this, [this] { Flush(); });
    connect(input_, &QLineEdit::returnPressed, this, [this] { Send(); });
    connect(send_, &QPushButton::clicked, this, [this] { Send(); });
    input_->setFocus();
}

void TerminalWindow::ShowNotice(const QString& text) {
    status_->setText(text);
    status_->show();
}

// The program's text as it comes: line ends start new lines, carriage returns are dropped.
void TerminalWindow::ReadChannel() {
    if (in_ < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(in_, buffer, sizeof buffer);
        if (n > 0) {
            // The decoder keeps an unfinished UTF-8 sequence between reads: C3 at the end of one
            // read and A9 at the start of the next still give one "é".
            QString text = decoder_.decode(QByteArrayView(buffer, n));
            text.remove(QLatin1Char('\r'));
            QScrollBar* bar = output_->verticalScrollBar();
            // Taken before the insertion, which can raise the maximum: the view follows new text
            // only if the user had not scrolled up.
            const bool atEnd = bar->value() == bar->maximum();
            QTextCursor end = output_->textCursor();
            end.movePosition(QTextCursor::End);
            end.insertText(text);
            if (atEnd) bar->setValue(bar->maximum());
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Reached on end of file (n is 0) and on any other read error.
        EndOfChannel();
        return;
    }
}

void TerminalWindow::WatchNotices(int fd) {
    notices_ = fd;
    NonBlocking(notices_);
    noticeReader_ = new QSocketNotifier(notices_, QSocketNotifier::Read, this);
    connect(noticeReader_, &QSocketNotifier::activated, this, [this] { ReadNotices(); });
}

// The viewer's word of why the channel ended: shown as it comes, and sending stops.
void TerminalWindow::ReadNotices() {
    if (notices_ < 0) return;
    char buffer[1024];
    bool ended = false;
    for (;;) {
        const ssize_t n = read(notices_, buffer, sizeof buffer);
        if (n > 0) {
            noticeText_.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // A closed socket stays readable, so the notifier would otherwise keep firing.
    if (ended) {
        noticeReader_->setEnabled(false);
        notices_ = -1;
    }
    // The whole text so far is decoded again, so a line that comes in pieces is completed on
    // screen. A close without any text changes nothing here.
    const QString text = QString::fromUtf8(noticeText_).trimmed();
    if (text.isEmpty() || text == endNotice_) return;
    endNotice_ = text;
    ShowNotice(endNotice_);
    StopSending();
}

// Unsent bytes are dropped, but in_ is left alone, so text still in the channel can be shown after
// a notice.
void TerminalWindow::StopSending() {
    input_->setEnabled(false);
    send_->setEnabled(false);
    pending_.clear();
    writer_->setEnabled(false);
}

void TerminalWindow::EndOfChannel() {
    reader_->setEnabled(false);
    in_ = -1;
    StopSending();
    // A reason the viewer gave before it closed the channel stays what the window says.
    ReadNotices();
    // The two sockets' notifiers may fire in either order, hence the read of the notices just
    // before this choice. The callback comes last, so it finds the final text in place.
    ShowNotice(endNotice_.isEmpty() ? QStringLiteral("The debugger has disconnected.") : endNotice_);
    if (disconnected_) disconnected_();
}

// The typed line goes to the program with its line end; nothing is shown until the program
// writes it back.
void TerminalWindow::Send() {
    if (in_ < 0) return;
    const QByteArray line = input_->text().toUtf8() + '\n';
    // The limit counts UTF-8 bytes with the line end: "ping" adds 5. A refused line stays in the
    // input field, as that is cleared only after this check.
    if (pending_.size() + line.size() > kMaxPending) {
        ShowNotice(QStringLiteral("The program is not reading what is sent: the line was not sent."));
        return;
    }
    pending_ += line;
    input_->clear();
    Flush();
}

void TerminalWindow::Flush() {
    while (!pending_.isEmpty()) {
        // out_ must be a socket, since send fails on anything else. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a signal that would end the program.
        const ssize_t n = send(out_, pending_.constData(), static_cast<size_t>(pending_.size()), MSG_NOSIGNAL);
        if (n > 0) {
            // A write may be partial: if 3 of 5 bytes go, the other 2 stay at the front for the
            // next pass.
            pending_.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        pending_.clear();  // the viewer has gone
        break;
    }
    writer_->setEnabled(!pending_.isEmpty());
}

}  // namespace terminal
