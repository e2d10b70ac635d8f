// ICEKRXCom: register access of a trace macrocell through a TAPOp connection of its own. Its
// registers are one 40-bit data register: 32 data bits, a 7-bit register number (bits 38-32) and
// a write bit (39). The Tarn3 and Tarn5 families reach it as scan chain 6 of the core's TAP
// (ICEKRXCom_Initialise); a family whose TAP selects it with an instruction of its own opens the
// record with ICEKRXCom_OpenOnInstruction. Finalise and AccessReg serve both records.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/tapop_client.h"

// The connection goes through the services' TAPOp client (none: kNotInitialised).
DriverStatus ICEKRXCom_Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, uint32_t word,
                                  KRXHandle* out, const DriverServices* services);
// Opens a connection on TAP tapPos with no scan chains (IR length irLength) and leaves
// `instruction` selected: kOk with *out set, kOutOfMemory, DriverStatusFromTapOp(E) for a failed open, or the status
// of a failed selection (ICEKRXCom_ScanFailure). Nothing stays open on failure.
DriverStatus ICEKRXCom_OpenOnInstruction(pp::tapclient::TAPOpClient& client, uint8_t tapPos,
                                         const ppd::ProcDesc* procDesc, uint8_t irLength, uint16_t instruction,
                                         KRXHandle* out);
// The status of a failed scan E on connection conn: an interface time-out gives kInterfaceTimeout;
// otherwise the interface flags explain it (power off, reset held, power was off, reset seen), else
// DriverStatusFromTapOp(E); a failed flag read F gives DriverStatusFromTapOp(F).
DriverStatus ICEKRXCom_ScanFailure(pp::tapclient::TAPOpClient& client, uint8_t conn, TAPOp_Error e);
DriverStatus ICEKRXCom_Finalise(KRXHandle h);
DriverStatus ICEKRXCom_AccessReg(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value);
