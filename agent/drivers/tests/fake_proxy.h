// A stand-in for the debugger's module server registered as the agent's RDI proxy, for the
// drivers' tests: it keeps every code-sequence request with the calling-proxy flag seen during
// the call, and answers with the result given. One per test program (the hooks are plain
// functions).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "agent/drivers/agent_services.h"
#include "rdi/rdi.h"

namespace fakeproxy {

struct FakeProxy {
    RDI_ProcVec vector{};
    uint32_t codeSequences = 1;
    int answer = 0;
    int callingFlag = 0;
    struct Request {
        CodeSequence q;
        std::vector<RDI_Word> inputs, instructions;
        int flagDuringCall;
        RDI_ModuleHandle handle;
        unsigned code;
    };
    std::vector<Request> requests;
};

inline FakeProxy g_proxy;

inline const RDI_ModuleHandle kHandle = RDI_MAKE_HANDLE(0x5150);

inline int ProxyInfo(RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    const auto* q = reinterpret_cast<const CodeSequence*>(arg1);
    FakeProxy::Request r{*q, {}, {}, g_proxy.callingFlag, mh, code};
    r.inputs.assign(q->inputs, q->inputs + q->inputCount);
    r.instructions.assign(q->instructions, q->instructions + q->instructionCount);
    g_proxy.requests.push_back(r);
    EXPECT_EQ(arg2, nullptr);
    return g_proxy.answer;
}

// A fresh proxy, registered through the agent hooks of `services`.
inline void Install(DriverServices& services) {
    g_proxy = FakeProxy{};
    g_proxy.vector.info = ProxyInfo;
    services.agent.getRDIProxy = [](DAD_AgentState*, const RDI_ProcVec** v, RDI_ModuleHandle* mh, uint32_t* cs) {
        *v = &g_proxy.vector;
        *mh = kHandle;
        *cs = g_proxy.codeSequences;
    };
    services.agent.callingRDIProxy = [](DAD_AgentState*, int value) {
        const int old = g_proxy.callingFlag;
        g_proxy.callingFlag = value;
        return old;
    };
}

// The request a driver writes registers with: `count` transfers in System mode with the values in
// registers, nothing read back, handed to the proxy's info 0x741 with the flag set around it.
inline void ExpectRegisterWrite(const FakeProxy::Request& r, const std::vector<RDI_Word>& inputs,
                                const std::vector<RDI_Word>& instructions) {
    EXPECT_EQ(r.code, 0x741u);
    EXPECT_EQ(r.handle, kHandle);
    EXPECT_EQ(r.flagDuringCall, 1);
    EXPECT_EQ(g_proxy.callingFlag, 0);
    EXPECT_EQ(r.q.accessKind, 2u);
    EXPECT_EQ(r.q.coprocessorKind, 1u);
    EXPECT_EQ(r.q.processorMode, 31u);
    EXPECT_EQ(r.q.outputCount, 0u);
    EXPECT_EQ(r.q.flags, 1u);
    EXPECT_EQ(r.q.reserved[0], 0u);
    EXPECT_EQ(r.q.reserved[1], 0u);
    EXPECT_EQ(r.inputs, inputs);
    EXPECT_EQ(r.instructions, instructions);
}

// `call` (a unit write) succeeds by handing the proxy exactly one such request.
template <typename Call>
void ExpectOneRegisterWrite(Call&& call, const std::vector<RDI_Word>& inputs,
                            const std::vector<RDI_Word>& instructions) {
    g_proxy.requests.clear();
    ASSERT_EQ(call(), DriverStatus::kOk);
    ASSERT_EQ(g_proxy.requests.size(), 1u);
    ExpectRegisterWrite(g_proxy.requests[0], inputs, instructions);
}

}  // namespace fakeproxy
