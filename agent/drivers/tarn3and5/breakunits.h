// The breakpoint units of Tarn3 and Tarn5 cores: the two Stopgate watchpoint units of the core
// and the units of an external breakpoint unit on the same TAP (its own driver entry "IEU",
// reached through a second TAP connection). The breakpoint hardware abstraction hands the
// changed units over; they are written as one batch of macro runs per device.
#pragma once

#include <cstdint>

#include "agent/drivers/dadgenop.h"

struct DADDriverState;

// What the breakpoint-unit operations know about the core and its external unit.
struct Tarn35BreakUnitState {
    uint32_t processIdRelocates = 0;  // chip "Tarn318": low addresses carry the process ID
    uint32_t externalVersion = 0;
    uint32_t externalChain = 0;  // 10 or 11; 0 without an external unit
    uint32_t externalCount = 0;
    uint8_t secondConnectId = 0;
    uint32_t secondOpen = 0;
    uint32_t detailsKnown = 0;
};

// The unit record handed over by the breakpoint hardware abstraction, as a flat word array:
// per unit 7 wanted values, 7 register-dirty flags and a unit-dirty flag.
inline constexpr uint32_t kUnitRecordWords = 15;
inline constexpr uint32_t kUnitRecords = 32;
inline constexpr uint32_t kUnitValue = 0, kUnitRegDirty = 7, kUnitDirty = 14;

DriverStatus Tarn3and5_GetBreakDetails(DADDriverHandle h, uint8_t probe, uint32_t scanCheck, uint32_t* watchUnits,
                                       uint32_t* breakUnits, uint32_t* firstBreakUnit);
DriverStatus Tarn3and5_SetBreaks(DADDriverHandle h, uint32_t watchUnits, uint32_t breakUnits, uint32_t firstBreakUnit,
                                 const uint32_t* records);
DriverStatus Tarn3and5_BPHALFinalise(DADDriverHandle h);
DriverStatus Tarn3and5_DbgShowBreaks(DADDriverHandle h);

// Internal measurements (also used by the tests).
DriverStatus Tarn35_MeasureDRPathLength(DADDriverState* s, uint32_t* length);
DriverStatus Tarn35_GetTAPCount(DADDriverState* s, uint32_t* count);
DriverStatus Tarn35_MeasureSelectedChainLength(DADDriverState* s, uint32_t* length);
DriverStatus Tarn35_MeasureScanChainLength(DADDriverState* s, uint8_t chain, uint32_t* length);
DriverStatus Tarn35_ProbeDebugExtension(DADDriverState* s, uint32_t* present);

// Releases the break-unit state of a connection (from the generic close).
void Tarn35_ReleaseBreakUnits(DADDriverState* s);
