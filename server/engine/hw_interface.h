// The interface-unit command layer: encodes unit commands onto the command ring, opens the port
// and picks its mode, and brings the unit up. Every call expects the caller to hold the hardware
// section (the ring has one producer). Results are the interface layer's (HwError, errors.h): kOk, or
// kDriverFailed once the kernel driver has failed since the device was opened, unless stated
// otherwise. The calls that queue, shift and read hand theirs on as HwCode numbers, which travel
// through the engine's scan paths; TapOpFromHw turns either form into a TAPOp result.
#pragma once

#include <cstdint>
#include <string>

#include "server/engine/errors.h"

namespace engine {

class Engine;

// Port modes.
inline constexpr uint32_t kModeNibble = 1;
inline constexpr uint32_t kModeByte = 2;
inline constexpr uint32_t kModeECP = 4;

// Register access kinds; the deferred forms add kKindDeferred.
inline constexpr uint32_t kKindPlain = 0;
inline constexpr uint32_t kKindScan = 1;
inline constexpr uint32_t kKindClock = 2;
inline constexpr uint32_t kKindDeferred = 0x20;

inline constexpr uint8_t kCmdCommand8 = 0x08;
inline constexpr uint8_t kCmdCommand9 = 0x09;
inline constexpr uint8_t kCmdAdaptiveOff = 0x0A;
inline constexpr uint8_t kCmdAdaptiveOn = 0x0B;
inline constexpr uint8_t kCmdReadStatus = 0x24;
inline constexpr uint32_t kMinDriverVersion = 24;

// Status byte bits of the unit.
inline constexpr uint8_t kStatusPowerOff = 0x02;

HwError HW_OpenPort(Engine& eng, uint32_t port, uint32_t mode);
HwError HW_ClosePort(Engine& eng);
HwError HW_DetectPortMode(Engine& eng, uint32_t port, uint32_t force4Bit, uint32_t* mode);

uint32_t HW_ReadRegister(Engine& eng, uint32_t reg, uint32_t bank, uint32_t kind, uint64_t* value, uint8_t shift);
// The deferred read of the 40-bit register (kind kKindScan or kKindClock, without kKindDeferred):
// the worker writes its five bytes, shifted right by `shift`, to the destination of the last
// HW_SetScanOption. The same as HW_ReadRegister(7, bank, kind | kKindDeferred, ...), for the
// macro runner's read steps.
uint32_t HW_QueueRead40(Engine& eng, uint32_t bank, uint32_t kind, uint8_t shift);
// value: 5 bytes for register 7, 1 byte otherwise.
uint32_t HW_WriteRegister(Engine& eng, uint32_t reg, uint32_t bank, uint32_t kind, const uint8_t* value);
uint32_t HW_WriteRegisterValue(Engine& eng, uint32_t reg, uint32_t bank, uint32_t kind, uint64_t value);
uint32_t HW_Command(Engine& eng, uint8_t command);
uint32_t HW_QueueScan(Engine& eng, uint32_t reg, uint32_t bank, uint8_t data1, uint8_t data2, uint32_t sideA,
                      uint32_t sideB, uint32_t sideC, uint16_t word);
uint32_t HW_ShiftIRShort(Engine& eng, uint32_t n, uint32_t endInSelectDR, uint16_t data);
uint32_t HW_ShiftDRShort(Engine& eng, uint32_t n, uint32_t endInSelectDR, uint16_t data);
uint32_t HW_ClockSequence64(Engine& eng, uint32_t n, uint64_t tms, uint64_t tdi);
uint32_t HW_ClockSequence(Engine& eng, uint32_t n, uint32_t tms, uint32_t tdi);
uint32_t HW_ClockSequenceRead64(Engine& eng, uint32_t n, uint64_t tms, uint64_t tdi, uint64_t* tdo, uint64_t* line2);
uint32_t HW_ClockSequenceRead(Engine& eng, uint32_t n, uint32_t tms, uint32_t tdi, uint32_t* tdo, uint32_t* line2);
uint32_t HW_ReadStatus(Engine& eng, uint8_t* status);
uint32_t HW_SetOutputBit1(Engine& eng, uint32_t value);
uint32_t HW_SetOutputBit2(Engine& eng, uint32_t value);
HwError HW_GetOutputBits(Engine& eng, uint32_t* bit1, uint32_t* bit2);
uint32_t HW_SetResetLines(Engine& eng, uint32_t lines);
HwError HW_GetResetLines(Engine& eng, uint32_t* lines);
uint32_t HW_ResetLinesCommand8(Engine& eng, uint32_t lines);
uint32_t HW_ResetLinesCommand9(Engine& eng, uint32_t lines);
uint32_t HW_Command8(Engine& eng);
HwError HW_GetUnitDetails(Engine& eng, uint8_t* model, uint8_t* fpgaRevision, uint8_t* driverVersion);
uint32_t HW_Flush(Engine& eng);
void HW_SetScanOption(Engine& eng, uint8_t* destination);
HwError HW_QueueMarker(Engine& eng);
void HW_GetScanError(Engine& eng, uint32_t* flag, uint32_t* a, uint32_t* b, uint32_t* c);
void HW_ClearScanError(Engine& eng);

// Interface bring-up. Result kOk, kErrUnknownUnit or TapOpFromHw of the interface error.
TAPOp_Error ResetPolyprobe(Engine& eng, uint32_t* setting1, uint32_t* setting2);
TAPOp_Error IdentifyUnitVariant(Engine& eng);
// The unit's name for messages ("Polyprobe" once identified).
std::string UnitName(Engine& eng);

// Window-side settings (take the hardware section themselves).
void WriteOutputBits(Engine& eng, int32_t bit1, int32_t bit2);
void ReadInputBits(Engine& eng, uint32_t* in1, uint32_t* in2);
// ReadInputBits for the window's timer, which must never wait on the chain: reads the bits only when
// the hardware section is free at once; false (nothing written) while another thread holds it.
bool TryReadInputBits(Engine& eng, uint32_t* in1, uint32_t* in2);
void WriteSettingsForJTAG(Engine& eng, uint32_t timing1, uint32_t timing2, uint32_t adaptive);
// HW_GetUnitDetails for the window's About box: an interface reset writes the details afresh.
HwError ReadUnitDetails(Engine& eng, uint8_t* model, uint8_t* fpgaRevision, uint8_t* driverVersion);

// Whether the host counts as the platform on which the ECP mode may be used.
void HW_SetECPPlatform(Engine& eng, bool allowed);

}  // namespace engine
