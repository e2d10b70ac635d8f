// What the drivers need from the agent core, reached through hooks so that the driver
// libraries sit below the core (which calls the drivers through DADGenOp). The agent core hands
// them to each connection it opens (DriverServices, the last argument of DADGenOp::Initialise);
// each missing hook has the neutral answer given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/config/family_settings.h"
#include "agent/drivers/break_services.h"
#include "agent/drivers/dadgenop.h"
#include "agent/tapclient/agent_services.h"
#include "rdi/rdi.h"

struct MrlConnection;
namespace pp::tapclient {
class TAPOpClient;
}

struct DriverAgentServices {
    // DLL_GetConfiguredDrvDetails: the configured driver's name (copied, terminated, into
    // `name` of `size` bytes) and type letter. 0, or the agent's failure status.
    // Missing: name "", type ' ', 0.
    int (*getConfiguredDriver)(char* name, size_t size, char* typeLetter);
    // DLL_GetConfiguredConnectionName. Missing: "Polyprobe".
    const char* (*getConfiguredConnectionName)();
    // DLL_ReturnSafeNonVectorAddress. Missing: 0x10000.
    uint32_t (*returnSafeNonVectorAddress)(DAD_AgentState* agent);
    // DLL_ReturnSpecialRegisterBase: the base of a chip's special registers, the chip property
    // the debugger may set (chip_records.h, kSpecialRegisterBase). Missing: 0x3FF0000.
    uint32_t (*specialRegisterBase)(DAD_AgentState* agent);
    // DLL_GetTargetEndianess: the configured target byte order, 0 big-endian, 1 little-endian,
    // 255 not configured (the cache and MMU tables' write byte-order correction). Missing: 255.
    uint8_t (*targetByteOrder)();
    // The configured server name (the download's repetition limit depends on whether it is
    // "localhost"). Missing: "" (a remote server).
    const char* (*serverName)();
    // The agent product name for the fatal out-of-macro-space message. Missing: "Polyprobe".
    const char* (*productName)();
    // Shows a fatal message to the user (text, caption). Missing: logged only.
    void (*fatalMessage)(const RDI_HostIF* hostif, const char* text);
    // Marlin coprocessor services (agent core and Marlin code, agent/drivers/marlin). Missing:
    // no Marlin. The connection is null while the agent holds none (always, in this system);
    // the Tarn3 and Tarn5 debug-state test calls the stop check (MRL_CheckIfMarlinStopped) only
    // with a connection, and after a stop found while the Marlin steps, MRL_EnableTarnDBGACK.
    MrlConnection* (*getMarlinConnection)(DAD_AgentState* agent);
    int (*isMarlinStepping)(DAD_AgentState* agent);
    DriverStatus (*marlinCheckIfStopped)(MrlConnection* m, uint8_t* stopped);
    DriverStatus (*marlinEnableTarnDBGACK)(MrlConnection* m);
    // Makes and frees the agent's point manager of the core (PointManager::Create; `location`
    // is where the agent keeps it, handed to the driver's open). Missing: nothing to set up, 0.
    int (*wpbpInitialise)(WPBP_State** location, const ppd::ProcDesc* procDesc, DAD_AgentState* agent, SCRMan* scrman,
                          DADDriverHandle handle, const DADGenOp* table, SCSelect* scselect, const RDI_HostIF* parent,
                          uint8_t tapPos, uint8_t connectId, char family, uint32_t monitorMode);
    int (*wpbpFinalise)(WPBP_State** location);
    // A question to the user (text, caption, RDIMsg_ style) -> the RDIAnswer_ given. Missing:
    // RDIAnswer_None (-1): no answer, which changes nothing.
    int (*askUser)(const RDI_HostIF* hostif, const char* text, const char* caption, int style);
    // The configured values of a family's own settings (its record, family_settings.h), one word
    // a setting in the record's order, into `values`; a word without a key, and every word when
    // nothing is configured, keeps the value it has (the caller fills the defaults first,
    // FamilySettings_Defaults). A family reads its own record's values, each time it needs
    // them. Missing: nothing is written (the defaults stay).
    void (*familySettings)(const FamilySettings* settings, uint32_t* values);
    // DLL_GetCacheCleanDataAddress: where a data-cache clean allocates its lines (a family whose
    // record asks for the clean-data address).
    // Missing: 0xE0000000.
    uint32_t (*cacheCleanDataAddress)();
    // DLL_CPwrite_internal for the Tarn core: writes the registers of coprocessor `cp` named by
    // `mask` from `values`, origin 0 (the agent's own write) or 1 (the debugger's), with cache
    // selection `selection`: through the driver where it reaches the register, else by a transfer
    // the agent runs on the core in debug state. 0, or the agent's failure. Missing: 43
    // (kCoprocessorUnreachable).
    int (*coprocessorWrite)(DAD_AgentState* agent, unsigned cp, uint32_t mask, const uint32_t* values, uint8_t origin,
                            uint32_t selection);
    // DLL_GetRDIProxyProcVec: the RDI proxy the debugger registered with the agent (its vector
    // and module handle, both null when there is none) and whether the debugger asked for code
    // sequences through it (1) or not (0). Missing: no proxy, flag 0.
    void (*getRDIProxy)(DAD_AgentState* agent, const RDI_ProcVec** vector, RDI_ModuleHandle* handle,
                        uint32_t* codeSequences);
    // DLL_CallingRDIProxyFn: sets the agent's calling-proxy flag to the value (while it is set the
    // agent refuses RDI entries that would disturb the core) and returns the flag's old value.
    // A driver sets it around every call into the proxy and puts the old value back after.
    // Missing: nothing is set, 0.
    int (*callingRDIProxy)(DAD_AgentState* agent, int value);
};

// Hands a code sequence to the debugger's module server when it has registered itself as the
// agent's RDI proxy (with an info procedure) and asked for code sequences: the proxy's info
// RDICodeSequence_Execute runs with the agent's calling-proxy flag set, and the flag goes back to
// what it was. True with the proxy's answer in *result; false, with nothing done, without such a
// proxy (the driver then does the work itself).
inline bool RunCodeSequenceThroughProxy(const DriverAgentServices& a, DAD_AgentState* agent, CodeSequence* request,
                                        int* result) {
    if (!a.getRDIProxy || !a.callingRDIProxy) return false;
    const RDI_ProcVec* proxy = nullptr;
    RDI_ModuleHandle handle = nullptr;
    uint32_t codeSequences = 0;
    a.getRDIProxy(agent, &proxy, &handle, &codeSequences);
    if (!proxy || !proxy->info || !codeSequences) return false;
    const int old = a.callingRDIProxy(agent, 1);
    *result = proxy->info(handle, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(request), nullptr);
    a.callingRDIProxy(agent, old);
    return true;
}

// The code sequence by which a driver writes registers through the module server: `count`
// coprocessor register transfers run in System mode, with the `count` input words in r0, r1, ...
// beforehand (flags 1: the values travel in registers) and nothing read back.
inline CodeSequence RegisterWriteSequence(RDI_Word count, RDI_Word* inputs, RDI_Word* instructions) {
    constexpr RDI_Word kAccessKind = 2, kRegisterTransfer = 1, kSystemMode = 31, kValuesInRegisters = 1;
    CodeSequence q{};
    q.accessKind = kAccessKind;
    q.coprocessorKind = kRegisterTransfer;
    q.processorMode = kSystemMode;
    q.inputCount = count;
    q.instructionCount = count;
    q.inputs = inputs;
    q.instructions = instructions;
    q.flags = kValuesInRegisters;
    return q;
}

// RunCodeSequenceThroughProxy with the RegisterWriteSequence of the words given: true with the
// module server's answer in *result, false (nothing done) when there is no such proxy.
inline bool WriteRegistersThroughProxy(const DriverAgentServices& a, DAD_AgentState* agent, RDI_Word count,
                                       RDI_Word* inputs, RDI_Word* instructions, int* result) {
    CodeSequence request = RegisterWriteSequence(count, inputs, instructions);
    return RunCodeSequenceThroughProxy(a, agent, &request, result);
}

// Everything a driver connection is handed by the agent that opens it: the agent's services,
// the breakpoint services and what the connection's scan-chain register layer asks of the
// agent. The agent holds them (DAD_AgentState::driverServices) and outlives its connections;
// the library fills its part when it makes the agent and the agent's modules add theirs.
struct DriverServices {
    // The TAPOp client the connection's requests go through (the library's, handed down by the
    // agent core); it outlives every connection opened with it. A family's Initialise refuses to
    // open a connection without one (kNotInitialised).
    pp::tapclient::TAPOpClient* tapop = nullptr;
    DriverAgentServices agent{};
    Tarn35BreakServices breaks{};
    TAPClientAgentServices client{};
};

// Whether a connection can be opened with these services: they carry a TAPOp client.
inline bool HasTAPOpClient(const DriverServices* services) { return services != nullptr && services->tapop != nullptr; }
