// Semihosting through SWIs: SWI recognition, the operation table against the host's files,
// console, clock and command line, and the breakpoint on the SWI vector.
#include "agent/core/semihost/semihost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_caps.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/points/agent_points.h"
#include "agent/core/registers/registers.h"
#include "platform/settings.h"
#include "platform/spawn.h"

namespace {

constexpr uint32_t kRegSPSR = 1u << 18;  // RDI register mask: 15/16 PC, 17 CPSR, 18 SPSR
// Tested by SetSemihostingBreak: with this bit set in Flags3 and the vector at 8 or 0xFFFF0008,
// the core catches the SWI vector itself and no breakpoint is set.
constexpr uint32_t kFlags3HardwareVectorCatch = 1u << 2;

// ---- the default target access: the agent's registers and memory ----

int AgentReadR0R1(void* ctx, uint32_t* r0, uint32_t* r1) {
    // Mask 0x3 selects R0 and R1. Both outputs are written even when the read fails, so the caller
    // must test the status before it uses them.
    uint32_t v[2] = {};
    int st = ReadCoreRegisters(static_cast<DAD_AgentState*>(ctx), RDIMode_Curr, 0x3, v);
    *r0 = v[0];
    *r1 = v[1];
    return st;
}
int AgentWriteR0(void* ctx, uint32_t r0) {
    return WriteCoreRegisters(static_cast<DAD_AgentState*>(ctx), RDIMode_Curr, 0x1, &r0);
}
int AgentReadRegs(void* ctx, uint32_t mode, uint32_t mask, uint32_t* values) {
    return ReadCoreRegisters(static_cast<DAD_AgentState*>(ctx), mode, mask, values);
}
int AgentWriteRegs(void* ctx, uint32_t mode, uint32_t mask, const uint32_t* values) {
    return WriteCoreRegisters(static_cast<DAD_AgentState*>(ctx), mode, mask, values);
}
// The agent's access type for a semihosting access: 3 words, 1 bytes, 0 a buffer (mixed widths).
unsigned AccessType(int bytes) { return bytes == kIceosBuffer ? 0 : bytes != 0 ? 1 : 3; }
// The count is passed to Read by address, so a local copy is given and what comes back in it is
// dropped: the caller learns just the status. A word access (bytes 0) becomes type 3 with the byte
// flag off, and a byte or buffer access has the flag on.
int AgentReadMemory(void* ctx, uint32_t address, void* buffer, uint32_t count, int bytes) {
    unsigned n = count;
    return Read(static_cast<DAD_AgentState*>(ctx), address, buffer, &n, AccessType(bytes), bytes != 0,
                kAccessModeAgent);
}
int AgentWriteMemory(void* ctx, uint32_t address, const void* buffer, uint32_t count, int bytes) {
    unsigned n = count;
    return Write(static_cast<DAD_AgentState*>(ctx), buffer, address, &n, AccessType(bytes), bytes != 0,
                 kAccessModeAgent);
}

// Without an agent no signal is ever pending. Code that has seen true here can therefore use
// s->agent without testing it.
bool SignalPending(ICEOS_State* s) { return s->agent != nullptr && DLL_HasSignalBeenReceived(s->agent) != 0; }

// Console handles hold the same FILE pointers as the state's two console streams, so comparing
// pointers is enough. The answer decides whether data goes through the host callbacks or stdio,
// and whether a close may reach fclose.
bool IsConsole(const ICEOS_State* s, FILE* f) { return f != nullptr && (f == s->consoleIn || f == s->consoleOut); }

// The slot of a target handle (1 to 20), or -1 for a bad handle (errno 9).
int Slot(ICEOS_State* s, uint32_t handle) {
    // Handles are slot index plus one, so 0 is refused like 21 is with 20 slots. A handle whose
    // file has been closed has an empty slot and is refused too.
    if (handle < 1 || handle > kIceosFileSlots || s->files[handle - 1] == nullptr) {
        s->lastErrno = EBADF;
        return -1;
    }
    return static_cast<int>(handle - 1);
}

// Clearing each pointer after the delete lets this run again later, as when a reset is followed by
// ICEOS_Finalise. An id asked for after that gets a new name.
void FreeTempNames(ICEOS_State* s) {
    for (auto& n : s->tempNames) {
        delete[] n;
        n = nullptr;
    }
}

// Indexed by the low four bits of the open mode: bits 2 and 3 choose r, w or a, bit 1 adds + and
// bit 0 adds b, so 7 is "w+b". Entries 12 to 15 open for reading, which gives every masked value a
// usable string.
constexpr const char* kModes[16] = {"r", "rb", "r+", "r+b", "w", "wb", "w+", "w+b",
                                    "a", "ab", "a+", "a+b", "r", "r",  "r",  "r"};
// Bits of ICEOS_State::modes. The binary bit stays from the open, while read and write record the
// direction last used on the stream, with neither set when no direction is known.
constexpr uint8_t kModeBinary = 1, kModeRead = 2, kModeWrite = 4;

// Reads a name or command of `length` characters (and its terminator) into the transfer
// buffer; false when it cannot be read or does not fit.
bool ReadName(ICEOS_State* s, uint32_t address, uint32_t length) {
    // One byte of the buffer is kept for the terminator, so a length equal to the buffer size is
    // already too long.
    if (length >= kIceosTransferSize) {
        s->lastErrno = ENAMETOOLONG;
        return false;
    }
    if (ICEOS_ReadTargetBlock(s, MH_TARN_CORE, address, s->transfer, length + 1, 1) != 0) return false;
    // The terminator is set here whatever byte the target holds there, since the name goes to C
    // string functions. It stays valid until the next use of the shared transfer buffer.
    s->transfer[length] = '\0';
    return true;
}

void Position(FILE* f, uint8_t& mode, uint8_t needed) {
    // A switch between reading and writing on a stream needs a positioning call between them.
    const uint8_t other = needed == kModeRead ? kModeWrite : kModeRead;
    // For example, mode 5 (binary, last written) with a read needed seeks by 0 and becomes 3
    // (binary, last read). Just after an open neither direction bit is set, so the first transfer
    // makes no seek.
    if (mode & other) fseek(f, 0, SEEK_CUR);
    mode = static_cast<uint8_t>((mode & kModeBinary) | needed);
}

// A string is read in pieces, each up to the end of the 16-byte block that holds its next byte:
// a piece goes past the terminator by no more than the argument block (16 bytes) that a request
// over the comms channel reads at the string's own address, and never into a block the string
// does not reach. Where a piece cannot be read (the string ends inside a block, just before
// memory that aborts), 4 bytes are read in its place. The string ends where its memory cannot be
// read, and at the end of the address space (it does not wrap round to address 0).
constexpr uint32_t kStringPiece = 16;

// At address 0x8005 the first try reads 11 bytes, up to 0x800F. If that fails, the length becomes
// 4 and only those bytes are read. The caller must advance by the length given back, not by a
// fixed piece size.
bool ReadStringPiece(ICEOS_State* s, uint32_t address, uint8_t* piece, uint32_t* length) {
    *length = kStringPiece - (address & (kStringPiece - 1));
    if (ICEOS_ReadTargetBlock(s, MH_TARN_CORE, address, piece, *length, 1) == 0) return true;
    *length = 4;
    return ICEOS_ReadTargetBlock(s, MH_TARN_CORE, address, piece, *length, 1) == 0;
}

// The result is 0 however the string ends. An interruption is told to ServeOperation through the
// state's flags, not through the return value.
uint32_t OpWriteString(ICEOS_State* s, uint32_t address) {
    if (SignalPending(s)) {
        s->interrupted = 1;
        return 0;
    }
    bool wrote = false;
    for (;;) {
        uint8_t piece[kStringPiece];
        uint32_t length = 0;
        // Memory that cannot be read ends the string quietly; characters already sent stay sent.
        if (!ReadStringPiece(s, address, piece, &length)) return 0;
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t c = piece[i];
            if (c == 0) return 0;
            ICEOS_HostWriteC(s, c);
            wrote = true;
            // The signal is tested after each character, so a long string can be stopped part way.
            // Some text is out by then, which is why it is reported as lost output.
            if (SignalPending(s)) {
                if (wrote) {
                    HostMessage(s->agent->host, s->hostif,
                                "Error: Writing data to console interrupted - some data has been lost", "Warning");
                    s->outputLost = 1;
                } else {
                    s->interrupted = 1;
                }
                return 0;
            }
        }
        // A piece that ends at the top of memory makes the sum wrap: 0xFFFFFFF0 plus 16 is 0,
        // which is below the address, so the loop stops.
        if (address + length < address) return 0;
        address += length;
    }
}

// The block holds handle, buffer address and length. The result is the number of bytes not
// written, so 0 is full success and the whole length means that nothing went out, as for a bad
// handle.
uint32_t OpWrite(ICEOS_State* s, const uint32_t* a) {
    const uint32_t length = a[2];
    int slot = Slot(s, a[0]);
    if (slot < 0) return length;
    FILE* f = s->files[slot];
    const bool console = IsConsole(s, f);
    if (!console) Position(f, s->modes[slot], kModeWrite);
    uint32_t done = 0;
    while (done < length) {
        // Data passes through the transfer buffer in pieces of at most its size. A piece that
        // cannot be read from the target ends the write, and the earlier pieces stay written.
        const uint32_t n = std::min<uint32_t>(length - done, kIceosTransferSize);
        if (ICEOS_ReadTargetBlock(s, MH_TARN_CORE, a[1] + done, s->transfer, n, kIceosBuffer) != 0)
            return length - done;
        if (console) {
            // The signal is tested before each console piece. With nothing yet written, the call
            // counts as interrupted; after the first piece, the rest is reported as lost output.
            if (SignalPending(s)) {
                if (done == 0) {
                    s->interrupted = 1;
                } else {
                    HostMessage(s->agent->host, s->hostif,
                                "Error: Writing data to console interrupted - some data has been lost", "Warning");
                    s->outputLost = 1;
                }
                return 0;
            }
            int notWritten = ICEOS_HostWrite(s, n);
            // A negative answer from the console is an error and counts as if the whole piece was
            // refused.
            if (notWritten < 0) notWritten = static_cast<int>(n);
            // The bytes after this piece plus the refused part of it are still unwritten. For 50
            // bytes in one piece with 10 refused, that is 50 - 0 - 50 + 10 = 10.
            if (notWritten > 0) return length - done - n + static_cast<uint32_t>(notWritten);
        } else {
            // errno is cleared first because a successful call may leave an old value in it. This
            // way lastErrno, which operation 19 hands to the program, belongs to this call.
            errno = 0;
            size_t w = fwrite(s->transfer, 1, n, f);
            s->lastErrno = errno;
            if (w < n) return length - done - static_cast<uint32_t>(w);
        }
        done += n;
    }
    return 0;
}

// Takes the same three words as OpWrite and gives the number of bytes not read. A file with 30
// bytes left answers 70 to a request for 100, and one at its end answers the full length.
uint32_t OpRead(ICEOS_State* s, const uint32_t* a) {
    const uint32_t length = a[2];
    int slot = Slot(s, a[0]);
    if (slot < 0) return length;
    FILE* f = s->files[slot];
    if (IsConsole(s, f)) {
        if (SignalPending(s)) {
            s->interrupted = 1;
            return 0;
        }
        // One extra byte makes room for the terminator that the line reader adds. A request longer
        // than the buffer gets at most one buffer's worth of the line, and the program sees the
        // rest as not read.
        const uint32_t size = std::min<uint32_t>(length + 1, kIceosTransferSize);
        if (ICEOS_HostGets(s, size) == nullptr) return length;
        s->transfer[kIceosTransferSize - 1] = '\0';
        // The count leaves the terminator out, so the target receives just the characters. The
        // bound keeps the scan within the size that was asked for.
        uint32_t n = static_cast<uint32_t>(strnlen(s->transfer, size > 0 ? size - 1 : 0));
        if (n > 0 && ICEOS_WriteTargetBlock(s, MH_TARN_CORE, a[1], s->transfer, n, kIceosBuffer) != 0) return length;
        return length - n;
    }
    Position(f, s->modes[slot], kModeRead);
    uint32_t done = 0;
    while (done < length) {
        const uint32_t want = std::min<uint32_t>(length - done, kIceosTransferSize);
        errno = 0;
        size_t got = fread(s->transfer, 1, want, f);
        s->lastErrno = errno;
        // At the end of the file nothing was read, so the target is not touched. If the copy to
        // the target fails, this piece counts as not read, although the host file has already
        // moved past it.
        if (got > 0 && ICEOS_WriteTargetBlock(s, MH_TARN_CORE, a[1] + done, s->transfer, static_cast<uint32_t>(got),
                                              kIceosBuffer) != 0)
            return length - done;
        done += static_cast<uint32_t>(got);
        // A short read means end of file or an error, and in both cases another try is pointless.
        if (got < want) break;
    }
    return length - done;
}

uint32_t OpOpen(ICEOS_State* s, const uint32_t* a) {
    const uint32_t mode = a[1] & 0xF;
    // The name is fetched before a slot is looked for, so a name that cannot be read is reported
    // ahead of a full table.
    if (!ReadName(s, a[0], a[2])) return 0xFFFFFFFFu;
    int slot = -1;
    for (int i = 0; i < kIceosFileSlots; ++i)
        if (s->files[i] == nullptr) {
            slot = i;
            break;
        }
    if (slot < 0) {
        s->lastErrno = EMFILE;
        return 0xFFFFFFFFu;
    }
    FILE* f = nullptr;
    // The name ":tt" stands for the console: modes 0 and 1 give its input, 4 and 5 its output.
    // With another mode the name goes to fopen like an ordinary file name.
    if (std::strcmp(s->transfer, ":tt") == 0 && mode <= 1) {
        f = s->consoleIn;
    } else if (std::strcmp(s->transfer, ":tt") == 0 && (mode == 4 || mode == 5)) {
        f = s->consoleOut;
    } else {
        errno = 0;
        f = std::fopen(s->transfer, kModes[mode]);
        s->lastErrno = errno;
        if (f == nullptr) return 0xFFFFFFFFu;
    }
    // The slot is taken only once a stream exists, so a failed open uses up no handle.
    s->files[slot] = f;
    // Bit 0 of the open mode equals kModeBinary. No direction is recorded yet, so Position lets
    // the first read or write go ahead without a seek.
    s->modes[slot] = static_cast<uint8_t>(mode & 1);
    return static_cast<uint32_t>(slot + 1);
}

uint32_t OpClose(ICEOS_State* s, uint32_t handle) {
    int slot = Slot(s, handle);
    if (slot < 0) return 0xFFFFFFFFu;
    FILE* f = s->files[slot];
    // The slot is freed before the close, so the handle is gone even if fclose reports an error. A
    // second close of it then fails in Slot.
    s->files[slot] = nullptr;
    s->modes[slot] = 0;
    // The console streams are the agent process's own stdin and stdout. Closing the handle just
    // frees the slot, and the stream stays open for others.
    if (IsConsole(s, f)) return 0;
    errno = 0;
    int r = std::fclose(f);
    s->lastErrno = errno;
    return static_cast<uint32_t>(r);
}

uint32_t OpTempName(ICEOS_State* s, const uint32_t* a) {
    // Only the low byte of the id counts, so 0x105 and 5 share one name. Repeated calls with an id
    // give the same name until the state is reset.
    const uint32_t id = a[1] & 0xFF;
    if (s->tempNames[id] == nullptr) {
        char* name = new (std::nothrow) char[kIceosTempNameSize];
        if (name == nullptr) {
            return static_cast<uint32_t>(StatusCode(DAD_KeepFirstError(
                s->agent != nullptr ? s->agent->driverHandle : DADDriverHandle{nullptr}, DriverStatus::kOutOfMemory)));
        }
        // An unpredictable name, created exclusively so that nobody else can take it first.
        std::snprintf(name, kIceosTempNameSize, "/tmp/ppsh%03uXXXXXX", id);
        // mkstemp replaces the six X characters and creates the file. The file is left in place to
        // hold the name, and its descriptor is closed because the program opens it by name.
        int fd = mkstemp(name);
        if (fd < 0) {
            s->lastErrno = errno;
            delete[] name;
            return 0xFFFFFFFFu;
        }
        close(fd);
        s->tempNames[id] = name;
    }
    // The name has 9 fixed characters, 3 digits and 6 chosen by mkstemp, so with its terminator it
    // needs 19 bytes. A smaller buffer is refused, but the name is kept for a later call with more
    // room.
    const uint32_t need = static_cast<uint32_t>(std::strlen(s->tempNames[id])) + 1;
    if (need > a[2]) return 0xFFFFFFFFu;
    if (ICEOS_WriteTargetBlock(s, MH_TARN_CORE, a[0], s->tempNames[id], need, 1) != 0) return 0xFFFFFFFFu;
    return 0;
}

uint32_t OpSystem(ICEOS_State* s, const uint32_t* a) {
    // A null command asks whether a command processor exists, as with the C function system. The
    // answer is 1 even when the setting forbids running commands.
    if (a[0] == 0) return 1;
    if (a[1] >= kIceosTransferSize) return 0xFFFFFFFFu;
    if (!ReadName(s, a[0], a[1])) return 0xFFFFFFFFu;
    // The setting is looked up on every request, after the command has been read and before
    // anything is started.
    if (!ICEOS_SystemCallsAllowed()) {
        s->lastErrno = EPERM;
        return 0xFFFFFFFFu;
    }
    pid_t pid = 0;
    if (!pp::SpawnProcess("/bin/sh", {"sh", "-c", s->transfer}, &pid)) {
        s->lastErrno = errno;
        return 0xFFFFFFFFu;
    }
    int code = -1;
    // The wait has no limit, so the request stays unanswered until the command ends. Its exit code
    // then becomes the result.
    if (!pp::WaitProcess(pid, pp::kInfinite, &code)) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(code);
}

uint32_t OpCommandLine(ICEOS_State* s, const uint32_t* a, uint32_t r1) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(s->commandLine));
    // The program's buffer must hold the text and its terminator: "prog x" has 6 characters and
    // needs 7 bytes.
    if (len + 1 > a[1]) return 0xFFFFFFFFu;
    if (ICEOS_WriteTargetBlock(s, MH_TARN_CORE, a[0], s->commandLine, len + 1, 1) != 0) return 0xFFFFFFFFu;
    // The length without the terminator goes back into the second word of the argument block at
    // R1, over the buffer size that the program passed there.
    if (ICEOS_WriteTargetBlock(s, MH_TARN_CORE, r1 + 4, &len, 4, 0) != 0) return 0xFFFFFFFFu;
    return 0;
}

uint32_t OpHeapInfo(ICEOS_State* s, const uint32_t* a) {
    const uint32_t top = s->topOfMemory;
    // The top 16384 bytes are kept for the stack. With the top of memory at 0x80000 the heap ends
    // at 0x7C000, and a handler at 0x70000 lowers that to 0x70000.
    uint32_t heapLimit = top - 16384;
    // The comms-channel handler lives below the stack: the heap must stop short of it.
    if (s->agent != nullptr && (s->agent->semihost.semihostingMode == 2 || s->exec.dccHandlerInstalled)) {
        const uint32_t handler = s->agent->semihost.dccHandlerAddress;
        if (handler < heapLimit) heapLimit = handler;
    }
    // The order is heap base, heap limit, stack base, stack limit. The stack grows down from the
    // top, so its limit is the lower address; a lower heap limit leaves it unchanged.
    const uint32_t block[4] = {0, heapLimit, top, top - 16384};
    if (ICEOS_WriteTargetBlock(s, MH_TARN_CORE, a[0], block, 16, 0) != 0) return 0xFFFFFFFFu;
    return a[0];
}

}  // namespace

// ---------------------------------------------------------------------------

ICEOS_State* ICEOS_Initialise(DAD_AgentState* agent, const RDI_HostIF* hostif) {
    auto* s = new (std::nothrow) ICEOS_State;
    if (s == nullptr) return nullptr;
    s->agent = agent;
    s->hostif = hostif;
    s->consoleIn = stdin;
    s->consoleOut = stdout;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Operation 16 counts from this second. The fraction is dropped, so the clock may already show
    // up to 99 hundredths at the start.
    s->startSeconds = now.tv_sec;
    // The operations reach registers and memory through this table, not by direct calls to the
    // agent. Each function gets the agent back as its ctx.
    s->access = IceosTargetAccess{AgentReadR0R1,   AgentWriteR0,     AgentReadRegs, AgentWriteRegs,
                                  AgentReadMemory, AgentWriteMemory, agent};
    return s;
}

void ICEOS_Finalise(ICEOS_State* s) {
    if (s == nullptr) return;
    for (int i = 0; i < kIceosFileSlots; ++i) {
        // Files that the program left open are closed here, but the console streams belong to the
        // whole process and are just forgotten.
        if (s->files[i] != nullptr && !IsConsole(s, s->files[i])) std::fclose(s->files[i]);
        s->files[i] = nullptr;
    }
    FreeTempNames(s);
    delete s;
}

// Closes the program's files and forgets its temporary names, so handles given out earlier fail
// with EBADF. The SWI numbers, top of memory, command line and last error stay as they were.
int ICEOS_Semihosting_Reset(ICEOS_State* s) {
    if (s == nullptr) return 0;
    FreeTempNames(s);
    for (int i = 0; i < kIceosFileSlots; ++i) {
        if (s->files[i] != nullptr && !IsConsole(s, s->files[i])) std::fclose(s->files[i]);
        s->files[i] = nullptr;
        s->modes[i] = 0;
    }
    return 0;
}

// A number wider than the instruction's field is cut to 24 bits here, and to 8 bits for the other
// SWI below, because no instruction could match the extra bits.
void ICEOS_SetTarnSWI(ICEOS_State* s, uint32_t n) { s->tarnSwi = n & 0xFFFFFF; }
uint32_t ICEOS_GetTarnSWI(const ICEOS_State* s) { return s->tarnSwi; }
void ICEOS_SetWrenSWI(ICEOS_State* s, uint32_t n) { s->wrenSwi = n & 0xFF; }
uint32_t ICEOS_GetWrenSWI(const ICEOS_State* s) { return s->wrenSwi; }
void ICEOS_SetTopMem(ICEOS_State* s, uint32_t top) { s->topOfMemory = top; }
uint32_t ICEOS_GetTopMem(const ICEOS_State* s) { return s->topOfMemory; }
// A null text gives an empty command line, and text too long for the buffer is cut so that the
// terminator still fits.
void ICEOS_SetCommandLine(ICEOS_State* s, const char* text) {
    std::snprintf(s->commandLine, sizeof s->commandLine, "%s", text != nullptr ? text : "");
}
void ICEOS_GetErrorP(const ICEOS_State* s, uint32_t* out) { *out = s->errorP; }

// Running host commands is off unless the setting is exactly 1; a missing setting reads as 0.
bool ICEOS_SystemCallsAllowed() {
    pp::Settings settings;
    return settings.GetInt("Semihosting", "AllowSystem", 0) == 1;
}

namespace {
// The call is made on the comms channel's service thread.
bool OnChannel(const ICEOS_State* s) { return s->channel.serving != nullptr && s->channel.serving(s->channel.ctx); }
// Must be called only after OnChannel was true, since the console function is not tested here. The
// meaning of the result depends on the kind of call.
int ChannelConsole(ICEOS_State* s, IceosConsoleCall call, int character, char* buffer, int length) {
    return s->channel.console(s->channel.ctx, call, character, buffer, length);
}
}  // namespace

ICEOS_State* GetOSState(DAD_AgentState* agent) {
    return agent != nullptr ? static_cast<ICEOS_State*>(agent->semihost.semihostingState) : nullptr;
}

// An empty transfer succeeds without touching the target. On the service thread the access goes
// over the comms channel, elsewhere through the access table. The channel takes the opposite flag,
// so a word access (bytes 0) passes convert 1.
int ICEOS_ReadTargetBlock(ICEOS_State* s, RDI_ModuleHandle, uint32_t address, void* buffer, uint32_t count, int bytes) {
    if (count == 0) return 0;
    if (OnChannel(s)) return s->channel.readTarget(s->channel.ctx, address, buffer, count, !bytes) < 0 ? -1 : 0;
    if (s->access.readMemory == nullptr) return -1;
    return s->access.readMemory(s->access.ctx, address, buffer, count, bytes);
}

// Works like ICEOS_ReadTargetBlock, but note that the channel's write takes the buffer before the
// address while the access table takes the address first.
int ICEOS_WriteTargetBlock(ICEOS_State* s, RDI_ModuleHandle, uint32_t address, const void* buffer, uint32_t count,
                           int bytes) {
    if (count == 0) return 0;
    if (OnChannel(s)) return s->channel.writeTarget(s->channel.ctx, buffer, address, count, !bytes) < 0 ? -1 : 0;
    if (s->access.writeMemory == nullptr) return -1;
    return s->access.writeMemory(s->access.ctx, address, buffer, count, bytes);
}

// ---- host console ----

void ICEOS_HostWriteC(ICEOS_State* s, int c) {
    if (OnChannel(s)) {
        ChannelConsole(s, kConsoleWriteC, c, nullptr, 0);
        return;
    }
    if (s->hostif == nullptr || s->hostif->writec == nullptr) return;
    // The flag is up just while the debugger's own function runs. It must go down right after the
    // return, so a new callback wrapper needs the same pair of lines.
    s->inHostCallback = 1;
    s->hostif->writec(s->hostif->hostosarg, c);
    s->inHostCallback = 0;
}

int ICEOS_HostReadC(ICEOS_State* s) {
    if (OnChannel(s)) return ChannelConsole(s, kConsoleReadC, 0, nullptr, 0);
    if (s->hostif == nullptr || s->hostif->readc == nullptr) return -1;
    s->inHostCallback = 1;
    int c = s->hostif->readc(s->hostif->hostosarg);
    s->inHostCallback = 0;
    return c;
}

// The data must already be in the transfer buffer. The result is the count not written, so with no
// way to write, the whole count comes back.
int ICEOS_HostWrite(ICEOS_State* s, uint32_t count) {
    if (OnChannel(s)) return ChannelConsole(s, kConsoleWrite, 0, s->transfer, static_cast<int>(count));
    if (s->hostif == nullptr) return static_cast<int>(count);
    if (s->hostif->write == nullptr) {
        if (s->hostif->writec == nullptr) return static_cast<int>(count);
        // The cast keeps bytes from 0x80 up positive: 0xE9 is passed on as 233 rather than as a
        // negative number where char is signed.
        for (uint32_t i = 0; i < count; ++i) ICEOS_HostWriteC(s, static_cast<unsigned char>(s->transfer[i]));
        return 0;
    }
    s->inHostCallback = 1;
    int r = s->hostif->write(s->hostif->hostosarg, s->transfer, static_cast<int>(count));
    s->inHostCallback = 0;
    return r;
}

char* ICEOS_HostGets(ICEOS_State* s, uint32_t size) {
    // A size of 0 or one beyond the buffer is replaced by the full buffer size, so the last index
    // used below lies inside the buffer.
    if (size == 0 || size > kIceosTransferSize) size = kIceosTransferSize;
    if (OnChannel(s))
        return ChannelConsole(s, kConsoleGets, 0, s->transfer, static_cast<int>(size)) ? s->transfer : nullptr;
    if (s->hostif == nullptr || s->hostif->gets == nullptr) return nullptr;
    s->inHostCallback = 1;
    char* r = s->hostif->gets(s->hostif->hostosarg, s->transfer, static_cast<int>(size));
    s->inHostCallback = 0;
    if (r != nullptr) {
        // The end is set by force before strlen runs, because the callback may have filled the
        // buffer without a terminator.
        s->transfer[size - 1] = '\0';
        // The line without its end.
        size_t n = std::strlen(s->transfer);
        if (n > 0 && s->transfer[n - 1] == '\n') s->transfer[n - 1] = '\0';
    }
    return r != nullptr ? s->transfer : nullptr;
}

// ---- SWI recognition and the operations ----

namespace {

// Bits 24 to 27 all set mark a SWI whatever the condition in the top four bits, so 0xEF123456
// matches with number 0x123456.
bool IsTarnSwi(uint32_t instruction) { return (instruction & 0x0F000000u) == 0x0F000000u; }
// The upper half must be zero, so a 16-bit instruction has to be passed zero-extended: 0x0000DFAB
// matches with number 0xAB. Such a value has bits 24 to 27 clear, so the two tests can't both be
// true.
bool IsWrenSwi(uint32_t instruction) { return (instruction & 0xFFFFFF00u) == 0xDF00u; }

// The SWI number against the configured semihosting SWI of its state.
bool IsSemihostingSwi(const ICEOS_State* s, uint32_t instruction) {
    if (IsTarnSwi(instruction)) return (instruction & 0xFFFFFFu) == (s->tarnSwi & 0xFFFFFFu);
    // The caller has already checked that this is one of the two SWI forms, so what is not the
    // first is the 16-bit one.
    return (instruction & 0xFFu) == (s->wrenSwi & 0xFFu);
}

// A semihosting operation by the number in R0; R1 holds its argument (block).
using SwiOperation = int (*)(RDI_ModuleHandle mh, ICEOS_State* s, uint32_t r0, uint32_t r1, uint32_t* exitReason);

// Operations 1 to 22: the arguments come from the block at R1 (except for the operations that
// take R1 itself); the result goes to R0. An interrupted console ends the run.
int ServeOperation(RDI_ModuleHandle mh, ICEOS_State* s, uint32_t r0, uint32_t r1, uint32_t* exitReason) {
    uint32_t args[4] = {};
    // These operations use R1 as a value or take no argument. R1 may then hold no readable
    // address, and fetching a block from it could fail a valid request. For the others four words
    // are read even if the operation uses fewer.
    if (r0 != 3 && r0 != 4 && r0 != 7 && r0 != 16 && r0 != 17 && r0 != 19)
        if (ICEOS_ReadTargetBlock(s, mh, r1, args, 16, 0) != 0) return kSwiFailed;
    // Both flags are cleared before each operation, so what is found after the dispatch was set by
    // this one.
    s->interrupted = 0;
    s->outputLost = 0;
    uint32_t result = ICEOS_DispatchSWI(mh, s, r0, args, r1);
    // An interrupted operation ends the run without writing its result, so R0 still holds the
    // operation number.
    if (s->interrupted || s->outputLost) {
        *exitReason = kExitUserInterrupt;
        return kSwiExit;
    }
    return s->access.writeR0(s->access.ctx, result) == 0 ? kSwiServed : kSwiFailed;
}

// Enter supervisor mode: the return from the SWI continues in supervisor mode with the
// stack of the caller's mode.
int EnterSupervisor(RDI_ModuleHandle, ICEOS_State* s, uint32_t, uint32_t, uint32_t*) {
    uint32_t spsr = 0, sp = 0;
    if (s->access.readRegs(s->access.ctx, RDIMode_Curr, kRegSPSR, &spsr) != 0) return kSwiFailed;
    // The SPSR holds the mode the program was in before the SWI. It must be read first, because it
    // tells which mode's stack pointer (register 13) to fetch.
    if (s->access.readRegs(s->access.ctx, spsr & 0xF, 1u << 13, &sp) != 0) return kSwiFailed;
    // The low four mode bits become 3 and both interrupt masks are set; the other bits stay. A
    // caller in user mode with 0x60000010 returns with 0x600000D3.
    const uint32_t newSpsr = (spsr & ~0xFu) | 0x3u | 0xC0u;
    if (s->access.writeRegs(s->access.ctx, RDIMode_Curr, kRegSPSR, &newSpsr) != 0) return kSwiFailed;
    if (s->access.writeR0(s->access.ctx, 0) != 0) return kSwiFailed;
    // Supervisor mode has its own stack pointer, so the caller's is copied into it. Without this
    // the program would go on with whatever stack that mode had.
    if (s->access.writeRegs(s->access.ctx, 3, 1u << 13, &sp) != 0) return kSwiFailed;
    return kSwiServed;
}

// The program ends with the reason in R1.
int ReportException(RDI_ModuleHandle, ICEOS_State*, uint32_t, uint32_t r1, uint32_t* exitReason) {
    *exitReason = r1;
    return kSwiExit;
}

// R0 and R1 both read as all ones.
int AllOnesR0R1(RDI_ModuleHandle, ICEOS_State* s, uint32_t, uint32_t, uint32_t*) {
    const uint32_t v[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    return s->access.writeRegs(s->access.ctx, RDIMode_Curr, 0x3, v) == 0 ? kSwiServed : kSwiFailed;
}

// Operations reserved for other hosts stop the program as an unhandled SWI.
int ReservedOperation(RDI_ModuleHandle, ICEOS_State*, uint32_t, uint32_t, uint32_t* exitReason) {
    *exitReason = 0x20002;
    return kSwiExit;
}

// Any other number answers -1 in R0.
int UnknownOperation(RDI_ModuleHandle, ICEOS_State* s, uint32_t, uint32_t, uint32_t*) {
    return s->access.writeR0(s->access.ctx, 0xFFFFFFFFu) == 0 ? kSwiServed : kSwiFailed;
}

// Both ends of a range are included, so a single number has first equal to last.
struct SwiOperationRange {
    uint32_t first, last;
    SwiOperation operation;
};

// The ranges don't overlap, so their order doesn't matter. The gaps 0, 25 to 47, 49 to 255 and 512
// to 767 go to UnknownOperation.
constexpr SwiOperationRange kSwiOperations[] = {
    {1, 22, ServeOperation}, {23, 23, EnterSupervisor},     {24, 24, ReportException},
    {48, 48, AllOnesR0R1},   {256, 511, ReservedOperation}, {768, 0xFFFFFFFFu, ReservedOperation},
};

// The result is never null, which lets ICEOS_HandleSWI call it directly.
SwiOperation FindSwiOperation(uint32_t r0) {
    for (const SwiOperationRange& r : kSwiOperations)
        if (r0 >= r.first && r0 <= r.last) return r.operation;
    return UnknownOperation;
}

}  // namespace

// Gives kSwiNotASwi or kSwiNotSemihosting for instructions it leaves alone, and touches no
// register for them. exitReason is set only together with kSwiExit.
int ICEOS_HandleSWI(RDI_ModuleHandle mh, ICEOS_State* s, uint32_t instruction, uint32_t* exitReason) {
    // On the service thread a flag still set from an earlier operation ends the run before the
    // instruction is looked at. The test has to come first, since ServeOperation clears both
    // flags.
    if (OnChannel(s) && (s->interrupted || s->outputLost)) {
        *exitReason = kExitUserInterrupt;
        return kSwiExit;
    }
    if (!IsTarnSwi(instruction) && !IsWrenSwi(instruction)) return kSwiNotASwi;
    if (!IsSemihostingSwi(s, instruction)) return kSwiNotSemihosting;
    uint32_t r0 = 0, r1 = 0;
    if (s->access.readR0R1 == nullptr || s->access.readR0R1(s->access.ctx, &r0, &r1) != 0) return kSwiFailed;
    return FindSwiOperation(r0)(mh, s, r0, r1, exitReason);
}

// The words in a come from the block at R1 and are zero for the operations whose block
// ServeOperation does not read. Those use r1 or nothing, and operation 21 needs both. Number 20
// has no case and answers -1.
uint32_t ICEOS_DispatchSWI(RDI_ModuleHandle, ICEOS_State* s, uint32_t op, const uint32_t a[4], uint32_t r1) {
    constexpr uint32_t kFail = 0xFFFFFFFFu;
    switch (op) {
        case 1:
            return OpOpen(s, a);
        case 2:
            return OpClose(s, a[0]);
        case 3: {
            uint8_t c = 0;
            if (SignalPending(s)) {
                s->interrupted = 1;
                return 0;
            }
            if (ICEOS_ReadTargetBlock(s, MH_TARN_CORE, r1, &c, 1, 1) != 0) return kFail;
            ICEOS_HostWriteC(s, c);
            return c;
        }
        case 4:
            return OpWriteString(s, r1);
        case 5:
            return OpWrite(s, a);
        case 6:
            return OpRead(s, a);
        case 7: {
            if (SignalPending(s)) {
                s->interrupted = 1;
                return 0;
            }
            int c = ICEOS_HostReadC(s);
            // Tested again because the signal may arrive while the console waits for a key. The
            // character is then dropped and the call counts as interrupted.
            if (SignalPending(s)) {
                s->interrupted = 1;
                return 0;
            }
            return static_cast<uint32_t>(c);
        }
        case 8:
            // Only -1 counts as an error status; another negative value such as 0xFFFFFFFE answers
            // 0.
            return a[0] == kFail ? 1 : 0;
        case 9: {
            int slot = Slot(s, a[0]);
            if (slot < 0) return kFail;
            // Answers 1 just for handles opened as ":tt"; a terminal device opened by its own path
            // counts as a file.
            return IsConsole(s, s->files[slot]) ? 1 : 0;
        }
        case 10: {
            int slot = Slot(s, a[0]);
            if (slot < 0) return kFail;
            errno = 0;
            int r = std::fseek(s->files[slot], static_cast<long>(a[1]), SEEK_SET);
            s->lastErrno = errno;
            // The seek is itself the positioning call needed between reading and writing, so the
            // recorded direction is dropped and Position has no reason to seek again.
            s->modes[slot] &= kModeBinary;
            return static_cast<uint32_t>(r);
        }
        case 11: {
            int slot = Slot(s, a[0]);
            if (slot < 0) return kFail;
            errno = 0;
            // Console output goes through the host callbacks and not this stream, so there is
            // nothing to flush and the answer is 0.
            int r = IsConsole(s, s->files[slot]) ? 0 : std::fflush(s->files[slot]);
            s->lastErrno = errno;
            return static_cast<uint32_t>(r);
        }
        case 12: {
            int slot = Slot(s, a[0]);
            if (slot < 0) return kFail;
            FILE* f = s->files[slot];
            errno = 0;
            // The length is found by seeking to the end, so the old position is kept and put back.
            // In a 500-byte file at position 120 the answer is 500 and the next read still starts
            // at 120. A stream that cannot seek answers -1.
            long old = std::ftell(f);
            long len = -1;
            if (old >= 0 && std::fseek(f, 0, SEEK_END) == 0) {
                len = std::ftell(f);
                std::fseek(f, old, SEEK_SET);
            }
            s->lastErrno = errno;
            s->modes[slot] &= kModeBinary;
            return len < 0 ? kFail : static_cast<uint32_t>(len);
        }
        case 13:
            return OpTempName(s, a);
        case 14: {
            if (a[0] == 0) return kFail;
            if (!ReadName(s, a[0], a[1])) return kFail;
            errno = 0;
            int r = std::remove(s->transfer);
            s->lastErrno = errno;
            return static_cast<uint32_t>(r);
        }
        case 15: {
            // Both names must be in memory at once for the rename, so each gets half of the
            // transfer buffer. ReadName can't serve here: it loads at the buffer's start, and the
            // second name would overwrite the first.
            constexpr uint32_t half = kIceosTransferSize / 2;
            if (a[0] == 0 || a[2] == 0 || a[1] >= half || a[3] >= half) return kFail;
            char* from = s->transfer;
            char* to = s->transfer + half;
            if (ICEOS_ReadTargetBlock(s, MH_TARN_CORE, a[0], from, a[1] + 1, 1) != 0) return kFail;
            if (ICEOS_ReadTargetBlock(s, MH_TARN_CORE, a[2], to, a[3] + 1, 1) != 0) return kFail;
            from[a[1]] = '\0';
            to[a[3]] = '\0';
            errno = 0;
            int r = std::rename(from, to);
            s->lastErrno = errno;
            return static_cast<uint32_t>(r);
        }
        case 16: {
            struct timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            // Hundredths of a second since the state was made. Started in second 100, a clock at
            // 103.456 gives 300 + 45 = 345.
            return static_cast<uint32_t>(100 * (now.tv_sec - s->startSeconds) + (now.tv_nsec / 1000000) / 10);
        }
        case 17:
            return static_cast<uint32_t>(std::time(nullptr));
        case 18:
            return OpSystem(s, a);
        case 19:
            // This is the host's errno number from the last operation that recorded one. Reading
            // it does not clear it.
            return static_cast<uint32_t>(s->lastErrno);
        case 21:
            return OpCommandLine(s, a, r1);
        case 22:
            return OpHeapInfo(s, a);
        default:
            return kFail;
    }
}

// ---------------------------------------------------------------------------
// The SWI vector breakpoint

int SetSemihostingBreak(DAD_AgentState* a) {
    ICEOS_State* os = GetOSState(a);
    // A configured vector of 0 means the default, 8 above the vector base: with the base at
    // 0xFFFF0000 that is 0xFFFF0008.
    a->semihost.effectiveSemihostingVector =
        a->semihost.semihostingVector != 0 ? a->semihost.semihostingVector : a->points.vectorBase + 8;
    a->semihost.semihostingModeApplied = a->semihost.semihostingMode;
    const uint32_t v = a->semihost.effectiveSemihostingVector;
    if (a->ident.procDesc && (a->ident.procDesc.Flags3() & kFlags3HardwareVectorCatch) &&
        (v == 8 || v == 0xFFFF0008u)) {
        a->semihost.swiVectorCaught = 1;
        return 0;
    }
    a->semihost.swiVectorCaught = 0;
    if (os != nullptr && os->exec.semihostingBreak != nullptr) {
        // Setting it again moves it: the old one goes first (a point set twice counts twice).
        Points_ClearOwnBreakpoint(a, os->exec.semihostingBreak);
        os->exec.semihostingBreak = nullptr;
    }
    RDI_PointHandle h = nullptr;
    int st = Points_SetOwnBreakpoint(a, v, &h);
    // The handle is kept only on success, so a failed attempt leaves nothing for
    // ClearSemihostingBreak to remove.
    if (st == 0 && os != nullptr) os->exec.semihostingBreak = h;
    return st;
}

int SetDCCSemihostingVector(DAD_AgentState* a) {
    // Falling back changes the configured mode itself to 1, so a later ApplySemihosting goes
    // straight to the plain vector breakpoint.
    auto fallBack = [a] {
        a->semihost.semihostingMode = 1;
        return SetSemihostingBreak(a);
    };
    if (!DAD_CommsChannelForProgram(a)) return fallBack();
    const int64_t offset =
        static_cast<int64_t>(a->semihost.dccHandlerAddress) - static_cast<int64_t>(a->semihost.semihostingVector);
    // A branch instruction reaches about 32 MB either way, so a handler farther from the vector
    // can't be reached by the one word placed there.
    if (offset < -0x2000000 || offset > 0x2000000) return fallBack();
    // The field counts words from 8 bytes past the branch. With the vector at 8 and the handler at
    // 0x70000 the offset is 0x6FFF8, the field 0x1BFFF and the word 0xEA01BFFF. It lands at
    // 0x7000C, 12 bytes into the handler and past the word that gets the breakpoint below.
    const uint32_t branch = 0xEA000000u | ((static_cast<uint32_t>(offset / 4) + 1) & 0xFFFFFFu);
    if (int st = WriteWords(a, a->semihost.semihostingVector, reinterpret_cast<const uint8_t*>(&branch), 4, false,
                            kAccessModeAgent))
        return st;
    uint32_t back = 0;
    if (int st =
            ReadWords(a, a->semihost.semihostingVector, reinterpret_cast<uint8_t*>(&back), 4, false, kAccessModeAgent))
        return st;
    // A write may report success and still change nothing, as with read-only memory. Reading the
    // word back shows this, and then the breakpoint method is used. A failed access returns its
    // status without falling back.
    if (back != branch) return fallBack();
    a->semihost.effectiveSemihostingVector = a->semihost.dccHandlerAddress;
    a->semihost.semihostingModeApplied = 2;
    a->semihost.swiVectorCaught = 0;
    ICEOS_State* os0 = GetOSState(a);
    // The breakpoint from an earlier setup goes only now, when the branch is known to be in place.
    // On the other path SetSemihostingBreak removes the old one itself.
    if (os0 != nullptr && os0->exec.semihostingBreak != nullptr) {
        Points_ClearOwnBreakpoint(a, os0->exec.semihostingBreak);
        os0->exec.semihostingBreak = nullptr;
    }
    RDI_PointHandle h = nullptr;
    int st = Points_SetOwnBreakpoint(a, a->semihost.dccHandlerAddress, &h);
    if (st == 0) {
        if (ICEOS_State* os = GetOSState(a)) os->exec.semihostingBreak = h;
    }
    return st;
}

// Modes other than 1 and 2 place nothing and count as success. After mode 2 the configured mode
// may read 1, because SetDCCSemihostingVector can fall back.
int ApplySemihosting(DAD_AgentState* a) {
    switch (a->semihost.semihostingMode) {
        case 1:
            return SetSemihostingBreak(a);
        case 2:
            return SetDCCSemihostingVector(a);
        default:
            return 0;
    }
}

// Undoes what was applied but keeps the configured mode, so ApplySemihosting can set it up again.
// The result is 0 even if the breakpoint could not be removed.
int ClearSemihostingBreak(DAD_AgentState* a) {
    ICEOS_State* os = GetOSState(a);
    a->semihost.semihostingModeApplied = 0;
    a->semihost.swiVectorCaught = 0;
    if (os == nullptr || os->exec.semihostingBreak == nullptr) return 0;
    int st = Points_ClearOwnBreakpoint(a, os->exec.semihostingBreak);
    // The handle is dropped even when the removal failed, so the same point is not cleared twice.
    os->exec.semihostingBreak = nullptr;
    // The user is warned once for the life of the state; later failures pass quietly.
    if (st != 0 && !os->exec.vectorWarningShown) {
        os->exec.vectorWarningShown = 1;
        HostMessage(a->host, a->processorHostIF,
                    "Software breakpoints on vectors had to be abandoned because the locations\nare no longer "
                    "writable.",
                    "Warning");
    }
    return 0;
}
