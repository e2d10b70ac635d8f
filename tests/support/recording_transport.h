// The in-process transport that keeps what the client asked for: one record per request (the
// procedure and the fields tests look at), counts over them, a procedure that can be left without
// an answer, and a hook a test may set at any time. Requests come from every thread that talks to
// the server (the download thread's fills and the keep-alive thread's pings included); the record
// and the hook are safe to use from all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/inprocess_board.h"

namespace testsupport {

class RecordingTransport : public InProcessTransport {
public:
    struct Request {
        uint32_t proc = 0;
        uint8_t macroNo = 0;   // macro definitions and runs (direct and buffered)
        uint8_t bufferNo = 0;  // buffer fills and buffered runs
        uint32_t nTimes = 0;   // macro runs (direct and buffered)
        uint64_t tdi = 0;      // Tarn DR writes: the 40 bits written,
        uint8_t offset = 0;    // the window offset they are written at
        uint8_t len = 0;       // and the scan length
    };
    using Hook = std::function<void(uint32_t proc, const void* inRec)>;

    bool Call(TAPOpRole role, uint32_t proc, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override;

    // Requests of `proc` get no answer from now on (0: every request is answered again).
    void LeaveUnanswered(uint32_t proc);
    // The hook sees every request (procedure number and argument record) before the server runs
    // it, on the thread that makes the call. An empty hook removes it.
    void SetOnRequest(Hook hook);

    // A copy of the requests recorded since the start or the last Clear, in the order made.
    std::vector<Request> Requests() const;
    // Requests of one procedure; definitions and runs of one macro.
    int Count(uint32_t proc) const;
    int Definitions(uint8_t macroNo) const;
    int Runs(uint8_t macroNo) const;
    void Clear();

protected:
    void OnRequest(uint32_t proc, const void* inRec) override;

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    uint32_t unanswered_ = 0;
    std::shared_ptr<const Hook> hook_;
};

}  // namespace testsupport
