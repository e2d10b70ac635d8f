// The diagnostic log ("debugger output"): one line per call on stderr,
// switched on by POLYPROBE_DEBUG_LOG=1 (off by default, like output that only
// an attached debugger would see).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pp {

// printf-style; never pass text from a peer as fmt: log it with "%s" and
// EscapeControl.
void DebugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

bool DebugLogEnabled();
void SetDebugLogEnabled(bool on);
// Redirects lines (without the trailing newline) to sink; an empty function
// restores stderr. For tests.
void SetDebugLogSink(std::function<void(std::string_view)> sink);

// Escapes the control characters of text: \n, \r and \t as such, any other
// byte below 0x20 and 0x7F as \xNN (upper-case hex). Other bytes are kept.
std::string EscapeControl(std::string_view text);

}  // namespace pp
