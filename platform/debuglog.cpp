#include "platform/debuglog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pp {
namespace {

// The process's debug log switch, read once from the environment.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<int> g_enabled{-1};  // -1: not decided yet, read the environment

// Where the process's debug log goes (the log file, unless a program sets a sink), under its lock.
std::mutex& SinkMutex() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process's debug log
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& Sink() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process's debug log
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

bool DebugLogEnabled() {
    int on = g_enabled.load(std::memory_order_relaxed);
    if (on < 0) {
        const char* env = std::getenv("POLYPROBE_DEBUG_LOG");
        on = (env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0) ? 1 : 0;
        g_enabled.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

void SetDebugLogEnabled(bool on) { g_enabled.store(on ? 1 : 0, std::memory_order_relaxed); }

void SetDebugLogSink(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
}

void DebugLog(const char* fmt, ...) {
    if (fmt == nullptr || !DebugLogEnabled()) return;
    char body[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = std::strlen(body);  // truncated to the buffer when longer
    while (len > 0 && body[len - 1] == '\n') --len;

    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
        Sink()(std::string_view(body, len));
        return;
    }
    // One write per line so that lines of several threads or processes do not mix.
    std::string line =
        "polyprobe[" + std::to_string(getpid()) + ":" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
    line.append(body, len);
    line.push_back('\n');
    ssize_t rc = write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
}

std::string EscapeControl(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

}  // namespace pp
