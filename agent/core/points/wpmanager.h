// The watchpoint and breakpoint manager of one core connection: owns every point, decides
// which go into hardware units and which become software breakpoints in target memory, and
// takes them out of the way around the agent's memory accesses.
#pragma once

#include <cstdint>

#include "agent/core/base/chip_facts.h"
#include "agent/core/base/core_caps.h"
#include "agent/drivers/dadgenop.h"
#include "agent/ppd/ppd_image.h"
#include "rdi/rdi.h"

struct BPHAL_Block;
struct DAD_AgentState;

namespace wpbp {
inline constexpr uint32_t kNoUnit = 0xFFFFFFFFu;
inline constexpr uint32_t kNoUnitNeeded = 0x0AAAAAAAu;
// Size kinds and placements of breakpoints.
enum Size : uint32_t { kSize32 = 0, kSize16 = 1, kSize8 = 2 };
enum Placement : uint32_t { kAny = 0, kPreferSoftware = 1, kSoftwareOnly = 2, kHardwareOnly = 3 };
// Access kinds of watchpoints.
enum Access : uint32_t { kReads = 0, kWrites = 1, kReadsAndWrites = 2 };
// Who holds a point (the `user` argument below): the agent itself or the debugger.
enum Holder : uint32_t { kAgentsOwn = 0, kDebuggers = 1 };
}  // namespace wpbp

// A point has a holder or two: the debugger (the points it sets through the RDI procedures) and
// the agent itself (its semihosting and vector catch breakpoints, the breakpoints of code it runs
// in debug state). Each holder has handles of its own, numbered apart: a handle of one never
// reaches a point through the other, so the debugger can neither see nor clear the agent's points.
struct WPBP_Point {
    WPBP_Point* next;
    uint32_t handle;     // the debugger's handle (RDI_PointHandle), 1 to 0xFFFFFFFE; 0: it holds none
    uint32_t ownHandle;  // the agent's own handle, 1 to 0xFFFFFFFE; 0: the agent holds none
    uint32_t kind;       // 1 breakpoint, 0 watchpoint
    uint32_t notPlaced;
    uint32_t unit;
    uint32_t address;
    uint32_t processId;
    // breakpoints
    uint32_t sizeKind;
    uint32_t placement;
    uint32_t useCount;  // uses of both holders: a use is a set not yet cleared
    uint32_t userUses;  // of them, the debugger's
    uint32_t software;
    uint32_t placingFailed;
    uint32_t placing;
    uint32_t placedAt;  // a software breakpoint in memory: where its word was placed
    uint32_t user;      // the debugger holds a use (userUses > 0)
    uint32_t asked;
    // watchpoints
    uint32_t access;
    uint32_t mask;
};

struct WPBP_State {
    DAD_AgentState* owner;
    uint32_t driverWords[2];
    DADDriverHandle driver;
    const DADGenOp* genop;
    ppd::ProcDesc procDesc;
    BPHAL_Block* bphal;
    const RDI_HostIF* display;
    uint32_t A, C, B;
    uint64_t watchUnits, comparatorUnits, breakUnits;
    uint32_t swNeedsNoUnit;
    WPBP_Point* points;
    WPBP_Point* freePoints;
    uint32_t lockedUnits;
    CoreCaps caps;  // the core's family
    uint32_t chipRevision;
    ChipFacts chip;  // the chip's errata
    uint32_t revisionBelow3;
    uint32_t revisionNotRead;
    int swRefusal;
    int hwRefusal;
    uint32_t cantSetSW;
    uint32_t cp15Area;
    uint32_t processIdFailed;
    uint32_t processIdChanged;
    uint32_t savedProcessId;
    uint32_t currentProcessId;
    uint32_t currentProcessIdKnown;
    uint32_t monitorMode;
    uint32_t comparator;     // the unit software breakpoints use (kNoUnit: none yet)
    uint32_t lastHandle;     // the debugger's handle given last (without an owner to number them)
    uint32_t lastOwnHandle;  // the agent's own handle given last
};

// Point handles are small numbers, so that a debugger may pass them in a 32-bit RDI word (the
// point status info codes do); 0 and all ones are never handles. The `user` argument of the
// operations below names the holder: 1 the debugger, 0 the agent itself. The debugger's handles
// are numbered by the owner's host (AgentHostServices::NextPointHandle), so that a handle of an
// earlier session, processor or agent, is not given again soon and answers 145 meanwhile; the
// agent's own are numbered by the manager. Watchpoints are the debugger's only.
int WPBP_Initialise(WPBP_State** out, const ppd::ProcDesc& procDesc, DAD_AgentState* owner,
                    const DADDriverHandle* driver, const DADGenOp* genop, const RDI_HostIF* display, char family,
                    uint32_t monitorMode, uint32_t word1, uint32_t word2);
void WPBP_Finalise(WPBP_State* s);

int WPBP_SetBreakpoint(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t placement, uint32_t user,
                       RDI_PointHandle* handle, uint32_t running);
int WPBP_CouldSetBreakpoint(WPBP_State* s, uint32_t address, uint32_t sizeKind, uint32_t placement, uint32_t user,
                            uint32_t running);
int WPBP_ClearBreakpoint(WPBP_State* s, RDI_PointHandle handle, uint32_t user, uint32_t running);
int WPBP_SetWatchpoint(WPBP_State* s, uint32_t access, uint32_t address, uint32_t mask, RDI_PointHandle* handle,
                       uint32_t running);
int WPBP_CouldSetWatchpoint(WPBP_State* s, uint32_t access, uint32_t address, uint32_t mask, uint32_t running);
int WPBP_ClearWatchpoint(WPBP_State* s, RDI_PointHandle handle, uint32_t running);
// The first breakpoint at the address: *handle the debugger's handle of it (all ones when only the
// agent holds it), *user whether the debugger holds it; 145 when none.
int WPBP_IsBreakpointSet(WPBP_State* s, uint32_t address, RDI_PointHandle* handle, uint32_t* user);
// By a handle of the debugger's (145 for any other).
int WPBP_GetBreakpointType(WPBP_State* s, RDI_PointHandle handle, uint32_t* hardware, uint32_t* unit);
int WPBP_GetWatchpointUnitNo(WPBP_State* s, RDI_PointHandle handle, uint32_t* unit);
int WPBP_GetBreakpointCount(WPBP_State* s, uint32_t countSoftware, uint32_t countHardware, uint32_t* count);
int WPBP_SuspendSWBreakpointsInRegion(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running);
int WPBP_SuspendHWBreakpointsInRegion(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running);
int WPBP_SuspendWatchpointsInRegion(WPBP_State* s, uint32_t start, uint32_t end, uint32_t running);
int WPBP_EnsureAllPointsSet(WPBP_State* s, uint32_t running);
int WPBP_ReapplyCurrentWptBptSettings(WPBP_State* s);
int WPBP_GetLockedPoints(WPBP_State* s, uint32_t* mask);
int WPBP_SetLockedPoints(WPBP_State* s, uint32_t mask);
int WPBP_ReadStopgateRegister(WPBP_State* s, uint32_t reg, uint32_t* value);
int WPBP_WriteStopgateRegister(WPBP_State* s, uint32_t reg, uint32_t value, uint32_t running);
void WPBP_ShowRegisters(WPBP_State* s);

// The pattern written for a software breakpoint of a size kind (0xFF for bytes).
uint32_t GetSWBreakpointPattern(const WPBP_State* s, uint32_t sizeKind);

// Puts the manager and the breakpoint hardware abstraction in the services the agent hands its
// driver connections (creation at connection open, Debugcell unit registers).
void WPBP_InstallDriverHooks(DriverServices* services);
