// A small ONC RPC server for the TAPOp program, run on a thread of the test: TCP on a loopback
// port, registered without the port mapper (and never removed from it), answering each
// procedure through a handler with canned replies. One instance at a time per process (the RPC
// service state is global).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/tapop.h"

class FakeRpcServer {
public:
    // in/out are the decoded argument and a zeroed result record of the procedure; counted
    // arrays the handler puts into out must be malloc'ed (they are released after the reply).
    // Return false to send no reply at all.
    using Handler = std::function<bool(uint32_t procedure, const void* in, void* out)>;

    struct Call {
        uint32_t procedure;
        std::vector<uint8_t> xdr;  // the argument as it arrived
    };

    explicit FakeRpcServer(Handler handler) : handler_(std::move(handler)) {
        Current() = this;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        port_ = ntohs(sin.sin_port);
        listener_ = svctcp_create(fd, 0, 0);
        if (!listener_ || !svc_register(listener_, pp::tapop::kProgram, pp::tapop::kVersion, &Dispatch, 0)) return;
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeRpcServer() { Stop(); }

    uint16_t port() const { return port_; }
    bool ok() const { return thread_.joinable(); }

    std::vector<Call> calls() {
        std::lock_guard l(m_);
        return calls_;
    }
    std::vector<uint32_t> procedures() {
        std::vector<uint32_t> p;
        for (const Call& c : calls()) p.push_back(c.procedure);
        return p;
    }
    size_t Count(uint32_t procedure) {
        size_t n = 0;
        for (uint32_t p : procedures()) n += p == procedure;
        return n;
    }
    template <class T>
    bool Decode(const Call& c, T& rec) {
        return pp::tapop::XdrDecode(c.xdr.data(), c.xdr.size(), rec);
    }

    // Clients must have closed their handles first; their connections are reaped before the
    // listener goes.
    void Stop() {
        if (!thread_.joinable()) return;
        uint32_t t0 = pp::MonotonicMs();
        while (pp::MonotonicMs() - t0 < 100) pp::SleepMs(10);
        stop_ = true;
        thread_.join();
        // The program stays in this process's dispatch table (the next fake registers the same
        // dispatcher again): svc_unregister would also remove the program from this computer's
        // port mapper, taking a real server's registration away from the tests that look it up.
        if (listener_) svc_destroy(listener_);
        listener_ = nullptr;
        Current() = nullptr;
    }

private:
    static FakeRpcServer*& Current() {
        static FakeRpcServer* s = nullptr;
        return s;
    }

    void Run() {
        while (!stop_) {
            std::vector<pollfd> fds(svc_pollfd, svc_pollfd + svc_max_pollfd);
            int n = poll(fds.data(), fds.size(), 10);
            if (n > 0) svc_getreq_poll(fds.data(), n);
        }
    }

    static void Dispatch(svc_req* rq, SVCXPRT* xprt) {
        FakeRpcServer* self = Current();
        uint32_t proc = static_cast<uint32_t>(rq->rq_proc);
        if (proc == 0) {
            svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
            return;
        }
        const pp::tapop::ProcedureInfo* info = pp::tapop::FindProcedure(proc);
        if (!self || !info) {
            svcerr_noproc(xprt);
            return;
        }
        std::unique_ptr<uint64_t[]> in(new uint64_t[info->in->size / 8 + 2]());
        std::unique_ptr<uint64_t[]> out(new uint64_t[info->out->size / 8 + 2]());
        if (!svc_getargs(xprt, info->in->xdrproc, reinterpret_cast<char*>(in.get()))) {
            svcerr_decode(xprt);
            return;
        }
        {
            Call c{proc, {}};
            pp::tapop::XdrEncode(*info->in, in.get(), c.xdr);
            std::lock_guard l(self->m_);
            self->calls_.push_back(std::move(c));
        }
        if (self->handler_(proc, in.get(), out.get()))
            svc_sendreply(xprt, info->out->xdrproc, reinterpret_cast<char*>(out.get()));
        svc_freeargs(xprt, info->in->xdrproc, reinterpret_cast<char*>(in.get()));
        pp::tapop::FreeRecord(*info->out, out.get());
    }

    Handler handler_;
    SVCXPRT* listener_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<Call> calls_;
};
