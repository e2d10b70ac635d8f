// A recording fake of the TAPOp client's transport for the driver tests: every request is kept
// as a readable record (macro steps with their descriptor and parameter bytes, runs with their
// run block, scans with their fields), and answered by scripted replies.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ppd/ppd_image.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tapop_transport.h"
#include "protocol/tapop.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace drvtest {

struct Rec {
    uint32_t proc = 0;
    uint8_t macro = 0;
    std::string desc;
    uint32_t nTimes = 0;
    uint8_t deselect = 0;
    uint32_t room = 0;
    std::vector<uint8_t> bytes;  // definition block or run block
    ScanData40 tdi{}, mask{};
    uint8_t rev = 0, len = 0, offset = 0, nclks = 0, rdOffset = 0;
    uint32_t ir = 0;
    uint32_t flags = 0;
};

struct MacroReply {
    TAPOp_Error err = pp::tapop::kOk;
    uint32_t line = 0, loop = 0;
    std::vector<uint8_t> result;  // empty: `room` zero bytes
    bool useResult = false;
};

class DriverFake : public TAPOpTransport {
public:
    // Serves every request of `client` while it lives, as a server of version 37.
    explicit DriverFake(pp::tapclient::TAPOpClient& client) : client_(client) {
        client_.SetTransportForTesting(this);
        client_.SetServerVersionForTesting(37);
    }
    ~DriverFake() override {
        client_.SetTransportForTesting(nullptr);
        client_.SetServerVersionForTesting(0);
    }

    std::mutex lock;  // the download thread sends requests too
    std::vector<Rec> calls;
    uint8_t connectId = 3;
    uint32_t privateFlags = 0;
    std::deque<ScanData40> tdoQueue;                         // replies of TarnTAP_AccessDR_RW
    std::map<uint8_t, std::deque<MacroReply>> macroReplies;  // per macro, consumed in order
    std::map<uint8_t, MacroReply> macroDefault;              // per macro, when no reply is queued
    std::map<uint32_t, std::deque<TAPOp_Error>> errors;      // per procedure, consumed in order
    uint8_t ppbFlags = 0;
    // Produces the result of a run that has no scripted reply (entries of 5 bytes).
    std::function<std::vector<uint8_t>(const Rec&)> runResult;

    bool Available(TAPOpRole, uint32_t) override { return true; }
    bool Call(TAPOpRole, uint32_t proc, const pp::tapop::RecordCodec&, const void* in,
              const pp::tapop::RecordCodec& outCodec, void* out) override;

    // Views.
    std::vector<const Rec*> Steps(uint8_t macro) const;
    std::vector<const Rec*> Runs(uint8_t macro) const;
    std::vector<const Rec*> OfProc(uint32_t proc) const;
    void Clear() { calls.clear(); }

private:
    pp::tapclient::TAPOpClient& client_;
};

// The relocated image of the test Tarn3 core.
struct TestImage {
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
};
TestImage LoadProfileImage(const coreprofiles::CoreProfile& profile);

// Hex text of bytes ("0a 00 ff").
std::string Hex(const std::vector<uint8_t>& b);
// A value placed in the test Tarn3 data field (chain bit 32 - b holds bit b), as 40 bits.
ScanData40 Tarn3DataBits(uint32_t value);
// The 5-byte capture entry of a register value on the test Tarn3 core (read offset 1).
void PutCapture(std::vector<uint8_t>& out, uint32_t value);
// Every capture of a register read on the fake gives `value`.
void CapturesOf(DriverFake& fake, uint32_t value);
// The 5-byte entry of a whole-chain read (read offset 0) of a data-bus value.
void PutChain(std::vector<uint8_t>& out, uint32_t value);
// Bits 1..32 of a TDI word back to the value.
uint32_t Tarn3DataValue(uint32_t tdiLow, uint8_t tdiHigh);

}  // namespace drvtest
