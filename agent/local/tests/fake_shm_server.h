// A stand-in for the server side of the shared-memory channel, run on a thread of the test:
// like the server it creates the block (and the further request areas), the two events, the mutex "SERVER_BUSY" and the
// mutex its thread holds while it serves, waits for requests and answers each (the one committed by the holder of
// "SERVER_BUSY") through a handler. Each test sets its own POLYPROBE_INSTANCE first so that names never collide.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shm.h"
#include "protocol/tapop.h"

class FakeShmServer {
public:
    // Answers one request: the block (operation at 0, record at 4, bulk at 256). Return false
    // to stall: no reply is signalled.
    using Handler = std::function<bool(uint8_t op, uint8_t* block)>;

    explicit FakeShmServer(Handler handler) : handler_(std::move(handler)) {
        ok_ = s2c_.Create(pp::tapop::kShmServerToClientEvent, false, false) &&
              c2s_.Create(pp::tapop::kShmClientToServerEvent, false, false) && busy_.Create(pp::tapop::kShmBusyMutex) &&
              alive_.Create(pp::tapop::kShmServerAliveMutex);
        for (size_t i = 0; ok_ && i < pp::tapop::kShmAreas; ++i)
            ok_ = areas_[i].Create(pp::tapop::kShmAreaNames[i], pp::tapop::kShmBlockSize);
        if (ok_) {
            thread_ = std::thread([this] { Run(); });
            while (!serving_) std::this_thread::yield();
        }
    }
    ~FakeShmServer() { Vanish(); }
    // The thread ends as if its process had died: it never releases the mutex it holds.
    void Vanish() {
        stop_ = true;
        c2s_.Set();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<uint8_t> ops() {
        std::lock_guard l(m_);
        return ops_;
    }
    void SetStalled(bool stalled) { stalled_ = stalled; }
    // Area 0, "POLYPROBE_DATA_BUFFER", the only one in use while no client was taken over.
    uint8_t* block() { return area(0); }
    uint8_t* area(uint32_t i) { return static_cast<uint8_t*>(areas_[i].Data()); }

    // The server's probe reply with a chosen version.
    static void ProbeReply(uint8_t* b, uint8_t version) {
        b[4] = 0x55;
        b[5] = 0xAA;
        b[6] = version;
    }

private:
    void Run() {
        alive_.Lock(0);
        pp::NamedEvent::Pair(s2c_, c2s_);  // as the server's thread
        serving_ = true;
        while (!stop_) {
            if (!c2s_.WaitAndHold(50)) continue;
            if (stop_) break;
            // As the server: only the request the current holder of the turn committed, once.
            uint32_t turn = 0;
            uint32_t inArea = 0;
            if (!busy_.CommittedUnanswered(&turn, &inArea)) {
                c2s_.EndHold();
                continue;
            }
            uint8_t* b = area(inArea);
            uint8_t op = b[0];
            {
                std::lock_guard l(m_);
                ops_.push_back(op);
            }
            const bool reply = !stalled_ && handler_(op, b);
            if (reply) {
                busy_.Answer(turn);
                s2c_.Set();
            }
            c2s_.EndHold();  // the request stays signalled until it is answered
        }
    }
    Handler handler_;
    pp::NamedEvent s2c_, c2s_;
    pp::NamedLease busy_;
    pp::NamedMutex alive_;
    std::array<pp::SharedMemory, pp::tapop::kShmAreas> areas_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> serving_{false};
    std::mutex m_;
    std::vector<uint8_t> ops_;
    std::thread thread_;
};
