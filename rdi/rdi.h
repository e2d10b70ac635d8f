/*
 * rdi/rdi.h - the RDI 1.5 / 1.5.1 interface as this system uses it.
 *
 * One header shared by the debug agent (libPolyprobe.so), agentmux, the trace
 * router and rdihost.  Every record that older builds passed as 32-bit words
 * has pointer-width slots here: the procedure vector, the host interface, the
 * module descriptions, the debug-state record and the SORDI table.  Sizes are
 * always taken with sizeof, never written as byte counts.
 *
 * The header is plain C so that any host or plug-in can include it.
 */
#ifndef POLYPROBE_RDI_RDI_H
#define POLYPROBE_RDI_RDI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Basic types                                                              */
/* ------------------------------------------------------------------------ */

/* A 32-bit target word (addresses, register values, info words). */
typedef uint32_t RDI_Word;

/* Handles are pointer-width.  The agent's fixed module handles are small
 * integer patterns stored in a pointer; owners of a vector may equally hand
 * out real addresses (agentmux does). */
typedef struct RDI_OpaqueAgent* RDI_AgentHandle;
typedef struct RDI_OpaqueModule* RDI_ModuleHandle;
typedef void* RDI_PointHandle;
typedef void* RDI_ThreadHandle;

/* The debugger-owned configuration tree (clx toolconf); opaque here. */
typedef struct hashblk* RDI_ConfigPointer;

/* The module handles of the agent (fixed values). */
#define RDI_MAKE_HANDLE(v) ((RDI_ModuleHandle)(uintptr_t)(v))
#define MH_AGENT ((RDI_AgentHandle)(uintptr_t)0xA6E7A6E7u) /* the agent itself */
#define MH_TARN_CORE RDI_MAKE_HANDLE(0xAAAAAAAAu)          /* the Tarn core */
#define MH_MARLIN RDI_MAKE_HANDLE(0x99999999u)             /* the Marlin coprocessor */
#define MH_KRX RDI_MAKE_HANDLE(0x55555555u)                /* the KRX trace macrocell */
#define MH_VR_TRACE RDI_MAKE_HANDLE(0x7B41C0D5u)           /* the Vireo trace buffer */
#define MH_SDM_CORE RDI_MAKE_HANDLE(0x5D35D35Du)           /* the core as the module server sees it */

/* RDI versions negotiated through WinRDI_SetVersion / WinRDI_GetVersion. */
#define RDI_VERSION_150 150
#define RDI_VERSION_151 151

/* ------------------------------------------------------------------------ */
/* Host interface                                                           */
/* ------------------------------------------------------------------------ */

/* Message styles and answers of the host's message callback.
 * Style: low byte = buttons, bits 8..10 = icon. */
enum {
    RDIMsg_OK = 0,
    RDIMsg_OKCancel = 1,
    RDIMsg_YesNo = 2,
    RDIMsg_YesNoCancel = 3,
    RDIMsg_RetryCancel = 4,
    RDIMsg_AbortRetryIgnore = 5,
    RDIMsg_StatusText = 6,
    RDIMsg_IconExclamation = 0x100,
    RDIMsg_IconInformation = 0x200,
    RDIMsg_IconQuestion = 0x300,
    RDIMsg_IconStop = 0x400
};
enum {
    RDIAnswer_None = -1,  /* no answer (OK included), or nothing was shown */
    RDIAnswer_Status = 0, /* a status text was shown */
    RDIAnswer_Cancel = 1,
    RDIAnswer_Yes = 2,
    RDIAnswer_No = 3,
    RDIAnswer_Abort = 4,
    RDIAnswer_Retry = 5,
    RDIAnswer_Ignore = 6
};

typedef void (*RDI_Hif_DbgPrint)(void* arg, const char* format, va_list ap);
typedef void (*RDI_Hif_DbgPause)(void* arg);
typedef void (*RDI_Hif_WriteC)(void* arg, int c);
typedef int (*RDI_Hif_ReadC)(void* arg);
typedef int (*RDI_Hif_Write)(void* arg, const char* buffer, int length);
typedef char* (*RDI_Hif_GetS)(void* arg, char* buffer, int length);
typedef void (*RDI_Hif_Reset)(void* arg);
typedef int (*RDI_Hif_Message)(void* arg, const char* text, int style);

/*
 * The debugger's host interface.  The positions are fixed (word n below is
 * field n); a null callback is one the host does not offer.
 *   word 0  dbgprint   log callback, printf style: (dbgarg, format, va_list)
 *   word 1  dbgpause   (dbgarg)
 *   word 2  dbgarg     argument of dbgprint and dbgpause
 *   word 3  writec     semihosting console: write one character (hostosarg, c)
 *   word 4  readc      semihosting console: read one character, -1 at end (hostosarg)
 *   word 5  write      console write (hostosarg, text, length) -> characters NOT written
 *   word 6  gets       console line read (hostosarg, buffer, size) -> buffer or null
 *   word 7  hostosarg  argument of writec, readc, write and gets
 *   word 8  reset      the target was reset (resetarg)
 *   word 9  resetarg
 *   word 10 message    user message (messagearg, text, style) -> answer code
 *   word 11 messagearg
 */
typedef struct RDI_HostIF {
    RDI_Hif_DbgPrint dbgprint;
    RDI_Hif_DbgPause dbgpause;
    void* dbgarg;
    RDI_Hif_WriteC writec;
    RDI_Hif_ReadC readc;
    RDI_Hif_Write write;
    RDI_Hif_GetS gets;
    void* hostosarg;
    RDI_Hif_Reset reset;
    void* resetarg;
    RDI_Hif_Message message;
    void* messagearg;
} RDI_HostIF;

/* ------------------------------------------------------------------------ */
/* Module descriptions, debug state, name lists, code sequences             */
/* ------------------------------------------------------------------------ */

struct RDI_ProcVec;

/*
 * One module of an agent (info RDIInfo_Modules / RDIInfo_SubModules).
 * A name field holding exactly "'" means the full name is the text that
 * longName points to; the pointer has a field of its own (never squeezed into
 * the name bytes).
 */
typedef struct RDI_ModuleDesc {
    char type[8]; /* not terminated when full */
    char name[8]; /* not terminated when full */
    const struct RDI_ProcVec* rdi;
    RDI_ModuleHandle handle;
    const char* longName; /* used when name is exactly "'" */
} RDI_ModuleDesc;

/* The debug-state record the agent hands to the module server. */
typedef struct RDI_DbgState {
    uintptr_t size;                   /* 16, kept for compatibility; not read */
    const RDI_ModuleDesc* controller; /* the agent itself: empty type, name "PPB" */
    const RDI_ModuleDesc* core;       /* type "TARN", name "TARN" */
    void* loader;                     /* the agent's own library loader */
} RDI_DbgState;

/* A list of heap names handed out by the module server (and given back to it). */
typedef struct RDI_NameList {
    uint32_t count;
    char** names;
} RDI_NameList;

/* One register access the module server asks the agent to run (info 0x741). */
typedef struct CodeSequence {
    RDI_Word accessKind;
    RDI_Word coprocessorKind;
    RDI_Word processorMode;
    RDI_Word inputCount;
    RDI_Word outputCount;
    RDI_Word instructionCount;
    RDI_Word* inputs;
    RDI_Word* outputs;
    RDI_Word* instructions;
    RDI_Word flags;
    RDI_Word reserved[2];
} CodeSequence;

/* One register of a described module (info RDISDM_GetRegisterArray); the strings
 * belong to the module server and live as long as its agent. */
typedef struct RDIRegisterEntry {
    RDI_Word reserved;
    RDI_Word index; /* the number CPUread and CPUwrite take */
    RDI_Word width; /* bits */
    RDI_Word flags; /* RDIRegister_* */
    const char* name;
    const char* description;
    const char* bank;    /* or null */
    const char* display; /* display-type name, or null */
} RDIRegisterEntry;
#define RDIRegister_Readable 1u
#define RDIRegister_Writable 2u
#define RDIRegister_HasDwarf 32u

/* Info codes of described modules. */
#define RDISDM_GetRegisterArray 0x730     /* arg1 -> count, arg2 -> const RDIRegisterEntry* */
#define RDISDM_GetDisplayTypes 0x733      /* arg1 -> count, arg2 -> const char* const* */
#define RDISDM_GetTargetDescription 0x734 /* arg1 -> const RDI_TargetDescription* */
#define RDISDM_GetDwarfNumber 0x735       /* arg1 -> position in the array, arg2 -> DWARF number */

/* The target as the module server describes it (info RDISDM_GetTargetDescription). */
typedef struct RDI_TargetDescription {
    uintptr_t size;
    const char* processor;
    const char* revision;
    const char* board;
    const char* core;
    const char* coreRevision;
    const char* options;
} RDI_TargetDescription;

/* ------------------------------------------------------------------------ */
/* The procedure vector                                                     */
/* ------------------------------------------------------------------------ */

typedef int (*RDI_OpenAgentProc)(RDI_AgentHandle* agent, unsigned type, RDI_ConfigPointer config,
                                 const RDI_HostIF* hostif, RDI_DbgState* dbg_state);
typedef int (*RDI_CloseAgentProc)(RDI_AgentHandle agent);
typedef int (*RDI_OpenProc)(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
                            RDI_DbgState* dbg_state);
typedef int (*RDI_CloseProc)(RDI_ModuleHandle mh);
typedef int (*RDI_ReadProc)(RDI_ModuleHandle mh, RDI_Word source, void* dest, unsigned* nbytes, unsigned type);
typedef int (*RDI_WriteProc)(RDI_ModuleHandle mh, const void* source, RDI_Word dest, unsigned* nbytes, unsigned type);
typedef int (*RDI_CPUReadProc)(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, RDI_Word* state);
typedef int (*RDI_CPUWriteProc)(RDI_ModuleHandle mh, unsigned mode, uint32_t mask, const RDI_Word* state);
typedef int (*RDI_CPReadProc)(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, RDI_Word* state);
typedef int (*RDI_CPWriteProc)(RDI_ModuleHandle mh, unsigned cpnum, uint32_t mask, const RDI_Word* state);
typedef int (*RDI_SetBreakProc)(RDI_ModuleHandle mh, RDI_Word address, unsigned type, RDI_Word bound,
                                RDI_ThreadHandle thread, RDI_PointHandle* handle);
typedef int (*RDI_ClearBreakProc)(RDI_ModuleHandle mh, RDI_PointHandle handle);
typedef int (*RDI_SetWatchProc)(RDI_ModuleHandle mh, RDI_Word address, unsigned type, unsigned datatype, RDI_Word bound,
                                RDI_ThreadHandle thread, RDI_PointHandle* handle);
typedef int (*RDI_ClearWatchProc)(RDI_ModuleHandle mh, RDI_PointHandle handle);
typedef int (*RDI_ExecuteProc)(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, RDI_PointHandle* handle);
typedef int (*RDI_StepProc)(RDI_AgentHandle agent, RDI_ModuleHandle* mh, int stop_others, unsigned ninstr,
                            RDI_PointHandle* handle);
/* arg1 and arg2 point at 32-bit words for most codes; codes that pass a
 * pointer or a callback pass it as the argument itself. */
typedef int (*RDI_InfoProc)(RDI_ModuleHandle mh, unsigned type, RDI_Word* arg1, RDI_Word* arg2);
typedef int (*RDI_PointInquiryProc)(RDI_ModuleHandle mh, RDI_Word* address, unsigned type, unsigned datatype,
                                    RDI_Word* bound);
typedef const RDI_NameList* (*RDI_NamesProc)(void);
typedef int (*RDI_ErrMessProc)(RDI_AgentHandle agent, char* buf, int buflen, int errnum);
typedef void (*RDI_UnusedProc)(void);

#define RDI_PROCVEC_NAME_LENGTH 12
#define RDI_PROCVEC_SLOTS 26

/* A 12-byte NUL-padded name and 26 slots in the RDI order. */
typedef struct RDI_ProcVec {
    char rditypename[RDI_PROCVEC_NAME_LENGTH];
    RDI_OpenAgentProc openagent;       /* 0 */
    RDI_CloseAgentProc closeagent;     /* 1 */
    RDI_OpenProc open;                 /* 2 */
    RDI_CloseProc close;               /* 3 */
    RDI_ReadProc read;                 /* 4 */
    RDI_WriteProc write;               /* 5 */
    RDI_CPUReadProc CPUread;           /* 6 */
    RDI_CPUWriteProc CPUwrite;         /* 7 */
    RDI_CPReadProc CPread;             /* 8 */
    RDI_CPWriteProc CPwrite;           /* 9 */
    RDI_SetBreakProc setbreak;         /* 10 */
    RDI_ClearBreakProc clearbreak;     /* 11 */
    RDI_SetWatchProc setwatch;         /* 12 */
    RDI_ClearWatchProc clearwatch;     /* 13 */
    RDI_ExecuteProc execute;           /* 14 */
    RDI_StepProc step;                 /* 15 */
    RDI_InfoProc info;                 /* 16 */
    RDI_PointInquiryProc pointinquiry; /* 17 */
    RDI_UnusedProc unused18;           /* 18: not provided by this system */
    RDI_UnusedProc unused19;           /* 19 */
    RDI_UnusedProc unused20;           /* 20 */
    RDI_NamesProc boardnames;          /* 21: module server only */
    RDI_NamesProc cpunames;            /* 22: module server only */
    RDI_ErrMessProc errmess;           /* 23 */
    RDI_UnusedProc unused24;           /* 24 */
    RDI_UnusedProc unused25;           /* 25 */
} RDI_ProcVec;

/* ------------------------------------------------------------------------ */
/* The SORDI table (module server plug-ins)                                 */
/* ------------------------------------------------------------------------ */

typedef int (*SORDI_ValidProc)(void);
typedef void (*SORDI_SetVersionProc)(int version);
typedef int (*SORDI_GetVersionProc)(void);
typedef const RDI_ProcVec* (*SORDI_GetRDIProcVecProc)(void);
typedef int (*SORDI_InitialiseProc)(const char** error, RDI_ConfigPointer config);
typedef void (*WinRDI_YieldProc)(void* arg);
/* The trace-ready callback a debugger registers with info RDITrace_SetReadyProc (arg1 the
 * callback, arg2 its argument): handle points to the module's handle, state is the event. */
typedef void (*RDITrace_ReadyProc)(const RDI_ModuleHandle* handle, void* arg, int state);
typedef void (*SORDI_RegisterYieldProc)(WinRDI_YieldProc proc, void* arg);
typedef int (*SORDI_InfoProc)(RDI_ConfigPointer config, unsigned code, void* arg1, void* arg2);

/* Words in order: size, reserved, Valid, SetVersion, GetVersion, reserved,
 * GetRDIProcVec, Initialise, Register_Yield_Callback, reserved, reserved, Info.
 * size holds sizeof(SORDI_ProcVec). */
typedef struct SORDI_ProcVec {
    uintptr_t size;
    uintptr_t reserved1;
    SORDI_ValidProc Valid_RDI_DLL;
    SORDI_SetVersionProc SetVersion;
    SORDI_GetVersionProc GetVersion;
    uintptr_t reserved5;
    SORDI_GetRDIProcVecProc GetRDIProcVec;
    SORDI_InitialiseProc Initialise;
    SORDI_RegisterYieldProc Register_Yield_Callback;
    uintptr_t reserved9;
    uintptr_t reserved10;
    SORDI_InfoProc Info;
} SORDI_ProcVec;

typedef const SORDI_ProcVec* (*QuerySORDIProc)(void);

/* SORDI info codes. */
#define SORDIInfo_ControllerCapabilities 0x1000
#define SORDIInfo_ListCapabilities 0x1004
#define SORDIInfo_PeripheralNames 0x1005
#define SORDIInfo_FreeNameList 0x1006
#define SORDIInfo_BoardNames 0x1007

/* ------------------------------------------------------------------------ */
/* WinRDI exports of an agent library                                       */
/* ------------------------------------------------------------------------ */

/* The progress function receives a pointer to this record. */
typedef struct WinRDI_ProgressInfo {
    void* arg;
    uint32_t bytesRead;
    uint32_t bytesWritten;
} WinRDI_ProgressInfo;
typedef void (*WinRDI_ProgressFunc)(WinRDI_ProgressInfo* info, uint32_t counter, uint32_t count);

typedef int (*WinRDI_Valid_RDI_DLL_Proc)(void);
typedef const char* (*WinRDI_Get_DLL_Description_Proc)(void);
typedef void (*WinRDI_SetVersion_Proc)(int version);
typedef int (*WinRDI_GetVersion_Proc)(void);
typedef void (*WinRDI_SetProgressFunc_Proc)(WinRDI_ProgressFunc func, void* arg);
typedef void (*WinRDI_ZeroProgressValues_Proc)(void);
typedef const RDI_ProcVec* (*WinRDI_GetRDIProcVec_Proc)(void);
typedef int (*WinRDI_Initialise_Proc)(void* parent, RDI_ConfigPointer config);
typedef int (*WinRDI_Info_Proc)(RDI_ConfigPointer config, unsigned code, void* arg1, void* arg2);
typedef int (*WinRDI_Config_Proc)(RDI_ConfigPointer config, void* parent);
typedef void (*WinRDI_Register_Yield_Callback_Proc)(WinRDI_YieldProc proc, void* arg);

/* The comms-channel callbacks a host registers with RDICommsChannel_ToHost and
   RDICommsChannel_FromHost (arg1 the procedure, null to unregister; arg2 its argument). While the
   core runs, each word the core writes goes to the to-host procedure; the from-host procedure is
   asked for words to send to the core until it answers *valid = 0. Both are called on the
   debugger's thread, from the execution loop. */
typedef void (*RDICCProc_ToHost)(void* arg, RDI_Word data);
typedef void (*RDICCProc_FromHost)(void* arg, RDI_Word* data, int* valid);

/* WinRDI_Info codes. */
#define WinRDIInfo_ControllerCapabilities 0x1000 /* arg1 -> capability word */
#define WinRDIInfo_TargetCapabilities 0x1001     /* arg1, arg2 -> two words */
#define WinRDIInfo_EmbedConfigPage 0x1002

/* Controller capability bits (WinRDI_Info 0x1000). */
#define RDICapability_KRXTrace 1u
#define RDICapability_SDM 2u
#define RDICapability_Trace 4u
#define RDICapability_APC 8u
#define RDICapability_TraceCapture 16u
#define RDICapability_Multiprocessor 32u
/* The host offers channel viewers (the agent starts the user's viewers when the debugger
   connects); hosts known by their program name offer them without saying so. */
#define RDICapability_ChannelViewers 64u

/* ------------------------------------------------------------------------ */
/* Open types, point types                                                  */
/* ------------------------------------------------------------------------ */

#define RDIOpen_Reopen 0x1u           /* bit 0: warm re-open */
#define RDIOpen_BigEndian 0x4u        /* bit 2: host asks for a big-endian target */
#define RDIOpen_ByteSexFromAgent 0x8u /* bit 3: the agent reports the byte order */
#define RDIOpen_Bit4 0x10u
#define RDIOpen_MonitorMode 0x10000u

/* Breakpoint / watchpoint comparison types (low four bits), modifiers. */
#define RDIPoint_EQ 0u
#define RDIPoint_GT 1u
#define RDIPoint_GE 2u
#define RDIPoint_LT 3u
#define RDIPoint_LE 4u
#define RDIPoint_IN 5u
#define RDIPoint_OUT 6u
#define RDIPoint_MASK 7u
#define RDIPoint_16Bit 0x10u
#define RDIPoint_Conditional 0x20u
#define RDIPoint_AltSize 0x100u
#define RDIPoint_PlacementMask 0x600u

/* Watchpoint data types. */
#define RDIWatch_ByteRead 0x01u
#define RDIWatch_HalfRead 0x02u
#define RDIWatch_WordRead 0x04u
#define RDIWatch_ByteWrite 0x08u
#define RDIWatch_HalfWrite 0x10u
#define RDIWatch_WordWrite 0x20u

/* Register modes of CPUread / CPUwrite. */
#define RDIMode_Curr 255u

/* ------------------------------------------------------------------------ */
/* RDI error numbers used by this system                                   */
/* ------------------------------------------------------------------------ */

#define RDIError_NoError 0
/* Stops at a caught exception vector (and at a SWI the target handles itself). */
#define RDIError_UndefinedInstruction 2
#define RDIError_SoftwareInterrupt 3
#define RDIError_PrefetchAbort 4
#define RDIError_DataAbort 5
#define RDIError_AddressException 6
#define RDIError_IRQ 7
#define RDIError_FIQ 8
#define RDIError_Reset 10
#define RDIError_UnableToInitialise 129
#define RDIError_WrongByteSex 130
#define RDIError_IllegalInstruction 133
#define RDIError_BadCPUStateSetting 134
#define RDIError_UnknownCoPro 135            /* no such coprocessor, or none described */
#define RDIError_UnknownCoProState 136       /* a register the coprocessor description lacks */
#define RDIError_CoProStateNotAccessible 137 /* not readable (or writable), or no such variant */
#define RDIError_BadPointType 138            /* a watchpoint access kind the agent does not know */
#define RDIError_UnimplementedType 139
#define RDIError_BadAccessType 141 /* an access size not offered, or unaligned outside image mode */
#define RDIError_BreakpointReached 143
#define RDIError_WatchpointAccessed 144
#define RDIError_NoSuchPoint 145 /* the point handle is not known */
#define RDIError_UserInterrupt 147
#define RDIError_NoMorePoints 148 /* no unit or room left for the point */
#define RDIError_BadRDILevel 149
#define RDIError_BufferFull 153 /* more than the buffer (or the agent's area) holds */
#define RDIError_OutOfStore 154
#define RDIError_PointLockFailed 156 /* the points could not be placed with the unit locked */
#define RDIError_NoSuchHandle 160
#define RDIError_ConflictingPoint 161  /* a point at the address already, or a size not offered */
#define RDIError_SemihostingFailed 162 /* a semihosting call could not be served */
#define RDIError_ProgramExited 163
#define RDIError_BadValue 164
#define RDIError_NotAllowedWhilstExecuting 166
#define RDIError_BadFormat 167
#define RDIError_Executing 168 /* also: control released while the core runs */
#define RDIError_ExecutingLittleEndian 169
#define RDIError_ExecutingBigEndian 170
#define RDIError_ProxyCallInProgress 171
#define RDIError_NotExecuting 173     /* a comms-channel exchange needs a running core */
#define RDIError_SignalInHostCall 203 /* stop or release asked while a host call is served */
#define RDIError_LittleEndian 240
#define RDIError_BigEndian 241
#define RDIError_BadPointLocks 253        /* a lock mask naming units that cannot be unlocked */
#define RDIError_UnimplementedMessage 254 /* the call or code is not offered */
#define RDIError_UnknownInfoCode 255      /* an info code not known to the answering module */
/* Numbers of 256 and more are the agent's own; their texts come from errmess. */
#define RDIError_AgentBase 256
#define RDIError_SemihostingRunTimeError 268
#define RDIError_TargetStackOverflow 269
#define RDIError_TargetDivideByZero 270
#define RDIError_TargetOSRequestFailed 271
#define RDIError_AgentTooOldForPpd 284
#define RDIError_CommsChannelInUse 291
#define RDIError_NoDCCSemihostingHandler 293 /* also: no comms channel to use */
#define RDIError_NoVectorCatchBreaks 294
#define RDIError_RestartCodeNotLoaded 297
#define RDIError_DataAbortFault 300 /* a data abort whose text can give the fault registers */
#define RDIError_MisalignedBreakpoint 302
#define RDIError_ClosedWhileExecuting 303

/* ------------------------------------------------------------------------ */
/* Info codes                                                               */
/* ------------------------------------------------------------------------ */

enum {
    RDIInfo_Target = 0,
    RDIInfo_Points = 1,
    RDIInfo_Step = 2,
    RDIInfo_MMU = 3,
    RDIInfo_DownLoad = 4,
    RDIInfo_SemiHosting = 5,
    RDIInfo_CoPro = 6,
    RDIInfo_Stopgate = 7,
    RDIMemory_Access = 8,
    RDIMemory_Map = 9,
    RDISet_CPUSpeed = 10,
    RDIRead_Clock = 12,
    RDIInfo_Memory_Stats = 13,
    RDIConfig_Count = 14,
    RDIConfig_Nth = 15,
    RDISet_PollProc = 16,
    RDIInfo_CanTargetExecute = 20,
    RDIInfo_SetTopMem = 21,
    RDIInfo_AgentEndianess = 22,
    RDIInfo_CanAckHeartbeat = 23,
    RDIInfo_HeartbeatInterval = 24,
    RDIInfo_PacketTimeout = 25,
    RDIInfo_AddTimeoutFunc = 26,
    RDIInfo_RemTimeoutFunc = 27,
    RDIInfo_Modules = 28,
    RDIInfo_Modifiable = 29,
    RDIInfo_GetClockSpeed = 30,
    RDIInfo_MovableVectors = 31,
    RDIInfo_CP15CacheSelection = 32,
    RDIInfo_CP15CurrentMemoryArea = 33,
    RDIInfo_SafeNonVectorAddress = 34,
    RDIInfo_CanForceSystemReset = 35,
    RDIInfo_ForceSystemReset = 36,
    RDIInfo_IOBitsSupported = 37,
    RDIInfo_SetIOBits = 38,
    RDIInfo_GetIOBits = 39,
    RDISemiHosting_DCC = 40,
    RDIInfo_SynchronizationControl = 41,
    RDIInfo_AllowStopping = 42,
    RDISignal_ReleaseControl = 43,
    RDIInfo_SetProxy = 45,
    RDIInfo_SetCodeSequences = 46,
    RDIInfo_AllowedWhilstExecuting = 50,
    RDIInfo_InfoAllowedWhilstExecuting = 51,
    RDIInfo_SubModules = 56,
    RDIInfo_ChipRevision = 57,
    RDIInfo_ErrorSeverity = 58,
    RDIPointStatus_Watch = 128,
    RDIPointStatus_Break = 129,
    RDISignal_Stop = 256,
    RDIVector_Catch = 384,
    RDISemiHosting_SetState = 385,
    RDISemiHosting_GetState = 386,
    RDISemiHosting_SetVector = 387,
    RDISemiHosting_GetVector = 388,
    RDIStopgate_GetLocks = 389,
    RDIStopgate_SetLocks = 390,
    RDIInfo_GetLoadSize = 391,
    RDICommsChannel_ToHost = 392,
    RDICommsChannel_FromHost = 393,
    RDICallCC_ToHost = 394,
    RDICallCC_FromHost = 395,
    RDICallCC_Reset = 396,
    RDISemiHosting_SetTarnSWI = 400,
    RDISemiHosting_GetTarnSWI = 401,
    RDISemiHosting_SetWrenSWI = 402,
    RDISemiHosting_GetWrenSWI = 403,
    RDIInfo_GetSafeNonVectorAddress = 404,
    RDIInfo_SetSafeNonVectorAddress = 405,
    RDIInfo_GetVectorAddress = 406,
    RDIInfo_SetVectorAddress = 407,
    RDIInfo_GetCP15CacheSelected = 408,
    RDIInfo_SetCP15CacheSelected = 409,
    RDIInfo_GetCP15CurrentMemoryArea = 410,
    RDIInfo_SetCP15CurrentMemoryArea = 411,
    RDISemiHosting_GetDCCHandlerAddress = 412,
    RDISemiHosting_SetDCCHandlerAddress = 413,
    RDIInfo_GetCPAccessCodeAddress = 414,
    RDIInfo_SetCPAccessCodeAddress = 415,
    RDIInfo_GetTarn5RestartCodeAddress = 416,
    RDIInfo_SetTarn5RestartCodeAddress = 417,
    RDICycles = 512,
    RDIErrorP = 513,
    RDIRequestCyclesDesc = 514,
    RDISet_Cmdline = 768,
    RDISet_RDILevel = 769,
    RDISet_Thread = 770,
    RDIInfo_AckByteSex = 771,
    RDIInfo_ByteSex = 772,
    RDISet_ByteSex = 773,
    RDIInfo_DescribeCoPro = 1024,
    RDIInfo_RequestCoProDesc = 1025,
    RDIProfile_Stop = 1280,
    RDIProfile_Start = 1281,
    RDIProfile_WriteMap = 1282,
    RDIProfile_ReadMap = 1283,
    RDIProfile_ClearCounts = 1284,
    RDIInfo_Trace = 1536,
    RDITrace_Format = 1537,
    RDITrace_Control = 1538,
    RDITrace_BufferExtent = 1539,
    RDITrace_GetBlockSize = 1540,
    RDITrace_SetTriggerPosition = 1541,
    RDITrace_SetReadyProc = 1542,
    RDITrace_Read = 1543,
    RDIInfo_Properties = 1792,
    RDIProperty_RequestGroups = 1793,
    RDIProperty_RequestDescriptions = 1794,
    RDIProperty_GetAsNumeric = 1795,
    RDIProperty_GetAsString = 1796,
    RDIProperty_SetAsNumeric = 1797,
    RDIProperty_SetAsString = 1798,
    RDI_GetPropertyDisplayDetails = 1799,
    RDIInfo_ExecutionStateCallback = 1824,
    RDIInfo_RequestExecutionState = 1825,
    RDIInfo_AllowSpontaneousExecution = 1826,
    RDIInfo_SelfDescribingModules_FirstInfo = 1840,
    RDIInfo_SelfDescribingModules_LastInfo = 1855,
    RDIInfo_CodeSequence_FirstInfo = 1856,
    RDICodeSequence_Query = 0x740,
    RDICodeSequence_Execute = 0x741,
    RDIInfo_CodeSequence_LastInfo = 1871,
    RDIInfo_Log = 2048,
    RDIInfo_SetLog = 2049,
    RDIInfo_RequestReset = 2304,
    RDIInfo_SetProcessID = 2560,
    RDIInfo_LoadStart = 2561,
    RDIInfo_LoadEnd = 2562,
    RDIInfo_GeneralPurpose = 2563,
    RDIInfo_CapabilityRequest = 32768,
    RDIInfo_ReadClock = 32786,
    RDIInfo_SemiHostingSetTarnSWI = 33168,
    RDIInfo_SemiHostingGetTarnSWI = 33169,
    RDIInfo_SemiHostingSetWrenSWI = 33170,
    RDIInfo_SemiHostingGetWrenSWI = 33171,
    RDIInfo_RequestCyclesDesc = 33282,
    RDIInfo_CustomLoad = 35329,
    RDIInfo_CanDoGeneralPurpose = 35331
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* POLYPROBE_RDI_RDI_H */
