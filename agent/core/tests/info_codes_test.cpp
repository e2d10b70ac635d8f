// The agent's info codes against the fake family driver: capabilities for Tarn3, Tarn5 and
// Vireo cores, the calls allowed while running, error severities, addresses with rules,
// coprocessor descriptions, the comms-channel buffer, signals, proxies and module routing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/driver_list.h"
#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_seams.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/info/error_severity.h"
#include "agent/core/info/info.h"
#include "agent/core/semihost/semihost.h"
#include "agent/core/session/session.h"
#include "agent/core/tests/fake_driver.h"
#include "agent/ppd/ppd_format.h"
#include "agent/trace/vrtrace.h"

namespace {

using fakedriver::TheTarget;

// What the extra driver slots of these tests answer.
struct Extra {
    // The defaults describe the core the tests expect unless they say otherwise. SetUp assigns a
    // fresh Extra, so a changed chip, queue or counter does not reach the next test.
    std::string chip = "Tarn316";
    uint32_t revision = 1;
    uint32_t cell = 2;
    std::vector<uint32_t> dcc;        // words the channel holds
    uint32_t claimExtra = 0;          // a faulty driver claims this many more words than it gave
    std::vector<uint32_t> sentWords;  // words the debugger sent
    int resets = 0;
} g_extra;

// Each out pointer may be null, so a caller can ask for just the part it needs. The answers are
// read from g_extra at call time, which lets a test change the revision or cell between two info
// calls.
DriverStatus Chip(DADDriverHandle, char* name, uint32_t* revision, uint32_t* cell) {
    if (name != nullptr) std::strcpy(name, g_extra.chip.c_str());
    if (revision != nullptr) *revision = g_extra.revision;
    if (cell != nullptr) *cell = g_extra.cell;
    return DriverStatus::kOk;
}
// Takes words off the front of the queue, so a word is handed out once. An empty queue still
// answers kOk with a count of 0. The reported count is the words placed plus claimExtra: two
// queued words and a claimExtra of 500 place two words but report 502.
DriverStatus ReadDCC(DADDriverHandle, uint32_t* buffer, uint32_t maxWords, uint32_t* count) {
    uint32_t n = 0;
    while (n < maxWords && !g_extra.dcc.empty()) {
        buffer[n++] = g_extra.dcc.front();
        g_extra.dcc.erase(g_extra.dcc.begin());
    }
    *count = n + g_extra.claimExtra;
    return DriverStatus::kOk;
}
// Accepts part of a longer send and still answers kOk, so the caller has to look at the sent
// count. Four words given means three recorded and three reported.
DriverStatus WriteDCC(DADDriverHandle, const uint32_t* words, uint32_t count, uint32_t* sent) {
    uint32_t n = count < 3 ? count : 3;  // the channel takes three words at most
    g_extra.sentWords.insert(g_extra.sentWords.end(), words, words + n);
    *sent = n;
    return DriverStatus::kOk;
}
// Counts the call and leaves the queued words alone, so a test can tell a driver reset from a
// clearing of the agent's own buffer.
DriverStatus ResetDcc(DADDriverHandle) {
    ++g_extra.resets;
    return DriverStatus::kOk;
}

// The agent keeps a pointer to this table, so it has to outlive each agent state. It is a copy of
// the fake driver's table, and a test may null an entry here without changing the original.
DADGenOp g_table;

// Builds a stopped agent on the fake driver for each test, then swaps in the four driver slots
// above. Tests change the agent's fields and g_extra directly and look at the results through
// Info().
class InfoCodes : public ::testing::Test {
protected:
    void SetUp() override {
        g_extra = Extra{};
        desc_ = std::make_unique<fakedriver::FakeDesc>(true);
        Edge_Agent() = fakedriver::NewStoppedState(*desc_, true);
        // Copied anew for each test, which also brings back an entry that an earlier test set to
        // null. The four overrides must follow the copy, or it would overwrite them.
        g_table = fakedriver::Table();
        g_table.GetChipType = Chip;
        g_table.ReadDCCData = ReadDCC;
        g_table.WriteDCCData = WriteDCC;
        g_table.ResetDCC = ResetDcc;
        Edge_Agent()->genop = &g_table;
        SetFamily('7');
        ResetCommsChannelBuffer(Edge_Agent());
    }
    // The semihosting state is finalised first, while the agent it was created with still exists.
    // The driver list hangs off the agent too, so it is freed before the agent's memory, and the
    // global pointer is cleared last.
    void TearDown() override {
        ICEOS_Finalise(GetOSState(Edge_Agent()));
        Edge_Agent()->semihost.semihostingState = nullptr;
        Driver_Free(Edge_Agent()->driverList);
        DeallocateStateMemory(Edge_Agent());
        Edge_Agent() = nullptr;
    }
    // Replaces the driver list with a single "Core" driver and writes the same family letter into
    // the identity, so the two agree. The head is set to null before Driver_Add, which takes its
    // address and would otherwise see the freed list. A failed ASSERT here leaves this helper but
    // not the calling test.
    void SetFamily(char family) {
        Driver_Free(Edge_Agent()->driverList);
        Edge_Agent()->driverList = nullptr;
        ASSERT_EQ(Driver_Add(&Edge_Agent()->driverList, "Core", 3, static_cast<uint8_t>(family), 0, 16), 0);
        Edge_Agent()->ident.familyCharacter = static_cast<uint8_t>(family);
    }
    // Patches the flags word inside the raw description bytes. memcpy is used because a byte
    // offset need not be aligned for a 32-bit write.
    void SetFlags1(uint32_t flags) { std::memcpy(desc_->bytes.data() + 8 + ppd::pd::kFlags1, &flags, 4); }
    // Creates the semihosting state on first use, so tests that don't need it never pay for it.
    // Later calls return the existing state, and TearDown finalises it.
    ICEOS_State* Semihosting() {
        if (Edge_Agent()->semihost.semihostingState == nullptr)
            Edge_Agent()->semihost.semihostingState = ICEOS_Initialise(Edge_Agent(), nullptr);
        return GetOSState(Edge_Agent());
    }
    // Goes in through the public procedure vector, so each test also exercises the routing by
    // module handle. Arguments left out arrive as null pointers, which some tests rely on.
    int Info(RDI_ModuleHandle mh, unsigned code, RDI_Word* a1 = nullptr, RDI_Word* a2 = nullptr) {
        return tapagent_rdi.info(mh, code, a1, a2);
    }
    // The agent state is built from this description and SetFlags1 edits its bytes. As a fixture
    // member it is destroyed after TearDown has released the agent.
    std::unique_ptr<fakedriver::FakeDesc> desc_;
};

// Lets the agent's own handle be passed where a module handle is expected, so a code can be put to
// the agent instead of to a core.
RDI_ModuleHandle Agent() { return reinterpret_cast<RDI_ModuleHandle>(MH_AGENT); }

// The Vireo trace buffer's module answers the trace codes from its own state once it is open;
// the buffer extent is chosen by arg1.
TEST_F(InfoCodes, VireoTraceBufferModuleAnswersItsTraceCodes) {
    SetFamily('S');
    EXPECT_EQ(tapagent_rdi.open(MH_VR_TRACE, 0, nullptr, nullptr, nullptr), 129) << "no driver image yet";
    const uint8_t bytes[64] = {};
    Edge_Agent()->ident.image = ppd::PpdImage::FromBytes(bytes, sizeof bytes);
    ASSERT_EQ(tapagent_rdi.open(MH_VR_TRACE, 0, nullptr, nullptr, nullptr), 0);
    // Both arguments are in and out, so each row lists what they hold afterwards. For a refused
    // call that means unchanged: extent 6 answers 254 and leaves 6 and 9 in place.
    struct Case {
        unsigned code;
        RDI_Word arg1, arg2;
        int result;
        RDI_Word out1, out2;
    };
    // The rows run in order against one open module, so each starts from the state the earlier
    // ones left. Code 1549 with 0x300 and 0x300 is refused with 167, while 0x100 and 0x400 is
    // accepted and comes back as 0x200 and 0x200.
    const Case cases[] = {
        {RDITrace_BufferExtent, 0, 9, 0, 0, 0},
        {RDITrace_BufferExtent, 1, 9, 0, 1, 256},
        {RDITrace_BufferExtent, 5, 9, 0, 5, 256},
        {RDITrace_BufferExtent, 6, 9, 254, 6, 9},
        {RDITrace_GetBlockSize, 0, 0, 0, 256, 0},
        {1548, 0, 0, 0, 0xFFFFFFFF, 0},
        {1549, 0x300, 0x300, 167, 0x300, 0x300},
        {1549, 0x100, 0x400, 0, 0x200, 0x200},
        {1550, 0x200, 0, 0, 0x200, 0},
        {1550, 0x100, 0, 167, 0x100, 0},
        {RDIInfo_AllowedWhilstExecuting, 0, 0, 254, 0, 0},
        {RDITrace_SetTriggerPosition, 0, 0, 254, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " arg1 " << c.arg1);
        RDI_Word a1 = c.arg1, a2 = c.arg2;
        EXPECT_EQ(Info(MH_VR_TRACE, c.code, &a1, &a2), c.result);
        EXPECT_EQ(a1, c.out1);
        EXPECT_EQ(a2, c.out2);
    }
    RDI_Word count = 0;
    const VRTraceRegisterEntry* map = nullptr;
    // The second argument receives a pointer to the module's register table, passed as a word
    // pointer to fit the info signature. The count is asserted before map[0] is read, so a failed
    // call cannot lead to a null dereference.
    ASSERT_EQ(Info(MH_VR_TRACE, RDIInfo_SelfDescribingModules_FirstInfo, &count, reinterpret_cast<RDI_Word*>(&map)), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(map[0].name, "Control");
    EXPECT_EQ(tapagent_rdi.close(MH_VR_TRACE), 0);
    EXPECT_EQ(Info(MH_VR_TRACE, RDITrace_GetBlockSize, &count), 160) << "closed";
}

TEST_F(InfoCodes, CapabilitiesForTarn3Tarn5AndVireo) {
    struct Case {
        char family;
        uint32_t caps;
        uint32_t target;  // code 0
        int dcc;          // code 40 on the core
        // The target word is a family base plus the capability bits: 0x1201037 with 0x18000 gives
        // 0x1219037. Family 'S' lacks 0x200000, hence 0x1019037. Code 40 on the core follows bit
        // 0x10000, so 0x8000 alone still answers 254.
        int stopgate;     // code 7 on the core
    } cases[] = {
        {'7', 0, 0x1201037, 254, 0},     {'7', 0x18000, 0x1219037, 0, 0},   {'9', 0x8000, 0x1209037, 254, 0},
        {'9', 0x10000, 0x1211037, 0, 0}, {'S', 0x18000, 0x1019037, 0, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.family) + " caps " + std::to_string(c.caps));
        SetFamily(c.family);
        Edge_Agent()->ident.targetCapabilities = c.caps;
        RDI_Word a1 = 0, a2 = 0;
        ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_Target, &a1, &a2), 0);
        EXPECT_EQ(a1, c.target);
        EXPECT_EQ(a2, 0x4D726C6Eu);
        // While running the same capabilities come without the 0x1000000 bit.
        a1 = RDIInfo_Target;
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), 0);
        // For the first row, 0x1201037 becomes 0x201037.
        EXPECT_EQ(a2, c.target & ~0x1000000u);
        // The core's answer depends on its capabilities, but the agent handle answers 0 in every
        // row. The same split holds for the stopgate code, which the core refuses for family 'S'.
        EXPECT_EQ(Info(MH_TARN_CORE, RDISemiHosting_DCC), c.dcc);
        EXPECT_EQ(Info(Agent(), RDISemiHosting_DCC), 0);
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_Stopgate), c.stopgate);
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SafeNonVectorAddress), c.stopgate);
        EXPECT_EQ(Info(Agent(), RDIInfo_Stopgate), 0);
        // The code-area address belongs to some families only; every family takes a proxy (code
        // sequences want one registered first).
        a1 = 0;
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_GetCPAccessCodeAddress, &a1), c.family == 'S' ? 254 : 0);
        a1 = 0x740;
        a2 = 0;
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetCodeSequences, &a1, &a2), 160);
        a2 = 1;
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetProxy, nullptr, &a2), 0);
    }
    // The head is set to null after the free because TearDown frees the list again.
    Driver_Free(Edge_Agent()->driverList);
    Edge_Agent()->driverList = nullptr;
    Edge_Agent()->ident.targetCapabilities = 0;
    RDI_Word a1 = 0, a2 = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_Target, &a1, &a2), 0);
    EXPECT_EQ(a1, 0x1001037u);  // no driver list: no 0x200000
}

TEST_F(InfoCodes, SimpleAnswers) {
    RDI_Word a1 = 0, a2 = 0;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_Points, &a1), 0);
    EXPECT_EQ(a1, 0x31FCu | 0x4000u);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_Step, &a1), 0);
    EXPECT_EQ(a1, 0u);
    // These codes are accepted with both arguments null.
    for (unsigned code : {5u, 6u, 20u, 35u, 37u, 42u, 33168u, 33171u}) EXPECT_EQ(Info(MH_TARN_CORE, code), 0) << code;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_GetLoadSize, &a1), 0);
    EXPECT_EQ(a1, 32768u);
    // Starting from all ones shows that the call writes all four bytes. The result is compared
    // byte by byte, so the expected layout does not depend on the host's byte order.
    a1 = 0xFFFFFFFF;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SynchronizationControl, &a1), 0);
    const uint8_t sync[4] = {1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&a1, sync, 4), 0);
    RDI_Word cycles[12];
    // The fill pattern makes sure the zeros come from the call, and that it writes all twelve
    // words.
    std::memset(cycles, 0xAB, sizeof cycles);
    ASSERT_EQ(Info(MH_TARN_CORE, RDICycles, cycles), 0);
    for (RDI_Word w : cycles) EXPECT_EQ(w, 0u);
    a1 = 1;
    EXPECT_EQ(Info(MH_TARN_CORE, RDISet_RDILevel, &a1), 0);
    a1 = 2;
    EXPECT_EQ(Info(MH_TARN_CORE, RDISet_RDILevel, &a1), 149);
    a1 = 3;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetLog, &a1), 0);
    // Cleared before the read, so the 3 can only come from the level stored by RDIInfo_SetLog.
    a1 = 0;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_Log, &a1), 0);
    EXPECT_EQ(a1, 3u);
    EXPECT_EQ(Info(MH_TARN_CORE, 0x7777, &a1, &a2), 254);
    // I/O bits: only the listed bits.
    a1 = 3;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetIOBits, &a1, &a2), 254);
    a1 = 5;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_GetIOBits, &a1, &a2), 254);
}

// The code being asked about travels in the first argument and the verdict is the return value: 0
// for allowed, 166 for refused while running, 255 for the last group. 166 is also what a refused
// call itself returns on a running core.
TEST_F(InfoCodes, InfoAllowedWhilstExecuting) {
    struct Case {
        unsigned code;
        int answer;
    } cases[] = {{0, 0},    {1, 0},     {7, 0},      {384, 0},     {1797, 0}, {2049, 0}, {3, 166},
                 {40, 166}, {512, 166}, {2560, 166}, {35331, 166}, {2, 255},  {45, 255}, {1793, 255}};
    for (const Case& c : cases) {
        RDI_Word a1 = c.code, a2 = 0;
        EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), c.answer) << c.code;
    }
    // Points while running: what the Debugcell can change while the core runs.
    RDI_Word a1 = RDIInfo_Points, a2 = 0;
    // The driver is asked again on each query, so changing the cell between the two calls changes
    // the answer from 0x1000 to 0x11FC. The second query reuses a1, which relies on the first
    // leaving the code in it.
    g_extra.cell = 2;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), 0);
    EXPECT_EQ(a2, 0x1000u);
    g_extra.cell = 3;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), 0);
    EXPECT_EQ(a2, 0x11FCu);
}

TEST_F(InfoCodes, AllowedWhilstExecutingVectors) {
    // The procedure vector comes back through the first argument. `out` is the same storage as
    // `vec` seen as a word pointer, so each call below overwrites the pointer that is then
    // compared.
    const RDI_ProcVec* vec = nullptr;
    auto* out = reinterpret_cast<RDI_Word*>(&vec);
    ASSERT_EQ(Info(Agent(), RDIInfo_AllowedWhilstExecuting, out), 0);
    EXPECT_EQ(vec, &rdiprocvec_null);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_AllowedWhilstExecuting, out), 160);  // not open
    // The core has to be in the open-module list before it hands out a vector. After that the
    // choice turns on monitor mode: with the cell still at 2, setting monitorMode moves the answer
    // from the non-RTM vector to the RTM-capable one.
    AddOpenModule(Edge_Agent(), MH_TARN_CORE);
    g_extra.cell = 2;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_AllowedWhilstExecuting, out), 0);
    EXPECT_EQ(vec, &rdiprocvec_nonrtm_whilstexecuting);
    Edge_Agent()->exec.monitorMode = 1;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_AllowedWhilstExecuting, out), 0);
    EXPECT_EQ(vec, &rdiprocvec_rtmcapable_whilstexecuting);
    // The KRX module has its own vector, and says which codes it allows.
    ASSERT_EQ(Info(MH_KRX, RDIInfo_AllowedWhilstExecuting, out), 0);
    EXPECT_EQ(vec, &rdiprocvec_krx_whilstexecuting);
}

TEST_F(InfoCodes, ErrorSeverityFollowsTheTextTable) {
    struct Case {
        RDI_Word error, severity;
    } cases[] = {{256, 2},  // listed as recoverable, but the agent has no text for it
                 {257, 0}, {258, 1}, {268, 1}, {272, 0}, {282, 2}, {283, 1},
                 {291, 1}, {308, 0}, {310, 2}, {352, 2},  // no text either
                 {353, 0}, {354, 1}, {391, 1}, {392, 2}, {416, 2}, {417, 0},
                 {419, 2}, {420, 1}, {437, 0}, {438, 2}, {100, 2}, {5000, 2}};
    for (const Case& c : cases) {
        // The severity starts at 99, a value outside the three classes, so a call that wrote
        // nothing would fail. Numbers outside the table, such as 100 and 5000, come back as class
        // 2.
        RDI_Word e = c.error, s = 99;
        ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_ErrorSeverity, &e, &s), 0);
        EXPECT_EQ(s, c.severity) << c.error;
    }
    // Every error classed 0 or 1 has a text.
    for (uint32_t e = 256; e <= 4094; ++e) {
        // Class 2 is skipped because it is also the answer for errors without a text. For the rest
        // a positive length from the message procedure is required.
        if (ErrorSeverityOf(Edge_Agent()->host, e) == 2) continue;
        char text[512];
        EXPECT_GT(DAD_RDI_errmessproc(nullptr, text, sizeof text, static_cast<int>(e)), 0) << e;
    }
    RDI_Word s = 0;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_ErrorSeverity, nullptr, &s), 164);
    // The other modules class errors the same way.
    RDI_Word e = 258;
    ASSERT_EQ(Info(MH_KRX, RDIInfo_ErrorSeverity, &e, &s), 0);
    EXPECT_EQ(s, 1u);
}

TEST_F(InfoCodes, AddressesWithRules) {
    RDI_Word a1 = 0xFFFF;
    // With the vectors at 0, 0xFFFF is too close and is refused, while 0x10003 is accepted and
    // reads back as 0x10000, its low bits dropped.
    Edge_Agent()->points.vectorBase = 0;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetSafeNonVectorAddress, &a1), 134);
    a1 = 0x10003;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SetSafeNonVectorAddress, &a1), 0);
    a1 = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_GetSafeNonVectorAddress, &a1), 0);
    EXPECT_EQ(a1, 0x10000u);
    Edge_Agent()->points.vectorBase = 0xFFFF0000;
    a1 = 0xFFFDFFFF;  // below the vector base by 0x10001: far enough
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetSafeNonVectorAddress, &a1), 0);
    // This lies 0x8000 above the vector base, so it is refused even though the distance is on the
    // other side.
    a1 = 0xFFFF8000;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetSafeNonVectorAddress, &a1), 134);

    // Movable vectors and the CP15 selections need their description flags.
    SetFlags1(0);
    a1 = 0xFFFF0000;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetVectorAddress, &a1), 139);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_MovableVectors), 139);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_GetCP15CacheSelected, &a1), 139);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetCP15CurrentMemoryArea, &a1), 139);
    SetFlags1(ppd::kFlags1Cp15MovableVectors | 3);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_MovableVectors), 0);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_CP15CacheSelection), 0);
    // With the flags present the refusals change from 139, not available, to 134, a bad value. For
    // the memory area 7 is the highest number accepted, and 8 is refused.
    a1 = 0x1234;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetVectorAddress, &a1), 134);
    a1 = 8;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetCP15CurrentMemoryArea, &a1), 134);
    a1 = 7;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SetCP15CurrentMemoryArea, &a1), 0);
    a1 = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_GetCP15CurrentMemoryArea, &a1), 0);
    EXPECT_EQ(a1, 7u);
    Edge_Agent()->exec.coreRunning = 1;
    a1 = 0xFFFF0000;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetVectorAddress, &a1), 166);
    a1 = 0;
    // The call both fails and fills in its argument. A caller that checks the result alone would
    // miss the stored base.
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_GetVectorAddress, &a1), 166);
    EXPECT_EQ(a1, 0xFFFF0000u);  // the last known base still comes back
}

TEST_F(InfoCodes, CoprocessorDescriptions) {
    // Five ranges of coprocessor 14.
    std::vector<uint8_t> desc(4 + 5 * 16);
    // The block is a count word followed by 16-byte entries: first register at offset 0 of the
    // entry, last at 2, size at 4, then one byte each at 8 and 9. Entry 2 therefore covers
    // registers 4 to 5 and carries 0x12 in its last byte.
    const uint32_t five = 5;
    std::memcpy(desc.data(), &five, 4);
    for (uint8_t i = 0; i < 5; ++i) {
        const uint16_t first = i * 2, last = i * 2 + 1;
        const uint32_t size = 4;
        std::memcpy(desc.data() + 4 + 16 * i, &first, 2);
        std::memcpy(desc.data() + 6 + 16 * i, &last, 2);
        std::memcpy(desc.data() + 8 + 16 * i, &size, 4);
        desc[12 + 16 * i] = 1;
        desc[13 + 16 * i] = static_cast<uint8_t>(0x10 + i);
    }
    RDI_Word cp = 14;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_DescribeCoPro, &cp, reinterpret_cast<RDI_Word*>(desc.data())), 0);
    // A capacity of two: count word 5, two entries, and the caller's third entry untouched.
    std::vector<uint8_t> buffer(4 + 3 * 16, 0xEE);
    // The count word works both ways: the caller puts its capacity in, and the agent writes back
    // the total it holds. With room for two of five the call answers 153, so the caller can learn
    // the size it needs and ask again.
    const uint32_t two = 2;
    std::memcpy(buffer.data(), &two, 4);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_RequestCoProDesc, &cp, reinterpret_cast<RDI_Word*>(buffer.data())), 153);
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(buffer.data() + 4, desc.data() + 4, 32), 0);
    EXPECT_EQ(buffer[4 + 32], 0xEE);
    // Room for all of them.
    std::vector<uint8_t> all(4 + 8 * 16, 0);
    const uint32_t eight = 8;
    std::memcpy(all.data(), &eight, 4);
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_RequestCoProDesc, &cp, reinterpret_cast<RDI_Word*>(all.data())), 0);
    // The comparison covers 84 bytes, the count word and five entries, so it also proves that the
    // capacity of eight was replaced by 5.
    EXPECT_EQ(std::memcmp(all.data(), desc.data(), desc.size()), 0);
    // A second description replaces the first.
    const uint32_t one = 1;
    // Only the count changes. The four later entries are still in the block but are ignored, which
    // leaves one range stored.
    std::memcpy(desc.data(), &one, 4);
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_DescribeCoPro, &cp, reinterpret_cast<RDI_Word*>(desc.data())), 0);
    EXPECT_EQ(Edge_Agent()->ident.coproDesc[14].ranges.size(), 1u);
    // Coprocessor 16 is out of range and 7 has no description, and both answer 135.
    cp = 16;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_DescribeCoPro, &cp, reinterpret_cast<RDI_Word*>(desc.data())), 135);
    cp = 7;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_RequestCoProDesc, &cp, reinterpret_cast<RDI_Word*>(all.data())), 135);
}

TEST_F(InfoCodes, CommsChannelCountIncludesTheWordsStillBuffered) {
    Semihosting();
    Edge_Agent()->exec.coreRunning = 1;
    Edge_Agent()->memory.limitsKnown = true;
    // The final 16 is the transfer limit that the faulty-driver step below checks the buffer
    // against.
    Edge_Agent()->memory.limits = MaxTransferSizes{64, 64, 64, 64, 64, 64, 16};
    for (uint32_t i = 1; i <= 10; ++i) g_extra.dcc.push_back(0xD000 + i);
    // A count of 0 reads the driver and tells how much waits, writing nothing.
    RDI_Word bytes = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, nullptr, &bytes), 0);
    EXPECT_EQ(bytes, 40u);
    EXPECT_EQ(CommsChannelBufferedWords(Edge_Agent()), 10u);
    // Four delivered (the caller's buffer holds no more), six still waiting: counted, not read again.
    RDI_Word words[8] = {};
    const RDI_Word guard = 0x5A5A5A5Au;
    words[4] = guard;
    // The byte count is the caller's room going in, and delivered plus waiting bytes coming out:
    // 16 delivered and 24 waiting make 40. The guard word right behind the room shows that nothing
    // is written past it.
    bytes = 16;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, words, &bytes), 0);
    EXPECT_EQ(bytes, 40u);
    EXPECT_EQ(words[0], 0xD001u);
    EXPECT_EQ(words[3], 0xD004u);
    EXPECT_EQ(words[4], guard);
    EXPECT_EQ(CommsChannelBufferedWords(Edge_Agent()), 6u);
    bytes = 32;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, words, &bytes), 0);
    EXPECT_EQ(bytes, 24u);  // the last six; the driver had nothing more
    EXPECT_EQ(words[5], 0xD00Au);
    // A driver that claims more words than it placed never fills beyond the transfer limit.
    g_extra.dcc = {0xE001, 0xE002};
    // The driver places two words and claims 502. Asking for 8 bytes takes exactly the two real
    // ones, and whatever the agent still counts as buffered must stay within the limit.
    g_extra.claimExtra = 500;
    std::memset(words, 0, sizeof words);
    bytes = 8;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, words, &bytes), 0);
    EXPECT_EQ(words[1], 0xE002u);
    EXPECT_LE(CommsChannelBufferedWords(Edge_Agent()), 16u);  // the transfer limit bounds the buffer
    EXPECT_EQ(bytes, 4 * (2 + CommsChannelBufferedWords(Edge_Agent())));
    // Reset of the to-host side only.
    RDI_Word which = RDICallCC_ToHost;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_Reset, &which), 0);
    EXPECT_EQ(CommsChannelBufferedWords(Edge_Agent()), 0u);
    EXPECT_EQ(g_extra.resets, 0);
    which = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_Reset, &which), 0);
    EXPECT_EQ(g_extra.resets, 1);
    which = 77;
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_Reset, &which), 160);

    // From the host: the count sent comes back.
    RDI_Word out[4] = {1, 2, 3, 4};
    // Four words are offered and the driver takes three, so the returned 12 tells the caller that
    // the fourth is still to be sent.
    bytes = 16;
    ASSERT_EQ(Info(MH_TARN_CORE, RDICallCC_FromHost, out, &bytes), 0);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(g_extra.sentWords, (std::vector<uint32_t>{1, 2, 3}));
    // A byte count that is not a multiple of four is refused in both directions.
    bytes = 6;
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_FromHost, out, &bytes), 164);
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, words, &bytes), 164);

    // A registered callback reserves the channel; a second one is refused.
    auto toHost = reinterpret_cast<RDI_Word*>(+[](void*, RDI_Word) {});
    ASSERT_EQ(Info(MH_TARN_CORE, RDICommsChannel_ToHost, toHost, nullptr), 0);
    EXPECT_EQ(Info(MH_TARN_CORE, RDICommsChannel_ToHost, toHost, nullptr), 291);
    bytes = 4;
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, words, &bytes), 291);
    // `which` still holds 77, which answered 160 earlier. Getting 291 now shows that the
    // reservation is checked before the selector.
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_Reset, &which), 291);
    // Semihosting over the channel is refused while the debugger holds it.
    Edge_Agent()->exec.coreRunning = 0;
    RDI_Word mode = 2;
    EXPECT_EQ(Info(MH_TARN_CORE, RDISemiHosting_SetState, &mode), 291);
    ASSERT_EQ(Info(MH_TARN_CORE, RDICommsChannel_ToHost, nullptr, nullptr), 0);  // unregistered
    // A stopped core has no channel traffic.
    bytes = 4;
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_ToHost, words, &bytes), 173);
    EXPECT_EQ(Info(MH_TARN_CORE, RDICallCC_FromHost, out, &bytes), 173);
    // A driver without a channel.
    g_table.ReadDCCData = nullptr;
    EXPECT_EQ(Info(MH_TARN_CORE, RDICommsChannel_ToHost, toHost, nullptr), 293);
}

TEST_F(InfoCodes, SignalsProxiesAndRouting) {
    EXPECT_EQ(Info(MH_TARN_CORE, RDISignal_ReleaseControl), 254);  // not executing
    // Set by hand, since no execute call runs here. The two signals merely record a request in the
    // execution state, and they are refused with 254 when nothing is executing.
    Edge_Agent()->exec.executing = 1;
    EXPECT_EQ(Info(MH_TARN_CORE, RDISignal_ReleaseControl), 0);
    EXPECT_EQ(Edge_Agent()->exec.releaseRequested, 1u);
    EXPECT_EQ(Info(MH_TARN_CORE, RDISignal_Stop), 0);
    EXPECT_EQ(Edge_Agent()->exec.stopRequest, 1u);
    Edge_Agent()->exec.executing = 0;

    // A proxy and code sequences through it.
    static RDI_ProcVec proxy{};
    proxy.info = [](RDI_ModuleHandle, unsigned, RDI_Word*, RDI_Word*) { return 0; };
    RDI_ModuleDesc desc{};
    desc.rdi = &proxy;
    desc.handle = RDI_MAKE_HANDLE(0x1234);
    // The second argument of RDIInfo_SetProxy is 0 to register and 1 to remove.
    // RDIInfo_SetCodeSequences accepts 0x740 and refuses 0x741.
    RDI_Word zero = 0, one = 1, query = 0x740, other = 0x741;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SetProxy, reinterpret_cast<RDI_Word*>(&desc), &zero), 0);
    EXPECT_EQ(Edge_Agent()->proxyVector, &proxy);
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_SetCodeSequences, &other, &zero), 254);
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SetCodeSequences, &query, &zero), 0);
    EXPECT_EQ(Edge_Agent()->codeSequencesThroughProxy, 1u);
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SetProxy, nullptr, &one), 0);
    EXPECT_EQ(Edge_Agent()->proxyVector, nullptr);
    // Removing the proxy also drops the routing of code sequences, which would otherwise point at
    // a vector that is gone.
    EXPECT_EQ(Edge_Agent()->codeSequencesThroughProxy, 0u);

    // While a proxy call runs only the comms-channel exchange reaches the core.
    Edge_Agent()->callingProxy = 1;
    RDI_Word a1 = 0, a2 = 0;
    EXPECT_EQ(Info(MH_TARN_CORE, RDIInfo_Target, &a1, &a2), 171);
    EXPECT_EQ(Info(Agent(), RDIInfo_Target, &a1, &a2), 0);
    // The test is for anything but 171, because the core is stopped and the exchange fails for its
    // own reasons. What matters is that the proxy check lets it through.
    EXPECT_NE(Info(MH_TARN_CORE, RDICallCC_ToHost, &a1, &a2), 171);
    Edge_Agent()->callingProxy = 0;

    // The other modules answer for themselves.
    ASSERT_EQ(Info(MH_MARLIN, RDIInfo_Target, &a1, &a2), 0);
    EXPECT_EQ(a1, 4149u);
    a1 = 0x1234;
    EXPECT_EQ(Info(MH_MARLIN, RDIPointStatus_Break, &a1, &a2), 145);  // no Marlin breakpoints
    ASSERT_EQ(Info(MH_KRX, RDIInfo_Target, &a1), 0);
    EXPECT_EQ(a1, 0x80030u);
    a1 = RDIInfo_Modifiable;
    EXPECT_EQ(Info(MH_KRX, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), 0);
    a1 = RDIInfo_Points;
    EXPECT_EQ(Info(MH_KRX, RDIInfo_InfoAllowedWhilstExecuting, &a1, &a2), 166);
    EXPECT_EQ(Info(MH_VR_TRACE, RDIInfo_Target, &a1), 160);  // no Vireo trace buffer
    EXPECT_EQ(Info(MH_SDM_CORE, RDICodeSequence_Query), 0);
    // The module server's restricted vector answers only its own codes.
    for (unsigned code :
         {RDIInfo_Target, RDIInfo_ErrorSeverity, RDIInfo_InfoAllowedWhilstExecuting, RDIInfo_Modifiable}) {
        // 258 is an error number that has a severity, so the refusal comes from the restricted
        // vector and not from a bad argument.
        a1 = 258;
        EXPECT_EQ(Info(MH_SDM_CORE, code, &a1, &a2), 254) << code;
    }
    a1 = 0;
    a2 = 0;
    ASSERT_EQ(Info(MH_SDM_CORE, RDIInfo_ChipRevision, &a1, &a2), 0);
    EXPECT_EQ(a1, 0xFFFFFFFFu);
    // This is the default revision that Chip answers.
    EXPECT_EQ(a2, 1u);
}

TEST_F(InfoCodes, VectorCatchWarnsForEarlyTarn327) {
    struct Message {
        std::string text, caption;
        int count = 0;
    };
    // Static so that the captureless message callback can reach it. It is cleared on the next line
    // because a static keeps its contents if the test is run again in the same process.
    static Message seen;
    seen = {};
    static RDI_HostIF hostif{};
    hostif.message = [](void*, const char* text, int) {
        seen.text = text;
        ++seen.count;
        return -1;
    };
    Edge_Agent()->processorHostIF = &hostif;
    Edge_Agent()->exec.coreRunning = 1;  // applied at the next execute
    // The old mask has bit 0x02 set and the new one, 0x1F0, does not. Clearing that bit on a
    // revision 1 Tarn327 is what brings the warning.
    Edge_Agent()->points.vectorCatchMask = 0x02;
    Edge_Agent()->points.forcedVectorCatchBits = 0x100;
    g_extra.chip = "TARN327";
    g_extra.revision = 1;
    RDI_Word mask = 0x1F0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIVector_Catch, &mask), 0);
    EXPECT_EQ(seen.count, 1);
    EXPECT_NE(seen.text.find("Tarn327 rev 0-2 requires the undefined instruction exception bit"), std::string::npos);
    EXPECT_EQ(Edge_Agent()->points.vectorCatchMask, 0x1F0u);  // cleared all the same, forced bits kept
    // A later revision gets no warning.
    g_extra.revision = 3;
    // The bit is set again so that the same clearing happens once more, and the revision is the
    // one thing that can explain the missing message.
    Edge_Agent()->points.vectorCatchMask = 0x02;
    mask = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIVector_Catch, &mask), 0);
    EXPECT_EQ(seen.count, 1);
}

TEST_F(InfoCodes, SemihostingSettings) {
    Semihosting();
    RDI_Word a1 = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_GetState, &a1), 0);
    EXPECT_EQ(a1, Edge_Agent()->semihost.semihostingMode);
    Edge_Agent()->exec.coreRunning = 1;
    a1 = 0x42;
    EXPECT_EQ(Info(MH_TARN_CORE, RDISemiHosting_SetTarnSWI, &a1), 166);
    Edge_Agent()->exec.coreRunning = 0;
    // With the core stopped the same setting goes through. The two numbers differ, 0x42 and 0x17,
    // so a mix-up between the two instruction sets' values would show when they are read back.
    Edge_Agent()->semihost.semihostingMode = 0;
    a1 = 0x42;
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_SetTarnSWI, &a1), 0);
    a1 = 0x17;
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_SetWrenSWI, &a1), 0);
    a1 = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_GetTarnSWI, &a1), 0);
    EXPECT_EQ(a1, 0x42u);
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_GetWrenSWI, &a1), 0);
    EXPECT_EQ(a1, 0x17u);
    // The handler address outside comms-channel semihosting is only stored.
    a1 = 0x70000;
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_SetDCCHandlerAddress, &a1), 0);
    a1 = 0;
    ASSERT_EQ(Info(MH_TARN_CORE, RDISemiHosting_GetDCCHandlerAddress, &a1), 0);
    EXPECT_EQ(a1, 0x70000u);
    a1 = 0x8000;
    ASSERT_EQ(Info(MH_TARN_CORE, RDIInfo_SetTopMem, &a1), 0);
    // Read from the semihosting state itself, which shows that the info code passes the value on
    // to it.
    EXPECT_EQ(ICEOS_GetTopMem(GetOSState(Edge_Agent())), 0x8000u);
}

}  // namespace
