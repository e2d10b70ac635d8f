// Another local user in a child process, for tests of what one user's clients may do to another's:
// the child becomes the account (the test runs as root), does its work, reports a line and keeps
// what it opened until the test lets it end. Header-only.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

class OtherUser {
public:
    // The child's side: a line to the test, and the wait for the test's word to end.
    class Child {
    public:
        Child(int report, int end) : report_(report), end_(end) {}
        void Report(const std::string& line) const {
            const std::string text = line + "\n";
            (void)!write(report_, text.data(), text.size());
        }
        void AwaitEnd() const {
            char b = 0;
            (void)!read(end_, &b, 1);
        }

    private:
        int report_, end_;
    };

    OtherUser() = default;
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;
    ~OtherUser() { Finish(); }

    // Whether this process can act as `account` (it runs as root and the account is not root).
    static bool Available(const char* account) {
        const passwd* entry = getpwnam(account);
        return geteuid() == 0 && entry != nullptr && entry->pw_uid != 0;
    }
    static unsigned Uid(const char* account) {
        const passwd* entry = getpwnam(account);
        return entry != nullptr ? entry->pw_uid : 0;
    }

    // Starts the child as `account`; `work` runs there and its result is the child's exit status
    // (3: the account could not be taken on).
    bool Start(const char* account, const std::function<int(const Child&)>& work) {
        const passwd* entry = getpwnam(account);
        int report[2], end[2];
        if (entry == nullptr || pipe(report) != 0) return false;
        if (pipe(end) != 0) {
            close(report[0]);
            close(report[1]);
            return false;
        }
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(report[0]);
            close(end[1]);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
            _exit(work(Child(report[1], end[0])));
        }
        close(report[1]);
        close(end[0]);
        letEnd_ = false;
        report_ = report[0];
        end_ = end[1];
        return true;
    }
    // The child's next line ("" when it ended without one).
    std::string Report() {
        std::string line;
        char c = 0;
        while (read(report_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Tells the child that it may end (it may still report).
    void LetEnd() {
        if (pid_ <= 0 || letEnd_) return;
        (void)!write(end_, "x", 1);
        letEnd_ = true;
    }
    // Lets the child end and waits for it; its exit status (-1 when it did not exit normally).
    int Finish() {
        if (pid_ <= 0) return -1;
        LetEnd();
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        close(report_);
        close(end_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1, end_ = -1;
    bool letEnd_ = false;
};

}  // namespace testsupport
