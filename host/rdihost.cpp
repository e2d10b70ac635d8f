// rdihost: a small scriptable debugger host. It loads an agent library by absolute
// path, negotiates the RDI version, hands the agent a toolconf tree and its host
// callbacks, and drives the RDI vector with the commands of kCommands (rdihost --help lists them).
// Commands come from -c "cmd; cmd", a script file (--script) or an interactive prompt.
// Exit status 0 when every command succeeded; otherwise 1, with the RDI error text; 2 for a
// command line it cannot use. --help (or -h) prints the usage and exits with 0. SIGINT during a
// run is the user's stop; SIGTERM, SIGHUP, and SIGINT between commands end rdihost: a run under
// way is stopped, the session is closed (which lets the core's connection go) and the exit status
// is 128 plus the signal's number.
//
// break sets a breakpoint on an instruction of 16 bits (Wren state) or 32 bits (Tarn state); without
// the width an address with bit 1 set (between two words) is a 16-bit one, any other a 32-bit one.
//
// prop reads or writes one of the core module's numeric properties by its id.
//
// modules lists the agent's modules, a module server's among them (--modules asks the agent for
// them); mreg reads or writes a register that a module server describes, by module and name
// (with no name it lists the module's registers).
//
// --proxy has the module server offer its APC module; proxy opens that module and registers it
// with the agent as the agent's RDI proxy, with code sequences through it (the Tarn6 and Vireo
// drivers then write their breakpoint units through it); proxy off takes both back.
//
// go and step first step off a breakpoint of the host's that sits at the PC: the breakpoint is
// taken out, one instruction runs, the breakpoint goes back. A go from a PC without a breakpoint
// of the host's is one execute. One instruction is the agent's step
// where the core has one; on a core without, a temporary breakpoint on the next instruction
// (worked out from the instruction at the PC), another on the exception vector of an instruction
// that raises one (a SWI), and a run. A stop at a caught exception (vector catch) is reported
// with the exception's name.
//
// The host calls through the vector pointer it holds on every call: the agent (or a
// trace router in front of it) may overwrite the vector behind that pointer. vector shows the
// name of the vector behind it and whether its bytes are still those seen at load.
//
// --trace LIBRARY names a trace capture library (and offers the agent trace and the trace
// macrocell); it is listed among the configuration's capture libraries as well, so that the
// sheet's Trace and About tabs show it. tready registers the host's trace-ready callback, which
// prints each event and whether it came on the host's own thread: with the trace router of
// --trace, else with the Vireo trace buffer's module (opened first); treg reads or writes
// trace-macrocell registers of a bank (the set bits of MASK, values in rising order), opening the
// macrocell's module first; tformat shows the trace port's format.
//
// The agent's questions (message boxes with a choice) take the --answer options in turn, by the
// button's name or number; without one left, the interactive prompt asks the user, and a script
// or -c run says how to give one (the question then has no answer). Notices take no answer.
//
// --monitor opens the processor in monitor mode: the core runs on and the debugger reaches only
// its comms channel, with dcc: the words given go to the core, the core runs until N words came
// from it (each shown), and it is then released.
//
// As a host of the agent's configuration sheet (config): the configuration starts from the file
// of --config, or else from the one rdihost keeps in the user's settings folder
// ("rdihost.cfg" beside polyprobe.ini); after OK in the sheet the whole configuration is written
// back there, so the next run starts from it (the connection options of the command line still
// win). --multiprocessor offers the agent multiprocessor mode (the sheet's processor panel),
// --viewers offers channel viewers (the sheet's Channel Viewers tab; the enabled viewers start
// when the processor is opened). The module server's descriptions are looked for in the agent's
// folder when TARNCONF is not set.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/tapclient/dad_status.h"
#include "clx/toolconf.h"
#include "host/next_pc.h"
#include "platform/bounded_file.h"
#include "platform/settings.h"
#include "rdi/rdi.h"

namespace {

// The files rdihost reads: an image to load (far beyond any target memory of a board), and the
// configuration file of text lines (a script is a stream of commands, read as it comes).
constexpr size_t kMaxLoadBytes = size_t{64} << 20;
constexpr size_t kMaxTextFileBytes = size_t{1} << 20;
constexpr size_t kMaxTextLineBytes = 64u << 10;

// Set by the signal handlers: the user's interrupt of a run, and a signal that ends rdihost.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> g_interrupted{false};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<int> g_ending{0};

// The version mark the agent's About tab reads.
[[gnu::used]] const char kVersionMark[] = "@(#)Polyprobe-version " POLYPROBE_VERSION_TEXT "\trdihost debugger host";

struct Options {
    std::string agent;
    std::string server;
    std::string driver;
    std::string connection;
    std::string configFile;
    std::string script;
    std::string commands;
    std::string traceLibrary;  // the trace capture library to configure
    std::string byteOrder;     // the target byte order to configure: "little" or "big" ("": as configured)
    int tap = -1;
    int rdi = 151;
    bool log = false;
    bool modules = false;         // ask the agent for self-describing modules
    bool proxy = false;           // have the module server offer its APC module (the agent's proxy)
    bool multiprocessor = false;  // offer the agent multiprocessor mode
    bool viewers = false;         // offer the agent channel viewers
    bool help = false;
    bool monitor = false;  // open the processor in monitor mode
    bool version = false;
    std::deque<int> answers;  // scripted answers to the agent's questions
};

// A breakpoint or watchpoint the host set, as the user gave it (to set it again after a step-off).
struct Point {
    bool watch = false;
    RDI_PointHandle handle = nullptr;
    RDI_Word address = 0;
    unsigned type = RDIPoint_EQ;
};

struct Host {
    Options options;
    void* library = nullptr;
    toolconf config = nullptr;
    std::string configFile;  // where the configuration is kept between runs
    RDI_HostIF hostif{};
    const RDI_ProcVec* vec = nullptr;         // the vector pointer the host holds
    std::vector<unsigned char> loadedVector;  // its bytes when the agent was loaded
    bool krxOpen = false;                     // the trace macrocell's module, opened by treg
    bool vrTraceOpen = false;                 // the Vireo trace buffer's module, opened by vtrace
    std::thread::id thread;                   // the host's own thread
    RDI_AgentHandle agent = nullptr;
    bool agentOpen = false;
    bool coreOpen = false;
    int version = 0;
    std::map<int, Point> points;  // by the id shown to the user
    int nextPoint = 1;
    std::set<RDI_ModuleHandle> openModules;  // module-server modules opened by mreg
    bool interactive = false;                // commands come from the prompt
    // The comms channel (dcc): the words still to go to the core, and how many words from the
    // core end the run (the host then releases the core, which runs on).
    bool dccRegistered = false;
    std::deque<RDI_Word> dccToCore;
    uint64_t dccWanted = 0, dccReceived = 0;
    bool releaseWanted = false;
    bool failed = false;
};

// The program's edge: main's host, reached by the host callbacks the agent calls.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
Host* g_host = nullptr;

// ---- host callbacks ----
void HostDbgPrint(void*, const char* format, va_list ap) { std::vfprintf(stderr, format, ap); }
void HostDbgPause(void*) {}
void HostWriteC(void*, int c) {
    std::fputc(c, stdout);
    std::fflush(stdout);
}
int HostReadC(void*) { return std::fgetc(stdin); }
int HostWrite(void*, const char* buffer, int length) {
    if (length <= 0) return 0;
    size_t written = std::fwrite(buffer, 1, static_cast<size_t>(length), stdout);
    std::fflush(stdout);
    return length - static_cast<int>(written);
}
char* HostGetS(void*, char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return nullptr;
    return std::fgets(buffer, length, stdin);
}
void HostReset(void*) { std::fprintf(stderr, "rdihost: target reset\n"); }

// The buttons of the agent's message boxes, by the style's low byte, and the names they are
// answered by (OK answers as no answer at all).
struct AnswerName {
    const char* name;
    int answer;
};
constexpr AnswerName kAnswerNames[] = {
    {"yes", RDIAnswer_Yes},     {"no", RDIAnswer_No},       {"ok", RDIAnswer_None},      {"cancel", RDIAnswer_Cancel},
    {"abort", RDIAnswer_Abort}, {"retry", RDIAnswer_Retry}, {"ignore", RDIAnswer_Ignore}};
struct BoxButtons {
    int buttons;
    int count;
    int answers[3];
    bool Has(int answer) const {
        for (int i = 0; i < count; ++i)
            if (answers[i] == answer) return true;
        return false;
    }
};
constexpr BoxButtons kBoxButtons[] = {
    {RDIMsg_OK, 1, {RDIAnswer_None}},
    {RDIMsg_OKCancel, 2, {RDIAnswer_None, RDIAnswer_Cancel}},
    {RDIMsg_YesNo, 2, {RDIAnswer_Yes, RDIAnswer_No}},
    {RDIMsg_YesNoCancel, 3, {RDIAnswer_Yes, RDIAnswer_No, RDIAnswer_Cancel}},
    {RDIMsg_RetryCancel, 2, {RDIAnswer_Retry, RDIAnswer_Cancel}},
    {RDIMsg_AbortRetryIgnore, 3, {RDIAnswer_Abort, RDIAnswer_Retry, RDIAnswer_Ignore}},
};

const char* AnswerText(int answer) {
    for (const AnswerName& a : kAnswerNames)
        if (a.answer == answer) return a.name;
    return "?";
}

// A button's name (any case) or the answer's number.
bool ParseAnswer(const std::string& text, int* answer) {
    for (const AnswerName& a : kAnswerNames)
        if (strcasecmp(text.c_str(), a.name) == 0) {
            *answer = a.answer;
            return true;
        }
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || n < RDIAnswer_None || n > RDIAnswer_Ignore) return false;
    *answer = static_cast<int>(n);
    return true;
}

// The names of a box's buttons joined by `separator`.
std::string ButtonNames(const BoxButtons& box, const char* separator) {
    std::string names;
    for (int i = 0; i < box.count; ++i) names += (i == 0 ? "" : separator) + std::string(AnswerText(box.answers[i]));
    return names;
}

// At the prompt the user answers the question: one of its buttons, asked again until given; the
// end of the input answers nothing.
int AskTheUser(const BoxButtons& box) {
    while (true) {
        std::printf("answer (%s)? ", ButtonNames(box, "/").c_str());
        std::fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line)) {
            std::printf("\n");
            return RDIAnswer_None;
        }
        const size_t start = line.find_first_not_of(" \t");
        const size_t end = line.find_last_not_of(" \t\r");
        line = start == std::string::npos ? "" : line.substr(start, end - start + 1);
        int answer = 0;
        if (ParseAnswer(line, &answer) && box.Has(answer)) return answer;
        std::printf("the buttons are %s\n", ButtonNames(box, ", ").c_str());
    }
}

// A question (a box with a choice) takes the next scripted answer; at the prompt it is asked of
// the user; otherwise nothing answers it, and the user is told how to. A notice (OK alone) and a
// status text take no answer.
int HostMessage(void* arg, const char* text, int style) {
    auto* host = static_cast<Host*>(arg);
    std::fprintf(stderr, "rdihost: message (style 0x%x): %s\n", static_cast<unsigned>(style), text);
    if ((style & 0xFF) == RDIMsg_StatusText) return RDIAnswer_Status;
    const BoxButtons* box = nullptr;
    for (const BoxButtons& b : kBoxButtons)
        if (b.buttons == (style & 0xFF)) box = &b;
    if (box == nullptr || box->count < 2) return RDIAnswer_None;
    if (!host->options.answers.empty()) {
        const int answer = host->options.answers.front();
        host->options.answers.pop_front();
        return answer;
    }
    if (host->interactive) return AskTheUser(*box);
    std::fprintf(stderr, "rdihost: the question has no answer: give one with --answer %s\n",
                 ButtonNames(*box, "|").c_str());
    return RDIAnswer_None;
}

// The user's interrupt becomes a stop request; a dcc run that has had its words releases the core.
void HostYield(void*) {
    if (g_host == nullptr || g_host->vec == nullptr || g_host->vec->info == nullptr) return;
    RDI_Word a1 = 0, a2 = 0;
    if (g_interrupted.exchange(false)) g_host->vec->info(MH_TARN_CORE, RDISignal_Stop, &a1, &a2);
    if (std::exchange(g_host->releaseWanted, false))
        g_host->vec->info(MH_TARN_CORE, RDISignal_ReleaseControl, &a1, &a2);
}

// The comms-channel callbacks of dcc: each word from the core is shown; the queued words go to it.
void HostDccToHost(void* arg, RDI_Word word) {
    auto* host = static_cast<Host*>(arg);
    std::printf("dcc 0x%08x\n", word);
    std::fflush(stdout);
    if (++host->dccReceived == host->dccWanted) host->releaseWanted = true;
}
void HostDccFromHost(void* arg, RDI_Word* word, int* valid) {
    auto* host = static_cast<Host*>(arg);
    *valid = host->dccToCore.empty() ? 0 : 1;
    if (!*valid) return;
    *word = host->dccToCore.front();
    host->dccToCore.pop_front();
}

void HostProgress(WinRDI_ProgressInfo*, uint32_t, uint32_t) {}

void HostTraceReady(const RDI_ModuleHandle*, void* arg, int state) {
    auto* host = static_cast<Host*>(arg);
    const bool own = host != nullptr && std::this_thread::get_id() == host->thread;
    std::printf("trace ready: state %d on %s\n", state, own ? "the host thread" : "another thread");
}

void OnInterrupt(int) { g_interrupted = true; }

// A signal that ends rdihost (SIGTERM, SIGHUP, and SIGINT outside a run): a run under way is
// stopped as by the user's interrupt, no further command runs, and rdihost closes the agent
// (which lets the core's connection go) before it exits.
void OnEnding(int signal) {
    g_ending = signal;
    g_interrupted = true;
}

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Without SA_RESTART: a read of commands that the signal interrupts ends.
void CatchEndingSignals() {
    struct sigaction action {};
    action.sa_handler = OnEnding;
    for (int signal : kEndingSignals) sigaction(signal, &action, nullptr);
}

// ---- helpers ----
bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *value = v;
    return true;
}

// The RDI's own results (below 256), which the agent gives no text for: why a run stopped (the
// points, the program's exit, the exceptions the debugger catches) and why a call failed.
struct RdiText {
    int err;
    const char* text;
    bool stop;  // a result of execute and step that says why the core stopped
};
constexpr RdiText kRdiTexts[] = {
    {RDIError_BreakpointReached, "breakpoint reached", true},
    {RDIError_WatchpointAccessed, "watchpoint accessed", true},
    {RDIError_ProgramExited, "program exited", true},
    {RDIError_Reset, "reset", true},
    {RDIError_UndefinedInstruction, "undefined instruction", true},
    {RDIError_SoftwareInterrupt, "software interrupt", true},
    {RDIError_PrefetchAbort, "prefetch abort", true},
    {RDIError_DataAbort, "data abort", true},
    {RDIError_AddressException, "address exception", true},
    {RDIError_IRQ, "IRQ", true},
    {RDIError_FIQ, "FIQ", true},
    {RDIError_UnableToInitialise, "the agent could not be initialised", false},
    {RDIError_WrongByteSex, "the target's byte order is not the one the processor was opened with", false},
    {RDIError_IllegalInstruction, "the processor cannot do this", false},
    {RDIError_BadCPUStateSetting, "no such register or mode", false},
    {RDIError_UnknownCoPro, "no such coprocessor", false},
    {RDIError_UnknownCoProState, "no such coprocessor register", false},
    {RDIError_CoProStateNotAccessible, "the coprocessor register cannot be reached that way", false},
    {RDIError_BadPointType, "a point of a kind the agent does not know", false},
    {RDIError_UnimplementedType, "a point of a kind the processor does not offer", false},
    {RDIError_BadAccessType, "an access size the processor does not offer there", false},
    {RDIError_NoSuchPoint, "no such breakpoint or watchpoint", false},
    {RDIError_UserInterrupt, "stopped by the user", false},
    {RDIError_NoMorePoints, "no unit or room left for the point", false},
    {RDIError_BadRDILevel, "an RDI level the agent does not offer", false},
    {RDIError_BufferFull, "more than the buffer holds", false},
    {RDIError_OutOfStore, "out of memory", false},
    {RDIError_PointLockFailed, "the points could not be placed with the unit locked", false},
    {RDIError_NoSuchHandle, "no such module, or it is not open", false},
    {RDIError_ConflictingPoint, "a point of another size is at that address", false},
    {RDIError_SemihostingFailed, "a semihosting call could not be served", false},
    {RDIError_BadValue, "a value out of range", false},
    {RDIError_NotAllowedWhilstExecuting, "not while the processor runs", false},
    {RDIError_BadFormat, "a format the agent does not offer", false},
    {RDIError_Executing, "the processor runs", false},
    {RDIError_ExecutingLittleEndian, "the processor runs (little-endian)", false},
    {RDIError_ExecutingBigEndian, "the processor runs (big-endian)", false},
    {RDIError_ProxyCallInProgress, "the agent is inside a call of the debugger's proxy", false},
    {RDIError_NotExecuting, "only while the processor runs", false},
    {RDIError_SignalInHostCall, "a signal came while the agent was inside a console call", false},
    {RDIError_LittleEndian, "little-endian target", false},
    {RDIError_BigEndian, "big-endian target", false},
    {RDIError_BadPointLocks, "those units cannot be locked or unlocked", false},
    {RDIError_UnimplementedMessage, "not offered by the agent", false},
    {RDIError_UnknownInfoCode, "an info code the module does not know", false},
};

const RdiText* FindRdiText(int err) {
    for (const RdiText& t : kRdiTexts)
        if (t.err == err) return &t;
    return nullptr;
}

// The agent's text of an error, or the RDI's own; a number neither knows says so.
std::string ErrorText(Host& host, int err) {
    char buffer[512] = {};
    int n = 0;
    if (host.vec != nullptr && host.vec->errmess != nullptr)
        n = host.vec->errmess(host.agent, buffer, sizeof buffer, err);
    if (n > 0 && buffer[0] != '\0') return buffer;
    if (const RdiText* t = FindRdiText(err)) return t->text;
    return "an RDI error without a text";
}

bool Check(Host& host, const std::string& what, int err) {
    if (err == RDIError_NoError) return true;
    std::fprintf(stderr, "rdihost: %s failed: %d: %s\n", what.c_str(), err, ErrorText(host, err).c_str());
    return false;
}

bool Usage(const std::string& text) {
    std::fprintf(stderr, "rdihost: %s\n", text.c_str());
    return false;
}

// A command line split into words: the command's name, then its arguments.
using Args = std::vector<std::string>;

// The form of the command args[0] names, as the command table gives it; UsageOf says it and fails.
const char* FormOf(const Args& args);
bool UsageOf(const Args& args) { return Usage(FormOf(args)); }

// RDI register mask bits: 0-14 r0 to r14 of the mode, 15 the PC, 16 the PC again, 17 the CPSR,
// 18 the SPSR of the mode.
int RegisterBit(const std::string& name) {
    if (name == "pc") return 16;
    if (name == "cpsr") return 17;
    if (name == "spsr") return 18;
    if (name == "sp") return 13;
    if (name == "lr") return 14;
    if (name.size() >= 2 && name[0] == 'r') {
        uint64_t n;
        if (ParseNumber(name.substr(1), &n) && n <= 15) return static_cast<int>(n);
    }
    return -1;
}

const char* RegisterName(int bit) {
    static const char* const names[] = {"r0",  "r1",  "r2",  "r3", "r4", "r5", "r6", "r7",   "r8",  "r9",
                                        "r10", "r11", "r12", "sp", "lr", "pc", "pc", "cpsr", "spsr"};
    return bit >= 0 && bit <= 18 ? names[bit] : "?";
}

// ---- the configuration kept between runs ----

// rdihost's own file in the user's settings folder.
std::string DefaultConfigFile() {
    const std::string settings = pp::Settings::DefaultUserFile();
    return settings.substr(0, settings.rfind('/') + 1) + "rdihost.cfg";
}

// Appends the lines of block ("PATH:TAG=VALUE", a tag with a child block also as the prefix of
// its child's lines) to out.
void ConfigLines(toolconf block, const std::string& prefix, std::string* out);
int ConfigLine(toolconf, const char* tag, const char* value, toolconf child, void* arg) {
    auto* state = static_cast<std::pair<std::string, std::string*>*>(arg);
    const std::string path = state->first + tag;
    if (value != nullptr || child == nullptr)
        *state->second += path + (value != nullptr ? "=" + std::string(value) : "") + "\n";
    if (child != nullptr) ConfigLines(child, path + ":", state->second);
    return 0;
}
void ConfigLines(toolconf block, const std::string& prefix, std::string* out) {
    std::pair<std::string, std::string*> state{prefix, out};
    ToolConf_EnumerateTags(block, ConfigLine, &state);
}

// Writes the configuration to path (made private to the user, its folder too), whole: a new file
// is written beside it and put in its place.
bool SaveConfig(toolconf config, const std::string& path, std::string* why) {
    std::string text = "# rdihost's configuration, kept by its last OK in the configuration sheet\n";
    ConfigLines(config, "", &text);
    // The folders that are missing are made, one by one.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot make " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot write " + part + ": " + std::strerror(errno);
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(part.c_str(), path.c_str()) != 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        unlink(part.c_str());
        return false;
    }
    return true;
}

// ---- commands ----

// The configuration's target byte order ("BYTESEX", as the agent reads it) is big-endian.
bool ConfiguredBigEndian(const Host& host) {
    const char* value = ToolConf_Lookup(host.config, "BYTESEX");
    return value != nullptr && (value[0] == 'B' || value[0] == 'b');
}

bool CmdOpen(Host& host) {
    RDI_AgentHandle agent = nullptr;
    int err = host.vec->openagent(&agent, 0, host.config, &host.hostif, nullptr);
    host.agent = agent;
    host.agentOpen = true;  // even a failed open may leave agent state to close
    if (host.options.log && host.vec->info != nullptr) {
        RDI_Word level = 1, unused = 0;
        host.vec->info(MH_TARN_CORE, RDIInfo_SetLog, &level, &unused);
    }
    if (!Check(host, "open agent", err)) return false;
    // Monitor mode: the core is not stopped (bit 4: it is taken over as it runs). The byte order
    // asked for is the one configured (little-endian when none is).
    unsigned type = host.options.monitor ? RDIOpen_MonitorMode | RDIOpen_Bit4 : 0;
    if (ConfiguredBigEndian(host)) type |= RDIOpen_BigEndian;
    err = host.vec->open(MH_TARN_CORE, type, host.config, &host.hostif, nullptr);
    // The byte order, and (for a core taken over as it runs) that it runs, are no failures.
    for (int open : {RDIError_LittleEndian, RDIError_BigEndian, RDIError_Executing, RDIError_ExecutingLittleEndian,
                     RDIError_ExecutingBigEndian})
        if (err == open) err = 0;
    if (!Check(host, "open processor", err)) return false;
    host.coreOpen = true;
    return true;
}

bool CmdClose(Host& host) {
    bool ok = true;
    if (host.krxOpen) ok = Check(host, "close trace macrocell", host.vec->close(MH_KRX)) && ok;
    host.krxOpen = false;
    if (host.vrTraceOpen) ok = Check(host, "close trace buffer", host.vec->close(MH_VR_TRACE)) && ok;
    host.vrTraceOpen = false;
    if (host.coreOpen) ok = Check(host, "close processor", host.vec->close(MH_TARN_CORE)) && ok;
    host.coreOpen = false;
    host.openModules.clear();  // closing the agent closes its module server
    if (host.vec->closeagent != nullptr) ok = Check(host, "close agent", host.vec->closeagent(host.agent)) && ok;
    host.agentOpen = false;
    return ok;
}

bool CmdRegs(Host& host, const Args& args) {
    uint64_t mode = RDIMode_Curr;
    if (args.size() > 1 && !ParseNumber(args[1], &mode)) return UsageOf(args);
    // r0-r14, the PC (bit 16) and the CPSR (bit 17); values come packed in mask bit order.
    RDI_Word values[17] = {};
    const uint32_t mask = 0x7FFFu | (1u << 16) | (1u << 17);
    if (!Check(host, "regs", host.vec->CPUread(MH_TARN_CORE, static_cast<unsigned>(mode), mask, values))) return false;
    for (int i = 0; i < 17; ++i) {
        const int bit = i < 15 ? i : i + 1;
        std::printf("%-4s 0x%08x%s", RegisterName(bit), values[i], (i % 4 == 3) ? "\n" : "  ");
    }
    std::printf("\n");
    return true;
}

bool CmdReg(Host& host, const Args& args) {
    if (args.size() != 2) return UsageOf(args);
    const std::string& text = args[1];
    size_t eq = text.find('=');
    int bit = RegisterBit(text.substr(0, eq));
    if (bit < 0) return Usage("unknown register " + text.substr(0, eq));
    RDI_Word value = 0;
    if (eq != std::string::npos) {
        uint64_t v;
        if (!ParseNumber(text.substr(eq + 1), &v) || v > 0xFFFFFFFFull)
            return Usage("bad value " + text.substr(eq + 1));
        value = static_cast<RDI_Word>(v);
        return Check(host, "reg", host.vec->CPUwrite(MH_TARN_CORE, RDIMode_Curr, 1u << bit, &value));
    }
    if (!Check(host, "reg", host.vec->CPUread(MH_TARN_CORE, RDIMode_Curr, 1u << bit, &value))) return false;
    std::printf("%s = 0x%08x\n", RegisterName(bit), value);
    return true;
}

// cp CPNUM REG[=VALUE]: one register of a coprocessor of the Tarn core (register REG is mask bit
// REG), read or written.
bool CmdCoprocessor(Host& host, const Args& args) {
    uint64_t cp = 0, reg = 0, v = 0;
    const size_t eq = args.size() == 3 ? args[2].find('=') : std::string::npos;
    if (args.size() != 3 || !ParseNumber(args[1], &cp) || cp > 15 || !ParseNumber(args[2].substr(0, eq), &reg) ||
        reg > 31)
        return UsageOf(args);
    const auto number = static_cast<unsigned>(cp);
    const uint32_t mask = 1u << reg;
    if (eq != std::string::npos) {
        if (!ParseNumber(args[2].substr(eq + 1), &v) || v > 0xFFFFFFFFull) return Usage("bad value " + args[2]);
        const auto value = static_cast<RDI_Word>(v);
        return Check(host, "cp", host.vec->CPwrite(MH_TARN_CORE, number, mask, &value));
    }
    RDI_Word value = 0;
    if (!Check(host, "cp", host.vec->CPread(MH_TARN_CORE, number, mask, &value))) return false;
    std::printf("cp%u r%u = 0x%08x\n", number, static_cast<unsigned>(reg), value);
    return true;
}

bool CmdRead(Host& host, const Args& args) {
    uint64_t address, length;
    if (args.size() != 3 || !ParseNumber(args[1], &address) || !ParseNumber(args[2], &length) || length > 0x100000)
        return UsageOf(args);
    std::vector<uint8_t> buffer(length);
    unsigned n = static_cast<unsigned>(length);
    int err = host.vec->read(MH_TARN_CORE, static_cast<RDI_Word>(address), buffer.data(), &n, 0);
    if (!Check(host, "read", err)) return false;
    // 16 bytes a line, each line starting with the address of its first byte.
    for (unsigned i = 0; i < n && i < buffer.size(); ++i) {
        if (i % 16 == 0) std::printf("%s0x%08x:", i ? "\n" : "", static_cast<RDI_Word>(address + i));
        std::printf(" %02x", buffer[i]);
    }
    std::printf("\n");
    return true;
}

bool WriteBytes(Host& host, uint64_t address, const std::vector<uint8_t>& bytes) {
    unsigned n = static_cast<unsigned>(bytes.size());
    int err = host.vec->write(MH_TARN_CORE, bytes.data(), static_cast<RDI_Word>(address), &n, 0);
    return Check(host, "write", err);
}

bool CmdWrite(Host& host, const Args& args) {
    uint64_t address;
    if (args.size() < 3 || !ParseNumber(args[1], &address)) return UsageOf(args);
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < args.size(); ++i) {
        uint64_t b;
        if (!ParseNumber(args[i], &b) || b > 0xFF) return Usage("bad byte " + args[i]);
        bytes.push_back(static_cast<uint8_t>(b));
    }
    return WriteBytes(host, address, bytes);
}

bool CmdLoad(Host& host, const Args& args) {
    uint64_t address;
    if (args.size() != 3 || !ParseNumber(args[2], &address)) return UsageOf(args);
    std::string text, why;
    if (!pp::ReadBoundedFile(args[1], pp::FileLimits{kMaxLoadBytes}, &text, &why)) return Usage("cannot read " + why);
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    return WriteBytes(host, address, bytes);
}

// The breakpoint type for an instruction of `width` bits (0: what the address says, an address
// between two words (bit 1 set) holding a 16-bit Wren instruction); false for a width there is not.
bool BreakType(uint64_t address, uint64_t width, unsigned* type) {
    if (width == 0) width = (address & 2) ? 16 : 32;
    *type = width == 16 ? RDIPoint_EQ | RDIPoint_16Bit : RDIPoint_EQ;
    return width == 16 || width == 32;
}

bool CmdBreak(Host& host, const Args& args) {
    uint64_t address, width = 0;
    if (args.size() < 2 || args.size() > 3 || !ParseNumber(args[1], &address) ||
        (args.size() == 3 && !ParseNumber(args[2], &width)))
        return UsageOf(args);
    unsigned type = RDIPoint_EQ;
    if (!BreakType(address, width, &type))
        return Usage(std::string(FormOf(args)) + ": an instruction is 16 or 32 bits wide");
    RDI_PointHandle handle = nullptr;
    int err = host.vec->setbreak(MH_TARN_CORE, static_cast<RDI_Word>(address), type, 0, nullptr, &handle);
    if (!Check(host, "break", err)) return false;
    host.points[host.nextPoint] = {false, handle, static_cast<RDI_Word>(address), type};
    std::printf("breakpoint %d\n", host.nextPoint++);
    return true;
}

bool CmdWatch(Host& host, const Args& args) {
    uint64_t address;
    if (args.size() < 2 || args.size() > 3 || !ParseNumber(args[1], &address)) return UsageOf(args);
    unsigned datatype = RDIWatch_ByteRead | RDIWatch_HalfRead | RDIWatch_WordRead | RDIWatch_ByteWrite |
                        RDIWatch_HalfWrite | RDIWatch_WordWrite;
    if (args.size() == 3) {
        if (args[2] == "r")
            datatype = RDIWatch_ByteRead | RDIWatch_HalfRead | RDIWatch_WordRead;
        else if (args[2] == "w")
            datatype = RDIWatch_ByteWrite | RDIWatch_HalfWrite | RDIWatch_WordWrite;
        else
            return UsageOf(args);
    }
    RDI_PointHandle handle = nullptr;
    int err =
        host.vec->setwatch(MH_TARN_CORE, static_cast<RDI_Word>(address), RDIPoint_EQ, datatype, 0, nullptr, &handle);
    if (!Check(host, "watch", err)) return false;
    host.points[host.nextPoint] = {true, handle, static_cast<RDI_Word>(address), RDIPoint_EQ};
    std::printf("watchpoint %d\n", host.nextPoint++);
    return true;
}

bool CmdClear(Host& host, const Args& args) {
    uint64_t id;
    if (args.size() != 2 || !ParseNumber(args[1], &id)) return UsageOf(args);
    auto it = host.points.find(static_cast<int>(id));
    if (it == host.points.end()) return Usage("no point " + args[1]);
    int err = it->second.watch ? host.vec->clearwatch(MH_TARN_CORE, it->second.handle)
                               : host.vec->clearbreak(MH_TARN_CORE, it->second.handle);
    if (!Check(host, "clear", err)) return false;
    host.points.erase(it);
    return true;
}

// Results of execute and step that say why the core stopped rather than that the call failed.
const char* StopReason(int err) {
    const RdiText* t = FindRdiText(err);
    return t != nullptr && t->stop ? t->text : nullptr;
}

// Prints why the core stopped (the point that stopped it, when the host set one) and the PC.
void ReportStop(Host& host, RDI_PointHandle handle, int err) {
    bool named = false;
    for (auto& [id, point] : host.points)
        if (point.handle == handle && handle != nullptr) {
            std::printf("stopped at %s %d", point.watch ? "watchpoint" : "breakpoint", id);
            named = true;
            break;
        }
    if (!named) std::printf("stopped");
    if (const char* reason = StopReason(err)) std::printf(": %s", reason);
    RDI_Word pc = 0;
    if (host.vec->CPUread(MH_TARN_CORE, RDIMode_Curr, 1u << 16, &pc) == RDIError_NoError)
        std::printf(", pc = 0x%08x", pc);
    std::printf("\n");
}

// RDI execute, with the user's interrupt (SIGINT) turned into a stop request while it runs.
int Execute(Host& host, RDI_PointHandle* handle) {
    RDI_ModuleHandle mh = MH_TARN_CORE;
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    struct sigaction old {};
    sigaction(SIGINT, &action, &old);
    int err = host.vec->execute(host.agent, &mh, 1, handle);
    sigaction(SIGINT, &old, nullptr);
    return err;
}

// The registers, flags and memory the next instruction's address depends on; a failing memory
// read leaves its result in *readError.
int ReadCoreView(Host& host, rdihost::CoreView* view, int* readError) {
    RDI_Word values[17] = {};  // r0-r14, the PC (mask bit 16), the CPSR (bit 17), packed
    const uint32_t mask = 0x7FFFu | (1u << 16) | (1u << 17);
    if (int err = host.vec->CPUread(MH_TARN_CORE, RDIMode_Curr, mask, values)) return err;
    for (int i = 0; i < 16; ++i) view->r[i] = values[i];
    view->cpsr = values[16];
    view->readWord = [&host, readError](uint32_t address, uint32_t* value) {
        unsigned n = 4;
        *readError = host.vec->read(MH_TARN_CORE, address, value, &n, 0);
        return *readError == RDIError_NoError;
    };
    return RDIError_NoError;
}

// The base of the core's exception vectors: 0 where the agent does not know of movable vectors.
uint32_t VectorBase(Host& host) {
    RDI_Word base = 0, unused = 0;
    if (host.vec->info(MH_TARN_CORE, RDIInfo_GetVectorAddress, &base, &unused) != RDIError_NoError) return 0;
    return base;
}

// One instruction by a temporary breakpoint on the instruction that follows and a run, for a
// core without single step; an instruction that raises an exception (a SWI) gets a second one on
// its vector, where a core that steps stops. A completed step gives 0 with no point handle; any
// other stop on the way (a breakpoint of the user's at that address, a watchpoint, the program's
// exit, the user's interrupt) gives its result.
int StepByBreakpoint(Host& host, RDI_PointHandle* handle) {
    rdihost::CoreView view;
    int readError = RDIError_NoError;
    if (int err = ReadCoreView(host, &view, &readError)) return err;
    const bool wren = (view.cpsr & rdihost::kCpsrWren) != 0;
    uint32_t instruction = 0;
    unsigned n = wren ? 2 : 4;
    if (int err = host.vec->read(MH_TARN_CORE, view.r[15], &instruction, &n, 0)) return err;
    rdihost::NextAddress next;
    if (!rdihost::NextInstructionAddress(instruction, view, &next)) return readError;
    *handle = nullptr;
    // Where the instruction may go: the next instruction (a Tarn or a Wren one), and the vector.
    std::vector<std::pair<uint32_t, bool>> targets = {{next.address, next.wren}};
    if (next.vector != rdihost::kNoVector) targets.push_back({VectorBase(host) + next.vector, false});
    if (targets.size() == 1 && next.address == view.r[15]) return RDIError_NoError;  // a branch to itself
    std::vector<RDI_PointHandle> temporary;
    int err = RDIError_NoError;
    for (const auto& [address, inWren] : targets) {
        bool user = false;  // a breakpoint of the user's there stops the step already
        for (const auto& [id, point] : host.points) user = user || (!point.watch && point.address == address);
        if (user) continue;
        RDI_PointHandle h = nullptr;
        const unsigned type = RDIPoint_EQ | (inWren ? RDIPoint_16Bit : 0u);
        if ((err = host.vec->setbreak(MH_TARN_CORE, address, type, 0, nullptr, &h)) != RDIError_NoError) break;
        temporary.push_back(h);
    }
    if (err == RDIError_NoError) err = Execute(host, handle);
    int cleared = RDIError_NoError;
    for (RDI_PointHandle h : temporary) {
        const int c = host.vec->clearbreak(MH_TARN_CORE, h);
        if (cleared == RDIError_NoError) cleared = c;
        if (err == RDIError_BreakpointReached && *handle == h) {
            err = RDIError_NoError;
            *handle = nullptr;
        }
    }
    return err != RDIError_NoError ? err : cleared;
}

// The agent's answers to a step on a core that cannot single-step: the core's description
// offers no step, or the family driver reports it unsupported.
bool StepUnsupported(int err) {
    return err == RDIError_UnimplementedMessage || err == RdiErrorFromDriverStatus(DriverStatus::kUnsupported);
}

// One instruction: the agent's step, or a temporary breakpoint where the core has no step.
int StepInstruction(Host& host, RDI_PointHandle* handle) {
    RDI_ModuleHandle mh = MH_TARN_CORE;
    *handle = nullptr;
    int err = host.vec->step(host.agent, &mh, 1, 1, handle);
    if (StepUnsupported(err)) err = StepByBreakpoint(host, handle);
    return err;
}

// Runs one instruction with the host's breakpoints at the PC taken out, and puts them back. With
// onlyFromBreakpoint (go) the instruction runs only when a breakpoint sits at the PC: a go from
// anywhere else is one execute, so a core in a synchronised-start group starts once, with the
// group, and runs until its go ends.
int StepOffBreakpoints(Host& host, RDI_PointHandle* handle, bool onlyFromBreakpoint = false) {
    RDI_Word pc = 0;
    if (int err = host.vec->CPUread(MH_TARN_CORE, RDIMode_Curr, 1u << 16, &pc)) return err;
    std::vector<Point*> lifted;
    int err = RDIError_NoError;
    for (auto& [id, point] : host.points) {
        if (point.watch || point.address != pc) continue;
        if ((err = host.vec->clearbreak(MH_TARN_CORE, point.handle)) != RDIError_NoError) break;
        point.handle = nullptr;
        lifted.push_back(&point);
    }
    if (err == RDIError_NoError && (!lifted.empty() || !onlyFromBreakpoint)) err = StepInstruction(host, handle);
    for (Point* point : lifted) {
        const int set = host.vec->setbreak(MH_TARN_CORE, point->address, point->type, 0, nullptr, &point->handle);
        if (err == RDIError_NoError) err = set;
    }
    return err;
}

// Whether a result ends a command with a stop report (true) rather than a failure.
bool Stopped(int err) { return err == RDIError_NoError || StopReason(err) != nullptr; }

// How a run ended, as go, step and dcc report it: the user's interrupt, a stop (with the point
// that made it), or the failure of the command `what`.
bool ReportRun(Host& host, const char* what, int err, RDI_PointHandle handle) {
    if (err == RDIError_UserInterrupt) {
        std::printf("interrupted\n");
        return true;
    }
    if (!Stopped(err)) return Check(host, what, err);
    ReportStop(host, handle, err);
    return true;
}

bool CmdGo(Host& host) {
    RDI_PointHandle handle = nullptr;
    int err = StepOffBreakpoints(host, &handle, true);
    if (err == RDIError_NoError) err = Execute(host, &handle);
    return ReportRun(host, "go", err, handle);
}

bool CmdStep(Host& host, const Args& args) {
    uint64_t count = 1;
    if (args.size() > 2 || (args.size() == 2 && (!ParseNumber(args[1], &count) || count > 0xFFFFFFFFull)))
        return UsageOf(args);
    RDI_PointHandle handle = nullptr;
    int err = RDIError_NoError;
    for (uint64_t i = 0; i < count && err == RDIError_NoError; ++i) err = StepOffBreakpoints(host, &handle);
    return ReportRun(host, "step", err, handle);
}

// dcc N [WORD...]: the comms channel. The words are queued for the core; the core runs until N
// words came from it (each shown), and is then released: it runs on (in monitor mode it never
// stops for the debugger). A stop on the way is reported as go reports it.
bool CmdCommsChannel(Host& host, const Args& args) {
    uint64_t wanted = 0;
    if (args.size() < 2 || !ParseNumber(args[1], &wanted) || wanted == 0) return UsageOf(args);
    std::deque<RDI_Word> words;
    for (size_t i = 2; i < args.size(); ++i) {
        uint64_t w = 0;
        if (!ParseNumber(args[i], &w) || w > 0xFFFFFFFFull) return Usage("bad word " + args[i]);
        words.push_back(static_cast<RDI_Word>(w));
    }
    if (!host.dccRegistered) {
        auto* toHost = reinterpret_cast<RDI_Word*>(&HostDccToHost);
        auto* fromHost = reinterpret_cast<RDI_Word*>(&HostDccFromHost);
        auto* arg = reinterpret_cast<RDI_Word*>(&host);
        if (!Check(host, "dcc", host.vec->info(MH_TARN_CORE, RDICommsChannel_ToHost, toHost, arg)) ||
            !Check(host, "dcc", host.vec->info(MH_TARN_CORE, RDICommsChannel_FromHost, fromHost, arg)))
            return false;
        host.dccRegistered = true;
    }
    host.dccToCore.insert(host.dccToCore.end(), words.begin(), words.end());
    host.dccWanted = wanted;
    host.dccReceived = 0;
    host.releaseWanted = false;
    RDI_PointHandle handle = nullptr;
    const int err = Execute(host, &handle);
    host.releaseWanted = false;
    if (err == RDIError_Executing) {
        std::printf("released: the core runs on\n");
        return true;
    }
    return ReportRun(host, "dcc", err, handle);
}

bool CmdInfo(Host& host, const Args& args) {
    uint64_t code, a1 = 0, a2 = 0;
    if (args.size() < 2 || args.size() > 4 || !ParseNumber(args[1], &code) ||
        (args.size() > 2 && !ParseNumber(args[2], &a1)) || (args.size() > 3 && !ParseNumber(args[3], &a2)))
        return UsageOf(args);
    RDI_Word w1 = static_cast<RDI_Word>(a1), w2 = static_cast<RDI_Word>(a2);
    int err = host.vec->info(MH_TARN_CORE, static_cast<unsigned>(code), &w1, &w2);
    if (!Check(host, "info", err)) return false;
    std::printf("info %llu: arg1=0x%08x arg2=0x%08x\n", static_cast<unsigned long long>(code), w1, w2);
    return true;
}

// prop ID[=VALUE]: a numeric property of the core module, read or written (the property's id goes
// in the first info argument itself, its value behind the second).
bool CmdProperty(Host& host, const Args& args) {
    uint64_t id = 0, v = 0;
    const size_t eq = args.size() == 2 ? args[1].find('=') : std::string::npos;
    if (args.size() != 2 || !ParseNumber(args[1].substr(0, eq), &id) || id > 0xFFFFFFFFull ||
        (eq != std::string::npos && (!ParseNumber(args[1].substr(eq + 1), &v) || v > 0xFFFFFFFFull)))
        return UsageOf(args);
    auto* key = reinterpret_cast<RDI_Word*>(static_cast<uintptr_t>(id));
    RDI_Word value = static_cast<RDI_Word>(v);
    if (eq != std::string::npos)
        return Check(host, "prop", host.vec->info(MH_TARN_CORE, RDIProperty_SetAsNumeric, key, &value));
    if (!Check(host, "prop", host.vec->info(MH_TARN_CORE, RDIProperty_GetAsNumeric, key, &value))) return false;
    std::printf("prop %llu = 0x%08x\n", static_cast<unsigned long long>(id), value);
    return true;
}

// The printable name of a module: a long name behind its pointer, a type followed by the rest of
// the name after an apostrophe, or the name.
std::string ModuleName(const RDI_ModuleDesc& d) {
    std::string name(d.name, strnlen(d.name, sizeof d.name));
    if (name == "'") return d.longName != nullptr ? d.longName : "";
    if (!name.empty() && name[0] == '\'') return std::string(d.type, strnlen(d.type, sizeof d.type)) + name.substr(1);
    if (name.empty()) return std::string(d.type, strnlen(d.type, sizeof d.type));
    return name;
}

bool AgentModules(Host& host, std::vector<RDI_ModuleDesc>* modules) {
    auto agent = reinterpret_cast<RDI_ModuleHandle>(MH_AGENT);
    RDI_Word count = 0;
    if (!Check(host, "modules", host.vec->info(agent, RDIInfo_Modules, &count, nullptr))) return false;
    modules->assign(count, RDI_ModuleDesc{});
    if (count == 0) return true;
    return Check(host, "modules",
                 host.vec->info(agent, RDIInfo_Modules, &count, reinterpret_cast<RDI_Word*>(modules->data())));
}

bool CmdModules(Host& host) {
    std::vector<RDI_ModuleDesc> modules;
    if (!AgentModules(host, &modules)) return false;
    for (const RDI_ModuleDesc& d : modules) {
        const char* vector = d.rdi != nullptr ? d.rdi->rditypename : "";
        std::printf("module %s: type %.8s, vector %.12s\n", ModuleName(d).c_str(), d.type, vector);
    }
    return true;
}

bool SameText(const std::string& a, const char* b) { return b != nullptr && strcasecmp(a.c_str(), b) == 0; }

// Opens a module server's module the first time it is used.
bool OpenModuleOnce(Host& host, const RDI_ModuleDesc& d) {
    if (host.openModules.count(d.handle) != 0) return true;
    int err = d.rdi->open != nullptr ? d.rdi->open(d.handle, 0, host.config, &host.hostif, nullptr) : 0;
    if (err == RDIError_LittleEndian || err == RDIError_BigEndian) err = 0;
    if (!Check(host, "open module " + ModuleName(d), err)) return false;
    host.openModules.insert(d.handle);
    return true;
}

// The described registers of a module server's module, opening it the first time.
bool ModuleRegisters(Host& host, const RDI_ModuleDesc& d, const RDIRegisterEntry** regs, RDI_Word* count) {
    if (d.rdi == nullptr || d.rdi->info == nullptr || d.rdi->CPUread == nullptr)
        return Usage("module " + ModuleName(d) + " has no described registers");
    if (!OpenModuleOnce(host, d)) return false;
    return Check(host, "registers of " + ModuleName(d),
                 d.rdi->info(d.handle, RDISDM_GetRegisterArray, count, reinterpret_cast<RDI_Word*>(regs)));
}

bool CmdProxy(Host& host, const Args& args) {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "off")) return UsageOf(args);
    RDI_Word on = 0, off = 1, query = RDICodeSequence_Query;
    if (args.size() == 2) {
        if (!Check(host, "code sequences", host.vec->info(MH_TARN_CORE, RDIInfo_SetCodeSequences, &query, &off)))
            return false;
        return Check(host, "proxy", host.vec->info(MH_TARN_CORE, RDIInfo_SetProxy, nullptr, &off));
    }
    std::vector<RDI_ModuleDesc> modules;
    if (!AgentModules(host, &modules)) return false;
    const RDI_ModuleDesc* apc = nullptr;
    for (const RDI_ModuleDesc& d : modules)
        if (apc == nullptr && d.rdi != nullptr && strncmp(d.type, "APC", sizeof d.type) == 0) apc = &d;
    if (apc == nullptr) return Usage("no APC module (the module server offers it with --proxy)");
    if (!OpenModuleOnce(host, *apc)) return false;
    RDI_ModuleDesc desc = *apc;
    if (!Check(host, "proxy", host.vec->info(MH_TARN_CORE, RDIInfo_SetProxy, reinterpret_cast<RDI_Word*>(&desc), &on)))
        return false;
    if (!Check(host, "code sequences", host.vec->info(MH_TARN_CORE, RDIInfo_SetCodeSequences, &query, &on)))
        return false;
    std::printf("proxy %s: code sequences through it\n", ModuleName(desc).c_str());
    return true;
}

bool CmdModuleRegister(Host& host, const Args& args) {
    if (args.size() < 2 || args.size() > 3) return UsageOf(args);
    std::vector<RDI_ModuleDesc> modules;
    if (!AgentModules(host, &modules)) return false;
    const RDI_ModuleDesc* module = nullptr;
    for (const RDI_ModuleDesc& d : modules)
        if (module == nullptr && SameText(args[1], ModuleName(d).c_str())) module = &d;
    if (module == nullptr) return Usage("no module " + args[1]);
    const RDIRegisterEntry* regs = nullptr;
    RDI_Word count = 0;
    if (!ModuleRegisters(host, *module, &regs, &count)) return false;
    if (args.size() == 2) {
        for (RDI_Word i = 0; i < count; ++i)
            std::printf("%s.%s (%u bits)%s%s\n", args[1].c_str(), regs[i].name ? regs[i].name : "", regs[i].width,
                        regs[i].description != nullptr ? ": " : "", regs[i].description ? regs[i].description : "");
        return true;
    }
    const size_t eq = args[2].find('=');
    const std::string name = args[2].substr(0, eq);
    const RDIRegisterEntry* reg = nullptr;
    for (RDI_Word i = 0; i < count; ++i)
        if (reg == nullptr && SameText(name, regs[i].name)) reg = &regs[i];
    if (reg == nullptr) return Usage("no register " + name + " in " + args[1]);
    // The register's value in the words its width takes (a value of up to 64 bits is given).
    const RDI_Word widthWords = (reg->width + 31) / 32;
    std::vector<RDI_Word> words(std::max<RDI_Word>(widthWords, 2), 0);
    if (eq != std::string::npos) {
        uint64_t v;
        if (!ParseNumber(args[2].substr(eq + 1), &v)) return Usage("bad value " + args[2].substr(eq + 1));
        words[0] = static_cast<RDI_Word>(v);
        words[1] = static_cast<RDI_Word>(v >> 32);
        return Check(host, "mreg", module->rdi->CPUwrite(module->handle, reg->index, 1, words.data()));
    }
    if (!Check(host, "mreg", module->rdi->CPUread(module->handle, reg->index, 1, words.data()))) return false;
    std::printf("%s.%s =", args[1].c_str(), reg->name);
    for (RDI_Word i = 0; i < widthWords; ++i) std::printf(" 0x%08x", words[i]);
    std::printf("\n");
    return true;
}

Args Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

template <typename Fn>
Fn Sym(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

// config: the agent's configuration sheet (WinRDI_Config) on the host's toolconf; after OK the
// configuration is kept for the next run and the connection settings it wrote are printed.
// Without a display the agent has no sheet and the settings stay as they were.
bool CmdConfig(Host& host) {
    auto config = Sym<WinRDI_Config_Proc>(host.library, "WinRDI_Config");
    if (config == nullptr) return Usage("the agent has no configuration");
    if (config(host.config, nullptr) == 0) {
        std::printf("configuration unchanged\n");
        return true;
    }
    std::string why;
    if (!SaveConfig(host.config, host.configFile, &why))
        std::fprintf(stderr, "rdihost: the configuration is not kept: %s\n", why.c_str());
    bool shortKeys = host.version == 150;
    const char* keys[] = {shortKeys ? "PPBSERVER" : "Polyprobe_Server_Location",
                          shortKeys ? "PPBDRIVER0" : "Polyprobe_Driver0_Name",
                          shortKeys ? "PPBTAPPOS0" : "Polyprobe_Tap0_Position"};
    for (const char* key : keys) {
        const char* value = ToolConf_Lookup(host.config, key);
        std::printf("%s = %s\n", key, value != nullptr ? value : "");
    }
    return true;
}

// vector: the name of the vector behind the host's pointer and whether it still holds the bytes
// seen at load.
bool CmdVector(Host& host) {
    std::vector<unsigned char> now(sizeof(RDI_ProcVec));
    std::memcpy(now.data(), host.vec, now.size());
    const bool same = now == host.loadedVector;
    std::printf("vector %.12s, %s\n", host.vec->rditypename, same ? "as loaded" : "changed");
    return true;
}

// Opens a trace module (`what`, for the message) the first time; `open` says it is.
bool OpenTraceModule(Host& host, RDI_ModuleHandle module, const char* what, bool* open) {
    if (*open) return true;
    if (!Check(host, std::string("open ") + what, host.vec->open(module, 0, host.config, &host.hostif, nullptr)))
        return false;
    *open = true;
    return true;
}
bool OpenVireoTrace(Host& host) { return OpenTraceModule(host, MH_VR_TRACE, "trace buffer", &host.vrTraceOpen); }
bool OpenTraceMacrocell(Host& host) { return OpenTraceModule(host, MH_KRX, "trace macrocell", &host.krxOpen); }

// The trace-ready callback goes to the trace router (--trace), which speaks for the trace as a
// whole; without one, to the Vireo trace buffer's module, whose buffer has the events.
bool CmdTraceReady(Host& host) {
    auto* proc = reinterpret_cast<RDI_Word*>(&HostTraceReady);
    const RDI_ModuleHandle module = host.options.traceLibrary.empty() ? MH_VR_TRACE : MH_TARN_CORE;
    if (module == MH_VR_TRACE && !OpenVireoTrace(host)) return false;
    return Check(host, "tready",
                 host.vec->info(module, RDITrace_SetReadyProc, proc, reinterpret_cast<RDI_Word*>(&host)));
}

// tformat: the trace port's format as the trace macrocell's module reports it.
bool CmdTraceFormat(Host& host) {
    if (!OpenTraceMacrocell(host)) return false;
    RDI_Word code = 0, format = 0;
    if (!Check(host, "tformat", host.vec->info(MH_KRX, RDITrace_Format, &code, &format))) return false;
    std::printf("trace format %u 0x%08x\n", code, format);
    return true;
}

// Reads or writes registers of a trace module's bank: `spec` is MASK (read, shown as "NAME BANK:"
// and the values) or MASK=VALUE,... (one value per mask bit, written).
bool TraceRegisterAccess(Host& host, RDI_ModuleHandle mh, const std::string& name, unsigned bank,
                         const std::string& spec) {
    uint64_t mask = 0;
    const size_t eq = spec.find('=');
    if (!ParseNumber(spec.substr(0, eq), &mask) || mask > 0xFFFFFFFFull) return Usage(name + " MASK[=VALUE,...]");
    const auto count = static_cast<size_t>(__builtin_popcountll(mask));
    std::vector<RDI_Word> values(count + 1, 0);
    if (eq != std::string::npos) {
        std::stringstream list(spec.substr(eq + 1));
        std::string item;
        for (size_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            if (!std::getline(list, item, ',') || !ParseNumber(item, &v) || v > 0xFFFFFFFFull)
                return Usage(name + " needs one value per mask bit");
            values[i] = static_cast<RDI_Word>(v);
        }
        return Check(host, name, host.vec->CPUwrite(mh, bank, static_cast<uint32_t>(mask), values.data()));
    }
    if (!Check(host, name, host.vec->CPUread(mh, bank, static_cast<uint32_t>(mask), values.data()))) return false;
    std::printf("%s %u:", name.c_str(), bank);
    for (size_t i = 0; i < count; ++i) std::printf(" 0x%08x", values[i]);
    std::printf("\n");
    return true;
}

// treg BANK MASK[=VALUE,...]: the trace macrocell's registers of a bank.
bool CmdTraceRegisters(Host& host, const Args& args) {
    uint64_t bank = 0;
    if (args.size() != 3 || !ParseNumber(args[1], &bank) || bank > 0xFF) return UsageOf(args);
    if (!OpenTraceMacrocell(host)) return false;
    return TraceRegisterAccess(host, MH_KRX, "treg", static_cast<unsigned>(bank), args[2]);
}

// vtrace on|off|clear|read OFFSET COUNT|reg MASK[=VALUE,...]: the Vireo trace buffer's module
// (opened the first time): tracing on or off, the buffer cleared, COUNT bytes from OFFSET shown
// in hex, or its registers (10, 12 and 13 of bank 0) read or written.
bool CmdVireoTrace(Host& host, const Args& args) {
    static const std::pair<const char*, RDI_Word> kControls[] = {{"off", 0}, {"on", 1}, {"clear", 2}};
    if (args.size() < 2) return UsageOf(args);
    if (!OpenVireoTrace(host)) return false;
    for (const auto& [name, operation] : kControls) {
        RDI_Word op = operation;
        if (args[1] == name && args.size() == 2)
            return Check(host, "vtrace", host.vec->info(MH_VR_TRACE, RDITrace_Control, &op, nullptr));
    }
    if (args[1] == "reg" && args.size() == 3) return TraceRegisterAccess(host, MH_VR_TRACE, "vtrace reg", 0, args[2]);
    uint64_t offset = 0, count = 0;
    if (args[1] != "read" || args.size() != 4 || !ParseNumber(args[2], &offset) || offset > 0xFFFFFFFFull ||
        !ParseNumber(args[3], &count) || count > 0xFFFFFFFFull)
        return UsageOf(args);
    std::vector<uint8_t> bytes(256, 0);
    RDI_Word request[2] = {static_cast<RDI_Word>(count), static_cast<RDI_Word>(offset)};
    if (!Check(host, "vtrace",
               host.vec->info(MH_VR_TRACE, RDITrace_Read, reinterpret_cast<RDI_Word*>(bytes.data()), request)))
        return false;
    std::printf("vtrace %u:", request[0]);
    for (RDI_Word i = 0; i < request[0] && i < bytes.size(); ++i) std::printf(" %02x", bytes[i]);
    std::printf("\n");
    return true;
}

// The commands: name, what runs it (none: the session ends) and the form that help and a wrong
// use show (none: an alias that help does not list).
using CommandHandler = bool (*)(Host&, const Args&);
template <bool (*Handler)(Host&)>
bool WithoutArgs(Host& host, const Args&) {
    return Handler(host);
}
struct Command {
    const char* name;
    CommandHandler run;
    const char* form;
};
constexpr Command kCommands[] = {
    {"open", WithoutArgs<CmdOpen>, "open"},
    {"close", WithoutArgs<CmdClose>, "close"},
    {"regs", CmdRegs, "regs [mode]"},
    {"reg", CmdReg, "reg NAME[=VALUE]"},
    {"cp", CmdCoprocessor, "cp CPNUM REG[=VALUE]"},
    {"read", CmdRead, "read ADDR LEN"},
    {"write", CmdWrite, "write ADDR BYTES..."},
    {"load", CmdLoad, "load FILE ADDR"},
    {"break", CmdBreak, "break ADDR [16|32]"},
    {"watch", CmdWatch, "watch ADDR [r|w]"},
    {"clear", CmdClear, "clear ID"},
    {"go", WithoutArgs<CmdGo>, "go"},
    {"step", CmdStep, "step [N]"},
    {"dcc", CmdCommsChannel, "dcc N [WORD...]"},
    {"info", CmdInfo, "info CODE [ARG1 [ARG2]]"},
    {"prop", CmdProperty, "prop ID[=VALUE]"},
    {"modules", WithoutArgs<CmdModules>, "modules"},
    {"mreg", CmdModuleRegister, "mreg MODULE [NAME[=VALUE]]"},
    {"proxy", CmdProxy, "proxy [off]"},
    {"config", WithoutArgs<CmdConfig>, "config"},
    {"vector", WithoutArgs<CmdVector>, "vector"},
    {"tready", WithoutArgs<CmdTraceReady>, "tready"},
    {"treg", CmdTraceRegisters, "treg BANK MASK[=VALUE,...]"},
    {"tformat", WithoutArgs<CmdTraceFormat>, "tformat"},
    {"vtrace", CmdVireoTrace, "vtrace on|off|clear|read OFFSET COUNT|reg MASK[=VALUE,...]"},
    {"quit", nullptr, "quit"},
    {"exit", nullptr, nullptr},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

const char* FormOf(const Args& args) {
    const Command* command = args.empty() ? nullptr : FindCommand(args[0]);
    return command != nullptr && command->form != nullptr ? command->form : "";
}

// The commands' forms as help lists them after "commands:", in lines of at most 100 characters.
std::string CommandList() {
    constexpr size_t kWidth = 100;
    std::vector<std::string> items;
    for (const Command& c : kCommands)
        if (c.form != nullptr) items.push_back(std::string(c.form) + ",");
    items.back().pop_back();
    std::string text, line = "commands:";
    for (const std::string& item : items) {
        if (line.size() + 1 + item.size() > kWidth) {
            text += line + "\n";
            line = " ";
        }
        line += " " + item;
    }
    return text + line + "\n";
}

// Runs one command; false ends the session (quit).
bool RunCommand(Host& host, const std::string& line) {
    const Args args = Split(line);
    if (args.empty() || args[0][0] == '#') return true;
    const Command* command = FindCommand(args[0]);
    if (command != nullptr && command->run == nullptr) return false;
    const bool ok = command != nullptr ? command->run(host, args) : Usage("unknown command " + args[0]);
    if (!ok) host.failed = true;
    return g_ending == 0;
}

// ---- set-up ----
// Lists the trace library among the configuration's capture libraries, unless it is one of them.
void ListTraceLibrary(toolconf config, const std::string& library) {
    int next = 0;
    for (;; ++next) {
        char tag[64];
        std::snprintf(tag, sizeof tag, "TraceDLL_TraceControlListItem%d", next);
        const char* listed = ToolConf_FlatLookup(config, tag);
        if (listed == nullptr) break;
        if (library == listed) return;
    }
    char tag[64];
    std::snprintf(tag, sizeof tag, "TraceDLL_TraceControlListItem%d", next);
    ToolConf_UpdateTagged(config, tag, library.c_str());
}

bool BuildConfig(Host& host) {
    host.config = ToolConf_New(-1);
    if (host.config == nullptr) return Usage("out of memory");
    const Options& o = host.options;
    // The file given, or the one kept from an earlier run (when there is one).
    host.configFile = o.configFile.empty() ? DefaultConfigFile() : o.configFile;
    struct stat kept {};
    if (!o.configFile.empty() || stat(host.configFile.c_str(), &kept) == 0) {
        pp::BoundedFile file;
        std::string line;
        if (!file.Open(host.configFile, pp::FileLimits{kMaxTextFileBytes, kMaxTextLineBytes}))
            return Usage("cannot read " + file.Message());
        while (file.NextLine(&line)) {
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
            ToolConf_Add(host.config, line.c_str());
        }
        if (file.Error() != pp::FileError::kNone) return Usage("cannot read " + file.Message());
    }
    bool shortKeys = o.rdi == 150;
    if (!o.server.empty())
        ToolConf_UpdateTagged(host.config, shortKeys ? "PPBSERVER" : "Polyprobe_Server_Location", o.server.c_str());
    if (!o.connection.empty())
        ToolConf_UpdateTagged(host.config, shortKeys ? "PPBDBGCONN" : "Polyprobe_Connection_Name",
                              o.connection.c_str());
    if (!o.driver.empty())
        ToolConf_UpdateTagged(host.config, shortKeys ? "PPBDRIVER0" : "Polyprobe_Driver0_Name", o.driver.c_str());
    if (o.tap >= 0)
        ToolConf_UpdateTyped(host.config, shortKeys ? "PPBTAPPOS0" : "Polyprobe_Tap0_Position", tc_unsigned,
                             static_cast<unsigned>(o.tap));
    if (!o.byteOrder.empty()) ToolConf_UpdateTagged(host.config, "BYTESEX", o.byteOrder == "big" ? "Big" : "Little");
    if (!o.traceLibrary.empty()) {
        ToolConf_UpdateTagged(host.config, "TraceDLL_TraceControlName", o.traceLibrary.c_str());
        ListTraceLibrary(host.config, o.traceLibrary);
    }
    return true;
}

bool LoadAgent(Host& host) {
    std::string path = host.options.agent;
    if (path.empty()) return Usage("--agent PATH is required");
    if (path[0] != '/') {
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return Usage("cannot find " + path);
        path = real;
        std::free(real);
    }
    // The shipped descriptions of the module server lie beside the agent.
    setenv("TARNCONF", path.substr(0, path.rfind('/')).c_str(), 0);
    host.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (host.library == nullptr) return Usage(std::string("cannot load agent: ") + dlerror());
    auto valid = Sym<WinRDI_Valid_RDI_DLL_Proc>(host.library, "WinRDI_Valid_RDI_DLL");
    auto getVersion = Sym<WinRDI_GetVersion_Proc>(host.library, "WinRDI_GetVersion");
    auto getVec = Sym<WinRDI_GetRDIProcVec_Proc>(host.library, "WinRDI_GetRDIProcVec");
    if (valid == nullptr || getVersion == nullptr || getVec == nullptr || valid() == 0)
        return Usage("not a valid RDI library: " + path);
    if (auto setVersion = Sym<WinRDI_SetVersion_Proc>(host.library, "WinRDI_SetVersion")) setVersion(host.options.rdi);
    host.version = getVersion();
    std::printf("RDI version %d\n", host.version);
    if (auto describe = Sym<WinRDI_Get_DLL_Description_Proc>(host.library, "WinRDI_Get_DLL_Description")) {
        const char* text = describe();
        if (text != nullptr) std::fprintf(stderr, "rdihost: %s\n", text);
    }
    if (auto initialise = Sym<WinRDI_Initialise_Proc>(host.library, "WinRDI_Initialise"))
        initialise(nullptr, host.config);
    if (auto info = Sym<WinRDI_Info_Proc>(host.library, "WinRDI_Info")) {
        uint32_t capabilities = host.options.modules || host.options.proxy ? RDICapability_SDM : 0;
        if (host.options.proxy) capabilities |= RDICapability_APC;
        if (!host.options.traceLibrary.empty()) capabilities |= RDICapability_KRXTrace | RDICapability_Trace;
        if (host.options.multiprocessor) capabilities |= RDICapability_Multiprocessor;
        if (host.options.viewers) capabilities |= RDICapability_ChannelViewers;
        info(host.config, WinRDIInfo_ControllerCapabilities, &capabilities, nullptr);
    }
    if (auto yield = Sym<WinRDI_Register_Yield_Callback_Proc>(host.library, "WinRDI_Register_Yield_Callback"))
        yield(HostYield, &host);
    if (auto progress = Sym<WinRDI_SetProgressFunc_Proc>(host.library, "WinRDI_SetProgressFunc"))
        progress(HostProgress, &host);
    host.vec = getVec();
    if (host.vec == nullptr) return Usage("the agent has no RDI vector");
    host.loadedVector.resize(sizeof(RDI_ProcVec));
    std::memcpy(host.loadedVector.data(), host.vec, sizeof(RDI_ProcVec));
    return true;
}

// Options that take a text, kept as given.
struct TextOption {
    const char* name;
    std::string Options::*field;
};
constexpr TextOption kTextOptions[] = {
    {"--agent", &Options::agent},       {"--server", &Options::server},
    {"--driver", &Options::driver},     {"--connection", &Options::connection},
    {"--config", &Options::configFile}, {"--script", &Options::script},
    {"-c", &Options::commands},         {"--trace", &Options::traceLibrary},
};

// Options that take a number up to a limit.
struct NumberOption {
    const char* name;
    uint64_t max;
    int Options::*field;
    const char* usage;
};
// Options that switch something on.
struct FlagOption {
    const char* name;
    bool Options::*field;
};
constexpr FlagOption kFlagOptions[] = {
    {"--log", &Options::log},         {"--modules", &Options::modules},
    {"--proxy", &Options::proxy},     {"--multiprocessor", &Options::multiprocessor},
    {"--viewers", &Options::viewers}, {"--version", &Options::version},
    {"--monitor", &Options::monitor}, {"--help", &Options::help},
    {"-h", &Options::help},
};

constexpr NumberOption kNumberOptions[] = {
    {"--tap", 255, &Options::tap, "--tap N (0-255)"},
    {"--rdi", 1000, &Options::rdi, "--rdi 150|151"},
};

constexpr const char* kUsage =
    "\nusage: rdihost --agent PATH [--server NAME] [--tap N] [--driver NAME] [--connection NAME]\n"
    "               [--rdi 150|151] [--log] [--modules] [--proxy] [--trace LIBRARY] [--config FILE]\n"
    "               [--multiprocessor] [--viewers] [--monitor] [--bytesex little|big]\n"
    "               [--answer ANSWER]... [--version]\n"
    "               [-c \"cmd; cmd\" | --script FILE]";

// What --help prints after the usage line, before the commands.
constexpr const char* kHelp =
    "\n"
    "  --agent PATH       the RDI agent library to load\n"
    "  --server NAME      the server holding the interface unit\n"
    "  --tap N            the TAP position of the core (0-255)\n"
    "  --driver NAME      the processor driver of that TAP\n"
    "  --connection NAME  the debug connection name\n"
    "  --rdi 150|151      the RDI version to ask the agent for (default 151)\n"
    "  --log              log every RDI call of the agent\n"
    "  --modules          ask the agent for the module server's self-describing modules\n"
    "  --proxy            have the module server offer its APC module (see the proxy command)\n"
    "  --trace LIBRARY    the trace capture library to put beside the agent (absolute path)\n"
    "  --config FILE      toolconf lines (TAG=VALUE) to start from, kept there after OK in the sheet\n"
    "                     (default: rdihost.cfg in the settings folder, when it is there)\n"
    "  --multiprocessor   offer the agent multiprocessor mode (one settings block per processor)\n"
    "  --viewers          offer the agent channel viewers (started when the processor is opened)\n"
    "  --monitor          open the processor in monitor mode (the core runs on; see dcc)\n"
    "  --bytesex little|big  the target's byte order (BYTESEX of the configuration; the processor\n"
    "                     is opened with the byte order configured, little-endian when none is)\n"
    "  --answer ANSWER    the answer to the agent's next question (repeatable): the button's name,\n"
    "                     yes, no, ok, cancel, abort, retry or ignore (any case), or its number;\n"
    "                     at the prompt a question without one is asked\n"
    "  -c \"cmd; cmd\"      run these commands; --script FILE: run a file's lines; else a prompt\n"
    "  -h, --help         print this text; --version: print the version\n"
    "\n";

// What --help prints after the commands.
constexpr const char* kCommandNotes =
    "\n"
    "break ADDR [16|32]: a breakpoint on a 16-bit (Wren) or 32-bit (Tarn) instruction; without the\n"
    "  width, an address with bit 1 set (between two words) is 16-bit, any other 32-bit.\n"
    "dcc N [WORD...]: the WORDs go to the core through the comms channel, and the core runs until N\n"
    "  words came from it (each shown); it is then released and runs on.\n";

// One option; `value` takes the word after it (and says when there is none).
template <typename Value>
bool ParseOption(const std::string& arg, Value&& value, Options* o) {
    for (const TextOption& t : kTextOptions)
        if (arg == t.name) return value(&(o->*t.field));
    for (const NumberOption& n : kNumberOptions) {
        if (arg != n.name) continue;
        std::string text;
        uint64_t number;
        if (!value(&text) || !ParseNumber(text, &number) || number > n.max) return Usage(n.usage);
        o->*n.field = static_cast<int>(number);
        return true;
    }
    if (arg == "--bytesex") {
        std::string text;
        if (!value(&text)) return false;
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (text != "little" && text != "big") return Usage("--bytesex little|big");
        o->byteOrder = text;
        return true;
    }
    if (arg == "--answer") {
        std::string text;
        int answer = 0;
        if (!value(&text)) return false;
        if (!ParseAnswer(text, &answer)) return Usage("--answer yes|no|ok|cancel|abort|retry|ignore|N");
        o->answers.push_back(answer);
        return true;
    }
    for (const FlagOption& f : kFlagOptions)
        if (arg == f.name) {
            o->*f.field = true;
            return true;
        }
    return Usage("unknown option " + arg + kUsage);
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return Usage(arg + " needs a value");
            *out = argv[++i];
            return true;
        };
        if (!ParseOption(arg, value, o)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    g_host = &host;
    host.thread = std::this_thread::get_id();
    if (!ParseOptions(argc, argv, &host.options)) return 2;
    if (host.options.help) {
        std::printf("%s%s%s%s", kUsage + 1, kHelp, CommandList().c_str(), kCommandNotes);
        return 0;
    }
    if (host.options.version) {
        std::printf("rdihost %s\n", POLYPROBE_VERSION_TEXT);
        return 0;
    }
    host.hostif = RDI_HostIF{HostDbgPrint, HostDbgPause, &host,     HostWriteC, HostReadC,   HostWrite,
                             HostGetS,     &host,        HostReset, &host,      HostMessage, &host};
    host.interactive = host.options.commands.empty() && host.options.script.empty();
    if (!BuildConfig(host) || !LoadAgent(host)) {
        ToolConf_Reset(host.config);
        return 2;
    }
    CatchEndingSignals();
    if (!host.options.commands.empty()) {
        std::string commands = host.options.commands;
        size_t start = 0;
        while (start <= commands.size()) {
            size_t end = commands.find(';', start);
            if (end == std::string::npos) end = commands.size();
            if (!RunCommand(host, commands.substr(start, end - start))) break;
            start = end + 1;
        }
    } else if (!host.options.script.empty()) {
        // A script is a stream of commands like the standard input (a pipe that a person or
        // another program writes to is a script too), so it is read as it comes.
        std::ifstream file(host.options.script);
        if (!file) {
            std::fprintf(stderr, "rdihost: cannot read %s\n", host.options.script.c_str());
            host.failed = true;
        }
        std::string line;
        while (file && std::getline(file, line))
            if (!RunCommand(host, line)) break;
    } else {
        std::string line;
        while (true) {
            std::printf("rdi> ");
            std::fflush(stdout);
            if (!std::getline(std::cin, line)) break;
            if (!RunCommand(host, line)) break;
        }
    }
    if (host.agentOpen || host.coreOpen) CmdClose(host);
    dlclose(host.library);
    ToolConf_Reset(host.config);
    if (const int signal = g_ending) return 128 + signal;
    return host.failed ? 1 : 0;
}
