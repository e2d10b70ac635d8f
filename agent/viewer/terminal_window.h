// The window of the comms-channel terminal, the channel viewer shipped with the agent: the text a
// target program writes to the debug comms channel, and a line where the user types what goes to
// the program. The window runs in a program of its own (so that it stays live whatever the
// debugger does) and talks to its viewer library through two descriptors: the bytes to show come
// in on one, the lines typed go out on the other, each with its line end. A third descriptor,
// when given, carries the viewer's word of why the channel has ended (a line of text): the window
// shows it and takes nothing more to send.
#pragma once

#include <QByteArray>
#include <QStringDecoder>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSocketNotifier;

namespace terminal {

class TerminalWindow : public QWidget {
public:
    // inFd and outFd stay the caller's; the window only reads and writes them.
    TerminalWindow(int inFd, int outFd, QWidget* parent = nullptr);

    QPlainTextEdit* Output() const { return output_; }
    QLineEdit* Input() const { return input_; }
    QLabel* Status() const { return status_; }
    // A line of the viewer's own under the text (why the channel cannot be used, the end).
    void ShowNotice(const QString& text);
    // Called once the viewer has closed the channel (the debugger disconnected).
    void SetDisconnected(std::function<void()> done) { disconnected_ = std::move(done); }
    bool Connected() const { return in_ >= 0; }
    // The descriptor (the caller's) on which the viewer says why the channel has ended.
    void WatchNotices(int fd);
    QPushButton* SendButton() const { return send_; }

private:
    void ReadChannel();
    void Send();
    void Flush();
    void EndOfChannel();
    void ReadNotices();
    void StopSending();

    int in_;
    int out_;
    QPlainTextEdit* output_;
    QLineEdit* input_;
    QPushButton* send_;
    QLabel* status_;
    QSocketNotifier* reader_;
    QSocketNotifier* writer_;
    int notices_ = -1;
    QSocketNotifier* noticeReader_ = nullptr;
    QByteArray noticeText_;  // what the viewer has said of the channel's end so far
    QString endNotice_;      // why the channel ended, as the viewer said it
    QByteArray pending_;     // typed bytes not yet written
    QStringDecoder decoder_{QStringDecoder::Utf8};
    std::function<void()> disconnected_;
};

}  // namespace terminal
