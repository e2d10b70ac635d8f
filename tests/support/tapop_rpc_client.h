// A small ONC RPC client of a PolyprobeServer on the loopback interface, built on the protocol's
// procedure table and codecs. Header-only: the tests that use it link the protocol library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>

#include <cstdint>

#include "protocol/tapop.h"

namespace testsupport {

class RpcClient {
public:
    explicit RpcClient(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int sock = RPC_ANYSOCK;
        clnt_ = clnttcp_create(&a, pp::tapop::kProgram, pp::tapop::kVersion, &sock, 0, 0);
    }
    ~RpcClient() {
        if (clnt_) clnt_destroy(clnt_);
    }
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;
    bool ok() const { return clnt_ != nullptr; }

    // Calls procedure `number` with the table's codecs; `out` must be freed with FreeOut.
    clnt_stat Call(uint32_t number, const void* in, void* out) {
        const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(number);
        if (clnt_ == nullptr || info == nullptr) return RPC_CANTSEND;
        timeval tv{10, 0};
        return clnt_call(clnt_, number, info->in->xdrproc, reinterpret_cast<caddr_t>(const_cast<void*>(in)),
                         info->out->xdrproc, reinterpret_cast<caddr_t>(out), tv);
    }
    // A raw call with an int argument and no decoded result.
    clnt_stat CallRaw(uint32_t number) {
        if (clnt_ == nullptr) return RPC_CANTSEND;
        int arg = 0;
        timeval tv{10, 0};
        return clnt_call(clnt_, number, reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<caddr_t>(&arg),
                         reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<caddr_t>(&arg), tv);
    }

    clnt_stat CallNull() {
        if (clnt_ == nullptr) return RPC_CANTSEND;
        timeval tv{10, 0};
        return clnt_call(clnt_, 0, VoidFilter, nullptr, VoidFilter, nullptr, tv);
    }

    // Opens a connection for `driver` on TAP `tap` (a Tarn core's chain `scanChain` selected) as
    // `debugger`: the connection id, or -1.
    int OpenConnection(uint8_t tap, const char* driver, const char* debugger, uint8_t scanChain = 1) {
        TAPOp_OpenConnectionIn open{};
        open.TAPPos = tap;
        open.numScanChains = 1;
        open.scanChains[0] = scanChain;
        open.startState = 1;
        open.IRLen = 4;
        open.intest = 0xC;
        open.SCSRlen = 4;
        open.scan_n = 2;
        pp::tapop::CopyText(open.debuggerName, sizeof open.debuggerName, debugger);
        pp::tapop::CopyText(open.driverName, sizeof open.driverName, driver);
        TAPOp_OpenConnectionOut opened{};
        if (Call(1, &open, &opened) != RPC_SUCCESS || opened.err != pp::tapop::kOk) return -1;
        return static_cast<int>(opened.connectId);
    }

private:
    static bool_t VoidFilter(XDR*, ...) { return TRUE; }
    CLIENT* clnt_ = nullptr;
};

}  // namespace testsupport
