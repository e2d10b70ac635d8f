// The Tarn3 and Tarn5 family tables (the TarnDadOp contract is agent/drivers/family_ops.h). Their
// debug-state tests answer the entry codes of agent/tapclient/dad_status.h. TarnCom calls back
// ProcessDebugStateEntry and IsInDebugState of the table it was given.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"
#include "agent/drivers/family_ops.h"

// The comms-channel transfer size the families report (words per ReadDCCData).
inline constexpr uint32_t kCommsTransferWords = 50;

extern const TarnDadOp Tarn3Family_TarnDadOp;

// The family table for a family character: '7' Tarn3, '9' Tarn5 (tarn5family.h); null for others.
const TarnDadOp* Tarn35_FamilyTableFor(char family);
