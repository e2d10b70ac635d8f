// ICEKRXCom: register access of a trace macrocell that sits on a TAP of its own. Its registers
// are reached through scan chain 6 of that TAP: 32 data bits, a 7-bit register number and a
// write bit.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

int ICEKRXCom_Initialise(uint8_t tapPos, DAD_AgentState* agent, const ppd::ProcDesc* procDesc, uint32_t word,
                         KRXHandle* out);
int ICEKRXCom_Finalise(KRXHandle h);
int ICEKRXCom_AccessReg(KRXHandle h, uint32_t readFlag, uint32_t reg, uint32_t* value);
