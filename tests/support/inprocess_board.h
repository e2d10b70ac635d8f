// Shared fixture pieces for the in-process end-to-end tests: the agent's TAPOp client talks to the
// server's own procedures through an XDR round trip (as on the wire, without a socket), and the
// engine runs those procedures on a virtual board.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tapop_transport.h"
#include "server/engine/engine.h"
#include "server/shell/virtual_port.h"
#include "tests/support/headless_window.h"
#include "vtarget/cores/registration.h"
#include "vtarget/system.h"

namespace testsupport {

// Requests travel as XDR images into the server procedures and back. A test that records the
// traffic overrides OnRequest, which sees every request before it is encoded. As over the
// shared-memory channel, one request at a time is served and its reply copied out before the
// next: the reply lies in the transport's one result record, which the next call overwrites.
class InProcessTransport : public TAPOpTransport {
public:
    bool Available(TAPOpRole, uint32_t) override { return true; }
    bool Call(TAPOpRole, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override;

    // The engine whose procedures the requests reach (InProcessBoard::Start binds its own).
    void Bind(engine::Engine& eng) { engine_ = &eng; }

protected:
    virtual void OnRequest(uint32_t /*proc*/, const void* /*inRec*/) {}

private:
    engine::Engine* engine_ = nullptr;
    std::mutex serving_;  // a request, from its procedure to its copied-out reply
};

// One Tarn316 core on TAP 0 with 4 MiB of RAM at 0 and an aborting region at 0x40000000.
extern const char* const kTarn316Board;

// The virtual board, the engine on a headless window and the TAPOp client routed to the engine.
class InProcessBoard {
public:
    // Loads the board text (whose chain must have one TAP per IR length), attaches and powers it, binds the engine to
    // the virtual unit (through the opener given to SetDriverOpener, if any), starts the engine with reset sleeps
    // skipped, initialises it, configures one TAP per IR length and routes `client` (the test's, which outlives the
    // board's run) through transport. On failure says why in *error and returns false.
    bool Start(const char* boardText, const char* boardName, const std::vector<uint8_t>& irLengths,
               pp::tapclient::TAPOpClient& client, TAPOpTransport* transport, std::string* error);
    // Detaches the client, closes every connection left open, finalises and stops the engine.
    void Stop();
    // From now on `client` (null: none) goes through transport, in place of the client routed so
    // far (which must still exist), e.g. when the client routed is about to go.
    void Route(pp::tapclient::TAPOpClient* client, TAPOpTransport* transport);

    // Before Start: the engine opens the virtual unit through `opener` (a test that wraps the
    // handle of System()'s unit).
    void SetDriverOpener(virtualport::DriverOpener opener) { opener_ = std::move(opener); }

    engine::HeadlessWindow& Window() { return window_; }
    engine::Engine& Engine() { return engine_; }
    // The virtual board behind the engine's port (its test hooks and views).
    vtarget::System& System() { return system_; }

private:
    vtarget::System system_{vcores::CoreBoardKit()};  // made before the engine, gone after it
    engine::Engine engine_;
    engine::HeadlessWindow window_{engine_};
    virtualport::DriverOpener opener_;
    pp::tapclient::TAPOpClient* client_ = nullptr;  // routed to the engine between Start and Stop
};

}  // namespace testsupport
