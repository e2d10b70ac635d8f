/*
 * Reads settings from two ini-style files, the user's and the machine's, and writes changes to the
 * user's alone. Reload parses both into lists of lines; a lookup tries the environment, the user
 * list, the machine list and last the caller's default. SetString, SetInt and Remove go through
 * Modify, which takes a lock, reads the user file afresh, edits the entry and replaces the file.
 * Each line keeps the text it was read with, so comments and unknown lines survive a write.
 */
#include "platform/settings.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/bounded_file.h"
#include "platform/clock.h"
#include "platform/debuglog.h"

namespace pp {
namespace {

// The longest a writer waits for another one; after that Modify fails and the settings file stays
// as it was.
constexpr uint32_t kLockWaitMs = 2000;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool HasControl(std::string_view s) {
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up (UTF-8 text) would be negative and pass for
        // control characters without this cast.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// Accepts only names that Parse would read back unchanged: blanks at the ends would be trimmed,
// '=' would end a key early, and a leading ';' or '#' would turn the entry into a comment.
bool ValidName(std::string_view s) {
    if (Trim(s).empty() || Trim(s).size() != s.size() || HasControl(s)) return false;
    return s.find_first_of("[]=") == std::string_view::npos && s[0] != ';' && s[0] != '#';
}

// Parse trims a value and strips one pair of quotes, so values that would suffer from that get an
// extra pair. The value "a" with its quotes is written as ""a"" and comes back as "a"; quotes
// inside need no escape.
std::string FormatEntry(std::string_view key, std::string_view value) {
    std::string v(value);
    bool quote = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t' ||
                                (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
    if (quote) v = "\"" + v + "\"";
    return std::string(key) + "=" + v;
}

// No settings file comes near these; beyond them the file is refused with a message instead of
// read (a device such as /dev/zero or a FIFO is refused at once, never waited on).
constexpr size_t kMaxSettingsFileBytes = 1u << 20;
constexpr size_t kMaxSettingsLineBytes = 64u << 10;

// A settings file that cannot be used is said on stderr, once per file and reason in a process
// (settings are read afresh by every Settings made), and in the diagnostic log.
void ReportUnusable(const std::string& message) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): said once per process
    static std::mutex mutex;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): said once per process
    static std::set<std::string> reported;
    DebugLog("settings: %s; its settings are not used", message.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    if (reported.insert(message).second)
        std::fprintf(stderr, "settings: %s; its settings are not used\n", message.c_str());
}

// The lines of the file; a missing file has none. False when the file is there but is not one
// to read (not a regular file, too large, a line too long, unreadable): it is then reported.
bool Parse(const std::string& path, Settings::Lines* lines) {
    lines->clear();
    if (path.empty()) return true;
    BoundedFile in;
    std::string raw, section;
    if (in.Open(path, FileLimits{kMaxSettingsFileBytes, kMaxSettingsLineBytes})) {
        while (in.NextLine(&raw)) {
            Settings::Line line;
            line.text = raw;
            std::string_view t = Trim(raw);
            if (t.empty() || t[0] == ';' || t[0] == '#') {
                // comment or blank
            } else if (t[0] == '[' && t.find(']') != std::string_view::npos) {
                // Runs to the last ']' and ignores what follows it. For "[ab]" rfind gives 3, so
                // two characters are taken from position 1.
                section = std::string(Trim(t.substr(1, t.rfind(']') - 1)));
                line.kind = Settings::Line::Section;
            } else if (size_t eq = t.find('='); eq != std::string_view::npos && !Trim(t.substr(0, eq)).empty()) {
                // The first '=' splits the line, so a value may contain more of them: "k = a=b"
                // gives the key "k" and the value "a=b".
                line.kind = Settings::Line::Entry;
                line.key = std::string(Trim(t.substr(0, eq)));
                std::string_view v = Trim(t.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                line.value = std::string(v);
            }
            // Set on each line, a section's own header included; Modify relies on it to find where
            // the section ends.
            line.section = section;
            lines->push_back(std::move(line));
        }
    }
    if (in.Error() == FileError::kNone || in.Error() == FileError::kCannotOpen) return true;
    ReportUnusable(in.Message());
    // Lines read before the error go too, so a file counts as a whole or not at all.
    lines->clear();
    return false;
}

// For lookups an unusable file is the same as an empty one. Modify needs the difference and calls
// the form that returns bool.
Settings::Lines Parse(const std::string& path) {
    Settings::Lines lines;
    Parse(path, &lines);
    return lines;
}

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b". Directories
    // that exist already are no error.
    for (size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) return true;
    }
}

// "/a/b" gives "/a", "/a" gives "/", and a bare file name gives ".".
std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes lines to path through a temporary file and a rename, so readers see
// the old or the new file, never a half-written one.
bool WriteAtomically(const std::string& path, const Settings::Lines& lines) {
    std::string text;
    for (const auto& l : lines) text += l.text + "\n";
    // The temporary file lies in the same directory because rename cannot cross file systems.
    // mkstemp puts the real name into tmp, which the rename and unlink below use.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());  // mode 0600
    if (fd < 0) {
        DebugLog("settings: cannot create a file beside %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    size_t done = 0;
    // write may take only part of the text, or be interrupted by a signal before it takes any.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that a system crash does not leave the new name on
    // a file whose content never reached the disk.
    bool ok = done == text.size() && fsync(fd) == 0;
    // close stands first in the condition so that it runs even when the write has failed.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        DebugLog("settings: cannot write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
    }
    return ok;
}

// Serialises writers of one settings file across processes.
class FileLock {
public:
    // Locks a separate file, since each write replaces the settings file itself: a lock on the old
    // one would not hold off a writer that opens the new one. The lock is tried without blocking,
    // every 5 ms, so that the wait has an end.
    explicit FileLock(const std::string& path) {
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        const uint32_t start = MonotonicMs();
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (MonotonicMs() - start >= kLockWaitMs) {
                close(fd_);
                fd_ = -1;
                return;
            }
            SleepMs(5);
        }
    }
    ~FileLock() {
        // Closing the descriptor releases the lock; the lock file itself stays for the next
        // writer.
        if (fd_ >= 0) close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Does nothing; its address tells dladdr which program or library this code was loaded from.
void ThisModuleAnchor() {}

}  // namespace

Settings::Settings() : Settings(DefaultUserFile(), DefaultMachineFile()) {}

Settings::Settings(std::string userFile, std::string machineFile)
    : userFile_(std::move(userFile)), machineFile_(std::move(machineFile)) {
    Reload();
}

// Lookups use these copies, so what another process writes is seen only after a Reload, or for the
// user file after a successful Modify.
void Settings::Reload() {
    user_ = Parse(userFile_);
    machine_ = Parse(machineFile_);
}

// The program's own variable names the directory itself, while the other bases get "Polyprobe"
// appended. Relative paths in XDG_CONFIG_HOME and HOME are passed over: with HOME=/home/u alone
// the result is /home/u/.config/Polyprobe/polyprobe.ini.
std::string Settings::DefaultUserFile() {
    std::string dir;
    const char* over = std::getenv("POLYPROBE_CONFIG_DIR");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (over != nullptr && over[0] != '\0') {
        dir = over;
    } else if (xdg != nullptr && xdg[0] == '/') {
        dir = std::string(xdg) + "/Polyprobe";
    } else {
        if (home == nullptr || home[0] != '/') {
            const passwd* pw = getpwuid(geteuid());
            home = pw != nullptr ? pw->pw_dir : "/tmp";
        }
        dir = std::string(home) + "/.config/Polyprobe";
    }
    return dir + "/polyprobe.ini";
}

std::string Settings::DefaultMachineFile() {
    const char* over = std::getenv("POLYPROBE_MACHINE_CONFIG");
    if (over != nullptr && over[0] != '\0') return over;
    // The installed program or library this code is part of: <prefix>/bin or
    // <prefix>/lib, with the machine file in <prefix>/etc.
    std::string module;
    Dl_info info{};
    // Only an absolute name is of use, as a relative one depends on the working directory;
    // otherwise the path of the running program is taken.
    if (dladdr(reinterpret_cast<void*>(&ThisModuleAnchor), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        module = info.dli_fname;
    } else {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        // readlink adds no terminating null, so the length must be given.
        module.assign(buf, static_cast<size_t>(n));
    }
    return DirName(module) + "/../etc/polyprobe.ini";
}

// Section "Net" and key "max-size" give POLYPROBE_NET_MAX_SIZE. Names that differ only in case or
// punctuation share one variable.
std::string Settings::EnvName(std::string_view section, std::string_view key) {
    std::string name = "POLYPROBE_";
    auto add = [&name](std::string_view part) {
        for (char c : part) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            name.push_back(alnum ? c : '_');
        }
    };
    add(section);
    name.push_back('_');
    add(key);
    return name;
}

// The first match wins, the same one that Modify keeps when a key occurs twice.
const std::string* Settings::Find(const Lines& lines, std::string_view section, std::string_view key) const {
    for (const auto& l : lines) {
        if (l.kind == Line::Entry && IEquals(l.section, section) && IEquals(l.key, key)) return &l.value;
    }
    return nullptr;
}

std::string Settings::GetString(std::string_view section, std::string_view key, std::string_view def) const {
    // A variable that is set but empty still counts and hides the values in the files.
    if (const char* env = std::getenv(EnvName(section, key).c_str())) return env;
    if (const std::string* v = Find(user_, section, key)) return *v;
    if (const std::string* v = Find(machine_, section, key)) return *v;
    return std::string(def);
}

bool Settings::Has(std::string_view section, std::string_view key) const {
    return std::getenv(EnvName(section, key).c_str()) != nullptr || Find(user_, section, key) != nullptr ||
           Find(machine_, section, key) != nullptr;
}

int64_t Settings::GetInt64(std::string_view section, std::string_view key, int64_t def) const {
    if (!Has(section, key)) return def;
    std::string text(Trim(GetString(section, key)));
    if (text.empty()) return def;
    // strtoll sets errno on overflow but does not clear it on success. Base 0 takes "0x10" as 16
    // and "010" as 8; trailing text, as in "12x", gives the default.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return def;
    return v;
}

int Settings::GetInt(std::string_view section, std::string_view key, int def) const {
    int64_t v = GetInt64(section, key, def);
    // Registry-style values up to 0xFFFFFFFF keep their bits.
    if (v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
    // 0xFFFFFFFF arrives as 4294967295 and becomes -1; 4294967296 no longer fits and gives the
    // default.
    if (v > INT_MAX && v <= static_cast<int64_t>(UINT32_MAX)) return static_cast<int>(static_cast<uint32_t>(v));
    return def;
}

bool Settings::SetString(std::string_view section, std::string_view key, std::string_view value) {
    for (char c : value) {
        // A line break in a value would split the entry into two lines of the file.
        if (c != '\t' && HasControl(std::string_view(&c, 1))) return false;
    }
    std::string v(value);
    return Modify(section, key, &v);
}

bool Settings::SetInt(std::string_view section, std::string_view key, int64_t value) {
    std::string v = std::to_string(value);
    return Modify(section, key, &v);
}

bool Settings::Remove(std::string_view section, std::string_view key) { return Modify(section, key, nullptr); }

// A null value removes the entry. Removing one that is not there still rewrites the file and
// returns true.
bool Settings::Modify(std::string_view section, std::string_view key, const std::string* value) {
    if (!ValidName(section) || !ValidName(key) || userFile_.empty()) return false;
    if (!MakeDirs(DirName(userFile_))) {
        DebugLog("settings: cannot create the directory of %s", userFile_.c_str());
        return false;
    }
    // Held until the function returns, from before the read to after the rename; otherwise two
    // writers could start from the same old file and the later one would undo the other's change.
    FileLock lock(userFile_);
    if (!lock.Ok()) {
        DebugLog("settings: %s is locked by another writer", userFile_.c_str());
        return false;
    }
    Lines lines;
    if (!Parse(userFile_, &lines))
        return false;  // merge with what other processes wrote; never
                       // replace a file that could not be read
    bool found = false;
    for (size_t i = 0; i < lines.size();) {
        Line& l = lines[i];
        if (l.kind == Line::Entry && IEquals(l.section, section) && IEquals(l.key, key)) {
            // The first match takes the new value and later duplicates are dropped; on removal
            // every match goes. After an erase the next line has moved to i, so i must not
            // advance.
            if (value == nullptr || found) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            l.value = *value;
            l.text = FormatEntry(l.key, *value);
            found = true;
        }
        ++i;
    }
    if (!found && value != nullptr) {
        Line entry;
        entry.kind = Line::Entry;
        entry.key = std::string(key);
        entry.value = *value;
        entry.text = FormatEntry(key, *value);
        // After the last entry of the section, or a new section at the end.
        size_t at = lines.size();
        bool haveSection = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Lines of kind Other do not move the insertion point, so blank lines and comments at
            // a section's end stay below the new entry. With "[Net]", "a=1", a blank line and
            // "[Ui]", an entry for Net goes in at index 2, right after "a=1".
            if (lines[i].kind == Line::Other || !IEquals(lines[i].section, section)) continue;
            haveSection = true;
            at = i + 1;
            entry.section = lines[i].section;
        }
        if (!haveSection) {
            Line head;
            head.kind = Line::Section;
            head.section = std::string(section);
            head.text = "[" + head.section + "]";
            lines.push_back(head);
            entry.section = head.section;
            at = lines.size();
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    }
    if (!WriteAtomically(userFile_, lines)) return false;
    // Only now, so that a failed write leaves lookups on the old values; this also brings in what
    // other processes had written.
    user_ = std::move(lines);
    return true;
}

// User keys come first, and a key found in both files is listed once, in the user file's spelling.
// Settings given only by the environment do not appear.
std::vector<std::string> Settings::Keys(std::string_view section) const {
    std::vector<std::string> keys;
    for (const Lines* lines : {&user_, &machine_}) {
        for (const auto& l : *lines) {
            if (l.kind != Line::Entry || !IEquals(l.section, section)) continue;
            bool dup = false;
            for (const auto& k : keys) dup = dup || IEquals(k, l.key);
            if (!dup) keys.push_back(l.key);
        }
    }
    return keys;
}

}  // namespace pp
