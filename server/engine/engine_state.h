// The engine's state: connection table, TAP chain table, chain ownership words and the scan
// caches, held by the engine object (engine.h). Fields are changed only by threads
// that hold the hardware section (or, for the window-thread start-up and shutdown, before any
// other engine thread runs); the ownership words that are peeked without the section are atomics.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "protocol/macro.h"
#include "protocol/tapop_records.h"
#include "server/engine/errors.h"
#include "server/engine/hw_port.h"

namespace engine {

inline constexpr int kMaxConnections = 100;
inline constexpr uint32_t kMaxTAPs = 65;
inline constexpr uint32_t kMaxIRLength = 63;
inline constexpr uint32_t kMaxTotalIRBits = 255;
inline constexpr size_t kMacroBufferBytes = 32768;
inline constexpr int kDeprecatedWarningFlags = 10;

// ChainState values.
inline constexpr uint32_t kChainRunTestIdle = 0;
inline constexpr uint32_t kChainSelectDR = 1;
inline constexpr uint32_t kChainUnknown = 2;

struct MacroBuffer {
    std::vector<uint8_t> data;  // kMacroBufferBytes while the connection is open
    uint32_t fill = 0;
};

// A chain ownership word: changed only by a thread that holds the hardware section, peeked without
// it. The section orders the writers, so a store needs no fence of its own (a release store, a
// plain move on common hosts); a peek is an acquire load. These words are set on every scan, where
// a fenced store costs as much as the rest of the bookkeeping.
template <typename T>
class SectionWord {
public:
    constexpr SectionWord(T value = T{}) noexcept : v_(value) {}
    SectionWord(const SectionWord&) = delete;
    SectionWord& operator=(const SectionWord&) = delete;
    T load() const noexcept { return v_.load(std::memory_order_acquire); }
    void store(T value) noexcept { v_.store(value, std::memory_order_release); }
    SectionWord& operator=(T value) noexcept {
        store(value);
        return *this;
    }

private:
    std::atomic<T> v_;
};

// An atomic field of a record that is still copied whole (a slot reset to a fresh record).
template <typename T>
struct CopyableAtomic : std::atomic<T> {
    using std::atomic<T>::operator=;
    constexpr CopyableAtomic(T value = T{}) noexcept : std::atomic<T>(value) {}
    CopyableAtomic(const CopyableAtomic& other) noexcept : std::atomic<T>(other.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& other) noexcept {
        this->store(other.load());
        return *this;
    }
};

// The synchronised-start poll thread reads a connection's TAP and flags while the service threads
// open and close connections and set flags: those two fields are atomic.
struct Connection {
    CopyableAtomic<int32_t> tapIndex{-1};  // -1: slot free
    uint32_t lastUse = 0;                  // calendar seconds
    uint8_t allowAutoDisconnect = 0;
    uint32_t resetLatch = 0;
    uint64_t scanChainMask = 0;
    uint32_t currentScanChain = 0;
    uint64_t lastIR = ~uint64_t{0};
    uint32_t startState = 0;
    CopyableAtomic<uint32_t> privateFlags{0};
    MacroBuffer macroBuffer[2];
    uint32_t deprecatedWarned[kDeprecatedWarningFlags] = {};
    uint32_t shareWarned = 0;  // the limits a refusal was logged for (bits of ShareLimit, macro_store.cpp)
    // The peer that opened the connection is kept beside the table (ConnectionPeer, peers.h).

    bool InUse() const { return tapIndex >= 0; }
};

// Per-TAP tables, indexed by TAP index (0 nearest TDO). Empty vectors stand for "not allocated".
struct TAPChainTable {
    uint32_t numTAPs = 0;
    std::vector<uint8_t> irLength;
    std::vector<uint32_t> irOffset;  // up to kMaxTAPs entries
    std::vector<uint64_t> intest;
    std::vector<uint64_t> scanN;
    std::vector<uint8_t> scsrLength;
    uint32_t totalIRBits = 0;  // wide: a 65-TAP chain could otherwise wrap a byte
    std::array<uint32_t, 8> chainIRImage{};

    bool Allocated() const { return !irLength.empty(); }
};

// The unit has one data-register latch, which bank 1 loads and reads bit-reversed: the cache keeps
// the bank (the write's TDIrev) with the value, as a value is what the latch holds only when it is
// seen through the bank it was loaded through.
struct TDIRegisterCache {
    bool valid = false;
    uint64_t value = 0;  // 40 bits, as loaded through `bank`
    uint32_t writeOffset = 0;
    uint32_t bank = 0;  // 1: loaded bit-reversed (TDIrev)
};

struct ScanParameterSet {
    int32_t length = -1;
    int32_t offset = -1;
    int32_t mode = -1;
    int64_t mask = -1;  // 40-bit mask, -1 unknown
    int32_t noMask = -1;
};

struct ScanParameterCache {
    int32_t active = -1;
    ScanParameterSet set[2];
    void Invalidate() { *this = ScanParameterCache{}; }
};

// The engine's shared state, one part per owner. Each part is written by the module named beside it
// (under the hardware section unless its fields are atomics); the others read it.

// The connection slots by id and the round-robin allocation (connections.cpp).
struct ConnectionTable : std::array<Connection, kMaxConnections> {
    int32_t lastAllocatedId = -1;
};

// How long a connection answered busy keeps its place in the queue for the chain without asking
// again. Far above a client's retry after a busy answer (the agent asks again at once, later every
// millisecond), so a waiter that still asks keeps its place; short enough that a waiter that went
// away holds a freed chain up only briefly.
inline constexpr uint32_t kChainTurnWindowMs = 500;
// A connection that took the chain in its turn while others waited keeps taking it with its next
// calls for this long (its slice), as long as nobody else took the chain meanwhile: a session's
// requests come one right after the other, and a switch of the chain between two sessions costs
// about what a short request does.
inline constexpr uint32_t kChainTurnSliceMs = 2;

// The connections answered busy while another held the chain, in the order they were first
// refused, each with when it last asked (milliseconds, chain_hold.cpp's clock) and whether a
// transport keeps its call to run it again when its turn comes (parked: it asks all the time, so it
// never loses its place). Changed under the hardware section (chain_hold.cpp); `count` and `parked`
// (the number of parked waiters) are peeked without it.
struct ChainTurns {
    std::array<int32_t, kMaxConnections> id{};
    std::array<uint32_t, kMaxConnections> askedMs{};
    std::array<uint8_t, kMaxConnections> isParked{};
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> parked{0};
    std::atomic<uint32_t> windowMs{kChainTurnWindowMs};
    // The connection whose turn's slice goes on (-1: none) and when it ends.
    int32_t sliceOwner = -1;
    uint32_t sliceEndMs = 0;
    // Told whenever the turn may have passed to a parked waiter (the transports that park calls);
    // each only signals. Added when a transport starts, never removed (a transport that stops
    // leaves a wake that finds nothing parked).
    std::mutex wakeMutex;
    std::vector<std::function<void()>> wakes;
};

class ChainHoldScope;

// Whose the chain is, who waits for it, and where its TAP controllers are between operations. The
// hold (currentConnection, chainSelected, currentTAP, callHold, holdKept) and the turns are written only by
// chain_hold.cpp; the TAP controllers' words by the operations that move them (frame.cpp, scans.cpp,
// tarn_tap.cpp, sequence.cpp, resets.cpp, reset_signals.cpp, and the interface reset).
struct ChainOwnership {
    SectionWord<int32_t> currentConnection{-1};
    SectionWord<uint32_t> chainSelected{0};
    int32_t currentTAP = -1;
    // The innermost call that has the chain, while it goes on. Only compared, never followed.
    std::atomic<const ChainHoldScope*> callHold{nullptr};
    // The hold outlived the calls that had it: it is its connection's until that connection lets it
    // go or a call of it has the chain again.
    std::atomic<bool> holdKept{false};
    SectionWord<uint32_t> chainState{kChainUnknown};
    std::atomic<uint32_t> othersDisturbed{0};
    std::atomic<uint32_t> tapResetSeen{0};
    std::atomic<uint32_t> hwResetPending{0};
    // The TAP controller state the last TMS/TDI sequence left the chain in (meaningful while
    // chainState is kChainUnknown); IEEE 1149.1 state encoding.
    uint32_t trackedTAPState = 15;
    ChainTurns turns;
};

// What the interface unit's data register and scan parameter sets hold (scans.cpp, tarn_tap.cpp).
struct ScanCaches {
    TDIRegisterCache tdiCache;
    ScanParameterCache scanParams;
};

// The data the connections share and the user output bits (flags.cpp).
struct UserBits {
    std::array<uint32_t, 4> commonData{};
    uint8_t latchedStatus = 0;
    // Values last written through setting 4, one per TAP index the configuration accepts.
    std::array<uint32_t, kMaxTAPs> userBit1Value{};
    std::array<uint32_t, kMaxTAPs> userBit2Value{};
};

// Whether the interface unit and a chain configuration are there, and the port start-up chose
// (startup.cpp, chain_config.cpp).
struct InterfaceReadiness {
    std::atomic<uint32_t> interfaceReady{0};
    std::atomic<uint32_t> configAccepted{0};
    uint32_t configuredPort = 0;
    uint32_t force4Bit = 0;
};

struct EngineState {
    ConnectionTable connections;
    TAPChainTable chain;  // chain_config.cpp
    ChainOwnership ownership;
    ScanCaches caches;
    UserBits userBits;
    InterfaceReadiness readiness;
};

// ---- What the engine's modules keep, each part held by the engine object ----

// The engine's four locks (locks.h): three recursive locks and the hardware section.
struct EngineLocks {
    pp::CriticalSection hwSection;
    // How many levels of the hardware section an error exit's complete release leaves to the
    // holder's callers (HWSectionFloor, locks.h). Read and written by the holder only.
    int hwFloor = 0;
    pp::CriticalSection protocol;
    pp::CriticalSection syncStart;
    pp::CriticalSection macro;
};

// One open driver handle with its ring and worker. The worker owns a reference, so a worker that
// is still stuck in a driver call when the driver is closed keeps everything it uses alive; it
// closes the device itself when the call finally returns.
struct RingSession {
    std::unique_ptr<HwPort> driver;
    // Held by whoever runs the ring's entries (the worker, or the producer itself when it needs
    // the ring empty and the worker is idle: one consumer at a time, entries in order) and by
    // every other call on the driver, so no two driver calls ever overlap.
    std::mutex consumer;

    std::mutex m;
    std::condition_variable workCv;  // "work" event
    std::condition_variable doneCv;  // "done": ring emptied / slot freed / worker gone
    // Producers asleep on doneCv for the ring to empty (changed under `m`): a publisher that finds
    // none needs neither the mutex nor a notification.
    std::atomic<uint32_t> emptyWaiters{0};
    bool workSignal = false;
    bool stop = false;
    // The worker sleeps without polling until woken (RestUntilWork); a producer that publishes an
    // entry meanwhile wakes it.
    std::atomic<bool> resting{false};
    std::atomic<bool> alive{false};  // worker running (changed under `m`; read by the producer without it)
    bool exited = false;             // worker function returned
    bool closeOnExit = false;

    alignas(8) uint8_t ring[kRingBytes] = {};
    uint32_t side[kRingEntries][3] = {};
    uint8_t* dest[kRingEntries] = {};
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> read{0};

    std::atomic<bool> driverFailed{false};
    bool discarding = false;  // the consumer's (under `consumer`)
    std::atomic<bool> scanError{false};
    uint32_t scanRecord[3] = {};  // written by the worker before scanError is set
    std::atomic<uint64_t> batches{0};
    // Set while a driver call of the ring runs (by whichever consumer makes it): a close that
    // finds the worker still there tells "stuck in a driver call" from "not yet scheduled".
    std::atomic<bool> inDriverCall{false};

    std::thread thread;

    ~RingSession() {
        if (thread.joinable()) thread.detach();
    }

    uint32_t Pending() const {
        return (write.load(std::memory_order_acquire) - read.load(std::memory_order_acquire)) & 0xFF;
    }
    bool Full() const { return ((write.load() + 1) & 0xFF) == read.load(); }
};

// The ring's driver session (ring.cpp). The ring calls that queue, read and flush read the current
// session without a lock: they run under the hardware section, as do the open and close that
// replace it, so no such call holds the pointer while a session is replaced. The calls made
// outside it (the service's kick) take a reference. A replaced session goes once its worker,
// which holds a reference of its own, is done.
struct RingState {
    std::mutex sessionMutex;
    std::shared_ptr<RingSession> session;
    std::atomic<RingSession*> live{nullptr};
    std::mutex openerMutex;
    HwPortOpener opener;
};

// What the interface-unit layer knows of the unit (hw_interface.cpp).
struct UnitState {
    // The port mode the last detection chose (0: none yet, or none worked); an interface reset
    // opens the port in it again.
    uint32_t portMode = 0;
    uint32_t resetLines = 0;
    uint32_t outputBit1 = 0;
    uint32_t outputBit2 = 0;
    uint8_t model = 0;
    uint8_t fpgaRevision = 0;
    uint8_t driverVersion = 0;
    uint16_t interfaceKind = 0;
    uint8_t portCaps = 0;
    uint8_t* deferredDest = nullptr;
    bool ecpPlatform = true;

    std::mutex nameMutex;
    std::string unitName = "Polyprobe";
};

class EngineWindow;
class EngineObserver;

// User output bit settings: 0 low, 1 high, 2 follows private flag 0x8, 3 follows 0x1, 4 debugger.
struct UserOutputBitSettings {
    uint32_t setting1 = 0;
    uint32_t tap1 = 0;
    uint32_t setting2 = 0;
    uint32_t tap2 = 0;
};

// timing1: register 1 of bank 3; timing2: register 0 of bank 3; adaptive clocking flag.
struct JTAGTiming {
    uint32_t timing1 = 0;
    uint32_t timing2 = 0;
    uint32_t adaptive = 0;
};

// The notices on their way to the window thread and the window's published settings (notify.cpp).
struct NoticeState {
    std::atomic<EngineWindow*> window{nullptr};
    std::mutex queueMutex;  // leaf
    // A notice waiting for the owner thread: the observer call with its fields bound.
    std::deque<std::function<void(EngineObserver&)>> queue;
    std::atomic<bool> drainPosted{false};
    // The thread that drains the queue: a notice it delivers may drain again, which then returns.
    std::atomic<std::thread::id> drainer{};

    std::mutex snapshotMutex;  // leaf
    UserOutputBitSettings userBits;
    JTAGTiming timing;
};

class DriverListProvider;

// The driver list the peers are offered (driver_list.cpp): the window side's provider, handed in
// when the engine is built (none: no configuration is ever offered), and the driver each open
// connection was opened for, so that the list's connection states are the engine's own.
struct DriverListState {
    DriverListProvider* provider = nullptr;
    struct Opened {
        bool noted = false;
        uint32_t tapNumber = 0;  // as the client gave it (TAPPos)
        std::string driverName;
        uint64_t serial = 0;  // the order of the opens
    };
    std::mutex m;  // leaf: guards `opened` and `nextSerial`
    std::array<Opened, kMaxConnections> opened;
    uint64_t nextSerial = 0;
};

// Seconds of calendar time; tests inject their own clock (null: the real calendar time).
using ConnectionClock = double (*)();
inline constexpr uint32_t kDefaultConnectionsPerPeer = 50;

// Who opened each connection and when it was last heard of (connections.cpp).
struct ConnectionBook {
    // The peer that opened each connection; empty for the engine's own callers and for free slots.
    std::array<std::string, kMaxConnections> peers;
    std::atomic<ConnectionClock> clock{nullptr};
    // Calendar seconds of each connection's last request; set on open and by every request.
    std::atomic<uint32_t> lastHeard[kMaxConnections] = {};
    // The transport saw the peer hang up after it last named the connection; cleared by its next
    // request and on open.
    std::atomic<bool> peerGone[kMaxConnections] = {};
    std::atomic<uint32_t> connectionsPerPeer{kDefaultConnectionsPerPeer};
};

// A connection's share of the macro store: the most macros it may define, and the most steps its
// macros may hold together (a driver defines a few dozen macros of a few steps each). The store has
// room for every connection's whole share, so what one connection defines never keeps another from
// its own.
inline constexpr uint32_t kMacrosPerConnection = 64;
inline constexpr uint32_t kMacroStepsPerConnection = 4096;
inline constexpr uint32_t kMaxMacros = kMacrosPerConnection * kMaxConnections;
inline constexpr uint32_t kMaxMacroSteps = 1000;

struct MacroStep {
    uint8_t operation = 0;   // procedure number
    uint32_t fixedMask = 0;  // bit i: parameter i + 1 fixed at definition
    uint8_t fixedCount = 0;
    uint8_t repeat = 0;  // performances in a row
    // One value per parameter, by parameter index, each within its width; the fixed ones are set
    // at definition, the variable ones by every run.
    uint32_t params[pp::tapop::kMaxMacroParams] = {};
    // The parameters every performance takes from the run's block (those not fixed).
    pp::tapop::MacroValuePlan variable;
    // The step table's entry of the operation, looked up once when the step is stored (null for
    // an operation that cannot be a step).
    const pp::tapop::MacroStepInfo* info = nullptr;
};

struct MacroRecord {
    uint16_t key = 0;  // connection id << 8 | macro number
    std::vector<std::unique_ptr<MacroStep>> steps;
    uint32_t StepCount() const { return static_cast<uint32_t>(steps.size()); }
};

// The store, in order of definition, with each record's key beside it in one array, and where
// each key stands: every run looks its macro up by key. Changed only under MacroLock
// (macro_store.cpp).
struct MacroStore {
    std::vector<std::unique_ptr<MacroRecord>> records;
    std::vector<uint16_t> keys;  // keys[i] == records[i]->key
    // 1 + the index of the record with the key; 0 when no macro has it. Keys are unique: a step
    // for a key that is defined already joins that macro.
    std::array<uint16_t, 65536> slotOfKey{};
    static_assert(kMaxMacros < 65535, "a record's index and 1 fit in 16 bits");
    // Each connection's macros and their steps, against its share.
    std::array<uint32_t, kMaxConnections> macrosOf{};
    std::array<uint32_t, kMaxConnections> stepsOf{};
};

class Engine;
struct MacroStepContext;

// Performs one step operation with its parameter values (by parameter index). `deselect` is the
// run's deselect on the last performance of the run, else 0 (ignored by operations without one).
// Reading operations write their result bytes (the step table's size, at most 32) to `out`.
using MacroStepHandler = TAPOp_Error (*)(Engine& eng, const MacroStepContext& ctx, const uint32_t* params,
                                         uint8_t deselect, uint8_t* out);
// One slot per procedure number a step can name.
inline constexpr size_t kMacroStepSlots = 64;
// How long one macro run may take: its steps and its waits, not the calls of others it lets run in
// its gaps. Far above any run a driver makes (a buffered download takes milliseconds); it only keeps
// a peer from holding a server thread for ever.
inline constexpr uint32_t kMacroRunBudgetMs = 10 * 60 * 1000;

// The macro runner's count of step performances (diagnostics and benchmarks) and the step
// operations plugged in for this engine (macro_runner.cpp). A slot not replaced runs the
// built-in operation. Read at every step of every run: atomics, no lock.
struct MacroRunState {
    std::atomic<uint64_t> performances{0};
    std::array<std::atomic<bool>, kMacroStepSlots> replaced{};
    std::array<std::atomic<MacroStepHandler>, kMacroStepSlots> handlers{};
    // The calls that wait for the thread running a macro (PassGapCalls, macro_runner.h), plugged in
    // by the RPC service while other threads may already run macros: looked at once a slice.
    std::mutex gapMutex;
    // One pair per service whose calls run on threads that run macros (PassGapCalls).
    std::vector<std::function<bool()>> gapCallsWaiting;
    std::vector<std::function<void()>> gapCallsServe;
    // How long a run may take (kMacroRunBudgetMs; tests shorten it).
    std::atomic<uint32_t> runBudgetMs{kMacroRunBudgetMs};
};

// The threads that engine start-up brings up besides the hardware worker: the shared-memory
// server and the synchronised-start poll thread. Their modules register them here; a missing
// entry counts as started. Start functions return kOk (HwError::kOk for the shared-memory server)
// or their failure code.
struct EngineThreadHooks {
    std::function<HwError()> sharedMemoryInitialise;
    std::function<void()> sharedMemoryFinalise;
    std::function<TAPOp_Error()> syncStartInitialise;
    std::function<void()> syncStartFinalise;
};

// Start-up's hooks (startup.cpp).
struct StartupState {
    std::mutex hooksMutex;
    EngineThreadHooks hooks;
};

inline constexpr uint32_t kPollIntervalInfinite = 0x10000;

// One driver of one configured TAP. The window fills the configuration part; the engine writes
// view state, poll pending, the flags byte, the macro numbers, the event mask and XOR, the
// execute-IR fields and the marks.
struct RunControlDevice {
    int32_t tapNumber = 0;  // the engine's TAP index (0 nearest TDO)
    std::string driverName;
    std::vector<uint32_t> dependants;  // positions in the device table
    uint32_t stopMode = 0;             // 0 none, 1 direct dependants, 2 cascade
    uint32_t syncStart = 0;            // non-zero: takes part in synchronised starts
    int32_t connectionId = -1;         // -1: no debugger connected
    void* deviceList = nullptr;        // the window's list object
    uint32_t viewState = 0;            // 2 executing, 1 user bits driven by the debugger, 0 otherwise
    uint8_t eventMacro = 0;
    uint8_t stopMacro = 0;
    uint8_t preExecuteMacro = 0;
    uint8_t executeMacro = 0;
    uint8_t postExecuteMacro = 0;
    uint8_t flags = 0;
    uint32_t eventMask[2] = {};  // bits 31-0, bits 39-32
    uint32_t eventXOR[2] = {};
    uint32_t pollPending = 0;
    uint32_t executeIsOneIR = 0;
    uint16_t executeIR = 0;
    uint8_t marks = 0;  // bit 0 to be stopped, bit 1 visited
};

// The run-control device table of the synchronised start (sync_table.cpp).
struct RunControlTable {
    std::mutex m;  // leaf lock
    std::vector<RunControlDevice> devices;
    uint64_t generation = 0;
};

// The synchronised start's poll thread (sync_start.cpp; its interval and wake-up sync_table.cpp).
struct SyncPollThread {
    std::mutex m;
    std::unique_ptr<pp::Event> wake;
    std::unique_ptr<pp::Thread> thread;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> interval{kPollIntervalInfinite};
    std::atomic<bool> mergePending{false};
};

// The merged start of the ready members of the synchronised group. It runs control macros, so it
// lives above the macro runner (Sync_Start_Merge, sync_start.cpp) and is put in with the device
// table (SetRunControlDevices); the flag operations below reach it through this slot
// (SyncStart_AgentReady, sync_table.h). Null: no table yet, so no group to start.
using SyncStartMerge = void (*)(Engine& eng);

struct SyncStartState {
    RunControlTable table;
    SyncPollThread poll;
    std::atomic<uint32_t> pollRate{50};
    std::atomic<SyncStartMerge> merge{nullptr};
};

// The waits of the pulses, in milliseconds. Tests record them instead of sleeping.
using ResetSleeper = void (*)(uint32_t ms);
inline constexpr size_t kPostResetBufferBytes = 256;
// The reset pulses' waits and the post-reset sequence read from the environment (resets.cpp).
struct ResetState {
    std::atomic<ResetSleeper> sleeper{nullptr};
    std::mutex sequenceMutex;  // leaf
    bool sequenceLoaded = false;
    char sequence[kPostResetBufferBytes] = {};
};

inline constexpr int kCaptureBits = 1024;
using CaptureArray = std::array<uint8_t, kCaptureBits>;
// The waits of the probes (10 and 20 ms polls, the auto-detection pause). Tests count them
// instead of sleeping; null restores real sleeps.
using ProbeSleeper = void (*)(uint32_t ms);
// The capture arrays of the last bit pattern and the probes' waits (probes.cpp).
struct ProbeState {
    CaptureArray z{};
    CaptureArray o{};
    std::atomic<ProbeSleeper> sleeper{nullptr};
};

inline constexpr size_t kDeviceNameBytes = 50;

struct DeviceIdentity {
    uint16_t partNumber = 0;
    char deviceName[kDeviceNameBytes] = {};
    uint8_t version = 0;
    uint16_t manufacturer = 0;
    char manufacturerName[kDeviceNameBytes] = {};
};

// IdentifyDevice (idcode, record, TAP index, total IR bits, number of TAPs, known out, clock-limit
// out). Called inside the hardware section with the TAPs in Select-DR-Scan.
using DeviceIdentifier = std::function<void(uint32_t, DeviceIdentity*, int, int, int, int*, int*)>;

// The IR offset of every TAP index and the device identifier (device_identity.cpp).
struct IdentityState {
    std::array<int, kMaxTAPs> irOffsets{};
    std::mutex identifierMutex;
    DeviceIdentifier identifier;
};

inline constexpr int kAutodetectMaxTAPs = 64;
// What a chain auto-detection found and the file it writes (autodetect.cpp).
struct AutodetectState {
    std::array<int, kAutodetectMaxTAPs> irLength{};
    std::array<DeviceIdentity, kAutodetectMaxTAPs> identity{};
    std::FILE* file = nullptr;  // the open output file while a run writes it
    std::atomic<bool> fileWritten{false};
};

// The three protocol log switches; logging is on when any is non-zero. `display` and `menu` belong
// to the window side (RPC-call display and menu logging), `remote` is the level set by
// TAPOp_SetLogging.
struct LogSwitches {
    std::atomic<uint32_t> display{0};
    std::atomic<uint32_t> menu{0};
    std::atomic<uint32_t> remote{0};
};

// What the server procedures keep between calls (service/procedures.cpp): the protocol log
// switches and count, and each transport's reply areas (index 0 RPC, 1 shared memory), which a
// reply points into until that transport's next call of the same procedure.
struct ProtocolState {
    LogSwitches switches;
    std::atomic<uint32_t> callCounter{0};
    // Result records: two per procedure, one per transport, never shared.
    static constexpr size_t kResultBytes = 64;
    alignas(16) unsigned char results[pp::tapop::kProcLast + 1][2][kResultBytes] = {};
    // Result block areas of TAPOp_RunMacro, one per transport.
    uint32_t resultBlocks[2][pp::tapop::kMaxResultWords] = {};
    // Driver-record areas of TAPOp_GetDriverDetails, one per transport.
    uint8_t* driverAreas[2] = {nullptr, nullptr};

    ProtocolState() = default;
    ProtocolState(const ProtocolState&) = delete;
    ProtocolState& operator=(const ProtocolState&) = delete;
    // The driver-record areas go with the engine that made them.
    ~ProtocolState() {
        for (uint8_t* area : driverAreas) std::free(area);
    }
};

}  // namespace engine
