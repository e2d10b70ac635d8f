// The scan-chain select layer (SCSelect): remembers which scan chain of a core's TAP is
// selected on a connection, defines at open the macros that select the data-bus chain (4),
// the Stopgate chain (5) and a numbered chain (15), runs them only when the selection changes,
// and turns TAP command arrays into macro steps. One record per driver connection, used on
// the debugger's thread. Every TAPOp request answered 2 is repeated after a zero-length
// sleep; any other error E leaves the selection unknown and gives the drivers' rule's status
// (SCRMan_FailedCallStatus); the result also goes into the owner's last-error word (handed over
// at initialisation).
#pragma once

#include <cstdint>
#include <vector>

#include "agent/tapclient/dad_status.h"
#include "protocol/tapop.h"

namespace ppd {
class ProcDesc;
class TaggedList;
}  // namespace ppd

struct SCRMan;
namespace pp::tapclient {
class TAPOpClient;
}

// One TAP command of a command array, with the data its kind uses:
//  0 IR scan, 1 IR scan and one clock (instruction); 2 DR write of a fixed value (value,
//  lengthBits); 5 clock the core (word: number of clocks in its low byte); 6 DR write of a
//  value given at run time (lengthBits, at most 32); 3 and 4 cannot be macro steps; 7 and
//  above are skipped.
struct TAPCommand {
    uint32_t flags = 0;
    uint32_t kind = 0;
    uint16_t instruction = 0;
    uint32_t lengthBits = 0;
    ScanData40 value{0, 0};
    uint32_t word = 0;
};

// What the layer reads from the driver image.
struct SCSelectImage {
    std::vector<TAPCommand> selectStopgate;
    std::vector<TAPCommand> selectDataBus;
    std::vector<TAPCommand> extraA, extraB;  // kept for the drivers
    uint16_t scanSelectInstruction = 0;      // SCAN_N
    uint32_t selectRegisterLength = 0;
    uint16_t accessInstruction[2] = {0, 0};  // [0]: mode 1 (reading), [1]: mode 0 (writing)
    uint16_t clockInstruction = 0;           // INTEST, for kind-5 commands
};

enum SCSelectState : uint32_t {
    kSCSelectUnknown = 0,
    kSCSelectStopgate = 1,
    kSCSelectDataBus = 2,
    kSCSelectNumbered = 3,
    kSCSelectInProgress = 4,
};

inline constexpr uint8_t kMacroSelectDataBus = 4;
inline constexpr uint8_t kMacroSelectStopgate = 5;
inline constexpr uint8_t kMacroSelectNumbered = 15;

struct SCSelect {
    pp::tapclient::TAPOpClient* client;  // the requests go through it (outlives the layer)
    uint32_t state;
    uint8_t connectId;
    const void* ownerTable;
    void* ownerContext;
    SCRMan* scrman;
    uint32_t chain;
    uint32_t mode;  // 0 or 1 in state 3; 2 after another selection; 100 initially
    SCSelectImage image;
    void* agentState;
    // The last-error word the layer writes its failures to and answers with on success: the
    // owner's (the driver connection's) when given, else ownLastError.
    DriverStatus* lastError;
    DriverStatus ownLastError;
};

// kOk, kOutOfMemory or the error of SCSelect_DefineMacros (then no handle is given).
// `lastError`: the owner's last-error word, shared with the layer (null: the layer keeps its own).
// `client`: the TAPOp client the layer's requests go through, kept until SCSelect_Finalise.
DriverStatus SCSelect_Initialise(SCSelect** handle, pp::tapclient::TAPOpClient& client, uint8_t connectId,
                                 const void* ownerTable, void* ownerContext, SCRMan* scrman, const SCSelectImage* image,
                                 void* agentState, DriverStatus* lastError = nullptr);
DriverStatus SCSelect_DefineMacros(SCSelect* s, uint8_t connectId, const void* ownerTable, void* ownerContext,
                                   SCRMan* scrman, const SCSelectImage* image, void* agentState);
DriverStatus SCSelect_Finalise(SCSelect* handle);
DriverStatus SCSelect_UpdateSelectedState(SCSelect* handle, uint32_t state, uint32_t mode, uint32_t chain);
DriverStatus SCSelect_SelectStopgateScanChain(SCSelect* handle);
DriverStatus SCSelect_SelectDataBusScanChain(SCSelect* handle);
DriverStatus SCSelect_SelectNumberedScanChain(SCSelect* handle, uint8_t chain, uint32_t mode);
DriverStatus SCSelect_CheckScanChainSelection(SCSelect* handle, uint32_t state, uint32_t mode, uint32_t chain);
DriverStatus SCSelect_MacroiseSelectStopgateScanChain(SCSelect* handle, uint8_t macroNo);
DriverStatus SCSelect_MacroiseSelectDataBusScanChain(SCSelect* handle, uint8_t macroNo);
DriverStatus SCSelect_MacroiseSelectNumberedScanChain(SCSelect* handle, uint8_t macroNo, uint8_t chain, uint32_t mode);
DriverStatus SCSelect_MacroiseTAPCommandArray(SCSelect* handle, const TAPCommand* commands, int count,
                                              uint16_t clockInstruction, uint8_t macroNo);

// Reading the driver image: a tagged entry list as commands; the image values from the core
// map (select arrays: lists 0 and 1; INTEST at 156) and the scan-chain set (SCAN_N, the select
// register length, INTEST and EXTEST as the reading and writing access instructions).
std::vector<TAPCommand> SCSelect_CommandsFromList(const ppd::TaggedList& list);
SCSelectImage SCSelect_ImageFromProcDesc(const ppd::ProcDesc& desc);
