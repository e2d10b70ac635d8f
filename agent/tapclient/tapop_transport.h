// The seam between the TAPOp wrappers and the wire. The client's wire chooses per call between
// the shared-memory channel and the RPC handle of the caller's role; tests install a fake on the
// client (TAPOpClient::SetTransportForTesting) that records the requests and answers with canned
// replies, and that may forward to the wire (TAPOpClient::Wire) to count the real traffic.
#pragma once

#include <cstdint>

#include "protocol/tapop.h"

enum class TAPOpRole {
    Main,         // every request of the debugger's thread
    MacroBuffer,  // TAPOp_FillMacroBuffer (download thread)
    Ping,         // TAPOp_PingServer (keep-alive thread)
    Temporary,    // TAPOp_GetDriverDetails (a client of its own for the one call)
};

class TAPOpTransport {
public:
    virtual ~TAPOpTransport() = default;
    // False when nothing can carry a request of this procedure and role (no RPC handle and
    // no shared-memory route): the wrapper fails at once with 19.
    virtual bool Available(TAPOpRole role, uint32_t procedure) = 0;
    // Sends the request record and decodes the reply into outRec (zeroed). False when no
    // reply came; on true the caller releases outRec's counted arrays (FreeRecord).
    virtual bool Call(TAPOpRole role, uint32_t procedure, const pp::tapop::RecordCodec& in, const void* inRec,
                      const pp::tapop::RecordCodec& out, void* outRec) = 0;
};
