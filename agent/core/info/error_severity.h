// The severity class of an error number: whether the session can go on after it.
#pragma once

#include <cstdint>

#include "rdi/rdi.h"

class AgentHostServices;

// 0, or 164 for a null error pointer. Severity: 1 the session can go on, 0 it ends,
// 2 not an agent error (or a number without text; the texts are the host's).
int GetErrorSeverity(const AgentHostServices* host, const RDI_Word* error, RDI_Word* severity);
// The severity class alone.
uint32_t ErrorSeverityOf(const AgentHostServices* host, uint32_t error);
