/*
 * Pulses the target's reset lines with fixed waits, then brings the TAP controller to a known
 * state and replays an optional scan sequence. PerformReset waits for a free chain, picks the
 * pulse for the requested lines and updates the engine's record of the chain. Pulses that include
 * nTRST end in ResetTAPController, which runs the sequence; nSRST alone skips it. The sequence
 * text is loaded once under a mutex, then consumed token by token, with the parser helpers
 * returning the position after what they read.
 */
#include "server/engine/resets.h"
#include "server/engine/engine.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "server/engine/chain_hold.h"
#include "server/engine/engine_state.h"
#include "server/engine/errors.h"
#include "server/engine/hw_interface.h"
#include "server/engine/ir_image.h"
#include "server/engine/locks.h"
#include "server/engine/notify.h"

namespace engine {
namespace {

void Wait(Engine& eng, uint32_t ms) {
    // Loaded once into a local, so a concurrent change cannot turn it null between the test and
    // the call.
    ResetSleeper s = eng.resets().sleeper.load();
    if (s) {
        s(ms);
    } else {
        pp::SleepMs(ms);
    }
}

// Read once, at the first use in the process; later changes of the variable have no effect.
void LoadSequence(Engine& eng) {
    std::lock_guard<std::mutex> l(eng.resets().sequenceMutex);
    if (eng.resets().sequenceLoaded) return;
    eng.resets().sequenceLoaded = true;
    const char* v = std::getenv("PPB_POST_TRST_SEQ");
    // Emptied first, so an unset variable means no sequence even when a reload finds older text
    // here.
    eng.resets().sequence[0] = '\0';
    if (v) BoundedStrCopy(eng.resets().sequence, eng.resets().sequence + sizeof eng.resets().sequence, v);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads an unsigned number (decimal, 0x hexadecimal, leading-0 octal); returns the text after it.
const char* ParseNumber(const char* p, uint32_t* value) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 0);
    // No digits: the value is 0 and the position does not move.
    if (end == p) {
        *value = 0;
        return p;
    }
    *value = static_cast<uint32_t>(v);
    return end;
}

}  // namespace

void SetResetSleeper(Engine& eng, ResetSleeper sleeper) { eng.resets().sleeper = sleeper; }

// Clears only the flag; the old text stays until the next load overwrites it.
void ResetPostResetSequenceForTest(Engine& eng) {
    std::lock_guard<std::mutex> l(eng.resets().sequenceMutex);
    eng.resets().sequenceLoaded = false;
}

const char* SkipBlanks(const char* text) {
    while (*text && IsBlank(*text)) ++text;
    return text;
}

// The separator is optional and taken at most once, so "IR=1", "IR = 1" and "IR 1" parse alike.
const char* SkipSeparator(const char* text, char c) {
    text = SkipBlanks(text);
    if (*text == c) ++text;
    return SkipBlanks(text);
}

// Reads up to 32 bits, most significant first, ignoring underscores, and takes one comma after
// them. "1_01," gives value 5 and count 3. A 33rd digit is left in the text.
const char* ParseBitString(const char* text, uint32_t* value, uint32_t* count) {
    uint32_t v = 0, n = 0;
    const char* p = text;
    while (*p && n < 32) {
        if (*p == '_') {
            ++p;
            continue;
        }
        if (*p != '0' && *p != '1') break;
        v = (v << 1) | static_cast<uint32_t>(*p - '0');
        ++n;
        ++p;
    }
    if (*p == ',') ++p;
    *value = v;
    *count = n;
    return p;
}

// Cuts the text to fit, terminates it and returns the terminator's position; an empty destination
// range is left untouched.
char* BoundedStrCopy(char* dst, const char* dstEnd, const char* src) {
    if (dst >= dstEnd) return dst;
    while (*src && dst < dstEnd - 1) *dst++ = *src++;
    *dst = '\0';
    return dst;
}

// Appends the low n bits, highest first: value 5 with n 4 gives b'0101. n must not exceed 32, or
// the shift is undefined.
void FormatBits(std::string& text, uint32_t value, uint32_t n) {
    text += "b'";
    for (uint32_t i = n; i > 0; --i) text += ((value >> (i - 1)) & 1) ? '1' : '0';
    text += "\n";
}

void ClockRunTestIdle(Engine& eng, uint8_t n) {
    if (n == 0) return;
    uint32_t left = n;
    while (left > 0) {
        uint32_t chunk = left > 32 ? 32 : left;
        // TMS is 1 only on the very last clock, which leaves Run-Test/Idle for Select-DR-Scan. For
        // n = 40 this sends 32 clocks with TMS 0, then 8 with TMS 0x80.
        uint32_t tms = (chunk == left) ? (1u << (chunk - 1)) : 0;
        HW_ClockSequence(eng, chunk, tms, 0);
        left -= chunk;
    }
}

void ApplyPostResetSequence(Engine& eng) {
    LoadSequence(eng);
    if (eng.resets().sequence[0] == '\0') return;
    const char* p = eng.resets().sequence;
    for (;;) {
        p = SkipBlanks(p);
        if (*p == '\0') break;
        bool isIR = std::strncmp(p, "IR", 2) == 0;
        bool isDR = std::strncmp(p, "DR", 2) == 0;
        if (isIR || isDR) {
            p = SkipSeparator(p + 2, '=');
            uint32_t value = 0, count = 0;
            p = ParseBitString(p, &value, &count);
            if (count == 0) continue;  // a token without bits is skipped
            // The next token may follow blanks or a comma.
            const char* next = p;
            while (*next == ',' || IsBlank(*next)) ++next;
            // Looking ahead decides the shift's third argument: 0 when RTI comes next, otherwise
            // 1. "IR=0101,RTI=5" shifts 4 bits of value 5 with 0, then spins 5 clocks.
            bool nextIsRTI = std::strncmp(next, "RTI", 3) == 0;
            char head[64];
            std::snprintf(head, sizeof head, "Applying post-reset sequence %s[%u]=", isIR ? "IR" : "DR", count);
            std::string line(head);
            FormatBits(line, value, count);
            Notify_LogText(eng, line.c_str(), 1);
            if (isIR) {
                ShiftIR(eng, count, nextIsRTI ? 0 : 1, &value);
            } else {
                ShiftDR(eng, count, nextIsRTI ? 0 : 1, value);
            }
            HW_Flush(eng);
        } else if (std::strncmp(p, "RTI", 3) == 0) {
            p = SkipSeparator(p + 3, '=');
            uint32_t n = 0;
            p = ParseNumber(p, &n);
            char line[64];
            std::snprintf(line, sizeof line, "Applying post-reset sequence RTI-spin=%u\n", n & 0xFF);
            Notify_LogText(eng, line, 1);
            // Only the low byte counts: RTI=300 spins 44 clocks.
            ClockRunTestIdle(eng, static_cast<uint8_t>(n & 0xFF));
            HW_Flush(eng);
        } else if (*p == ',') {
            ++p;
            HW_Flush(eng);
        } else {
            // Unknown text ends the sequence, including a digit left over from an overlong bit
            // string; tokens before it have already been applied.
            break;
        }
    }
}

void ResetTAPController(Engine& eng) {
    // TMS 1,1,1,1,1,1,0,1 (first bit first): Test-Logic-Reset, Run-Test/Idle, Select-DR-Scan.
    HW_ClockSequence(eng, 8, 0b10111111, 0);
    ApplyPostResetSequence(eng);
    HW_Flush(eng);
}

// Any nonzero selector means command 9. The lines value replaces both bits, so a line left out is
// released.
uint32_t SetResetLinesWithCommand(Engine& eng, uint32_t useCommand9, uint32_t lines) {
    return useCommand9 ? HW_ResetLinesCommand9(eng, lines) : HW_ResetLinesCommand8(eng, lines);
}

void PulseNTRST(Engine& eng, uint32_t c) {
    SetResetLinesWithCommand(eng, c, kLineNTRST);
    Wait(eng, 10);
    SetResetLinesWithCommand(eng, c, 0);
    Wait(eng, 10);
    ResetTAPController(eng);
}

// nSRST is released first and nTRST stays asserted for another 200 ms, so the TAP is still held in
// reset while the target starts. The TAP controller is clocked only after both lines are released.
void Reset_target(Engine& eng, uint32_t c) {
    HWSectionGuard hw(eng, "Reset_target");
    SetResetLinesWithCommand(eng, c, kLineNTRST | kLineNSRST);
    Wait(eng, 100);
    SetResetLinesWithCommand(eng, c, kLineNTRST);
    Wait(eng, 200);
    SetResetLinesWithCommand(eng, c, 0);
    Wait(eng, 10);
    ResetTAPController(eng);
}

// nTRST is not asserted and the TAP controller is not clocked, so no post-reset sequence runs.
void Reset_targetSRST(Engine& eng, uint32_t c) {
    HWSectionGuard hw(eng, "Reset_targetSRST");
    SetResetLinesWithCommand(eng, c, kLineNSRST);
    Wait(eng, 100);
    SetResetLinesWithCommand(eng, c, 0);
    Wait(eng, 200);
}

// The pulse functions take the section again while it is held here, so the guard has to allow
// nesting in one thread.
uint32_t PerformReset(Engine& eng, uint32_t nTRST, uint32_t nSRST) {
    if (!nTRST && !nSRST) return kResetDone;
    HWSectionGuard section(eng, "PerformReset");
    // A connection holding the chain is given time to let it go, without the section meanwhile.
    for (int tries = 0; IsChainSelected(eng); ++tries) {
        // Gives up after about 5 seconds (50 waits of 100 ms) with the lines untouched.
        if (tries == 50) return kResetChainHeld;
        HWSectionPause pause(section);
        Wait(eng, 100);
    }
    if (nTRST && nSRST) {
        Notify_LogText(eng, "Resetting target using nTRST and nSRST", 1);
        Reset_target(eng, 1);
    } else if (nTRST) {
        Notify_LogText(eng, "Resetting target using nTRST", 1);
        PulseNTRST(eng, 1);
    } else {
        Notify_LogText(eng, "Resetting target using nSRST", 1);
        Reset_targetSRST(eng, 1);
    }
    // Matches the Select-DR-Scan state that ResetTAPController's clocks end in; after nSRST alone
    // the recorded state stays as it was.
    if (nTRST) eng.state().ownership.chainState = kChainSelectDR;
    // What was cached or selected before the reset must not be reused, whichever line was pulsed.
    eng.state().caches.tdiCache.valid = false;
    ClearSelectedConnection(eng);
    return kResetDone;
}

}  // namespace engine
