// The comms-channel terminal's window on a socket pair standing for its viewer library: what the
// program writes is shown, a typed line goes out with its line end, and the end of the channel
// is said.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <string>

#include "agent/viewer/terminal_window.h"
#include "tests/support/widget_checks.h"

namespace {

class TerminalWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        window_ = std::make_unique<terminal::TerminalWindow>(pair_[0], pair_[0]);
        window_->SetDisconnected([this] { ++disconnects_; });
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        window_.reset();
        close(pair_[0]);
        if (pair_[1] >= 0) close(pair_[1]);
    }
    // What the library side sends, as the target program wrote it.
    void Program(const std::string& bytes) {
        ASSERT_EQ(write(pair_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Runs the window's events until `done` holds (bounded: a failure, not a hang).
    template <typename Done>
    bool Until(Done done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
    // What reached the library side, once `bytes` of it have.
    std::string Received(size_t bytes) {
        std::string got;
        Until([&] {
            char buffer[256];
            const ssize_t n = recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            return got.size() >= bytes;
        });
        return got;
    }
    QString Shown() const { return window_->Output()->toPlainText(); }

    int pair_[2] = {-1, -1};
    std::unique_ptr<terminal::TerminalWindow> window_;
    int disconnects_ = 0;
};

TEST_F(TerminalWindowTest, ShowsWhatTheProgramWritesAndSendsWhatIsTyped) {
    Program("Hello\r\nwor");
    Program("ld, caf\xc3");  // a character split across two writes
    Program("\xa9\n");
    ASSERT_TRUE(Until([&] { return Shown().endsWith("caf\u00e9\n"); })) << Shown().toStdString();
    EXPECT_EQ(Shown(), QString::fromUtf8("Hello\nworld, caf\u00e9\n"));

    // Typing and Enter sends the line; the Send button does the same. Nothing is echoed by the
    // window itself: what the program writes back is what is shown.
    QTest::keyClicks(window_->Input(), "ping");
    QTest::keyClick(window_->Input(), Qt::Key_Return);
    EXPECT_EQ(Received(5), "ping\n");
    EXPECT_TRUE(window_->Input()->text().isEmpty());
    QTest::keyClicks(window_->Input(), "two words");
    QTest::mouseClick(window_->findChild<QPushButton*>("send"), Qt::LeftButton);
    EXPECT_EQ(Received(10), "two words\n");
    EXPECT_EQ(Shown(), QString::fromUtf8("Hello\nworld, caf\u00e9\n"));
}

TEST_F(TerminalWindowTest, TheEndOfTheChannelIsSaidAndTypingStops) {
    Program("last words\n");
    ASSERT_TRUE(Until([&] { return Shown() == "last words\n"; }));
    close(pair_[1]);
    pair_[1] = -1;
    ASSERT_TRUE(Until([&] { return disconnects_ == 1; }));
    EXPECT_FALSE(window_->Connected());
    EXPECT_EQ(window_->Status()->text(), "The debugger has disconnected.");
    EXPECT_TRUE(window_->Status()->isVisible());
    EXPECT_FALSE(window_->Input()->isEnabled());
    EXPECT_FALSE(window_->findChild<QPushButton*>("send")->isEnabled()) << "Send after the channel ended";
    EXPECT_EQ(Shown(), "last words\n");
}

// The viewer says why the channel ends (its debugger lost the server) before it closes it: the
// window says that, not that the debugger disconnected, and takes nothing more to send, also
// what was typed before.
TEST_F(TerminalWindowTest, TheViewersWordOfTheEndIsWhatTheWindowSays) {
    int notices[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, notices), 0);
    window_->WatchNotices(notices[0]);
    Program("Hello\n");
    ASSERT_TRUE(Until([&] { return Shown() == "Hello\n"; }));
    const std::string why = "The connection to the server has been lost.\n";
    ASSERT_EQ(write(notices[1], why.data(), why.size()), static_cast<ssize_t>(why.size()));
    ASSERT_TRUE(Until([&] { return !window_->Input()->isEnabled(); }));
    EXPECT_EQ(window_->Status()->text(), "The connection to the server has been lost.");
    EXPECT_FALSE(window_->findChild<QPushButton*>("send")->isEnabled());
    // The channel then ends: the reason stays.
    close(notices[1]);
    close(pair_[1]);
    pair_[1] = -1;
    ASSERT_TRUE(Until([&] { return disconnects_ == 1; }));
    EXPECT_EQ(window_->Status()->text(), "The connection to the server has been lost.");
    close(notices[0]);
    // The window as a person sees it now (a picture in the build folder to look at).
    testsupport::ExpectShownWhole(window_.get(), "terminal");
    const char* build = std::getenv("POLYPROBE_BUILD_DIR");
    if (build != nullptr) {
        QDir(QString::fromUtf8(build)).mkpath("terminal-screens");
        EXPECT_TRUE(window_->grab().save(QString::fromUtf8(build) + "/terminal-screens/server-lost.png"));
    }
}

}  // namespace
