// Chain auto-detection: adaptive clocking, the total IR length, the TAPs and their IR lengths,
// each TAP's IDCODE and device name, and for known cores the coprocessor and trace probes. The
// result is written as a TAP configuration file ("AUTOCONF.CFG") that the shell then loads like any
// other configuration file.
//
// The window's command, one run at a time, on the thread the window runs its engine work on (its
// notices are queued for the window thread, which keeps running). A run holds the hardware
// section except for a one-second pause after the chain has been measured, during which protocol
// threads may run.
#pragma once

#include <cstdint>
#include <string>

#include "server/engine/engine_state.h"

namespace engine {

class Engine;

inline constexpr const char* kAutoconfFileName = "AUTOCONF.CFG";

// Results of Autodetect_config.
inline constexpr int kAutodetectOk = 0;
inline constexpr int kAutodetectCannotCreate = 1;
inline constexpr int kAutodetectFailed = 2;  // the file holds the reason
inline constexpr int kAutodetectPowerOff = 3;
inline constexpr int kAutodetectUnknownUnit = 4;
inline constexpr int kAutodetectResetFailed = 5;

// normal non-zero: detect at normal speed; 0: at 20 kHz.
int Autodetect_config(Engine& eng, const char* path, int normal);

// Takes and clears the flag that a run has just written the file (the configuration reader reads
// it to switch core identification on).
bool Autodetect_TakeFileWritten(Engine& eng);

// The steps, callable on their own inside the hardware section (TAPs in Select-DR-Scan).
int Autodetect_TotalIRLength(Engine& eng);
uint32_t Autodetect_ReadIDCODE(Engine& eng, int tapIndex);
// Fills the IR offset and IR length tables and the count; 0, or kAutodetectFailed with the reason
// written to the open output file (when there is one).
int Autodetect_IRLengths(Engine& eng, int totalIRLength, int* count);
int Autodetect_ProbeMarlin(Engine& eng, int tapIndex, int totalIRBits, int numTAPs);
int Autodetect_ProbeIEU(Engine& eng, int tapIndex, int totalIRBits, int numTAPs, int* count);
int Autodetect_ProbeKRX(Engine& eng, int tapIndex, int totalIRBits, int numTAPs, std::string* size);

}  // namespace engine
