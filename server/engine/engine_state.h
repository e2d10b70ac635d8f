// The engine's state: connection table, TAP chain table, chain ownership words and the scan
// caches, held by the engine object (engine.h). Fields are changed only by threads
// that hold the hardware section (or, for the window-thread start-up and shutdown, before any
// other engine thread runs); the ownership words that are peeked without the section are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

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
    // The peer that opened the connection is kept beside the table (ConnectionPeer, connections.h).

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

struct TDIRegisterCache {
    bool valid = false;
    uint64_t value = 0;  // 40 bits
    uint32_t writeOffset = 0;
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

struct EngineState {
    std::array<Connection, kMaxConnections> connections;
    TAPChainTable chain;

    SectionWord<int32_t> currentConnection{-1};
    SectionWord<uint32_t> chainSelected{0};
    int32_t currentTAP = -1;
    SectionWord<uint32_t> chainState{kChainUnknown};
    std::atomic<uint32_t> othersDisturbed{0};
    std::atomic<uint32_t> tapResetSeen{0};
    std::atomic<uint32_t> hwResetPending{0};

    TDIRegisterCache tdiCache;
    ScanParameterCache scanParams;

    std::array<uint32_t, 4> commonData{};
    uint8_t latchedStatus = 0;
    // Values last written through setting 4, one per TAP index the configuration accepts.
    std::array<uint32_t, kMaxTAPs> userBit1Value{};
    std::array<uint32_t, kMaxTAPs> userBit2Value{};
    // The TAP controller state the last TMS/TDI sequence left the chain in (meaningful while
    // chainState is kChainUnknown); IEEE 1149.1 state encoding.
    uint32_t trackedTAPState = 15;
    int32_t lastAllocatedId = -1;

    std::atomic<uint32_t> interfaceReady{0};
    std::atomic<uint32_t> configAccepted{0};
    uint32_t configuredPort = 0;
    uint32_t force4Bit = 0;
};

class Engine;

// Sets every connection's private flag 0x800 except `exceptId`'s, when OthersDisturbed is set,
// and clears OthersDisturbed. Caller holds the hardware section.
void SpreadDisturbance(Engine& eng, int exceptId);

// Frees the five per-TAP arrays; the chain then counts no TAPs.
void FreeTAPChainTable(Engine& eng);
void ClearSelectedConnection(Engine& eng);
uint32_t IsChainSelected(Engine& eng);

// The private flag bit the engine sets on connections disturbed by another's TAP reset.
inline constexpr uint32_t kFlagDisturbed = 0x800;

}  // namespace engine
