// TAP macro numbers shared by the agent and the server: each number belongs to one agent
// module and means the same macro on every connection that defines it.
#pragma once

#include <cstdint>

namespace tapmacro {
inline constexpr uint8_t kStoreWordsSystemSpeed = 1;  // block store of r1..rn at r0
inline constexpr uint8_t kLoadWordsSystemSpeed = 2;   // block load of r1..rn from r0
inline constexpr uint8_t kSelectDataBus = 4;          // scan-chain select layer
inline constexpr uint8_t kSelectStopgate = 5;         // scan-chain select layer
inline constexpr uint8_t kDownload = 6;               // 14 words into r1..r14, block store at r0
inline constexpr uint8_t kTarn3ToWrenWithR0 = 7;      // Tarn3 family
inline constexpr uint8_t kTarn3PreExecuteTarn = 8;    // Tarn3 family
inline constexpr uint8_t kTarn3WrenEntry = 9;         // Tarn3 family
inline constexpr uint8_t kRegisterWriteData = 10;
inline constexpr uint8_t kRegisterReadCapture = 11;
inline constexpr uint8_t kRegisterReadStore = 12;
inline constexpr uint8_t kRegisterWriteLoad = 13;
inline constexpr uint8_t kByteLoad = 14;
inline constexpr uint8_t kSelectNumbered = 15;     // scan-chain select layer
inline constexpr uint8_t kRunControlEvent = 16;    // TarnCom
inline constexpr uint8_t kRunControlExecute = 17;  // TarnCom, from the core map
inline constexpr uint8_t kRunControlAfterExecute = 18;
inline constexpr uint8_t kRunControlStop = 19;  // TarnCom
inline constexpr uint8_t kDebugStateWait = 20;
inline constexpr uint8_t kCommsRead = 21;       // TarnCom
inline constexpr uint8_t kCommsWrite = 22;      // TarnCom
inline constexpr uint8_t kDebugStateTest = 23;  // TarnCom
inline constexpr uint8_t kMarlinFirst = 24;     // 24..33 Marlin coprocessor code
inline constexpr uint8_t kMarlinLast = 33;
inline constexpr uint8_t kMarlinPartialRestart = 24;
inline constexpr uint8_t kMarlinEnterDebugState = 25;
inline constexpr uint8_t kMarlinFlushICache = 26;
inline constexpr uint8_t kMarlinSelectChain = 27;
inline constexpr uint8_t kMarlinRestoreAndRestart = 28;
inline constexpr uint8_t kMarlinBankTransfer = 29;
inline constexpr uint8_t kMarlinRestartControlClear = 30;
inline constexpr uint8_t kMarlinRestartControlSet = 31;
inline constexpr uint8_t kMarlinBank4Load = 32;
inline constexpr uint8_t kMarlinBank4SecondLoad = 33;
inline constexpr uint8_t kHalt = 34;                 // TarnCom
inline constexpr uint8_t kTarn3PreExecuteWren = 35;  // Tarn3 family
inline constexpr uint8_t kTarn5First = 36;           // 36..41 Tarn5 family
inline constexpr uint8_t kTarn5Last = 41;
inline constexpr uint8_t kWatchUnitWriteA = 42;  // breakpoint units
inline constexpr uint8_t kWatchUnitWriteB = 43;
inline constexpr uint8_t kTarn6First = 44;  // 44..60 Tarn6 driver
inline constexpr uint8_t kTarn6Last = 60;
inline constexpr uint8_t kTarn5Extra1 = 61;
inline constexpr uint8_t kTarn5Extra2 = 62;
inline constexpr uint8_t kVireoA = 63;
inline constexpr uint8_t kVireoB = 65;
inline constexpr uint8_t kVireoC = 66;
inline constexpr uint8_t kCp15Tarn3 = 67;
inline constexpr uint8_t kSaveCoreState = 68;
inline constexpr uint8_t kWriteBackCoreState = 69;
inline constexpr uint8_t kTarn6CommsRead = 70;  // Tarn6 driver: captures of the running core's DTR
}  // namespace tapmacro
