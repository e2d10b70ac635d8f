// The Tarn3 and Tarn5 family tables (the TarnDadOp contract is agent/drivers/family_ops.h) and
// the entry codes their debug-state tests answer. TarnCom calls back ProcessDebugStateEntry and
// IsInDebugState of the table it was given.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"
#include "agent/drivers/family_ops.h"

// Debug-state entry codes of TestForDebugStateEntry and HaltExecution.
namespace entrycode {
inline constexpr int kEnteredByItself = 0;
inline constexpr int kEnteredOnRequest = 2;
inline constexpr int kNotInDebugState = 3;
inline constexpr int kStoppedByServer = 36;
inline constexpr int kSyncStartCancelled = 40;
inline constexpr bool IsEntry(int r) { return r == 0 || r == 2 || r == 36 || r == 40; }
}  // namespace entrycode

// The comms-channel transfer size the families report (words per ReadDCCData).
inline constexpr uint32_t kCommsTransferWords = 50;

extern const TarnDadOp Tarn3Family_TarnDadOp;

// The family table for a family character: '7' Tarn3, '9' Tarn5 (tarn5family.h); null for others.
const TarnDadOp* Tarn35_FamilyTableFor(char family);
