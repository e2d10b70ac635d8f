// What the test capture library was asked; read through its export CaptureTest_Record.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

struct CaptureTestRecord {
    int openAgentCalls, closeAgentCalls, openCalls, closeCalls;
    unsigned openType;
    RDI_AgentHandle closedAgent;
    RDI_ModuleHandle openedModule, closedModule, lastInfoHandle;
    unsigned lastInfoCode;
    int openAgentResult, openResult;  // what its open agent and open answer (0)
    int tracing;
    int controlSequence[8];  // 10 stop, 11 start, 0x608, 0x609, 0x60B in call order
    int controlCount;
    RDI_Word logLevel, severityAsked;
    uint32_t controllerCapabilities;
    int versionSet;
    int raisedOnThread;
};

typedef CaptureTestRecord* (*CaptureTest_Record_Proc)(void);
