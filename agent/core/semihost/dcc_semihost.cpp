// Comms-channel semihosting: framing of the words from the handler, the queue of words to
// it, the service thread, the console hand-over and the handler download.
#include "agent/core/semihost/dcc_semihost.h"
#include "agent/core/base/core_caps.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/host_services.h"
#include "agent/core/memory/memory.h"
#include "agent/core/semihost/semihost.h"
#include "platform/debuglog.h"

namespace {
#include "agent/core/semihost/handlers/dcc_handlers.inc"

constexpr const char* kUnexpectedText =
    "The Debug Comms Channel semihosting handler received unexpected data.\nYou may not want DCC semihosting to be "
    "enabled";

bool IsHeader(uint32_t w) { return (w & 0xFFFFFFF0u) == 0xDCC00000u; }
}  // namespace

struct IceosDccState {
    std::mutex lock;  // framing and sending fields (one writer at a time by the protocol)
    // framing
    uint32_t header = 0;
    uint32_t received = 0;
    uint32_t request[2] = {};
    uint32_t* readBuffer = nullptr;
    uint32_t expected = 0;
    uint32_t lastKind = 0;
    uint32_t resync = 1;
    uint32_t unexpected = 0;
    // sending
    std::vector<uint32_t> send;
    uint32_t sendIndex = 0;
    // The words the current request has read over the channel (as the handler sent them), from
    // a word address; emptied when a request comes and by every write. While a request is
    // served the handler only waits on the channel, so they stay what memory holds.
    uint32_t readAddress = 0;
    std::vector<uint32_t> readWords;
    // console hand-over
    std::string written;  // characters written one at a time, not yet handed over
    uint32_t kind = 0;
    int character = 0;
    char* buffer = nullptr;
    int length = 0;
    int result = 0;
    std::atomic<uint32_t> processing{0};
    std::atomic<uint32_t> served{0};
    std::atomic<bool> waitingOnTarget{false};  // in a memory access of the handler's
    std::atomic<uint32_t> wordsMoved{0};
    pp::Event frameReceived{false, false};
    pp::Event wordsSent{false, false};
    pp::Event requestPosted{false, false};
    pp::Event requestDone{false, false};
    pp::Event terminate{true, false};  // manual: every later wait sees it
    pp::Event exited{true, false};
    pp::Thread thread;
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> serviceThread{};
};

namespace {

// The record of the core's agent (null when not enabled).
IceosDccState* Dcc(const ICEOS_State* s) {
    return s != nullptr && s->agent != nullptr ? s->agent->semihost.dcc : nullptr;
}

// Waits for an event or for terminate; false when the thread is to end.
bool Await(IceosDccState* d, pp::Event& e) {
    for (;;) {
        int which = pp::WaitAny(e, d->terminate, pp::kInfinite);
        if (which == 0) return true;
        if (which == 1) return false;
    }
}

// Queues words for the handler and waits until the execution loop has passed them on.
bool SendWords(IceosDccState* d, const uint32_t* words, uint32_t count) {
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->send.assign(words, words + count);
        d->sendIndex = 0;
    }
    return Await(d, d->wordsSent);
}

void ClearFraming(IceosDccState* d) {
    std::lock_guard<std::mutex> g(d->lock);
    d->header = 0;
    d->received = 0;
    d->readBuffer = nullptr;
    d->expected = 0;
    d->lastKind = 0;
    d->send.clear();
    d->sendIndex = 0;
    d->resync = 1;
    d->unexpected = 0;
    d->written.clear();  // the thread that gathered them is stopped
    d->readWords.clear();
}

// Hands the characters the console calls gathered over as one write.
void HandOverWritten(ICEOS_State* s, IceosDccState* d);

void ServiceThread(ICEOS_State* s, IceosDccState* d) {
    d->serviceThread = std::this_thread::get_id();
    for (;;) {
        if (!Await(d, d->frameReceived)) break;
        uint32_t kind, r0, r1;
        {
            std::lock_guard<std::mutex> g(d->lock);
            kind = d->lastKind;
            r0 = d->request[0];
            r1 = d->request[1];
        }
        if (kind != dcc::kRequest) continue;
        d->processing = 1;
        d->readWords.clear();  // the program ran since the last request
        uint32_t args[4] = {};
        bool ok = true;
        if (r0 != 3 && r0 != 7 && r0 != 16 && r0 != 17 && r0 != 19) ok = ICEOS_DCCReadTarget(s, r1, args, 16, 1) >= 0;
        if (d->terminate.IsSet()) break;
        s->interrupted = 0;
        s->outputLost = 0;
        uint32_t result = ok ? ICEOS_DispatchSWI(nullptr, s, r0, args, r1) : 0xFFFFFFFFu;
        HandOverWritten(s, d);
        if (d->terminate.IsSet()) break;
        uint32_t reply[3];
        uint32_t n = 3;
        if (s->interrupted) {
            reply[0] = dcc::kInterrupted;
            n = 1;
        } else {
            reply[0] = s->outputLost ? dcc::kDoneOutputLost : dcc::kDone;
            reply[1] = 1;
            reply[2] = result;
        }
        {
            std::lock_guard<std::mutex> g(d->lock);
            d->resync = 1;
        }
        ++d->served;  // counted when the answer is queued, before the handler can take it
        if (!SendWords(d, reply, n)) break;
        d->processing = 0;
    }
    d->processing = 0;
    d->exited.Set();
}

bool StartThread(ICEOS_State* s) {
    IceosDccState* d = Dcc(s);
    d->terminate.Reset();
    d->exited.Reset();
    d->running = d->thread.Start([s, d] { ServiceThread(s, d); }, "dcc-semihost");
    return d->running;
}

// Ends the thread: terminate, then a short wait for it to say so; it is never killed. A
// thread busy in a host call ends when that call returns (the join waits for it).
void StopThread(ICEOS_State* s) {
    IceosDccState* d = Dcc(s);
    if (!d->running) return;
    d->terminate.Set();
    if (!d->exited.Wait(50)) pp::DebugLog("comms-channel semihosting thread is slow to end");
    d->thread.Join(pp::kInfinite);
    d->running = false;
    pp::SleepMs(0);
}

// The channel the semihosting operations take on the service thread.
bool ChannelServing(void* ctx) { return ICEOS_DCCThreadRunning(static_cast<const ICEOS_State*>(ctx)); }
int ChannelRead(void* ctx, uint32_t address, void* buffer, uint32_t count, int convert) {
    return ICEOS_DCCReadTarget(static_cast<ICEOS_State*>(ctx), address, buffer, count, convert);
}
int ChannelWrite(void* ctx, const void* buffer, uint32_t address, uint32_t count, int convert) {
    return ICEOS_DCCWriteTarget(static_cast<ICEOS_State*>(ctx), buffer, address, count, convert);
}
int ChannelConsole(void* ctx, uint32_t call, int character, char* buffer, int length) {
    return ICEOS_DCCHandOver(static_cast<ICEOS_State*>(ctx), call, character, buffer, length);
}

}  // namespace

bool ICEOS_DCCEnabled(const ICEOS_State* s) { return Dcc(s) != nullptr; }

bool ICEOS_DCCThreadRunning(const ICEOS_State* s) {
    // Only calls made on the service thread go over the channel; the debugger's thread (a SWI
    // stop while the handler is installed) keeps using the agent's own access.
    const IceosDccState* d = Dcc(s);
    return d != nullptr && d->running && d->serviceThread == std::this_thread::get_id();
}

int ICEOS_EnableDCCSemihosting(RDI_ModuleHandle, ICEOS_State* s) {
    if (s == nullptr || s->agent == nullptr) return RDIError_UnableToInitialise;
    DAD_AgentState* a = s->agent;
    if (a->semihost.dcc == nullptr) {
        a->semihost.dcc = new (std::nothrow) IceosDccState;
        if (a->semihost.dcc == nullptr) return RDIError_UnableToInitialise;
    }
    s->exec.toHost = ICEOS_DCCToHost;
    s->exec.toHostArg = s;
    s->exec.fromHost = ICEOS_DCCFromHost;
    s->exec.fromHostArg = s;
    a->semihost.fromHostFill = 0;
    a->semihost.fromHostSent = 0;
    ClearFraming(a->semihost.dcc);
    s->channel = IceosChannel{ChannelServing, ChannelRead, ChannelWrite, ChannelConsole, s};
    if (!StartThread(s)) {
        ICEOS_DisableDCCSemihosting(nullptr, s);
        return RDIError_UnableToInitialise;
    }
    return 0;
}

int ICEOS_DisableDCCSemihosting(RDI_ModuleHandle, ICEOS_State* s) {
    if (s == nullptr) return 0;
    if (s->exec.toHost == ICEOS_DCCToHost) {
        s->exec.toHost = nullptr;
        s->exec.toHostArg = nullptr;
    }
    if (s->exec.fromHost == ICEOS_DCCFromHost) {
        s->exec.fromHost = nullptr;
        s->exec.fromHostArg = nullptr;
    }
    if (IceosDccState* d = Dcc(s)) {
        StopThread(s);
        s->channel = IceosChannel{};
        delete d;
        s->agent->semihost.dcc = nullptr;
    }
    return 0;
}

int ICEOS_DCCSemihosting_Reset(ICEOS_State* s) {
    IceosDccState* d = Dcc(s);
    if (d == nullptr || !d->running) return 0;
    StopThread(s);
    ClearFraming(d);
    s->inHostCallback = 0;
    d->processing = 0;
    return StartThread(s) ? 0 : RDIError_UnableToInitialise;
}

void ICEOS_DCCToHost(void* state, RDI_Word word) {
    auto* s = static_cast<ICEOS_State*>(state);
    IceosDccState* d = Dcc(s);
    if (d == nullptr) return;
    bool signal = false, warn = false;
    ++d->wordsMoved;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->header == dcc::kRequest) {
            if (!IsHeader(word)) {
                d->request[d->received++] = word;
                if (d->received == 2) {
                    d->lastKind = dcc::kRequest;
                    d->header = 0;
                    signal = true;
                }
            }
        } else if (d->header == dcc::kReadData) {
            if (d->readBuffer != nullptr) {
                d->readBuffer[d->received++] = word;
                if (d->received + 1 >= d->expected) {
                    d->lastKind = dcc::kReadData;
                    d->readBuffer = nullptr;
                    d->header = 0;
                    signal = true;
                }
            }
        } else if (IsHeader(word) && (!d->resync || word == dcc::kRequest) &&
                   (word == dcc::kRequest || word == dcc::kReadData)) {
            d->header = word;
            d->received = 0;
            if (word == dcc::kRequest) d->resync = 0;
            if (word == dcc::kReadData && (d->readBuffer == nullptr || d->expected <= 1)) {
                // Nothing is expected: an empty answer completes at once.
                if (d->readBuffer != nullptr) {
                    d->lastKind = dcc::kReadData;
                    d->readBuffer = nullptr;
                    signal = true;
                }
                d->header = 0;
            }
        } else {
            ++d->unexpected;
            warn = d->unexpected == 2;
        }
    }
    if (signal) d->frameReceived.Set();
    if (warn) HostMessage(s->agent->host, s->hostif, kUnexpectedText, "Warning");
}

void ICEOS_DCCFromHost(void* state, RDI_Word* word, int* more) {
    auto* s = static_cast<ICEOS_State*>(state);
    IceosDccState* d = Dcc(s);
    *more = 0;
    if (d == nullptr) return;
    bool done = false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->sendIndex < d->send.size()) {
            *word = d->send[d->sendIndex++];
            *more = 1;
            ++d->wordsMoved;
            if (d->sendIndex == d->send.size()) {
                d->send.clear();
                d->sendIndex = 0;
                done = true;
            }
        }
    }
    if (done) d->wordsSent.Set();
}

namespace {

// Marks the service thread as waiting for the handler's memory access while it lives.
class WaitingOnTarget {
public:
    explicit WaitingOnTarget(IceosDccState* d) : d_(d) { d_->waitingOnTarget = true; }
    ~WaitingOnTarget() { d_->waitingOnTarget = false; }
    WaitingOnTarget(const WaitingOnTarget&) = delete;
    WaitingOnTarget& operator=(const WaitingOnTarget&) = delete;

private:
    IceosDccState* d_;
};

// The n words from a word address that the current request has read already; false when they
// are not all there.
bool ReadBefore(const IceosDccState* d, uint32_t address, uint32_t n, uint32_t* words) {
    const uint64_t from = (uint64_t{address} - d->readAddress) & 0xFFFFFFFFu;
    if (from % 4 != 0 || from / 4 + n > d->readWords.size()) return false;
    std::copy_n(d->readWords.begin() + static_cast<std::ptrdiff_t>(from / 4), n, words);
    return true;
}

// Asks the handler for n words from a word address and waits for them.
bool ReadOverChannel(IceosDccState* d, uint32_t address, uint32_t n, uint32_t* words) {
    {
        std::lock_guard<std::mutex> g(d->lock);
        d->readBuffer = words;
        d->expected = n + 1;
    }
    const uint32_t request[3] = {dcc::kReadRequest, address, n};
    const bool ok = SendWords(d, request, 3) && (n == 0 || Await(d, d->frameReceived));
    // The words belong to the caller: the framing must not keep pointing at them.
    std::lock_guard<std::mutex> g(d->lock);
    d->readBuffer = nullptr;
    d->expected = 0;
    return ok;
}

}  // namespace

int ICEOS_DCCReadTarget(ICEOS_State* s, uint32_t address, void* buffer, uint32_t count, int convert) {
    IceosDccState* d = Dcc(s);
    if (d == nullptr) return -1;
    const uint32_t offset = address & 3;
    const uint32_t n = (count + offset + 3) / 4;
    const uint32_t start = address & ~3u;
    std::vector<uint32_t> words(n);
    // Words this request has read already are not asked for again (a string is read in pieces
    // after its first 16 bytes came as the argument block).
    if (!ReadBefore(d, start, n, words.data())) {
        const WaitingOnTarget waiting(d);
        if (!ReadOverChannel(d, start, n, words.data())) return -1;
        d->readAddress = start;
        d->readWords = words;
    }
    DAD_AgentState* a = s->agent;
    const bool swap = a != nullptr && a->hostLittleEndian != a->ident.targetLittleEndian;
    if (convert == 0 && swap) {
        // A byte image: the words came as values; put them back in target order.
        for (auto& w : words) w = __builtin_bswap32(w);
    }
    std::memcpy(buffer, reinterpret_cast<const uint8_t*>(words.data()) + offset, count);
    return static_cast<int>(n);
}

int ICEOS_DCCWriteTarget(ICEOS_State* s, const void* buffer, uint32_t address, uint32_t count, int convert) {
    IceosDccState* d = Dcc(s);
    if (d == nullptr) return -1;
    d->readWords.clear();  // what was read may be written over
    const WaitingOnTarget waiting(d);
    DAD_AgentState* a = s->agent;
    const bool swap = a != nullptr && a->hostLittleEndian != a->ident.targetLittleEndian;
    // The bytes as they go into target memory: values (convert) become the target's order.
    std::vector<uint8_t> image(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + count);
    if (convert != 0 && swap)
        for (uint32_t i = 0; i + 4 <= count; i += 4) std::reverse(image.begin() + i, image.begin() + i + 4);
    // The handler stores whole words at word addresses: the bytes before the first word boundary
    // go one at a time, so that no byte outside the range is touched.
    const uint32_t head = std::min<uint32_t>((4 - (address & 3)) & 3, count);
    const uint32_t n = (count - head) / 4;
    auto writeByte = [&](uint32_t i) {
        const uint32_t one[3] = {dcc::kWriteByte, address + i, image[i]};
        return SendWords(d, one, 3);
    };
    for (uint32_t i = 0; i < head; ++i)
        if (!writeByte(i)) return -1;
    if (n != 0) {
        const uint32_t header[3] = {dcc::kWriteWords, address + head, n};
        if (!SendWords(d, header, 3)) return -1;
        // The words go as values, which the handler stores in the target's order.
        std::vector<uint32_t> words(n);
        std::memcpy(words.data(), image.data() + head, 4 * n);
        if (swap)
            for (auto& w : words) w = __builtin_bswap32(w);
        if (!SendWords(d, words.data(), n)) return -1;
    }
    for (uint32_t i = head + 4 * n; i < count; ++i)
        if (!writeByte(i)) return -1;
    return 0;
}

namespace {

// The most characters written one at a time that wait for their hand-over.
constexpr size_t kWrittenHeld = 256;

int HandOver(IceosDccState* d, uint32_t kind, int character, char* buffer, int length) {
    d->kind = kind;
    d->character = character;
    d->buffer = buffer;
    d->length = length;
    d->result = 0;
    d->requestPosted.Set();
    if (!Await(d, d->requestDone)) return kind == dcc::kWrite ? length : (kind == dcc::kReadC ? -1 : 0);
    return d->result;
}

void HandOverWritten(ICEOS_State*, IceosDccState* d) {
    if (d->written.empty()) return;
    HandOver(d, dcc::kWrite, 0, d->written.data(), static_cast<int>(d->written.size()));
    d->written.clear();
}

}  // namespace

// Each hand-over waits for the debugger's thread to poll the channel: characters written one at a
// time (a string written a character at a time, single characters) gather and go over as one
// write, before any other console call, once enough have gathered, and before the request is
// answered.
int ICEOS_DCCHandOver(ICEOS_State* s, uint32_t kind, int character, char* buffer, int length) {
    IceosDccState* d = Dcc(s);
    if (kind == dcc::kWriteC) {
        d->written.push_back(static_cast<char>(character));
        if (d->written.size() >= kWrittenHeld) HandOverWritten(s, d);
        return 0;
    }
    HandOverWritten(s, d);
    return HandOver(d, kind, character, buffer, length);
}

void ICEOS_DCCSemihostingPoll(ICEOS_State* s) {
    IceosDccState* d = Dcc(s);
    if (d == nullptr) return;
    if (!d->requestPosted.Wait(0)) return;
    const RDI_HostIF* h = s->hostif;
    s->inHostCallback = 1;
    switch (d->kind) {
        case dcc::kWriteC:
            if (h && h->writec) h->writec(h->hostosarg, d->character);
            break;
        case dcc::kReadC:
            d->result = h && h->readc ? h->readc(h->hostosarg) : -1;
            break;
        case dcc::kWrite:
            d->result = h && h->write ? h->write(h->hostosarg, d->buffer, d->length) : d->length;
            break;
        case dcc::kGets: {
            char* r = h && h->gets ? h->gets(h->hostosarg, d->buffer, d->length) : nullptr;
            if (r != nullptr && d->length > 0) {
                d->buffer[d->length - 1] = '\0';
                size_t n = std::strlen(d->buffer);
                if (n > 0 && d->buffer[n - 1] == '\n') d->buffer[n - 1] = '\0';
            }
            d->result = r != nullptr ? 1 : 0;
            break;
        }
        default:
            break;
    }
    s->inHostCallback = 0;
    d->requestDone.Set();
}

uint32_t ICEOS_DCCRequestsServed(const ICEOS_State* s) {
    const IceosDccState* d = Dcc(s);
    return d != nullptr ? d->served.load() : 0;
}

bool ICEOS_DCCWaitingOnTarget(const ICEOS_State* s) {
    const IceosDccState* d = Dcc(s);
    return d != nullptr && d->waitingOnTarget;
}

uint32_t ICEOS_DCCWordsMoved(const ICEOS_State* s) {
    const IceosDccState* d = Dcc(s);
    return d != nullptr ? d->wordsMoved.load() : 0;
}

int ICEOS_InHIFCallback(ICEOS_State* s, int* flag) {
    *flag = s != nullptr && s->inHostCallback ? 1 : 0;
    return 0;
}

int ICEOS_ProcessingDCCSemihostingRequest(ICEOS_State* s, int* flag) {
    const IceosDccState* d = Dcc(s);
    *flag = d != nullptr && d->processing ? 1 : 0;
    return 0;
}

int ICEOS_WasLastDCCSemihostingRequestInterrupted(ICEOS_State* s, int* flag) {
    *flag = ICEOS_DCCThreadRunning(s) && (s->interrupted || s->outputLost) ? 1 : 0;
    return 0;
}

const uint32_t* DCC_HandlerImage(bool bigEndian, bool debugCoprocessor, uint32_t* words) {
    const uint32_t* image = bigEndian ? (debugCoprocessor ? kDccHandlerBigEndianDebugCp : kDccHandlerBigEndian)
                                      : (debugCoprocessor ? kDccHandlerLittleEndianDebugCp : kDccHandlerLittleEndian);
    *words = sizeof kDccHandlerBigEndian / sizeof(uint32_t);
    return image;
}

int InstallDCCSemihostingHandler(DAD_AgentState* a, uint32_t address) {
    if (!DAD_CommsChannelForProgram(a)) return RDIError_NoDCCSemihostingHandler;
    uint32_t n = 0;
    const uint32_t* image =
        DCC_HandlerImage(!a->ident.targetLittleEndian, CoreCaps::Of(a).CommsInDebugCoprocessor(), &n);
    std::vector<uint32_t> words(image, image + n);
    ICEOS_State* os = GetOSState(a);
    const uint32_t tarn = os != nullptr ? os->tarnSwi : a->semihost.tarnSwi;
    const uint32_t wren = (os != nullptr ? os->wrenSwi : a->semihost.wrenSwi) & 0xFF;
    words[1] = tarn & 0xFFFFFF;
    words[2] = 0xDF00DF00u | wren | (wren << 16);
    if (WriteWords(a, address, reinterpret_cast<const uint8_t*>(words.data()), 4 * n, false, kAccessModeAgent) != 0)
        return RDIError_NoDCCSemihostingHandler;
    uint32_t first = 0;
    if (ReadWords(a, address, reinterpret_cast<uint8_t*>(&first), 4, false, kAccessModeAgent) != 0 || first != words[0])
        return RDIError_NoDCCSemihostingHandler;
    if (os != nullptr) os->exec.dccHandlerInstalled = 1;
    return 0;
}
