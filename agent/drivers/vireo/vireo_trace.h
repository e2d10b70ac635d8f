// The Vireo family's trace-buffer operations (family character 'S').
#pragma once

#include "agent/drivers/trace_buffer.h"

extern const TraceBufferOps Vireo_TraceBufferOps;
