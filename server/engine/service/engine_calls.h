// The body of each server procedure: one per row of the procedure table, named after the row's Id.
// A body reads the argument record, calls the procedure's engine operation and fills the result
// record the dispatcher zeroed; the call's context names the caller's transport for the bodies
// whose results live in an area of that transport's own. engine_calls.cpp holds the bodies that call one
// engine operation (the one place the service reaches into the engine's operations);
// procedures.cpp holds the service's own (3, 4, 21, 32 and 34).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/tapop.h"

namespace engine {
class Engine;
}  // namespace engine

namespace engine::service {

// Where one call's results go: its result records (its own, and the one of the macro run a
// buffered run makes) and a macro run's result block. A transport that gives each call its own lets
// calls, macro runs included, run in the gaps of another's macro run without touching its results;
// without one, a call's results live in its transport's areas (ProtocolState).
struct CallAreas {
    static constexpr size_t kRecordBytes = 64;
    alignas(16) unsigned char record[kRecordBytes] = {};
    alignas(16) unsigned char nestedRecord[kRecordBytes] = {};
    // Cleared by a macro run as far as it may write (a call's own, on its stack: most calls need
    // none of it).
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
    uint32_t block[pp::tapop::kMaxResultWords];
};

// What a body knows of its call besides the records: the engine that serves it, the caller's
// transport (kTransportRPC or kTransportSharedMemory, service.h) and the caller's peer key
// (peers.h), which every engine operation on a connection checks the connection's owner against
// (empty: the engine's own caller, any connection). Whatever else a body comes to need from its
// caller joins it here, so the bodies' signatures stay as they are.
struct CallContext {
    Engine& eng;
    int transport;
    std::string_view peer{};
    // The bytes of a macro run's block the engine may read: all of it, but for a buffered run,
    // whose block is the filled part of a macro buffer padded to whole words. A call's own: calls of
    // other clients run in the gaps of a run and must not see it.
    uint32_t runBlockBytes = 0xFFFFFFFFu;
    // The call's own result areas; null: its transport's.
    CallAreas* areas = nullptr;
    // The record is the nested one (the macro run of a buffered run).
    bool nested = false;
};

// The argument and result arguments are named by the codec names of the row.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PP_SERVE_DECLARE(n, Id, Name, In, Out, ...) \
    void Serve_##Id(const pp::tapop::wire::In& a, pp::tapop::wire::Out& r, const CallContext& call);
PP_TAPOP_PROCEDURES(PP_SERVE_DECLARE)
#undef PP_SERVE_DECLARE

// The engine's macro run behind procedures 21 and 32 for the caller `peer`. blockLen: bytes of the
// run block the engine may read; result: capacity bytes; produced: bytes written.
TAPOp_Error Engine_RunMacro(Engine& eng, const TAPOp_RunMacroIn& a, uint32_t blockLen, uint8_t* result,
                            uint32_t capacity, uint32_t* produced, uint32_t* lineError, uint32_t* loopError,
                            std::string_view peer = {});
// The filled bytes of a connection's macro buffer; false for a bad buffer number or for a connection
// that is not open or not `peer`'s.
bool Engine_MacroBuffer(Engine& eng, uint8_t connectId, uint32_t bufferNo, std::vector<uint8_t>* bytes,
                        std::string_view peer = {});

// Offset of the err field in the result record of a procedure (0 for a bare TAPOp_Error).
size_t ResultErrorOffset(uint32_t number);

}  // namespace engine::service
