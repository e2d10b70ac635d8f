// The Vireo driver's JTAG layer: the TAP instructions of the core (from its driver image), the
// selection of an instruction and the direct scans of the debug control and status register
// (DCSR), the two comms registers and the instruction-cache loading register. Every TAPOp call
// is retried while the server is busy; any other failure E becomes the drivers' rule's status
// (SCRMan_FailedCallStatus) and is left in the connection's last-error word.
#pragma once

#include <cstdint>

#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/dad_status.h"
#include "protocol/tapop.h"

namespace pp::tapclient {
class TAPOpClient;
}

struct SCRMan;

namespace vireo {

inline constexpr uint16_t kNoInstruction = 0xFFFF;

// The instruction register length and the instructions of a Vireo TAP.
struct JtagInstructions {
    uint8_t irLength = 5;
    uint16_t dcsr = 9, dbgrx = 2, dbgtx = 16, ldic = 7, idcode = 30;
    uint16_t krx = kNoInstruction;  // no default: a driver image used for trace names it
};
// The defaults, overridden by the driver image's instruction list: its length, and every
// instruction whose name contains "DCSR", "DBGRX", "DBGTX", "LDIC", "IDCODE" or "KRX" (the
// first of these texts found in the name, in that order). IDCODE defaults to all ones but
// bit 0 of the register length.
JtagInstructions ReadJtagInstructions(const ppd::ProcDesc* desc);

// The scan values of the debug registers (36 bits; in a ScanData40, bits 31-0 then 39-32).
inline constexpr uint64_t kScanWordShift = 3;  // the 32-bit word lies in scan bits 34-3
inline constexpr uint64_t kScanHoldReset = 2;
inline constexpr uint64_t kScanBreakRequest = 4;
inline constexpr uint64_t kScanWordValid = uint64_t{1} << 35;  // set with every word for the core
inline constexpr uint64_t kScanClearReceive = 2;               // alone: empties the receive register
inline constexpr uint64_t kScanWordReady = 1;                  // read: a word for the debugger

class JtagLink {
public:
    // `scrman` may be null (no target check); `lastError` receives every failure (may be null).
    // `client`: the TAPOp client the scans go through (outlives the link).
    JtagLink(pp::tapclient::TAPOpClient& client, uint8_t connectId, const JtagInstructions& ir, SCRMan* scrman,
             DriverStatus* lastError)
        : client_(client), conn_(connectId), ir_(ir), scrman_(scrman), lastError_(lastError) {}

    const JtagInstructions& Instructions() const { return ir_; }
    // One instruction-register scan, also when the instruction is the current one.
    DriverStatus SelectInstruction(uint16_t instruction);
    uint16_t CurrentInstruction() const { return current_; }
    void ForgetInstruction() { current_ = kNoInstruction; }

    // The DCSR: a read writes hold reset clear and shifts the rest back; a write keeps the value
    // as the DCSR copy.
    DriverStatus ReadDcsr(uint32_t* value);
    DriverStatus WriteDcsr(uint32_t value, bool breakRequest, bool holdReset);
    uint32_t DcsrCopy() const { return dcsrCopy_; }
    void SetDcsrCopy(uint32_t value) { dcsrCopy_ = value; }

    // One read of the transmit register: *got set and the word delivered when the handler had
    // placed one.
    DriverStatus PollHandler(uint32_t* word, bool* got);
    DriverStatus ClearReceiveRegister();
    // LDIC scans (LDIC selected already): command 1, or command 0 for the line of `address`.
    DriverStatus InvalidateMiniICache();
    DriverStatus InvalidateICacheLine(uint32_t address);
    DriverStatus ReadIdcode(uint32_t* idcode);

    // 0 for 0; otherwise the failure rule above.
    DriverStatus Check(TAPOp_Error e);

private:
    pp::tapclient::TAPOpClient& client_;
    uint8_t conn_;
    JtagInstructions ir_;
    SCRMan* scrman_;
    DriverStatus* lastError_;
    uint16_t current_ = kNoInstruction;
    uint32_t dcsrCopy_ = 0;
};

// A 36-bit (or 33-bit) scan value as the TAPOp calls carry it, and back.
ScanData40 ToScan(uint64_t value);
uint64_t FromScan(const ScanData40& scan);

}  // namespace vireo
