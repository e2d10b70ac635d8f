/*
 * Runs the engine against a simulated board inside the test process, with no server program or
 * socket. Start loads the board, brings the engine up on the window's owner thread and then points
 * the client at the given transport; Stop undoes this in reverse, client first. The in-process
 * transport still passes every request and reply through the XDR codecs, so that records are
 * checked as they would be on a wire.
 */
#include "tests/support/inprocess_board.h"

#include <cstddef>
#include <string>

#include "agent/tapclient/tapop_client_object.h"
#include "server/engine/chain_config.h"
#include "server/engine/chain_hold.h"
#include "server/engine/connections.h"
#include "server/engine/engine.h"
#include "server/engine/engine_state.h"
#include "server/engine/resets.h"
#include "server/engine/service/service.h"
#include "server/engine/startup.h"
#include "server/shell/virtual_port.h"
#include "vtarget/system.h"

namespace testsupport {

namespace {
// Replaces the engine's wait during resets, so that tests do not spend real time on it.
void NoSleep(uint32_t) {}
}  // namespace

// This board has a single TAP, so Start must be given exactly one IR length with it.
const char* const kTarn316Board =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=20000\n"
    "ram base=0 size=0x400000\n"
    "abort base=0x40000000 size=0x1000\n";

bool InProcessTransport::Call(TAPOpRole, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
                              const pp::tapop::RecordCodec& out, void* outRec) {
    // The hook sees each request before encoding, even one that fails afterwards.
    OnRequest(proc, inRec);
    std::vector<uint8_t> wire;
    if (!pp::tapop::XdrEncode(in, inRec, wire)) return false;
    // Units of max_align_t make the buffer aligned for whichever record it holds, and the extra
    // one covers the remainder of the division: 100 bytes at 16 per unit give 6 + 1 units, or 112
    // bytes.
    std::vector<std::max_align_t> args(pp::tapop::MaxRecordSize() / sizeof(std::max_align_t) + 1);
    if (!pp::tapop::XdrDecode(in, wire.data(), wire.size(), args.data())) return false;
    if (!engine_) return false;
    std::vector<uint8_t> back;
    {
        // Calls are served one at a time, and the result is encoded before the lock is released,
        // so another call cannot run the procedure in between.
        std::lock_guard<std::mutex> serving(serving_);
        void* result =
            engine::service::ServerProcedure(*engine_, proc, args.data(), engine::service::kTransportSharedMemory);
        pp::tapop::FreeRecord(in, args.data());
        if (!result || !pp::tapop::XdrEncode(out, result, back)) return false;
    }
    return pp::tapop::XdrDecode(out, back.data(), back.size(), outRec);
}

bool InProcessBoard::Start(const char* boardText, const char* boardName, const std::vector<uint8_t>& irLengths,
                           pp::tapclient::TAPOpClient& client, TAPOpTransport* transport, std::string* error) {
    vtarget::System& sys = system_;
    if (!sys.LoadBoardText(boardText, boardName, error)) return false;
    // A board text that lost its TAPs (an unread board file) would otherwise be driven as an empty
    // chain, and its tests would fail far from the cause, waiting for a core that is not there.
    if (sys.TapCount() != irLengths.size()) {
        *error = std::string(boardName) + ": the chain has " + std::to_string(sys.TapCount()) + " TAPs, " +
                 std::to_string(irLengths.size()) + " IR lengths given";
        return false;
    }
    sys.SetUnitAttached(true);
    sys.SetTargetPower(true);
    // An opener set on the board takes precedence over the one made from the simulated system.
    virtualport::Install(engine_, opener_ ? opener_ : virtualport::OpenerOf(system_));
    engine::SetResetSleeper(engine_, &NoSleep);
    engine::SetEngineThreadHooks(engine_, {});
    // The owner thread must run before the calls below, which are carried out through the window.
    window_.Start();
    uint32_t mode = 0;
    TAPOp_Error rc = window_.Call([&] { return engine::TAPOp_Initialise(engine_, 0, 0, &mode); });
    if (rc != pp::tapop::kOk) {
        *error = "TAPOp_Initialise returned " + std::to_string(pp::tapop::Code(rc));
        return false;
    }
    rc = window_.Call([&] {
        return engine::TAPOp_ConfigTAPs(engine_, static_cast<uint32_t>(irLengths.size()), irLengths.data(), 0, nullptr);
    });
    if (rc != pp::tapop::kOk) {
        *error = "TAPOp_ConfigTAPs returned " + std::to_string(pp::tapop::Code(rc));
        return false;
    }
    // Another kind of transport gives null here and is routed without being bound to the engine.
    if (auto* inProcess = dynamic_cast<InProcessTransport*>(transport)) inProcess->Bind(engine_);
    Route(&client, transport);
    return true;
}

void InProcessBoard::Stop() {
    // The client is detached first, so it sends nothing more through this transport while the
    // engine is taken down.
    Route(nullptr, nullptr);
    for (uint32_t id = 0; id < engine::kMaxConnections; ++id)
        if (engine_.state().connections[id].InUse()) engine::TAPOp_CloseConnection(engine_, id);
    engine::ClearSelectedConnection(engine_);
    // Finalising goes through the window, so it has to come before the window stops.
    window_.Call([this] { return engine::TAPOp_Finalise(engine_); });
    window_.Stop();
    engine::SetResetSleeper(engine_, nullptr);
}

void InProcessBoard::Route(pp::tapclient::TAPOpClient* client, TAPOpTransport* transport) {
    // The previous client loses its transport before it is forgotten; with two nulls this is all
    // that happens.
    if (client_ != nullptr) client_->SetTransportForTesting(nullptr);
    client_ = client;
    if (client_ != nullptr) client_->SetTransportForTesting(transport);
}

}  // namespace testsupport
