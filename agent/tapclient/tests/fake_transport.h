// A recording fake of the TAPOp transport: every request is kept as its procedure number and
// XDR image, and answered by a handler (or with error 0). It serves the client it is given.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "agent/tapclient/tapop_transport.h"

class FakeTransport : public TAPOpTransport {
public:
    // Fill out (zeroed) for the procedure; return false for "no reply".
    using Handler = std::function<bool(uint32_t procedure, const void* in, void* out)>;
    struct Call {
        TAPOpRole role;
        uint32_t procedure;
        std::vector<uint8_t> xdr;
        const pp::tapop::RecordCodec* in = nullptr;
        const pp::tapop::RecordCodec* out = nullptr;
    };

    // Every request of `client` goes through the fake while it lives.
    explicit FakeTransport(pp::tapclient::TAPOpClient& client) : client_(client) {
        client_.SetTransportForTesting(this);
    }
    ~FakeTransport() override { client_.SetTransportForTesting(nullptr); }

    bool available = true;
    Handler handler;
    std::vector<Call> calls;

    bool Available(TAPOpRole, uint32_t) override { return available; }
    bool Call(TAPOpRole role, uint32_t procedure, const pp::tapop::RecordCodec& in, const void* inRec,
              const pp::tapop::RecordCodec& out, void* outRec) override {
        struct Call c {
            role, procedure, {}, &in, &out
        };
        pp::tapop::XdrEncode(in, inRec, c.xdr);
        calls.push_back(std::move(c));
        std::memset(outRec, 0, out.size);
        return handler ? handler(procedure, inRec, outRec) : true;
    }

    template <class T>
    T Decoded(size_t i) const {
        T rec{};
        pp::tapop::XdrDecode(calls.at(i).xdr.data(), calls.at(i).xdr.size(), rec);
        return rec;
    }
    std::vector<uint32_t> procedures() const {
        std::vector<uint32_t> p;
        for (const auto& c : calls) p.push_back(c.procedure);
        return p;
    }

private:
    pp::tapclient::TAPOpClient& client_;
};
