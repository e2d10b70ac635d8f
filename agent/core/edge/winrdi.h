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
