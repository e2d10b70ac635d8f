// Target identification: the driver image is read, checked and converted, the family
// driver connects and identifies the core, the core is stopped (or reset with a
// breakpoint on the reset vector), the banner is written and everything the rest of the
// agent needs is derived from the processor description.
#pragma once

#include <cstdint>

#include "agent/ppd/ppd_image.h"
#include "rdi/rdi.h"

struct DAD_AgentState;
struct CoProDescription;

// RDI status (0 success). A failure never leaves a half-open driver behind as success.
int IdentifyTarget(DAD_AgentState* state, int reinitialise, RDI_ModuleHandle handle);
// Internal statuses: 0 stopped, 3 not stopped, or a driver / target status.
int OfferResetAndStop(DAD_AgentState* state, int haltFirst);
int ResetAndStopAtZero(DAD_AgentState* state, int halt);

// The banner's text for a TAP position, driver, server and byte order.
void FormatConnectionBanner(char* buffer, size_t size, const char* productName, int tap, const char* driver,
                            const char* server, bool littleEndian);

// Builds the debug register ranges from the description's register decoder into `ranges`
// (at most 40). False when the decoder describes more than 40 ranges. A description
// without a register decoder gives no ranges (and true).
bool BuildDebugRegisterRanges(const ppd::ProcDesc& desc, CoProDescription* ranges);

// How long the reset-and-stop waits are (tests shorten them). Null restores the real sleep.
void Identify_SetSleeperForTesting(DAD_AgentState* state, void (*sleeper)(uint32_t ms));
