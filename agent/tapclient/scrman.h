// The scan-chain register layer (SCRMan): packs values into data bundles (the bit images the
// drivers shift into a core's scan chains) and extracts them from chain images, cuts the
// data-bus or instruction-bus field out of a bundle as a ScanData40 for a DR write of just that
// field, and supervises the target through the interface status byte, recovering the debug
// state after a reset. One record per driver connection, used on the debugger's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/tapclient/backoff.h"
#include "agent/tapclient/dad_status.h"
#include "protocol/tapop.h"

namespace ppd {
class ProcDesc;
class FieldNode;
}  // namespace ppd

struct SCSelect;
namespace pp::tapclient {
class TAPOpClient;
}

// One piece of a field: value bits first..last map onto chain bits start, start + step, ...
struct SCRManRange {
    uint32_t first;
    uint32_t last;
    uint32_t start;
    int32_t step;
};

// A field description. Kind 1 is a single-bit signal whose chain bit is ranges[0].first.
struct SCRManField {
    uint32_t kind = 0;
    uint32_t width = 0;
    std::vector<SCRManRange> ranges;
};

// A data bundle: in natural orientation chain bit i is bit (i mod 32) of word (i div 32); in
// reversed orientation (bitReversed set; scanned with TDIrev 1) chain bit i of a chain of
// length L is stored at position L - 1 - i. The whole-word flag lets the next whole-word range
// switch the bundle to reversed orientation and store the value as one word.
struct SCRManDataBundle {
    uint32_t wholeWord;
    uint32_t bitReversed;
    uint32_t* bits;  // ceil(L / 32) words
};

// What the layer reads from the driver image: the data-bus chain length, and the first chain
// bit and width of its data and instruction fields.
struct SCRManImage {
    uint32_t dataBusLength = 0;
    uint32_t dataFirst = 0, dataWidth = 0;
    uint32_t instructionFirst = 0, instructionWidth = 0;
};

struct SCRMan;
struct TAPClientAgentServices;

// 0, or 1 when memory runs out (the owner's last-error word := 1 unless it already holds an
// error, which is then returned instead). The image is copied. `lastError`: the owner's
// last-error word, which the layer's failures go to (null: the layer keeps its own).
// `services`: what the layer asks of the agent (copied; null: none). `client`: the TAPOp client
// the layer's requests go through, kept until SCRMan_Finalise (it outlives the layer).
int SCRMan_Initialise(SCRMan** handle, pp::tapclient::TAPOpClient& client, const SCRManImage* image, void* agentState,
                      void* messageParent, DriverStatus* lastError = nullptr,
                      const TAPClientAgentServices* services = nullptr);
// A non-null connectId sets the supervised connection; null clears it. The SCSelect handle is
// stored in both cases.
int SCRMan_SetConnectId(SCRMan* handle, const uint8_t* connectId, SCSelect* scselect);
int SCRMan_Finalise(SCRMan* handle);
// Tests: the tick the layer's waits for the target read (null: pp::MonotonicMs).
void SCRMan_SetBackOffClockForTesting(SCRMan* handle, BackOffClock clock);

// The bundle functions do not use the handle (it may be null). Chain bits at or beyond L are
// never written.
int SCRMan_SetUpDataSignal(SCRMan* handle, SCRManDataBundle* bundle, const SCRManField* field, uint32_t value,
                           uint32_t chainLength);
int SCRMan_SetUpDataBundle(SCRMan* handle, SCRManDataBundle* bundle, const SCRManField* field, const uint32_t* value,
                           uint32_t chainLength);
int SCRMan_SetUpDataBundle_W(SCRMan* handle, SCRManDataBundle* bundle, const SCRManField* field, uint32_t value,
                             uint32_t chainLength);
// Reads a field out of a chain image in natural orientation. Only chain bits below chainLength
// are read (the image holds at least ceil(chainLength / 32) words) and only the valueWords
// words of `value` are written; field bits outside either read as, or are left, 0.
int SCRMan_ExtractDataField(SCRMan* handle, const uint32_t* chainImage, const SCRManField* field, uint32_t chainLength,
                            uint32_t* value, uint32_t valueWords);
// The data-bus (instruction-bus) field of a data-bus chain bundle as value, mask and write
// offset. Only the ceil(L / 32) words of the bundle are read.
int SCRMan_ConvertDataBusJTAGDataToScanData40(SCRMan* handle, const SCRManDataBundle* bundle, ScanData40* value,
                                              ScanData40* mask, uint32_t* offset);
int SCRMan_ConvertInstructionBusJTAGDataToScanData40(SCRMan* handle, const SCRManDataBundle* bundle, ScanData40* value,
                                                     ScanData40* mask, uint32_t* offset);

// kOk when the target is fine, else kPowerOff, kPowerWasOff, kResetHeld, kResetUnrecovered (a
// reset that could not be recovered from), or DriverStatusFromTapOp(E) for a TAPOp error E.
DriverStatus SCRMan_CheckTargetStatus(SCRMan* handle);
// The status a failure is reported with: 0 stays 0; kInterfaceTimeout as it is, without a
// target check; otherwise the target status when it reports something (none for a null handle),
// else `status`.
int SCRMan_StatusAfterFailure(SCRMan* handle, int status);
// The drivers' status for a failed TAPOp call E (not 0): SCRMan_StatusAfterFailure of
// DriverStatusFromTapOp(E). A call answered 8 (kErrChainState) whose connection was disturbed by
// another connection's reset of the TAP controllers (private flag 0x800) has the disturbance
// acknowledged (0x1000): that call fails, the connection's next ones work again.
DriverStatus SCRMan_FailedCallStatus(SCRMan* handle, TAPOp_Error e);

// Reading the driver image: a field node as a field description (a width-1 node is a
// signal at its bit), and the data-bus chain's length and fields from the core map.
SCRManField SCRMan_FieldFromNode(const ppd::FieldNode& node);
SCRManImage SCRMan_ImageFromProcDesc(const ppd::ProcDesc& desc);
