// The Marlin DSP coprocessor beside a Tarn core: its built-in driver description, the Marlin
// connection record, scan access through the Tarn core's TAP (chains 7, 9, 5 and 6 on a second
// TAPOp connection), the coprocessor bus cycles played on chain 5, the debug registers on chain
// 7, the TAP macros 24 to 33, execution control and the register banks.
//
// The Marlin has no generic-operations table: the agent core and the Tarn3/Tarn5 family driver
// call these operations by name, and only while a connection exists. Nothing in the agent opens
// one (opening the Marlin module is refused), so in a normal session none of this runs.
//
// Every operation returns 0, 1 (out of memory), 9 (parameter stream full), 11 (not the recorded
// chain), 25 (no connection record or cache), 27 (bank 2 cannot be written in mode 0), 39 (no
// such bank) or a TAPOp error E
// as DriverStatusFromTapOp(E). The driver's last-error word is never touched: the status travels only as the
// return value.
#pragma once

#include <cstdint>

#include "agent/drivers/agent_services.h"
#include "agent/ppd/ppd_image.h"
#include "agent/tapclient/dad_status.h"
#include "protocol/tapop_records.h"

// ---- The built-in Marlin description ----

// A field of a chain: value bits first to last lie at chain bits firstBit, firstBit + 1, ...
struct MrlField {
    uint32_t word0;
    const char* name;
    uint32_t width;
    uint32_t direction;  // 0 to the Marlin, 1 from it, 2 both (not read by the code)
    uint32_t firstBit;
};

struct MrlChain {
    uint32_t word0;
    const char* name;
    uint32_t bits;
    uint32_t fieldCount;
    const MrlField* fields;
};

// The scan description: the code reads the chain count, the chain numbers and the chains; IR
// and select-register lengths come from the Tarn core's own description.
struct MrlScanDescription {
    uint32_t word0;
    uint32_t irLength;
    uint32_t word2;
    uint32_t word3;
    uint32_t chainCount;
    uint32_t selectRegisterLength;
    const uint8_t* chainNumbers;
    const MrlChain* chains;
};

struct MrlProcDesc {
    const MrlScanDescription* scanChains;  // ProcDesc +52
    uint32_t word68;                       // ProcDesc +68: 1
    uint32_t nop;                          // ProcDesc +88: the Tarn NOP
};

// The 64-byte header of the built-in image, already in host order.
struct MrlDriverImage {
    uint32_t magic;
    uint32_t length;
    uint32_t word8;
    char name[28];
    uint16_t formatVersion;
    uint16_t secondVersion;
    uint32_t featureBits;
    char family;
    uint16_t crc;
    const MrlProcDesc* procDesc;
};

extern const MrlDriverImage DAD_Builtin_MARLIN_Config;
extern const MrlProcDesc MARLIN_procdesc;
extern const MrlScanDescription MARLIN_scanDescription;
extern const MrlChain MRLTap_chains[4];

// The Marlin connection's JTAG instructions: SCAN_N, INTEST, IDCODE, BYPASS, RESTART.
struct MrlInstruction {
    uint16_t code;
    const char* name;
};
extern const MrlInstruction MRL_IRInstructions[5];
inline constexpr int kMrlScanN = 0;
inline constexpr int kMrlIntest = 1;

// ---- The connection record ----

struct MrlConnection {
    pp::tapclient::TAPOpClient* client = nullptr;  // the connection's requests go through it
    uint8_t connectId = 0;
    uint8_t stopped = 0;
    uint8_t directSelection = 0;  // chains selected by single TAP operations, not macro 27
    uint8_t syncStartCancelled = 0;
    int32_t selectedChain = -1;  // -1: none recorded
    uint32_t savedA = 0;         // status word
    uint32_t savedB = 0;         // mode word (low four bits: the Marlin mode)
    uint32_t savedC = 0;         // stop address
    uint32_t savedD = 0;         // restart-control register (non-zero mode)
    const MrlScanDescription* scan = nullptr;
    uint32_t nop = 0;
};

inline uint32_t MRL_Mode(const MrlConnection* r) { return r->savedB & 0xF; }

// The bus cycles on chain 5 (nCPI, nOPC).
enum class MrlCycle : uint8_t { F, X, D, E };

// ---- Set-up ----
// The Tarn core's description supplies IR length, select-register length and NOP; the agent's
// services (null: none) name the connection after the configured one. The connection goes
// through `client`, which outlives it.
DriverStatus MRL_Initialise(MrlConnection** out, pp::tapclient::TAPOpClient& client, uint8_t tapPos,
                            const MrlDriverImage* marlin, const ppd::ProcDesc& core,
                            const DriverServices* services = nullptr);
DriverStatus MRL_PreInitialise(pp::tapclient::TAPOpClient& client, uint8_t tapPos, uint8_t enable,
                               const MrlDriverImage* marlin, const ppd::ProcDesc& core);
DriverStatus MRL_PreInitialiseConnection(MrlConnection* r, pp::tapclient::TAPOpClient& client, uint8_t tapPos,
                                         uint8_t enable, const MrlDriverImage* marlin, const ppd::ProcDesc& core);
DriverStatus MRL_Finalise(MrlConnection* r);
DriverStatus MRL_RegisterMacros(MrlConnection* r);

// ---- Scan access ----
DriverStatus MRL_CheckScanChainSelection(const MrlConnection* r, int32_t chain);
DriverStatus MRL_SelectScanChain(MrlConnection* r, int32_t chain, uint8_t deselect);
DriverStatus MRL_AccessIR(pp::tapclient::TAPOpClient& client, uint8_t connectId, int instruction, uint8_t deselect);
DriverStatus MRL_ScanWrite(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t length,
                           const ScanData40& value, uint8_t clocks, uint8_t deselect);
DriverStatus MRL_ScanReadWrite(pp::tapclient::TAPOpClient& client, uint8_t connectId, uint8_t length,
                               const ScanData40& value, ScanData40* captured, uint8_t clocks, uint8_t deselect);
DriverStatus MRL_PackCoprocessorCycle(const MrlConnection* r, uint8_t bendian, uint8_t nCPI, uint8_t nOPC,
                                      uint32_t word, ScanData40* out);
DriverStatus MRL_DriveCoprocessorCycle(MrlConnection* r, uint8_t bendian, uint8_t nCPI, uint8_t nOPC, uint32_t word,
                                       uint8_t clocks, uint8_t deselect);
DriverStatus MRL_CaptureCoprocessorCycle(MrlConnection* r, uint8_t bendian, uint8_t nCPI, uint8_t nOPC, uint32_t word,
                                         uint32_t* out, uint8_t clocks, uint8_t deselect);
DriverStatus MRL_ReadDADMrlReg(MrlConnection* r, uint32_t reg, uint32_t* out, uint8_t deselect);
DriverStatus MRL_WriteDADMrlReg(MrlConnection* r, uint32_t reg, uint32_t value, uint8_t deselect);
// The 40-bit image of a cycle (the fixed signals, nCPI, nOPC and the word).
ScanData40 MRL_CycleImage(MrlCycle kind, uint32_t word);
// Ends a sequence: TAPOp_ReadCommonData with deselect 1 (servers 37 and later), else a
// zero-clock TarnTAP_ClockTarn with deselect 1; busy retried. 0 or DriverStatusFromTapOp(E).
DriverStatus MRL_Release(pp::tapclient::TAPOpClient& client, uint8_t connectId);

// ---- Execution control and banks ----
DriverStatus MRL_PartialRestart(MrlConnection* r);
DriverStatus MRL_EnterDebugState(MrlConnection* r);
DriverStatus MRL_FlushICache(MrlConnection* r);
DriverStatus MRL_ResumeExecution(MrlConnection* r, uint8_t stepping);
DriverStatus MRL_PostExecutionHandler(MrlConnection* r);
DriverStatus MRL_ReadMrlBank(MrlConnection* r, uint32_t bank, uint32_t* out);
DriverStatus MRL_WriteMrlBank(MrlConnection* r, uint32_t bank, const uint32_t* words);
DriverStatus MRL_CheckIfMarlinStopped(MrlConnection* r, uint8_t* stopped);
DriverStatus MRL_EnableTarnDBGACK(MrlConnection* r);
DriverStatus MRL_ChangeDownloadFlag(MrlConnection* r, uint8_t on);
DriverStatus MRL_SyncStartWasCancelled(MrlConnection* r);
uint8_t MRL_WasSyncStartWasCancelled(const MrlConnection* r);

// Words per bank 0 to 6 and the bank transfer instructions.
extern const uint32_t MRL_BankSizes[7];  // bytes
extern const uint32_t MRL_LDC[7];
extern const uint32_t MRL_STC[7];
