// The RDI procedure vectors and the logging wrappers behind every filled slot.
#include "agent/core/edge/rdi_vectors.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/trace_edge.h"
#include "agent/core/exec/exec_loop.h"
#include "agent/core/points/rdi_points.h"
#include "agent/core/session/session.h"
#include "agent/tapclient/dad_status.h"

namespace {

// Each row ties an info code to its log name and to one kind byte per argument. In a kind byte the
// low four bits choose the format used by infoArgPrint, and the bits 16 and 32 choose the log line
// on which the argument appears.
struct InfoCodeRow {
    unsigned code;
    const char* name;
    unsigned char arg1Kind;
    unsigned char arg2Kind;
};

// InfoCodeName searches the rows in order and stops at the first match, so of two rows with the
// same code only the earlier one takes effect.
const InfoCodeRow kInfoCodes[] = {
#include "agent/core/info/info_codes.inc"
};

// A run that ended because the server no longer answers (the TAPOp client's "no reply").
constexpr int kServerLostError = RdiErrorFromDriverStatus(DriverStatusFromTapOp(pp::tapop::kErrCommsFailure));

// Log kinds of an info argument.
constexpr unsigned char kShowInCall = 16;
// Both flags lie above the 0x0F format mask, so they combine freely with a format. Kind 17 (16 +
// 1) shows a pointed-to number in the call line only, 33 (32 + 1) in the result line only, and 49
// in both.
constexpr unsigned char kShowInResult = 32;

// Dumps need bits 0 and 1 together: log level 2 dumps nothing, while 3 and 7 do. Bit 0 is required
// because the dump itself is printed at level 0, which DAD_ProtocolLogPrint drops when that bit is
// clear.
bool DumpData() { return Edge_Agent() != nullptr && (Edge_Agent()->logLevel & 3) == 3; }
bool Logging() { return Edge_Agent() != nullptr && (Edge_Agent()->logLevel & 1) != 0; }

// The index counts 32-bit words, not bytes. Copying with memcpy lets the base have any alignment,
// which matters because transfer buffers come from the host as untyped pointers. The word is read
// in the byte order of the machine the library runs on.
uint32_t WordAt(const void* base, size_t index) {
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t*>(base) + index * 4, sizeof word);
    return word;
}

// Words of a transfer: *nbytes / 4 of them when there are at least 4 bytes.
void DumpWords(const void* data, unsigned nbytes, const char* prefix, bool prefixFirst) {
    // Only whole words are shown: 7 bytes print one word and leave out the last three bytes, and
    // fewer than 4 bytes print just the newline.
    if (nbytes >= 4) {
        for (unsigned i = 0; i < nbytes / 4; ++i) {
            // The prefix carries the line break, so it comes before every fourth word: a 20-byte
            // transfer has five words and breaks before word 4. A read passes prefixFirst as false
            // because its first words follow " => data=" on the same line.
            bool withPrefix = (i % 4 == 0) && (i > 0 || prefixFirst);
            DAD_ProtocolLogPrint(0, "%s0x%08x ", withPrefix ? prefix : "", WordAt(data, i));
        }
    }
    DAD_ProtocolLogPrint(0, "\n");
}

// One word per set bit of the mask.
void DumpRegisters(const RDI_Word* values, uint32_t mask, const char* prefix) {
    // The values are taken as packed: the mask only tells how many there are, not where they lie.
    // Mask 0x8001 has two bits set, so values[0] and values[1] are printed, not values[15]. The
    // array must hold at least that many words.
    unsigned count = static_cast<unsigned>(__builtin_popcount(mask));
    for (unsigned i = 0; i < count; ++i) DAD_ProtocolLogPrint(0, "%s0x%08x ", (i % 4 == 0) ? prefix : "", values[i]);
    DAD_ProtocolLogPrint(0, "\n");
}

}  // namespace

// Every log line of the wrappers passes through here and ends in the host's own print callback.
// Without an agent, a host interface or that callback the text is silently dropped, so callers
// need no checks of their own.
void DAD_ProtocolLogPrint(int level, const char* format, ...) {
    const DAD_AgentState* agent = Edge_Agent();
    if (agent == nullptr) return;
    // Level 3 gets through even when logging is off. The levels 0, 1 and 2 are treated alike here,
    // so a call line and its result line are either both wanted or both dropped at a given log
    // level.
    if ((agent->logLevel & 1) == 0 && level != 3) return;
    const RDI_HostIF* hostif = agent->agentHostIF;
    if (hostif == nullptr || hostif->dbgprint == nullptr) return;
    va_list ap;
    va_start(ap, format);
    // The host receives the format and the argument list unexpanded, so there is no length limit
    // on this side. The list must not be used again after this call, only ended.
    hostif->dbgprint(hostif->dbgarg, format, ap);
    va_end(ap);
}

// Looks the code up by linear search and reports its name. Either kind pointer may be null when
// the caller does not want that value.
std::string InfoCodeName(unsigned code, unsigned char* arg1Kind, unsigned char* arg2Kind) {
    for (const InfoCodeRow& row : kInfoCodes) {
        if (row.code == code) {
            if (arg1Kind != nullptr) *arg1Kind = row.arg1Kind;
            if (arg2Kind != nullptr) *arg2Kind = row.arg2Kind;
            return row.name;
        }
    }
    // Kind 0 has neither show flag, so infoArgPrint later gives an empty text for both arguments
    // of an unknown code instead of following a pointer whose meaning is not known.
    if (arg1Kind != nullptr) *arg1Kind = 0;
    if (arg2Kind != nullptr) *arg2Kind = 0;
    char unknown[32];
    // The number is padded to two places: code 5 becomes "RDIInfo # 5". Even the longest 32-bit
    // number, with a sign, needs 20 characters and the terminator, so the 32 bytes suffice.
    std::snprintf(unknown, sizeof unknown, "RDIInfo #%2d", code);
    return unknown;
}

void infoArgPrint(char* buffer, size_t size, bool before, unsigned char kind, const void* argument) {
    if (buffer == nullptr || size == 0) return;
    // The buffer is emptied first, so an argument that is not shown in this line still leaves a
    // valid empty string for the caller to print.
    buffer[0] = '\0';
    if (!(kind & (before ? kShowInCall : kShowInResult))) return;
    // Formats 1, 2 and 6 follow the argument as a pointer and so check it for null. Formats 3, 4,
    // 5 and 7 treat the pointer value itself as the data, as some info calls pass plain numbers in
    // these parameters, and must never dereference it.
    switch (kind & 0x0F) {
        case 1:
            if (argument == nullptr) {
                std::snprintf(buffer, size, "?");
            } else {
                int32_t word;
                // The copy avoids any alignment demand on the argument. The word is signed, so
                // 0xFFFFFFFF is shown as -1.
                std::memcpy(&word, argument, sizeof word);
                std::snprintf(buffer, size, "%ld", static_cast<long>(word));
            }
            break;
        case 2:
            if (argument == nullptr) {
                std::snprintf(buffer, size, "?");
            } else {
                signed char c = *static_cast<const signed char*>(argument);
                std::snprintf(buffer, size, "%d (%c)", c, c);
            }
            break;
        case 3:
            std::snprintf(buffer, size, "%ld", static_cast<long>(reinterpret_cast<intptr_t>(argument)));
            break;
        case 4: {
            // Only the low byte of the pointer value counts: 0x141 gives 0x41 and prints "65 (A)",
            // and 0xFF prints as -1 because the byte is signed.
            signed char c = static_cast<signed char>(reinterpret_cast<uintptr_t>(argument) & 0xFF);
            std::snprintf(buffer, size, "%d (%c)", c, c);
            break;
        }
        case 5:
            std::snprintf(buffer, size, "0x%p", argument);
            break;
        case 6: {
            if (argument == nullptr) {
                std::snprintf(buffer, size, "?");
                break;
            }
            const char* text = static_cast<const char*>(argument);
            std::string out = "\"";
            size_t n = 0;
            // At most ten bytes are read, so a long text is cut short and an unterminated one is
            // not followed past its tenth byte.
            for (; n < 10 && text[n] != '\0'; ++n) {
                // isprint is defined only for values that fit an unsigned char (and EOF). Without
                // the cast, a byte above 0x7F could arrive as a negative number where char is
                // signed.
                unsigned char c = static_cast<unsigned char>(text[n]);
                if (std::isprint(c)) {
                    out += static_cast<char>(c);
                } else {
                    char hex[8];
                    // Bytes that cannot be printed appear as hex between angle brackets, padded to
                    // two places with a space: a newline becomes "< a>". This keeps control
                    // characters from breaking up the log line.
                    std::snprintf(hex, sizeof hex, "<%2x>", c);
                    out += hex;
                }
            }
            if (n == 10) out += "...";
            out += "\"";
            // The longest result is 45 characters: ten bytes of four characters each, the three
            // dots and two quotes. That fits the 64-byte buffers of RDI_infoproc, and a smaller
            // buffer gets a cut but terminated text.
            std::snprintf(buffer, size, "%s", out.c_str());
            break;
        }
        case 7:
            std::snprintf(buffer, size, "<<%lx>>", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(argument)));
            break;
        // Format 0 and the formats 8 to 15 land here when a show flag is set.
        default:
            std::snprintf(buffer, size, "?");
            break;
    }
}

// ---------------------------------------------------------------------------
// The wrappers

int RDI_openagent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                  RDI_DbgState* dbg_state) {
    // The open runs before anything is logged because the first open is what makes the agent, and
    // the log needs an agent and its host interface. Call and result therefore share one line, and
    // an open that ends without an agent logs nothing.
    int err = Edge_OpenAgent(agent, type, config, hostif, dbg_state);
    DAD_ProtocolLogPrint(1,
                         "RDI_OpenAgent(agent=0x%p, type=%d, toolconf=0x%p, hostif=0x%p, dbg_state=0x%p) => err=%i\n",
                         static_cast<void*>(agent), static_cast<int>(type), static_cast<void*>(config),
                         static_cast<const void*>(hostif), static_cast<void*>(dbg_state), err);
    return err;
}

int RDI_closeagent(RDI_AgentHandle agent) {
    // The whole line, newline included, is written before the close, and nothing here uses the
    // agent afterwards. That is why the result is given as unknown in the log although it is
    // returned to the caller.
    DAD_ProtocolLogPrint(1, "RDI_CloseAgent(agent=0x%p) => err=Unknown\n", static_cast<void*>(agent));
    return DAD_RDI_closeagent(Edge_Agent(), agent);
}

int RDI_openproc(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                 RDI_DbgState* dbg_state) {
    // The usual wrapper pattern starts here: the call is logged without a newline, the work is
    // done, and the result text completes the line. Whatever is logged in between lands in the
    // middle of that line.
    DAD_ProtocolLogPrint(1, "RDI_OpenProc(mh=0x%p, type=0x%x, toolconf=0x%p, hostif=0x%p, dbg_state=0x%p)",
                         static_cast<void*>(mh), type, static_cast<void*>(config), static_cast<const void*>(hostif),
                         static_cast<void*>(dbg_state));
    int err = DAD_RDI_openproc(Edge_Agent(), mh, type, config, hostif, dbg_state);
    // The result is logged before the viewers are started, so the line is complete by the time
    // anything they do can reach the log.
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    // The debugger is connected: the channel viewers start (they reach the comms channel through
    // this vector, so only once the open is over).
    if (err == RDIError_NoError && mh == MH_TARN_CORE) DLL_ProcessorConnected();
    return err;
}

int RDI_closeproc(RDI_ModuleHandle mh) {
    // Only the close of MH_TARN_CORE ends the viewers, matching the open that started them. The
    // close of another module leaves them alone.
    DAD_ProtocolLogPrint(1, "RDI_Close(mh=0x%p)", static_cast<void*>(mh));
    int err = DAD_RDI_closeproc(Edge_Agent(), mh);
    // The channel viewers end once the close is over: no execution can call them any more (a
    // close waits for a running execution to end), and one that failed still lets them give the
    // channel back.
    if (mh == MH_TARN_CORE) DLL_ProcessorDisconnected();
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_readproc(RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type) {
    DAD_ProtocolLogPrint(1, "RDI_Read(mh=0x%p, source=0x%x, dest=0x%p, *nbytes=0x%x, type=%i)", static_cast<void*>(mh),
                         source, dest, nbytes != nullptr ? *nbytes : 0u, static_cast<int>(type));
    int err = DAD_RDI_readproc(Edge_Agent(), mh, source, dest, nbytes, type);
    // The count is fetched again after the call, since nbytes is passed on as a pointer and the
    // read may have changed it. The dump must go by this value and not by the size first asked
    // for.
    unsigned count = nbytes != nullptr ? *nbytes : 0u;
    DAD_ProtocolLogPrint(2, " => err=%i, *nbytes=0x%x\n", err, count);
    if (DumpData() && dest != nullptr) {
        DAD_ProtocolLogPrint(0, " => data=");
        DumpWords(dest, count, "\n => ", false);
    }
    return err;
}

int RDI_writeproc(RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes, unsigned type) {
    // The count is taken before the call, so the dump shows the data as requested. The result line
    // reads *nbytes anew and can thus show a different number.
    unsigned count = nbytes != nullptr ? *nbytes : 0u;
    DAD_ProtocolLogPrint(1, "RDI_Write(mh=0x%p, source=0x%p, dest=0x%x, *nbytes=0x%x, type=%i)", static_cast<void*>(mh),
                         source, dest, count, static_cast<int>(type));
    if (DumpData() && source != nullptr) DumpWords(source, count, "\n <= ", true);
    int err = DAD_RDI_writeproc(Edge_Agent(), mh, source, dest, nbytes, type);
    DAD_ProtocolLogPrint(2, " => err=%i, *nbytes=0x%x\n", err, nbytes != nullptr ? *nbytes : 0u);
    return err;
}

int RDI_CPUreadproc(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state) {
    DAD_ProtocolLogPrint(1, "RDI_CPUread(mh=0x%p, mode=0x%x, mask=0x%x, registerState=0x%p)", static_cast<void*>(mh),
                         mode, mask, static_cast<void*>(state));
    int err = DAD_RDI_CPUreadproc(Edge_Agent(), mh, mode, mask, state);
    // Registers that are read can be dumped only after the call has filled them. The write
    // wrappers dump before the call instead, so that the values are in the log even if the write
    // fails.
    if (DumpData() && state != nullptr) DumpRegisters(state, mask, "\n => ");
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_CPUwriteproc(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state) {
    DAD_ProtocolLogPrint(1, "RDI_CPUwrite(mh=0x%p, mode=0x%x, mask=0x%x, registerState=0x%p)", static_cast<void*>(mh),
                         mode, mask, static_cast<const void*>(state));
    if (DumpData() && state != nullptr) DumpRegisters(state, mask, "\n <= ");
    int err = DAD_RDI_CPUwriteproc(Edge_Agent(), mh, mode, mask, state);
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_CPreadproc(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state) {
    DAD_ProtocolLogPrint(1, "RDI_CPread(mh=0x%p, cpno=%i, mask=0x%x, buffer=0x%p)", static_cast<void*>(mh),
                         static_cast<int>(cpnum), mask, static_cast<void*>(state));
    int err = DAD_RDI_CPreadproc(Edge_Agent(), mh, cpnum, mask, state);
    if (DumpData() && state != nullptr) DumpRegisters(state, mask, "\n => ");
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_CPwriteproc(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state) {
    DAD_ProtocolLogPrint(1, "RDI_CPwrite(mh=0x%p, cpno=%i, mask=0x%x, buffer=0x%p)", static_cast<void*>(mh),
                         static_cast<int>(cpnum), mask, static_cast<const void*>(state));
    // The dump follows the unfinished call line, and its prefix starts a new line for the values.
    // The newline that DumpRegisters adds puts the result on a line of its own.
    if (DumpData() && state != nullptr) DumpRegisters(state, mask, "\n <= ");
    int err = DAD_RDI_CPwriteproc(Edge_Agent(), mh, cpnum, mask, state);
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_setbreakproc(RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound, RDI_ThreadHandle thread,
                     RDI_PointHandle* handle) {
    DAD_ProtocolLogPrint(1, "RDI_SetBreak(mh=0x%p, address=0x%x, type=0x%x, bound=0x%x, thread=0x%p, handle=0x%p)",
                         static_cast<void*>(mh), address, type, bound, thread, static_cast<void*>(handle));
    int err = Points_RDI_setbreakproc(Edge_Agent(), mh, address, type, bound, thread, handle);
    // The handle is an output of the call, so its value is looked up only now. A null handle
    // pointer is allowed for here and logged as a null handle.
    DAD_ProtocolLogPrint(2, " => err=%i, *handle=0x%p\n", err, handle != nullptr ? *handle : nullptr);
    return err;
}

int RDI_clearbreakproc(RDI_ModuleHandle mh, RDI_PointHandle handle) {
    DAD_ProtocolLogPrint(1, "RDI_ClearBreak(mh=0x%p, handle=0x%p)", static_cast<void*>(mh), handle);
    int err = Points_RDI_clearbreakproc(Edge_Agent(), mh, handle);
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_setwatchproc(RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype, RDI_Word bound,
                     RDI_ThreadHandle thread, RDI_PointHandle* handle) {
    DAD_ProtocolLogPrint(1,
                         "RDI_SetWatch(mh=0x%p, address=0x%x, type=0x%x, datatype=0x%x, bound=0x%x, thread=0x%p, "
                         "handle=0x%p)",
                         static_cast<void*>(mh), address, type, datatype, bound, thread, static_cast<void*>(handle));
    int err = Points_RDI_setwatchproc(Edge_Agent(), mh, address, type, datatype, bound, thread, handle);
    DAD_ProtocolLogPrint(2, " => err=%i, *handle=0x%p\n", err, handle != nullptr ? *handle : nullptr);
    return err;
}

int RDI_clearwatchproc(RDI_ModuleHandle mh, RDI_PointHandle handle) {
    DAD_ProtocolLogPrint(1, "RDI_ClearWatch(mh=0x%p, handle=0x%p)", static_cast<void*>(mh), handle);
    int err = Points_RDI_clearwatchproc(Edge_Agent(), mh, handle);
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_executeproc(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, RDI_PointHandle* handle) {
    DAD_ProtocolLogPrint(1, "RDI_Execute(agent=0x%p, mh=0x%p, stop_others=%i, handle=0x%p)", static_cast<void*>(agent),
                         static_cast<void*>(mh), stop_others, static_cast<void*>(handle));
    int err = Exec_RDI_executeproc(Edge_Agent(), agent, mh, stop_others, handle);
    // A lost server is noticed by comparing the result with the same error mapping the driver
    // status goes through, so kServerLostError must stay derived from it. The host still gets the
    // error unchanged.
    if (err == kServerLostError) DLL_ServerLost();
    DAD_ProtocolLogPrint(2, " => err=%i, *mh=0x%p, *handle=0x%p\n", err,
                         handle != nullptr && mh != nullptr ? static_cast<void*>(*mh) : nullptr,
                         handle != nullptr ? *handle : nullptr);
    return err;
}

int RDI_stepproc(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, unsigned ninstr,
                 RDI_PointHandle* handle) {
    DAD_ProtocolLogPrint(1, "RDI_Step(agent=0x%p, mh=0x%p, stop_others=%i, ninstr=%i, handle=0x%p)",
                         static_cast<void*>(agent), static_cast<void*>(mh), stop_others, static_cast<int>(ninstr),
                         static_cast<void*>(handle));
    int err = Exec_RDI_stepproc(Edge_Agent(), agent, mh, stop_others, ninstr, handle);
    // A step can lose the server just as a full run can, so it reports the loss in the same way.
    if (err == kServerLostError) DLL_ServerLost();
    DAD_ProtocolLogPrint(2, " => err=%i, *mh=0x%p, *handle=0x%p\n", err,
                         mh != nullptr ? static_cast<void*>(*mh) : nullptr, handle != nullptr ? *handle : nullptr);
    return err;
}

int RDI_infoproc(RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2) {
    // The decision is taken once and kept for both halves, so the kinds and texts used after the
    // call are those prepared before it, even if the log level changes in between.
    bool logging = Logging();
    unsigned char kind1 = 0, kind2 = 0;
    // The table search and the string formatting are skipped when logging is off, as info calls
    // would otherwise pay for them each time.
    const std::string name = logging ? InfoCodeName(type, &kind1, &kind2) : "";
    char text1[64], text2[64];
    if (logging) {
        infoArgPrint(text1, sizeof text1, true, kind1, arg1);
        infoArgPrint(text2, sizeof text2, true, kind2, arg2);
        DAD_ProtocolLogPrint(1, "RDI_Info(mh=0x%p, type=%s, arg1=%s, arg2=%s)", static_cast<void*>(mh), name.c_str(),
                             text1, text2);
    }
    int err = DAD_RDI_infoproc(Edge_Agent(), mh, type, arg1, arg2);
    if (logging) {
        // The same buffers are filled again because the call may have stored new values behind the
        // pointers. An argument of kind 33 is blank in the call line and shows its number here.
        infoArgPrint(text1, sizeof text1, false, kind1, arg1);
        infoArgPrint(text2, sizeof text2, false, kind2, arg2);
        DAD_ProtocolLogPrint(2, " => err=%i, arg1=%s, arg2=%s\n", err, text1, text2);
    }
    return err;
}

int RDI_pointinquiryproc(RDI_ModuleHandle mh, RDI_Word* address, unsigned type, unsigned datatype, RDI_Word* bound) {
    DAD_ProtocolLogPrint(1, "RDI_PointInquiry(mh=0x%p, address=0x%p, type=0x%x, datatype=0x%x, bound=0x%p)",
                         static_cast<void*>(mh), static_cast<void*>(address), type, datatype,
                         static_cast<void*>(bound));
    int err = DAD_RDI_pointinquiryproc(Edge_Agent(), mh, address, type, datatype, bound);
    DAD_ProtocolLogPrint(2, " => err=%i\n", err);
    return err;
}

int RDI_errmessproc(RDI_AgentHandle agent, char* buf, int buflen, int errnum) {
    DAD_ProtocolLogPrint(1, "RDI_ErrMess(agent=0x%p, buf=0x%p, buflen=%i, errnum=0x%x)", static_cast<void*>(agent),
                         static_cast<void*>(buf), buflen, static_cast<unsigned>(errnum));
    // This call takes the agent handle from the host and not the process-wide agent, unlike the
    // other wrappers. Its result doubles as the sign that a text was written: only a value above 0
    // lets the buffer be shown.
    int err = DAD_RDI_errmessproc(agent, buf, buflen, errnum);
    // Without a text the buffer was not written: it is not shown (it may hold anything).
    DAD_ProtocolLogPrint(2, " => err=%i, buf[]=\"%s\"\n", err, buf != nullptr && buflen > 0 && err > 0 ? buf : "");
    return err;
}

// ---------------------------------------------------------------------------
// The vectors

// The RDI entry vector the host takes from the library by name.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
RDI_ProcVec tapagent_rdi = {"Polyprobe",
                            RDI_openagent,
                            RDI_closeagent,
                            RDI_openproc,
                            RDI_closeproc,
                            RDI_readproc,
                            RDI_writeproc,
                            RDI_CPUreadproc,
                            RDI_CPUwriteproc,
                            RDI_CPreadproc,
                            RDI_CPwriteproc,
                            RDI_setbreakproc,
                            RDI_clearbreakproc,
                            RDI_setwatchproc,
                            RDI_clearwatchproc,
                            RDI_executeproc,
                            RDI_stepproc,
                            RDI_infoproc,
                            RDI_pointinquiryproc,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            RDI_errmessproc,
                            nullptr,
                            nullptr};

namespace {
// The empty braces set every slot to null, so a slot that a maker below does not fill is not
// offered. snprintf cuts a name that is too long and always terminates it.
RDI_ProcVec MakeVector(const char* name) {
    RDI_ProcVec vec{};
    std::snprintf(vec.rditypename, sizeof vec.rditypename, "%s", name);
    return vec;
}
// Breakpoints and watchpoints can be set and cleared through this vector, but memory and register
// access, execute and step stay null.
RDI_ProcVec MakeRtmCapable() {
    RDI_ProcVec vec = MakeVector("Polyprobe");
    vec.close = RDI_closeproc;
    vec.setbreak = RDI_setbreakproc;
    vec.clearbreak = RDI_clearbreakproc;
    vec.setwatch = RDI_setwatchproc;
    vec.clearwatch = RDI_clearwatchproc;
    vec.info = RDI_infoproc;
    vec.errmess = RDI_errmessproc;
    return vec;
}
// The smallest vector with working slots that still includes close: apart from it, only info and
// error texts are offered.
RDI_ProcVec MakeNonRtm() {
    RDI_ProcVec vec = MakeVector("Polyprobe");
    vec.close = RDI_closeproc;
    vec.info = RDI_infoproc;
    vec.errmess = RDI_errmessproc;
    return vec;
}
// Builds on the MakeNonRtm set, so a slot added there appears here too, and adds CPU register
// access.
RDI_ProcVec MakeKrx() {
    RDI_ProcVec vec = MakeNonRtm();
    vec.CPUread = RDI_CPUreadproc;
    vec.CPUwrite = RDI_CPUwriteproc;
    return vec;
}
// Memory access and info only. It has no close and no error text slot, so a holder of this vector
// must test for null before using those.
RDI_ProcVec MakeSdm() {
    RDI_ProcVec vec = MakeVector("Polyprobe");
    vec.read = RDI_readproc;
    vec.write = RDI_writeproc;
    vec.info = RDI_infoproc;
    return vec;
}
}  // namespace

// Constants at namespace scope are local to their file by default. The extern declarations in the
// header give these vectors external linkage, so that include must stay.
const RDI_ProcVec rdiprocvec_rtmcapable_whilstexecuting = MakeRtmCapable();
const RDI_ProcVec rdiprocvec_nonrtm_whilstexecuting = MakeNonRtm();
const RDI_ProcVec rdiprocvec_krx_whilstexecuting = MakeKrx();
const RDI_ProcVec rdiprocvec_sdm = MakeSdm();
// Only the name is set; every procedure slot is null.
const RDI_ProcVec rdiprocvec_null = MakeVector("PPB Agent");

// ---------------------------------------------------------------------------
// The agent the vectors serve

AgentVectors Edge_Vectors() {
    // The agent gets pointers to the static vectors above, not copies. They last as long as the
    // library is loaded, and no agent owns or frees them.
    AgentVectors v;
    v.rtmCapableWhilstExecuting = &rdiprocvec_rtmcapable_whilstexecuting;
    v.nonRtmWhilstExecuting = &rdiprocvec_nonrtm_whilstexecuting;
    v.krxWhilstExecuting = &rdiprocvec_krx_whilstexecuting;
    v.sdm = &rdiprocvec_sdm;
    v.null = &rdiprocvec_null;
    return v;
}

DAD_AgentState* Edge_NewAgent(const RDI_HostIF* hostif) {
    // The new agent is only returned. Making it the process-wide one is left to the caller, as
    // Edge_OpenAgent does.
    return AllocateStateMemory(hostif, &DLL_HostServices(), Edge_Vectors());
}

int Edge_OpenAgent(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                   RDI_DbgState* dbg_state) {
    // An agent is made only on a first, ordinary open. Later opens use the existing one, and a
    // reopen without an agent makes none.
    if (Edge_Agent() == nullptr && (type & RDIOpen_Reopen) == 0) {
        // The new agent reads its settings as it is made: from this open's configuration, never
        // from one a host gave an earlier (closed) agent and may have freed since.
        DLL_SetToolConf(config);
        Edge_Agent() = Edge_NewAgent(hostif);
        // Edge_Agent() stays null after a failed allocation, so the next ordinary open tries again
        // from the start.
        if (Edge_Agent() == nullptr) return RDIError_OutOfStore;
    }
    // Stays null unless the open below names a trace library, which is how that call asks for the
    // router.
    const char* traceLibrary = nullptr;
    const int status = DAD_RDI_openagent(Edge_Agent(), &DLL_HostServices(), Edge_Vectors(), agent, type, config, hostif,
                                         &traceLibrary);
    // The router starts only after an open that returned exactly 0; any other status goes straight
    // back to the host.
    if (status != 0 || traceLibrary == nullptr) return status;
    // The full vector is passed by address so that the router can work on the very one the host
    // holds. From here the router's result is the result of the open.
    return Edge_StartTraceRouter(&tapagent_rdi, traceLibrary, agent, type, config, hostif, dbg_state);
}
