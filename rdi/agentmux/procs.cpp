// The module server's RDI procedures on its three kinds of handle, its three vectors and the
// SORDI table with its info codes and the name caches.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "rdi/agentmux/server.h"

namespace agentmux {

namespace {

// Two bits of the open type carry the byte order: 8 leaves the choice to the agent, 4 asks for
// big-endian, and any other value is taken as little-endian.
constexpr unsigned kByteOrderMask = 0xC;
constexpr unsigned kByteOrderFromAgent = 8;
constexpr unsigned kByteOrderBig = 4;
constexpr unsigned kReopen = 1;
constexpr RDI_Word kTargetInfo = 0x80000;
constexpr int kNotOpen = 128;
constexpr int kCannotRun = RDIError_IllegalInstruction;  // the controller cannot run the sequence
constexpr int kMessageError = 666;                       // the text is the agent's (errmess)
constexpr int kSordiVersion = 151;

// The record that stands in for an agent whose open failed: the agent itself is freed, its
// error text stays for errmess.
// The module's edge: its RDI procedures hold its state.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
ServerAgent g_failedOpen;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
RDI_NameList g_cpuNames{};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
RDI_NameList g_boardNames{};

// Reads the magic word before anything is known about the handle, so a non-null pointer must lead
// to readable memory. The pointer must be that of the Handle base, which is why OpenAgent and Fail
// cast to Handle* before they hand one out.
Handle* AsHandle(const void* h) {
    auto* handle = static_cast<Handle*>(const_cast<void*>(h));
    return handle != nullptr && handle->magic == kHandleMagic ? handle : nullptr;
}
template <typename T>
T* As(const void* h, int kind) {
    // The kind has to match before the cast down, since the static_cast itself checks nothing. A
    // null, foreign or wrong-kind handle comes back as null, which the procedures turn into
    // RDIError_NoSuchHandle.
    Handle* handle = AsHandle(h);
    return handle != nullptr && handle->kind == kind ? static_cast<T*>(handle) : nullptr;
}

// The way back into the agent: the processor's vector, else the controller's; always with the
// processor's module handle.
const RDI_ProcVec* ControllerVector(const Handle* h, RDI_ModuleHandle* mh) {
    // A processor counts here only when it has a vector of its own. Otherwise the controller's
    // vector is used, still with the processor's handle, or with null when there is no processor.
    // The result can be null, so callers test it before use.
    const RDI_ModuleDesc* d = h->processor != nullptr && h->processor->rdi != nullptr ? h->processor : h->controller;
    *mh = h->processor != nullptr ? h->processor->handle : nullptr;
    return d != nullptr ? d->rdi : nullptr;
}

bool ByteOrderFromAgent(unsigned type) { return (type & kByteOrderMask) == kByteOrderFromAgent; }

// The two byte-order codes are answers and not failures: a caller that left the order to the agent
// learns it from the return value. For type 8 and a big-endian agent the result is
// RDIError_BigEndian; for type 4 it is 0.
int OpenResult(unsigned type, bool bigEndian) {
    if (!ByteOrderFromAgent(type)) return 0;
    return bigEndian ? RDIError_BigEndian : RDIError_LittleEndian;
}

// Runs on each successful CloseAgent, so a list obtained from CpuNames or AllBoardNames must not
// be used after an agent is closed.
void EmptyNameCaches() {
    DestroyNameList(&g_cpuNames);
    DestroyNameList(&g_boardNames);
}

// Gives the caller a handle that still works with errmess and closeagent after the real agent is
// gone. There is one such record for the whole module, so a later failed open replaces the text of
// an earlier one.
int Fail(RDI_AgentHandle* handle, ServerAgent* agent, const std::string& text) {
    g_failedOpen.errorText = text;
    delete agent;
    *handle = reinterpret_cast<RDI_AgentHandle>(static_cast<Handle*>(&g_failedOpen));
    return kMessageError;
}

int OpenAgent(RDI_AgentHandle* handle, unsigned type, RDI_ConfigPointer config, const RDI_HostIF* hostif,
              RDI_DbgState* dbg) {
    if (handle == nullptr) return RDIError_NoSuchHandle;
    // A reopen keeps the existing agent and its settings. It creates nothing and does not look at
    // the configuration; it just reports the byte order fixed at the first open.
    if ((type & kReopen) != 0) {
        auto* agent = As<ServerAgent>(*handle, kAgentHandle);
        return OpenResult(type, agent != nullptr && agent->bigEndian);
    }
    // Progress text is on unless the configuration turns it off; with no configuration at all it
    // is on as well.
    const bool verbose = config != nullptr ? ToolConf_DLookupBool(config, "VERBOSE", 1) != 0 : true;
    auto* agent = new (std::nothrow) ServerAgent;
    *handle = reinterpret_cast<RDI_AgentHandle>(static_cast<Handle*>(agent));
    // The handle has already been set to null at this point, so the caller is not left with an old
    // value.
    if (agent == nullptr) return RDIError_UnableToInitialise;
    agent->hostif = hostif;
    agent->verbose = verbose;
    if (ByteOrderFromAgent(type)) {
        // Just the first letter of BYTESEX matters: "B", "big" and "Big" give big-endian, while a
        // missing entry or any other letter gives little-endian.
        const char* sex = config != nullptr ? ToolConf_Lookup(config, "BYTESEX") : nullptr;
        agent->bigEndian = sex != nullptr && (sex[0] == 'b' || sex[0] == 'B');
    } else {
        agent->bigEndian = (type & kByteOrderMask) == kByteOrderBig;
    }
    // This setting is written by SordiInfo when the controller's capabilities are reported, so
    // that call has to come before openagent and use the same configuration. Without it no modules
    // are opened here and the open still succeeds.
    if (config != nullptr && ToolConf_DLookupBool(config, "AGENTMUX_CONTROLLER_USES_SDM", 0) != 0) {
        std::string error = OpenModules(agent, config, dbg);
        // The agent is deleted inside Fail, so nothing may touch it after this return.
        if (!error.empty()) return Fail(handle, agent, error);
    }
    if (!agent->modules.empty()) {
        // Builds a quoted list for the banner: the first name adds 'A', a second one adds a comma,
        // a space and 'B', giving 'A', 'B'.
        std::string names;
        for (const RDI_ModuleDesc& d : agent->modules)
            names += (names.empty() ? "'" : ", '") + FullModuleName(&d) + "'";
        Progress(agent, Banner("") + names + "\n");
    }
    return OpenResult(type, agent->bigEndian);
}

int CloseAgent(RDI_AgentHandle handle) {
    auto* agent = As<ServerAgent>(handle, kAgentHandle);
    if (agent == nullptr) return RDIError_NoSuchHandle;
    // The shared failure record has static storage and must survive its close, so it is exempt
    // from the delete.
    if (agent != &g_failedOpen) delete agent;
    EmptyNameCaches();
    return 0;
}

// Opening a module sends nothing to the controller. It sets the flag that ModuleInfo tests before
// it answers the register, display and DWARF requests.
int OpenModule(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer, const RDI_HostIF*, RDI_DbgState*) {
    auto* module = As<ServerModule>(mh, kModuleHandle);
    if (module == nullptr) return RDIError_NoSuchHandle;
    module->open = true;
    return OpenResult(type, module->agent->bigEndian);
}

// The register and display arrays stay built when a module closes, so opening it again reuses
// them.
int CloseModule(RDI_ModuleHandle mh) {
    auto* module = As<ServerModule>(mh, kModuleHandle);
    if (module == nullptr) return RDIError_NoSuchHandle;
    module->open = false;
    return 0;
}

// Works as OpenModule does, but on the APC handle, whose byte order comes from the agent that owns
// it.
int ApcOpen(RDI_ModuleHandle mh, unsigned type, RDI_ConfigPointer, const RDI_HostIF*, RDI_DbgState*) {
    auto* apc = As<ApcHandle>(mh, kApcHandle);
    if (apc == nullptr) return RDIError_NoSuchHandle;
    apc->open = true;
    return OpenResult(type, apc->owner->bigEndian);
}

int ApcClose(RDI_ModuleHandle mh) {
    auto* apc = As<ApcHandle>(mh, kApcHandle);
    if (apc == nullptr) return RDIError_NoSuchHandle;
    apc->open = false;
    return 0;
}

// On entry *arg1 is the room in the caller's array, on return the number of modules. A caller can
// pass 0 to learn the count and call again with a large enough array in arg2.
int AgentInfo(ServerAgent* agent, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (code == RDIInfo_Target) {
        if (arg1 != nullptr) *arg1 = kTargetInfo;
        return 0;
    }
    if (code != RDIInfo_Modules && code != RDIInfo_SubModules) return RDIError_UnimplementedMessage;
    if (arg1 == nullptr) return 0;
    auto* out = reinterpret_cast<RDI_ModuleDesc*>(arg2);
    // With APC in use the agent shows a single module, the APC handle's own descriptor, whatever
    // the module list holds.
    if (agent->apc) {
        if (out != nullptr && *arg1 != 0) out[0] = agent->apcHandle.desc;
        *arg1 = 1;
        return 0;
    }
    const auto count = static_cast<RDI_Word>(agent->modules.size());
    if (*arg1 != 0 && out != nullptr) {
        // Copies what fits. With room for 2 and 3 modules, two descriptors are written, the result
        // is RDIError_BufferFull and *arg1 stays 2.
        const RDI_Word n = std::min(*arg1, count);
        std::copy_n(agent->modules.begin(), n, out);
        if (n < count) return RDIError_BufferFull;
    }
    *arg1 = count;
    return 0;
}

// Built on first need and then kept, because callers hold pointers into the array and the display
// types are made from it. The revision used is the one ValidateRevision gives at that first call.
void BuildRegisterArray(ServerModule* m) {
    if (m->registerArrayBuilt) return;
    m->rdiRegisters = CreateRDIRegisterArray(m->registers, ValidateRevision(m->agent));
    m->registerArrayBuilt = true;
}

// Answers with the vector that may be used while the target runs. Register access goes through
// code sequences, so the full vector is offered only if the controller says it accepts them during
// execution. Every doubtful case returns 0 with the vector that lacks CPUread and CPUwrite, which
// is stored first for that reason.
int AllowedWhilstExecuting(ServerModule* m, RDI_Word* arg1) {
    if (arg1 == nullptr) return RDIError_UnimplementedMessage;
    auto** out = reinterpret_cast<const RDI_ProcVec**>(arg1);
    *out = &agentmux_rdi_none_awe;
    RDI_ModuleHandle mh = nullptr;
    const RDI_ProcVec* v = ControllerVector(m, &mh);
    if (v == nullptr || v->info == nullptr) return 0;
    // Starts as null so that a controller which reports success without storing a vector is caught
    // by the test below.
    const RDI_ProcVec* running = nullptr;
    if (v->info(mh, RDIInfo_AllowedWhilstExecuting, reinterpret_cast<RDI_Word*>(&running), nullptr) != 0) return 0;
    if (running == nullptr || running->info == nullptr) return 0;
    // The question goes to the vector for the running state, not to the ordinary one, and the info
    // code being asked about is passed by address.
    RDI_Word code = RDIInfo_CodeSequence_FirstInfo;
    if (running->info(mh, RDIInfo_InfoAllowedWhilstExecuting, &code, nullptr) == 0) *out = &agentmux_rdi;
    return 0;
}

// The target and running-state requests are answered even before the module is opened. The
// register, display and DWARF requests need an open module, as does any code not listed, which
// yields kNotOpen while closed.
int ModuleInfo(ServerModule* m, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    switch (code) {
        case RDIInfo_Target:
            if (arg1 != nullptr) *arg1 = kTargetInfo;
            return 0;
        case RDIInfo_AllowedWhilstExecuting:
            return AllowedWhilstExecuting(m, arg1);
        case RDIInfo_SubModules:
            return RDIError_UnimplementedMessage;
        case RDISDM_GetRegisterArray:
            if (arg1 == nullptr) return 0;
            if (!m->open) return kNotOpen;
            BuildRegisterArray(m);
            *arg1 = static_cast<RDI_Word>(m->rdiRegisters.size());
            // The caller gets a pointer into the module's own array, not a copy; it must not free
            // it and may use it only while the module exists.
            if (arg2 != nullptr) *reinterpret_cast<const RDIRegisterEntry**>(arg2) = m->rdiRegisters.data();
            return 0;
        case RDISDM_GetDisplayTypes:
            if (!m->open) return kNotOpen;
            if (arg1 == nullptr || arg2 == nullptr) return RDIError_NoSuchHandle;
            if (!m->displaysBuilt) {
                // The display types are made from the register array, so that must exist first,
                // even if the caller has not asked for it.
                BuildRegisterArray(m);
                m->displays = CreateRDIDisplayTypeArray(m->agent->tree->root, m->rdiRegisters);
                m->displaysBuilt = true;
            }
            *arg1 = static_cast<RDI_Word>(m->displays.size());
            *reinterpret_cast<const char* const**>(arg2) = m->displays.data();
            return 0;
        case RDISDM_GetDwarfNumber: {
            if (!m->open) return kNotOpen;
            if (arg1 == nullptr || arg2 == nullptr) return RDIError_NoSuchHandle;
            // Only positions of the array info 0x730 built are answered.
            if (!m->registerArrayBuilt || *arg1 >= m->rdiRegisters.size()) return RDIError_UnimplementedMessage;
            // The position counts entries of the array given to the caller. The entry's index
            // leads back to the module's own register list, where the DWARF number is kept; the
            // two numberings need not agree.
            const RDIRegisterEntry& e = m->rdiRegisters[*arg1];
            if ((e.flags & RDIRegister_HasDwarf) == 0) return RDIError_UnimplementedMessage;
            *arg2 = static_cast<RDI_Word>(m->registers[e.index].dwarf);
            return 0;
        }
        default:
            return m->open ? RDIError_UnimplementedMessage : kNotOpen;
    }
}

// Serves both agent and module handles, as one vector is used for the two. APC handles are turned
// away because they have ApcInfo in their own vector.
int Info(RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    Handle* h = AsHandle(mh);
    if (h == nullptr || h->kind == kApcHandle) return RDIError_NoSuchHandle;
    if (h->kind == kAgentHandle) return AgentInfo(static_cast<ServerAgent*>(h), code, arg1, arg2);
    return ModuleInfo(static_cast<ServerModule*>(h), code, arg1, arg2);
}

int ApcInfo(RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    auto* apc = As<ApcHandle>(mh, kApcHandle);
    if (apc == nullptr) return RDIError_NoSuchHandle;
    if (code == RDIInfo_Target) {
        if (arg1 != nullptr) *arg1 = kTargetInfo;
        return 0;
    }
    // These four codes concern running code on the target, so they go unchanged to the controller,
    // with the processor's handle in place of the APC handle.
    const bool forwarded = code == RDIInfo_AllowedWhilstExecuting || code == RDIInfo_InfoAllowedWhilstExecuting ||
                           code == RDIInfo_CodeSequence_FirstInfo || code == RDICodeSequence_Execute;
    if (forwarded) {
        if (!apc->open) return kNotOpen;
        RDI_ModuleHandle target = nullptr;
        const RDI_ProcVec* v = ControllerVector(apc, &target);
        if (v == nullptr || v->info == nullptr) return RDIError_UnimplementedMessage;
        return v->info(target, code, arg1, arg2);
    }
    if (code != RDISDM_GetTargetDescription) return RDIError_UnimplementedMessage;
    if (!apc->open) return kNotOpen;
    // The description is stored in the agent and points at the agent's own strings. It stays
    // usable until the next request rebuilds it or the agent is closed, and the caller must not
    // free it.
    ServerAgent* a = apc->owner;
    a->revisionText = std::to_string(ValidateRevision(a));
    // The first character of the option text is left out of the description, so a two-character
    // text passes its second character, while an empty or one-character text is passed as null.
    const std::string& options = a->optionText;
    a->target = RDI_TargetDescription{sizeof(RDI_TargetDescription),
                                      a->processorName.empty() ? nullptr : a->processorName.c_str(),
                                      a->revisionText.c_str(),
                                      a->boardName.empty() ? nullptr : a->boardName.c_str(),
                                      a->coreName,
                                      a->coreRevision,
                                      options.size() < 2 ? nullptr : options.c_str() + 1};
    if (arg1 != nullptr) *reinterpret_cast<const RDI_TargetDescription**>(arg1) = &a->target;
    return 0;
}

// Catches a transfer that claims success but moved too little: 2 bytes of 4 with status 0 is
// short. The byte-order codes count as success here too. With a real error the result is false, so
// that the error itself reaches the caller.
bool ShortTransfer(int status, unsigned moved, unsigned wanted) {
    return moved < wanted && (status == 0 || status == RDIError_LittleEndian || status == RDIError_BigEndian);
}

// Checks common to register reads and writes; 0 and the register, or the result to return.
int FindRegister(RDI_ModuleHandle mh, unsigned index, ServerModule** module, RegisterDesc** reg) {
    // The index counts the module's own register list, the same numbering as the index field of an
    // array entry. The two outputs are set only when the result is 0.
    auto* m = As<ServerModule>(mh, kModuleHandle);
    if (m == nullptr) return RDIError_NoSuchHandle;
    if (index >= m->registers.size()) return RDIError_BadCPUStateSetting;
    *module = m;
    *reg = &m->registers[index];
    return 0;
}

// The sequence's words and the caller's buffer, which holds what the register's width carries:
// each sequence word of a memory-mapped register is one element of its access size, packed at
// the element's place in the buffer; the words of any other register are the buffer's words.
// Nothing beyond the width is read or written.
uint32_t CarriedBytes(const RegisterDesc& r) { return WidthWords(r) * 4; }

// With 2-byte elements and a one-word register, words 0 and 1 land in bytes 0-1 and 2-3, and a
// third word would end the loop.
void ToBuffer(const RegisterDesc& r, const std::vector<RDI_Word>& words, RDI_Word* buffer) {
    const uint32_t size = ElementBytes(r);
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < words.size() && (i + 1) * size <= CarriedBytes(r); ++i) {
        const uint32_t w = words[i];
        if (size == 4) {
            std::memcpy(bytes + 4 * i, &w, 4);
        } else if (size == 2) {
            // Narrowing by value keeps the low half whatever the host's byte order; copying the
            // first two bytes of the word would not.
            const auto h = static_cast<uint16_t>(w);
            std::memcpy(bytes + 2 * i, &h, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(w);
        }
    }
}

// The reverse of ToBuffer, with one difference: an element past the width does not end the loop
// but is set to 0, so that all count words are defined. With 4-byte elements, a one-word register
// and a count of 2, the second word becomes 0.
void FromBuffer(const RegisterDesc& r, const RDI_Word* buffer, RDI_Word* words, size_t count) {
    const uint32_t size = ElementBytes(r);
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < count; ++i) {
        words[i] = 0;
        if ((i + 1) * size > CarriedBytes(r)) continue;
        if (size == 4) {
            std::memcpy(&words[i], bytes + 4 * i, 4);
        } else if (size == 2) {
            uint16_t h = 0;
            std::memcpy(&h, bytes + 2 * i, 2);
            words[i] = h;
        } else {
            words[i] = bytes[i];
        }
    }
}

// The memory fall-back's byte count, within what the width carries.
unsigned FallbackBytes(const RegisterDesc& r) { return std::min(r.memory.bytes, CarriedBytes(r)); }

// Runs the register's read sequence on the controller and falls back to a plain memory read if the
// controller cannot run it and the register has a memory address.
int CPURead(RDI_ModuleHandle mh, unsigned index, uint32_t mask, RDI_Word* buffer) {
    ServerModule* m = nullptr;
    RegisterDesc* r = nullptr;
    if (int st = FindRegister(mh, index, &m, &r)) return st;
    // Bit 0 of the mask selects the register. Without it the call succeeds and leaves the buffer
    // alone.
    if ((mask & 1) == 0) return 0;
    RDI_ModuleHandle target = nullptr;
    const RDI_ProcVec* v = ControllerVector(m, &target);
    if (v == nullptr || v->info == nullptr) return RDIError_UnimplementedMessage;
    CodeSequence* q = r->read.Bind();
    // The sequence may produce more words than the register's width carries, so its results go to
    // a local vector first and ToBuffer copies what fits.
    std::vector<RDI_Word> outputs(q->outputCount);
    q->outputs = outputs.empty() ? nullptr : outputs.data();
    int st = v->info(target, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(q), nullptr);
    // The sequence outlives this call but the vector does not, so the pointer is cleared before
    // returning.
    q->outputs = nullptr;
    if (st == 0) ToBuffer(*r, outputs, buffer);
    // Only this one status leads to the fall-back; any other error is returned as it is.
    if (st == kCannotRun && r->memory.present != 0 && v->read != nullptr) {
        const unsigned wanted = FallbackBytes(*r);
        // The count goes in as the bytes wanted and comes back as the bytes moved, which is why
        // wanted is kept apart.
        unsigned n = wanted;
        st = v->read(target, r->memory.address, buffer, &n, r->memory.size);
        if (ShortTransfer(st, n, wanted)) st = RDIError_BadValue;
    }
    return st;
}

// Mirrors CPURead with the write sequence and a memory write as fall-back. All size checks come
// before anything is sent to the target.
int CPUWrite(RDI_ModuleHandle mh, unsigned index, uint32_t mask, const RDI_Word* buffer) {
    ServerModule* m = nullptr;
    RegisterDesc* r = nullptr;
    if (int st = FindRegister(mh, index, &m, &r)) return st;
    if ((mask & 1) == 0) return 0;
    RDI_ModuleHandle target = nullptr;
    const RDI_ProcVec* v = ControllerVector(m, &target);
    if (v == nullptr || v->info == nullptr) return RDIError_UnimplementedMessage;
    CodeSequence* q = r->write.Bind();
    // A sequence with input words of its own (a memory-mapped register's base) takes the value's
    // elements after them; any other takes the value as its inputs.
    std::vector<RDI_Word> inputs = r->write.inputs;
    // Only the first stored word is the sequence's own. With stored inputs of a base and one
    // further word, the base stays and the value goes into the second.
    const size_t own = inputs.empty() ? 0 : 1;
    if (own == 0) inputs.assign(q->inputCount, 0);
    // The sequence will read inputCount words through the pointer, so a stored list of another
    // length is refused.
    if (inputs.size() != q->inputCount) return RDIError_BadCPUStateSetting;
    const size_t values = inputs.size() - own;
    // Refuses a sequence that wants more than the caller's buffer holds: three 2-byte elements
    // need 6 bytes, but a one-word register carries 4.
    if (values * ElementBytes(*r) > CarriedBytes(*r)) return RDIError_BadCPUStateSetting;
    FromBuffer(*r, buffer, inputs.data() + own, values);
    q->inputs = inputs.empty() ? nullptr : inputs.data();
    int st = v->info(target, RDICodeSequence_Execute, reinterpret_cast<RDI_Word*>(q), nullptr);
    // Bound again because the sequence still points at the local input vector, which ends with
    // this call.
    r->write.Bind();
    if (st == kCannotRun && r->memory.present != 0 && v->write != nullptr) {
        const unsigned wanted = FallbackBytes(*r);
        unsigned n = wanted;
        st = v->write(target, buffer, r->memory.address, &n, r->memory.size);
        if (ShortTransfer(st, n, wanted)) st = RDIError_BadValue;
    }
    return st;
}

// Copies the text, always terminated within length; the text's full length.
int CopyText(const std::string& text, char* buffer, int length) {
    // For "Unknown error" and a length of 5 the buffer gets "Unkn" and a terminator, and the
    // result is 13. A null buffer or a length of 0 writes nothing but still yields the full
    // length.
    if (buffer != nullptr && length > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(text.size());
}

int ErrMess(RDI_AgentHandle handle, char* buffer, int length, int number) {
    auto* agent = As<ServerAgent>(handle, kAgentHandle);
    if (agent == nullptr) return CopyText("NULL Agent Handle passed to errmess", buffer, length);
    // The stored text of the last failure stays for 666 whatever other numbers are asked.
    if (number != kMessageError) return CopyText("Unknown error", buffer, length);
    // The failure record passes its text on even when it is empty; an ordinary agent without a
    // text reports "Unknown error" instead.
    return CopyText(agent->errorText.empty() && agent != &g_failedOpen ? "Unknown error" : agent->errorText, buffer,
                    length);
}

// Loads the descriptions on first use and keeps the names until an agent is closed. An empty
// result is not remembered, so the files are read again at the next call. The tree is deleted
// while the list lives on, so the list must not point into it.
const RDI_NameList* CpuNames() {
    if (g_cpuNames.count == 0) {
        if (Descriptions* d = LoadXMLs(nullptr)) {
            CreateNameList(d->root, &g_cpuNames, "processor", nullptr, nullptr);
            delete d;
        }
    }
    return g_cpuNames.count > 0 ? &g_cpuNames : nullptr;
}

// The same caching for boards, with no filter: boards for every processor are listed, unlike the
// per-processor request in SordiInfo.
const RDI_NameList* AllBoardNames() {
    if (g_boardNames.count == 0) {
        if (Descriptions* d = LoadXMLs(nullptr)) {
            CreateNameList(d->root, &g_boardNames, "board", nullptr, nullptr);
            delete d;
        }
    }
    return g_boardNames.count > 0 ? &g_boardNames : nullptr;
}

// Procedures not set here stay null from the empty initialiser, so callers must test an entry
// before calling it. Without registers the vector lacks both CPU accesses and is the one handed
// out for a running target.
RDI_ProcVec MakeVector(bool registers) {
    RDI_ProcVec v{};
    // Exactly the eight letters are copied, without a terminator; whatever follows them in the
    // field is zero from the initialiser.
    std::memcpy(v.rditypename, "AGENTMUX", 8);
    v.openagent = OpenAgent;
    v.closeagent = CloseAgent;
    v.open = OpenModule;
    v.close = CloseModule;
    if (registers) {
        v.CPUread = CPURead;
        v.CPUwrite = CPUWrite;
    }
    v.info = Info;
    v.boardnames = AllBoardNames;
    v.cpunames = CpuNames;
    v.errmess = ErrMess;
    return v;
}

// The vector for APC handles shares the agent procedures but has its own open, close and info. It
// offers no register access, name lists or errmess.
RDI_ProcVec MakeApcVector() {
    RDI_ProcVec v{};
    std::memcpy(v.rditypename, "AGENTMUX", 8);
    v.openagent = OpenAgent;
    v.closeagent = CloseAgent;
    v.open = ApcOpen;
    v.close = ApcClose;
    v.info = ApcInfo;
    return v;
}

int Valid() { return 1; }
int GetVersion() { return kSordiVersion; }
const RDI_ProcVec* GetRDIProcVec() { return &agentmux_rdi; }

// Stores the words that ToolConf_DLookupBool reads back in OpenAgent, so the configuration is the
// path from SordiInfo to the later open.
void SetBool(RDI_ConfigPointer config, const char* tag, bool value) {
    ToolConf_UpdateTagged(config, tag, value ? "TRUE" : "FALSE");
}

// Requests that do not need an open agent. The meaning of the two arguments depends on the code,
// so each case casts them for itself.
int SordiInfo(RDI_ConfigPointer config, unsigned code, void* arg1, void* arg2) {
    switch (code) {
        case SORDIInfo_ControllerCapabilities: {
            const uint32_t caps = arg1 != nullptr ? *static_cast<uint32_t*>(arg1) : 0;
            const bool sdm = arg1 != nullptr && (caps & RDICapability_SDM) != 0;
            if (config != nullptr) {
                SetBool(config, "AGENTMUX_CONTROLLER_USES_SDM", sdm);
                // APC is used only together with SDM. A controller that reports APC alone, or no
                // capabilities at all, gets FALSE for both settings.
                SetBool(config, "AGENTMUX_CONTROLLER_USES_APC", sdm && (caps & RDICapability_APC) != 0);
            }
            return 0;
        }
        case SORDIInfo_ListCapabilities:
            if (arg1 != nullptr) *static_cast<uint32_t*>(arg1) = 15;
            return 0;
        case SORDIInfo_PeripheralNames:
            // The second argument is the processor's name and the first the list to fill. The
            // result is 0 even if no name was found, so the caller has to look at the list's
            // count.
            if (arg1 != nullptr) PeripheralNames(static_cast<const char*>(arg2), static_cast<RDI_NameList*>(arg1));
            return 0;
        case SORDIInfo_FreeNameList:
            // Releases a list that one of the two name requests here filled for the caller. The
            // cached lists of CpuNames and AllBoardNames are released on closing an agent instead.
            DestroyNameList(static_cast<RDI_NameList*>(arg1));
            return 0;
        case SORDIInfo_BoardNames:
            if (arg1 != nullptr) BoardNames(static_cast<const char*>(arg2), static_cast<RDI_NameList*>(arg1));
            return 0;
        default:
            return RDIError_UnimplementedMessage;
    }
}

// The size field tells the caller how large this table is.
SORDI_ProcVec MakeTable() {
    SORDI_ProcVec t{};
    t.size = sizeof(SORDI_ProcVec);
    t.Valid_RDI_DLL = Valid;
    t.GetVersion = GetVersion;
    t.GetRDIProcVec = GetRDIProcVec;
    t.Info = SordiInfo;
    return t;
}

}  // namespace

// The four tables are filled when the module is loaded. They store only function addresses and
// constants, so none depends on another being ready first.
const RDI_ProcVec agentmux_rdi = MakeVector(true);
const RDI_ProcVec agentmux_rdi_none_awe = MakeVector(false);
const RDI_ProcVec agentmux_rdi_apc = MakeApcVector();
const SORDI_ProcVec agentmux_SORDI_ProcVec = MakeTable();

}  // namespace agentmux
