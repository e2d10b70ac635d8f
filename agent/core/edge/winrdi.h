// The agent library's exports (C linkage). In libPolyprobe.so these are the only
// visible symbols.
#pragma once

#include "rdi/rdi.h"

#define WINRDI_EXPORT extern "C" __attribute__((visibility("default")))

WINRDI_EXPORT int WinRDI_Valid_RDI_DLL(void);
WINRDI_EXPORT const char* WinRDI_Get_DLL_Description(void);
WINRDI_EXPORT void WinRDI_SetVersion(int version);
WINRDI_EXPORT int WinRDI_GetVersion(void);
WINRDI_EXPORT void WinRDI_SetProgressFunc(WinRDI_ProgressFunc func, void* arg);
WINRDI_EXPORT void WinRDI_ZeroProgressValues(void);
WINRDI_EXPORT const RDI_ProcVec* WinRDI_GetRDIProcVec(void);
WINRDI_EXPORT int WinRDI_Initialise(void* parent, RDI_ConfigPointer config);
WINRDI_EXPORT int WinRDI_Info(RDI_ConfigPointer config, unsigned code, void* arg1, void* arg2);
WINRDI_EXPORT int WinRDI_Config(RDI_ConfigPointer config, void* parent);
WINRDI_EXPORT void WinRDI_Register_Yield_Callback(WinRDI_YieldProc proc, void* arg);

// The library's TAPOp client (the library state's): rpc_initialise connects it again to the
// server named last ("localhost" before any), rpc_finalise closes its connections,
// set_rpc_timeout stores its call time-out and applies it to the handles that exist. Without a
// library state rpc_initialise answers 1 and the others do nothing.
WINRDI_EXPORT int rpc_initialise(void);
WINRDI_EXPORT void rpc_finalise(void);
WINRDI_EXPORT void set_rpc_timeout(uint32_t seconds);
