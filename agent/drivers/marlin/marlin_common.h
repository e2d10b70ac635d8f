// What the Marlin modules share: the busy retry, the release after a failed
// step, macro runs with a block of cycle images, and single bus cycles on chain 5. A failed
// TAPOp call E is the status DriverStatusFromTapOp(E).
#pragma once

#include <cstdint>
#include <vector>

#include "agent/drivers/marlin/marlin.h"
#include "agent/tapclient/busy_retry.h"
#include "agent/tapclient/dad_status.h"
#include "protocol/macro.h"

namespace mrl {

// Repeats a TAPOp call while the server answers busy, within the busy rule's bound.
using tapclient::RetryBusy;

// After a failed step: one TAPOp_ReadCommonData with deselect 1, its result ignored.
void Abandon(pp::tapclient::TAPOpClient& client, uint8_t connectId);
// Runs `macro` with the run block (none when empty), no result, once, deselect 1.
DriverStatus RunMacro(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t macro,
                      const std::vector<uint8_t>& block = {});
// Appends a cycle image to a run block (five bytes).
void AppendImage(std::vector<uint8_t>& block, const ScanData40& image);
// One cycle with one clock; a failure releases the TAP.
DriverStatus Cycle(MrlConnection* r, MrlCycle kind, uint32_t word, uint8_t deselect);
// A D(0) cycle whose captured word goes to *out (discarded for null); a failure releases the TAP.
DriverStatus Capture(MrlConnection* r, uint32_t* out, uint8_t deselect);
// Selects chain 5 with deselect 1.
DriverStatus Select5(MrlConnection* r);
// F(0xEE000800), F(bank-0 store), X(N), X(N); the stop address into saved word C, two
// discarded captures, the last with deselect 1.
DriverStatus SaveStopAddress(MrlConnection* r);

}  // namespace mrl
