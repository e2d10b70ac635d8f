// The module server's agent and RDI procedures against a fake controller that runs code
// sequences and serves memory: opening, the module list, register reads and writes with the
// memory fall-back, the info codes, errmess and the SORDI table.
#include "rdi/agentmux/server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rdi/agentmux/tests/xml_dir.h"

namespace {

using agentmux::agentmux_rdi;

// The controller the module server calls back into.
struct FakeController {
    // Sequences are recorded even when the fake refuses to run them, so a test can see what was
    // tried before the memory fall-back.
    std::vector<CodeSequence> sequences;
    // The values are copied during the call, so they can be checked after the caller's buffer has
    // changed.
    std::vector<std::vector<RDI_Word>> inputs;
    uint8_t memory[0x100] = {};
    // This value means that the controller knows no revision; the description's default then
    // applies.
    RDI_Word revision = 0xFFFFFFFF;
    int shortBy = 0;                  // bytes the memory access leaves out
    bool runsLoadsAndStores = false;  // memory-mapped registers' sequences run on `memory`
};
// The procedures in the vector are plain functions without a context argument, so they reach the
// current test's fake through this pointer. SetUp sets it and TearDown clears it.
FakeController* g_fake = nullptr;

// A memory-mapped register's sequence as a core runs it on the fake's memory: r0 starts with the
// base (input 0) and a write's values in r1 onwards; the loads and stores (word, byte and halfword
// forms with an immediate offset from r0) run in order; a read's outputs are r0 onwards.
void RunLoadsAndStores(const CodeSequence& q) {
    // For a read only r0 is filled, with the base. Registers that no load touches stay 0.
    RDI_Word r[16] = {};
    for (RDI_Word i = 0; i < q.inputCount && i < 16; ++i) r[i] = q.inputs[i];
    for (RDI_Word k = 0; k < q.instructionCount; ++k) {
        const RDI_Word op = q.instructions[k];
        // The halfword form is told by bits 4 to 7 being B with bits 25 to 27 clear: 0xE1D003B4
        // matches, 0xE590100C does not.
        const bool half = (op & 0x0E0000F0u) == 0x000000B0u;
        // The halfword test must come first, because its immediate form also has bit 22 set, which
        // otherwise means a byte.
        const unsigned size = half ? 2 : (op & 0x00400000u) != 0 ? 1 : 4;
        // A halfword offset is put together from two nibbles: 0xE1D003B4 gives 4 | 0x30 = 0x34.
        // The other forms hold it in the low twelve bits.
        const RDI_Word offset = half ? (op & 0xF) | ((op >> 4) & 0xF0) : op & 0xFFF;
        // r0 is read afresh for each instruction, so a sequence that loaded r0 too early would
        // take its next address from the loaded value. Bit 23 chooses between adding and
        // subtracting.
        const RDI_Word address = (op & 0x00800000u) != 0 ? r[0] + offset : r[0] - offset;
        // ASSERT macros return from the function at once, so they need a void function; this is
        // one reason the runner is separate from FakeInfo.
        ASSERT_LE(address + size, sizeof g_fake->memory);
        RDI_Word& rd = r[(op >> 12) & 0xF];
        if ((op & 0x00100000u) != 0) {
            // Clearing first makes byte and halfword loads zero-extended. The copy then fills the
            // low bytes, which relies on a little-endian host.
            rd = 0;
            std::memcpy(&rd, g_fake->memory + address, size);
        } else {
            std::memcpy(g_fake->memory + address, &rd, size);
        }
    }
    for (RDI_Word i = 0; i < q.outputCount && i < 16; ++i) q.outputs[i] = r[i];
}

int FakeInfo(RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    // Both descriptors in the fixture carry this handle, so calls for the target must arrive with
    // it and not with a handle of the module server.
    EXPECT_EQ(mh, MH_SDM_CORE);
    if (code == RDIInfo_ChipRevision) {
        *arg2 = g_fake->revision;
        return 0;
    }
    // Other questions are declined, among them the one for a vector usable while the target runs,
    // and the server has to manage without an answer.
    if (code != RDICodeSequence_Execute) return RDIError_UnimplementedMessage;
    // The sequence travels as a pointer cast to the type of the first argument.
    auto* q = reinterpret_cast<CodeSequence*>(arg1);
    g_fake->sequences.push_back(*q);
    g_fake->inputs.emplace_back(q->inputs, q->inputs + q->inputCount);
    if (q->coprocessorKind == 3) {
        // This refusal is what sends the server on to the memory read and write procedures.
        if (!g_fake->runsLoadsAndStores) return RDIError_IllegalInstruction;
        RunLoadsAndStores(*q);
        return 0;
    }
    // The outputs count up from 0xC0DE0000, so a test can tell which word landed where.
    for (RDI_Word i = 0; i < q->outputCount; ++i) q->outputs[i] = 0xC0DE0000 + i;
    return 0;
}
// n is both request and result: the fake lowers it by shortBy and still returns 0, so a short
// access shows only in the count. Addresses are cut to their low byte to stay within the 256
// bytes.
int FakeRead(RDI_ModuleHandle, RDI_Word source, void* dest, unsigned* n, unsigned) {
    *n -= static_cast<unsigned>(g_fake->shortBy);
    std::memcpy(dest, g_fake->memory + (source & 0xFF), *n);
    return 0;
}
// Source and destination are pointer first and address second here, the reverse of the read
// procedure.
int FakeWrite(RDI_ModuleHandle, const void* source, RDI_Word dest, unsigned* n, unsigned) {
    *n -= static_cast<unsigned>(g_fake->shortBy);
    std::memcpy(g_fake->memory + (dest & 0xFF), source, *n);
    return 0;
}
RDI_ProcVec FakeVector() {
    // Procedures not set here stay null, so a test that reaches one would crash instead of passing
    // quietly.
    RDI_ProcVec v{};
    v.info = FakeInfo;
    v.read = FakeRead;
    v.write = FakeWrite;
    return v;
}
const RDI_ProcVec kFakeVector = FakeVector();

std::string g_progress;
// The host's write procedure gets a length with the text, so the append must not depend on a
// terminator.
int CollectWrite(void*, const char* text, int length) {
    g_progress.append(text, static_cast<size_t>(length));
    return 0;
}

// A component finds its module by type: Coproc and Sys match exactly, UartX through the pattern
// Uart*. $SYSBASE is given in the board's component, while $UARTBASE has no value here and must
// come from the configuration. The register "late" needs revision 2 or higher, and the processor's
// default is 1.
const char* kDescriptions =
    "<processor><name>CoreA</name><core revision=\"r1\">Tarn316</core><revisions default=\"1\">0,1,2</revisions>"
    "<component><type>Coproc</type></component></processor>\n"
    "<board><name>BoardB</name><component><name>SYSTEM_REGISTERS</name><type>Sys</type>"
    "<SYSBASE>0x40</SYSBASE></component></board>\n"
    "<peripheral><name>Uart</name><family>Tarn3</family><component><type>UartX</type></component></peripheral>\n"
    "<module><type>Coproc</type><name>CP</name><kvoption>cp=on</kvoption>"
    "<register><name>id</name><cpreg cp=\"15\"/><dwarf>300</dwarf></register>"
    "<register><name>late</name><cpreg cp=\"15\" crn=\"2\"/><revision min=\"2\"/></register></module>\n"
    "<module><type>Sys</type><register><name>ctrl</name><memory base=\"$SYSBASE\" width=\"word\" offset=\"4\"/>"
    "</register></module>\n"
    "<module><type>Uart*</type><name>UARTM</name><register><name>data</name>"
    "<memory base=\"$UARTBASE\" width=\"byte\"/></register></module>\n";

class Server : public muxtest::XmlDir {
protected:
    void SetUp() override {
        // The base class goes first because it provides conf_, where the descriptions are written.
        XmlDir::SetUp();
        g_fake = &fake_;
        g_progress.clear();
        Write(conf_, "all.xml", kDescriptions);
        config_ = ToolConf_New(-1);
        ToolConf_UpdateTagged(config_, "AGENTMUX_CONTROLLER_USES_SDM", "TRUE");
        ToolConf_UpdateTagged(config_, "TARGET_CONTROLLER_IS_AGENT", "TRUE");
        // The descriptors start zeroed and these names are shorter than their fields, so strncpy
        // leaves them terminated.
        std::strncpy(controller_.name, "PPB", sizeof controller_.name);
        std::strncpy(core_.type, "TARN", sizeof core_.type);
        std::strncpy(core_.name, "TARN", sizeof core_.name);
        controller_.rdi = core_.rdi = &kFakeVector;
        controller_.handle = core_.handle = MH_SDM_CORE;
        // The state points at the fixture's own descriptors, which therefore stay alive until
        // after the agent is closed in TearDown.
        dbg_ = RDI_DbgState{16, &controller_, &core_, nullptr};
        hostif_.write = CollectWrite;
    }
    void TearDown() override {
        // A test that closes its agent itself has to set agent_ to null, or it would be closed a
        // second time here.
        if (agent_ != nullptr) {
            EXPECT_EQ(agentmux_rdi.closeagent(agent_), 0);
        }
        ToolConf_Reset(config_);
        g_fake = nullptr;
        XmlDir::TearDown();
    }
    int Open(unsigned type = 0) { return agentmux_rdi.openagent(&agent_, type, config_, &hostif_, &dbg_); }
    // The list is fetched in two steps: a call with a null array gives the count, and a second one
    // fills an array of that size. The agent handle stands in for a module handle in both calls.
    std::vector<RDI_ModuleDesc> Modules() {
        RDI_Word count = 0;
        EXPECT_EQ(agentmux_rdi.info(reinterpret_cast<RDI_ModuleHandle>(agent_), RDIInfo_Modules, &count, nullptr), 0);
        std::vector<RDI_ModuleDesc> modules(count);
        if (count > 0) {
            EXPECT_EQ(agentmux_rdi.info(reinterpret_cast<RDI_ModuleHandle>(agent_), RDIInfo_Modules, &count,
                                        reinterpret_cast<RDI_Word*>(modules.data())),
                      0);
        }
        return modules;
    }
    std::string ErrMess(int number, int length = 200) {
        std::vector<char> buffer(static_cast<size_t>(length) + 8, 'X');
        agentmux_rdi.errmess(agent_, buffer.data(), length, number);
        return buffer.data();
    }

    FakeController fake_;
    toolconf config_ = nullptr;
    RDI_ModuleDesc controller_{}, core_{};
    RDI_DbgState dbg_{};
    RDI_HostIF hostif_{};
    RDI_AgentHandle agent_ = nullptr;
};

TEST_F(Server, OpensTheModulesOfTheProcessorBoardAndListedComponents) {
    ToolConf_UpdateTagged(config_, "TARGET_PROCESSOR", "CoreA-rev2");
    ToolConf_UpdateTagged(config_, "TARGET_BOARD", "BoardB");
    ToolConf_Add(config_, "TARGET_COMPONENTS:Uart=PERIPHERAL");
    ToolConf_Add(config_, "TARGET_COMPONENTS:Uart:UARTBASE=0x80");
    ToolConf_Add(config_, "TARGET_COMPONENTS:Nothing=peripheral");
    // Opening with type 8 returns the byte order instead of 0. It is a success all the same, as
    // the module list that follows shows.
    ASSERT_EQ(Open(8), RDIError_LittleEndian);
    auto modules = Modules();
    // The order is fixed: the processor's modules, the board's, then the listed components.
    // "Nothing" has no description and adds no module.
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(agentmux::FullModuleName(&modules[0]), "CP");
    // A long name: its first seven characters in the type, the rest behind the pointer.
    EXPECT_STREQ(modules[1].name, "'");
    // Only seven characters are taken, because the bytes after them belong to the pointer and not
    // to the text.
    EXPECT_EQ(std::string(modules[1].type, 7), "SYSTEM_");
    EXPECT_EQ(agentmux::FullModuleName(&modules[1]), "SYSTEM_REGISTERS");
    EXPECT_EQ(agentmux::FullModuleName(&modules[2]), "UARTM");
    for (const RDI_ModuleDesc& d : modules) EXPECT_EQ(d.rdi, &agentmux_rdi);
    EXPECT_NE(g_progress.find("Tarn RDI Module Server [Build number 1346]: Attaching to CoreA and BoardB\n"),
              std::string::npos)
        << g_progress;
    // Tags of the toolconf are upper case; a component without a description shows only its progress.
    EXPECT_NE(g_progress.find("UART = PERIPHERAL "), std::string::npos) << g_progress;
    EXPECT_NE(g_progress.find("NOTHING = peripheral "), std::string::npos) << g_progress;
    EXPECT_NE(g_progress.find("'CP', 'SYSTEM_REGISTERS', 'UARTM'\n"), std::string::npos) << g_progress;

    // A smaller array gets what fits and 153.
    RDI_Word room = 2;
    std::vector<RDI_ModuleDesc> two(2);
    EXPECT_EQ(agentmux_rdi.info(reinterpret_cast<RDI_ModuleHandle>(agent_), RDIInfo_Modules, &room,
                                reinterpret_cast<RDI_Word*>(two.data())),
              RDIError_BufferFull);
    // The count comes back as the number of entries filled, not the number that exist.
    EXPECT_EQ(room, 2u);

    // The revision from the name suffix keeps the revision-limited register in the array.
    RDI_ModuleHandle cp = modules[0].handle;
    RDI_Word count = 0;
    const RDIRegisterEntry* regs = nullptr;
    // Before the module is opened the question is refused with 128. Afterwards regs receives a
    // pointer to an array that the server holds.
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetRegisterArray, &count, reinterpret_cast<RDI_Word*>(&regs)), 128);
    ASSERT_EQ(agentmux_rdi.open(cp, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(agentmux_rdi.info(cp, RDISDM_GetRegisterArray, &count, reinterpret_cast<RDI_Word*>(&regs)), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(regs[1].name, "late");
}

// The complaints about a description reach the host once each, with one prefix.
TEST_F(Server, DescriptionComplaintsCarryOnePrefix) {
    std::string text = kDescriptions;
    const std::string ctrl = "<register><name>ctrl</name>";
    // Replacing zero characters inserts the two registers ahead of ctrl. The unknown width "dword"
    // ends up as width 0, and crn 99 lies beyond 15; both should be reported.
    text.replace(text.find(ctrl), 0,
                 "<register><name>odd</name><memory base=\"$SYSBASE\" width=\"dword\"/></register>"
                 "<register><name>far</name><cpreg cp=\"15\" crn=\"99\"/></register>");
    Write(conf_, "all.xml", text);
    ToolConf_UpdateTagged(config_, "TARGET_PROCESSOR", "CoreA-rev2");
    ToolConf_UpdateTagged(config_, "TARGET_BOARD", "BoardB");
    ASSERT_EQ(Open(8), RDIError_LittleEndian);
    Modules();
    EXPECT_EQ(g_progress.find("AGENTMUX: AGENTMUX:"), std::string::npos) << g_progress;
    // This message comes with the server's prefix, and the check above makes sure the prefix is
    // not put on twice.
    EXPECT_NE(g_progress.find("AGENTMUX: Can't create memory register of width 0\n"), std::string::npos) << g_progress;
    EXPECT_NE(g_progress.find("all.xml: number \"99\" out of range (0 to 15) in crn of <cpreg> of register far\n"),
              std::string::npos)
        << g_progress;
}

TEST_F(Server, RegistersGoThroughCodeSequencesOrMemory) {
    ToolConf_UpdateTagged(config_, "TARGET_PROCESSOR", "CoreA");
    ToolConf_UpdateTagged(config_, "TARGET_BOARD", "BoardB");
    ASSERT_EQ(Open(), 0);
    auto modules = Modules();
    ASSERT_EQ(modules.size(), 2u);
    RDI_ModuleHandle cp = modules[0].handle, sys = modules[1].handle;

    RDI_Word value[2] = {0xAAAAAAAA, 0xAAAAAAAA};
    EXPECT_EQ(agentmux_rdi.CPUread(cp, 0, 0, value), 0);  // mask 0: nothing happens
    EXPECT_EQ(value[0], 0xAAAAAAAAu);
    EXPECT_EQ(agentmux_rdi.CPUread(nullptr, 0, 1, value), RDIError_NoSuchHandle);
    // The module has two registers, so index 2 is the first one outside.
    EXPECT_EQ(agentmux_rdi.CPUread(cp, 2, 1, value), RDIError_BadCPUStateSetting);
    ASSERT_EQ(agentmux_rdi.CPUread(cp, 0, 1, value), 0);
    EXPECT_EQ(value[0], 0xC0DE0000u);
    // One recorded sequence shows that the zero mask, the null handle and the bad index were all
    // dealt with before the controller was asked. None of these accesses needed the module to be
    // opened.
    ASSERT_EQ(fake_.sequences.size(), 1u);
    EXPECT_EQ(fake_.sequences[0].instructions[0], 0xEE100F10u);
    // Registers outside the processor's revision are still reached by index.
    ASSERT_EQ(agentmux_rdi.CPUread(cp, 1, 1, value), 0);
    const RDI_Word in = 0x1234;
    ASSERT_EQ(agentmux_rdi.CPUwrite(cp, 0, 1, &in), 0);
    EXPECT_EQ(fake_.inputs.back(), std::vector<RDI_Word>{0x1234});
    EXPECT_EQ(fake_.sequences.back().instructions[0], 0xEE000F10u);

    // The memory-mapped register: the controller cannot run loads and stores, memory serves.
    fake_.memory[0x44] = 0x78;
    fake_.memory[0x47] = 0x12;
    // The address is $SYSBASE 0x40 plus offset 4. The bytes 78 00 00 12 from 0x44 on read as
    // 0x12000078, lowest byte first.
    ASSERT_EQ(agentmux_rdi.CPUread(sys, 0, 1, value), 0);
    EXPECT_EQ(value[0], 0x12000078u);
    const RDI_Word out = 0xCAFEF00D;
    ASSERT_EQ(agentmux_rdi.CPUwrite(sys, 0, 1, &out), 0);
    // The recorded inputs, base first and value second, show that the code sequence was tried
    // before memory took over.
    EXPECT_EQ(fake_.inputs.back(), (std::vector<RDI_Word>{0x40, 0xCAFEF00D}));
    EXPECT_EQ(fake_.memory[0x44], 0x0D);
    EXPECT_EQ(fake_.memory[0x47], 0xCA);
    // The fake now moves three of four bytes and still reports success; the server must notice the
    // count and return an error in both directions.
    fake_.shortBy = 1;
    EXPECT_EQ(agentmux_rdi.CPUread(sys, 0, 1, value), RDIError_BadValue);
    EXPECT_EQ(agentmux_rdi.CPUwrite(sys, 0, 1, &out), RDIError_BadValue);
}

// A transfer moves what the register's width carries, through the code sequence as through the
// memory fall-back: a two-byte register reads and writes its two bytes, a three-word register
// its three words; a register whose width cannot carry its count is not offered. Buffers are
// sized by the width, as a debugger sizes them.
TEST_F(Server, TransfersMoveWhatTheWidthCarries) {
    Write(conf_, "wide.xml",
          "<board><name>BoardW</name><component><name>WIDE</name><type>Wide</type><WBASE>0x20</WBASE>"
          "</component></board>\n"
          "<module><type>Wide</type>"
          "<register><name>switches</name><width>16</width>"
          "<memory base=\"$WBASE\" width=\"byte\" offset=\"12\" count=\"2\"/></register>"
          "<register><name>triple</name><memory base=\"$WBASE\" width=\"word\" count=\"3\"/></register>"
          "<register><name>halves</name><memory base=\"$WBASE\" width=\"halfword\" offset=\"16\" "
          "count=\"2\"/></register>"
          "<register><name>narrow</name><width>32</width>"
          "<memory base=\"$WBASE\" width=\"word\" count=\"3\"/></register>"
          "<register><name>pair</name><cpreg2 cp=\"10\" crm=\"4\"/></register>"
          "</module>\n");
    ToolConf_UpdateTagged(config_, "TARGET_BOARD", "BoardW");
    ASSERT_EQ(Open(), 0);
    // The mismatch is reported during the open itself, before a module is asked for its registers.
    EXPECT_NE(g_progress.find("wide.xml: width 32 of register narrow does not match the 96 bits its memory "
                              "access moves\n"),
              std::string::npos)
        << g_progress;
    auto modules = Modules();
    ASSERT_EQ(modules.size(), 1u);
    RDI_ModuleHandle wide = modules[0].handle;
    ASSERT_EQ(agentmux_rdi.open(wide, 0, nullptr, nullptr, nullptr), 0);
    RDI_Word count = 0;
    const RDIRegisterEntry* regs = nullptr;
    ASSERT_EQ(agentmux_rdi.info(wide, RDISDM_GetRegisterArray, &count, reinterpret_cast<RDI_Word*>(&regs)), 0);
    // "narrow" has been dropped, so "pair" moves up to index 3 although it is fifth in the text.
    ASSERT_EQ(count, 4u);
    // The widths follow from count times size: 2 * 8, 3 * 32, 2 * 16, and two words for the pair.
    const uint32_t widths[4] = {16, 96, 32, 64};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(regs[i].width, widths[i]) << regs[i].name;
    // The width is rounded up to whole words: 16 bits take (16 + 31) / 32 = 1 word. The filler
    // makes words that were not written recognisable.
    const auto buffer = [&](unsigned i) { return std::vector<RDI_Word>((regs[i].width + 31) / 32, 0x5A5A5A5A); };

    for (const bool throughCode : {true, false}) {
        SCOPED_TRACE(throughCode ? "code sequence" : "memory fall-back");
        fake_.runsLoadsAndStores = throughCode;
        // Each byte holds its own address, so a value read back shows where it came from.
        // Refilling in each round undoes the writes of the round before.
        for (unsigned b = 0; b < sizeof fake_.memory; ++b) fake_.memory[b] = static_cast<uint8_t>(b);
        std::vector<RDI_Word> value = buffer(0);
        ASSERT_EQ(agentmux_rdi.CPUread(wide, 0, 1, value.data()), 0);
        // The base 0x20 plus 12 gives the bytes 2C and 2D. Only the low 16 bits are compared, as
        // the width promises nothing about the rest.
        EXPECT_EQ(value[0] & 0xFFFF, 0x2D2Cu);
        value = buffer(1);
        ASSERT_EQ(agentmux_rdi.CPUread(wide, 1, 1, value.data()), 0);
        EXPECT_EQ(value, (std::vector<RDI_Word>{0x23222120, 0x27262524, 0x2B2A2928}));
        value = buffer(2);
        ASSERT_EQ(agentmux_rdi.CPUread(wide, 2, 1, value.data()), 0);
        // Two halfwords from 0x30 are packed into the single word that a 32-bit width provides,
        // the lower address in the lower half.
        EXPECT_EQ(value[0], 0x33323130u);

        value = buffer(0);
        value[0] = 0xBEEF;
        ASSERT_EQ(agentmux_rdi.CPUwrite(wide, 0, 1, value.data()), 0);
        value = {0x11111111, 0x22222222, 0x33333333};
        ASSERT_EQ(agentmux_rdi.CPUwrite(wide, 1, 1, value.data()), 0);
        value = buffer(2);
        value[0] = 0xA1A2B1B2;
        ASSERT_EQ(agentmux_rdi.CPUwrite(wide, 2, 1, value.data()), 0);
        // Memory from 0x20 after all three writes: the triple takes 0x20 to 0x2B, BEEF goes to
        // 0x2C and the halfwords to 0x30. The bytes 2E, 2F and 34 to 37 keep their old values, so
        // a write that is too wide would show.
        const uint8_t expect[0x18] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33,
                                      0xEF, 0xBE, 0x2E, 0x2F, 0xB2, 0xB1, 0xA2, 0xA1, 0x34, 0x35, 0x36, 0x37};
        EXPECT_EQ(std::vector<uint8_t>(fake_.memory + 0x20, fake_.memory + 0x38),
                  std::vector<uint8_t>(expect, expect + sizeof expect));
        EXPECT_EQ(fake_.memory[0x1F], 0x1F);
    }
    // Two words of a two-register transfer reach a two-word buffer.
    std::vector<RDI_Word> pair = buffer(3);
    ASSERT_EQ(agentmux_rdi.CPUread(wide, 3, 1, pair.data()), 0);
    EXPECT_EQ(pair, (std::vector<RDI_Word>{0xC0DE0000, 0xC0DE0001}));
    pair = {0x1234, 0x5678};
    ASSERT_EQ(agentmux_rdi.CPUwrite(wide, 3, 1, pair.data()), 0);
    // A coprocessor transfer has no base, so its inputs are the two values alone, unlike those of
    // a memory-mapped register.
    EXPECT_EQ(fake_.inputs.back(), (std::vector<RDI_Word>{0x1234, 0x5678}));
}

TEST_F(Server, InfoOnModulesAndTheAgent) {
    ToolConf_UpdateTagged(config_, "TARGET_PROCESSOR", "CoreA");
    // The processor is named without a suffix, so the revision has to come from the controller and
    // wins over the default of 1.
    fake_.revision = 2;
    ASSERT_EQ(Open(), 0);
    RDI_ModuleHandle cp = Modules()[0].handle;
    RDI_Word a1 = 0, a2 = 0xEEEE;
    EXPECT_EQ(agentmux_rdi.info(reinterpret_cast<RDI_ModuleHandle>(agent_), RDIInfo_Target, &a1, nullptr), 0);
    EXPECT_EQ(a1, 0x80000u);
    // With both arguments null the question only asks whether the code is supported, and it is
    // answered even before the module is opened.
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetRegisterArray, nullptr, nullptr), 0);
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetDwarfNumber, &a1, &a2), 128);
    // Even an unknown code gives 128 here, so the check for an open module comes before the code
    // is looked at.
    EXPECT_EQ(agentmux_rdi.info(cp, 999, &a1, &a2), 128);
    ASSERT_EQ(agentmux_rdi.open(cp, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(agentmux_rdi.info(cp, 999, &a1, &a2), RDIError_UnimplementedMessage);
    EXPECT_EQ(agentmux_rdi.info(cp, RDIInfo_SubModules, &a1, &a2), RDIError_UnimplementedMessage);
    // Before the array is built, and outside it, the position is refused.
    a1 = 0;
    // The DWARF number is looked up by position in the array, which the first GetRegisterArray
    // question after opening builds. Until then even position 0 is refused.
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetDwarfNumber, &a1, &a2), RDIError_UnimplementedMessage);
    RDI_Word count = 0;
    ASSERT_EQ(agentmux_rdi.info(cp, RDISDM_GetRegisterArray, &count, nullptr), 0);
    EXPECT_EQ(count, 2u);  // the controller's revision 2 includes "late"
    a1 = 0;
    ASSERT_EQ(agentmux_rdi.info(cp, RDISDM_GetDwarfNumber, &a1, &a2), 0);
    EXPECT_EQ(a2, 300u);
    a1 = 1;
    a2 = 0xEEEE;
    // "late" has no DWARF number. The error leaves the output argument as it was, which the marker
    // 0xEEEE proves.
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetDwarfNumber, &a1, &a2), RDIError_UnimplementedMessage);
    EXPECT_EQ(a2, 0xEEEEu);
    a1 = 7;
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetDwarfNumber, &a1, &a2), RDIError_UnimplementedMessage);
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetDisplayTypes, nullptr, &a2), RDIError_NoSuchHandle);
    // The controller offers no running vector: the module stays on the vector without register access.
    const RDI_ProcVec* running = nullptr;
    ASSERT_EQ(agentmux_rdi.info(cp, RDIInfo_AllowedWhilstExecuting, reinterpret_cast<RDI_Word*>(&running), nullptr), 0);
    EXPECT_EQ(running, &agentmux::agentmux_rdi_none_awe);
    EXPECT_EQ(running->CPUread, nullptr);
    EXPECT_EQ(agentmux_rdi.close(cp), 0);
    // Closing puts the module back to the state before the open, with the same answer of 128.
    EXPECT_EQ(agentmux_rdi.info(cp, RDISDM_GetRegisterArray, &count, nullptr), 128);
}

TEST_F(Server, TheApcModuleStandsForTheTarget) {
    ToolConf_UpdateTagged(config_, "TARGET_PROCESSOR", "CoreA");
    ToolConf_UpdateTagged(config_, "AGENTMUX_CONTROLLER_USES_APC", "TRUE");
    ASSERT_EQ(Open(), 0);
    auto modules = Modules();
    // With both capabilities on, the list has a single entry in place of the processor's CP
    // module.
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_STREQ(modules[0].type, "APC");
    EXPECT_EQ(modules[0].rdi, &agentmux::agentmux_rdi_apc);
    RDI_ModuleHandle apc = modules[0].handle;
    const RDI_TargetDescription* target = nullptr;
    // The description is held back until the module is opened, like the register array of an
    // ordinary module.
    EXPECT_EQ(modules[0].rdi->info(apc, RDISDM_GetTargetDescription, reinterpret_cast<RDI_Word*>(&target), nullptr),
              128);
    ASSERT_EQ(modules[0].rdi->open(apc, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(modules[0].rdi->info(apc, RDISDM_GetTargetDescription, reinterpret_cast<RDI_Word*>(&target), nullptr), 0);
    EXPECT_STREQ(target->processor, "CoreA");
    EXPECT_STREQ(target->revision, "1");  // the default, the controller knows none
    EXPECT_STREQ(target->core, "Tarn316");
    EXPECT_STREQ(target->coreRevision, "r1");
    // The options come from the <kvoption> of the Coproc module, so the processor's components are
    // still gone through.
    EXPECT_STREQ(target->options, "cp=on");
    EXPECT_EQ(agentmux_rdi.info(apc, RDIInfo_Target, nullptr, nullptr), RDIError_NoSuchHandle);
}

TEST_F(Server, TheSimulatorsConfigurationNamesTheProcessorAndItsPeripherals) {
    toolconf top = ToolConf_New(-1);
    ToolConf_Add(top, "meta_moduleserver_processor=CoreA");
    ToolConf_Add(top, "SERIAL:meta_moduleserver_component=Uart");
    ToolConf_Add(top, "SERIAL:meta_moduleserver_component:UARTBASE=0x80");
    ToolConf_Add(top, "TARGET:TARGET_CONTROLLER_IS_AGENT=TRUE");
    ToolConf_Add(top, "TARGET:AGENTMUX_CONTROLLER_USES_SDM=TRUE");
    ToolConf_Add(top, "TARGET:TARGET_CONTROLLER_TYPE=TarnSim");
    RDI_AgentHandle agent = nullptr;
    // Only the TARGET block is passed in, while the processor and the SERIAL block stand beside
    // it. The server has to go up to the parent block to find them.
    ASSERT_EQ(agentmux_rdi.openagent(&agent, 0, ToolConf_Child(top, "TARGET"), &hostif_, &dbg_), 0);
    // Swapping moves the handle into the fixture, so that Modules and TearDown work on this agent.
    std::swap(agent, agent_);
    auto modules = Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(agentmux::FullModuleName(&modules[0]), "CP");
    EXPECT_EQ(agentmux::FullModuleName(&modules[1]), "UARTM");
    EXPECT_NE(g_progress.find("Attaching to CoreA\n"), std::string::npos) << g_progress;
    // The peripheral's base comes from its block of the configuration.
    fake_.memory[0x80] = 0x5A;
    RDI_Word value[1] = {};
    // $UARTBASE is 0x80 and the register is one byte wide, so the value is 0x5A with the upper
    // bytes zero.
    ASSERT_EQ(agentmux_rdi.CPUread(modules[1].handle, 0, 1, value), 0);
    EXPECT_EQ(value[0], 0x5Au);
    // The agent is closed while its configuration still exists, and the handle is cleared so that
    // TearDown leaves it alone.
    EXPECT_EQ(agentmux_rdi.closeagent(agent_), 0);
    agent_ = nullptr;
    ToolConf_Reset(top);
}

TEST_F(Server, FailedOpensKeepTheirTextForErrmess) {
    struct Case {
        const char* what;
        void (*prepare)(toolconf);
        bool dbg;
        std::string text;
    };
    const Case cases[] = {
        {"no dbgstate", [](toolconf) {}, false, "No state given in dbgstate"},
        {"controller key", [](toolconf c) { ToolConf_Delete(c, "TARGET_CONTROLLER_IS_AGENT"); }, true,
         "Dbg_Cnf_ControllerIsAgent not found in toolconf"},
        {"no target", [](toolconf) {}, true, "Can't determine processor, board or controller type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a copy, so deleting a key in one does not affect the next.
        toolconf config = ToolConf_Clone(config_);
        c.prepare(config);
        RDI_AgentHandle agent = nullptr;
        // The open fails with 666 but still delivers a handle, because the text of the error is
        // kept with the agent and fetched through it.
        ASSERT_EQ(agentmux_rdi.openagent(&agent, 0, config, &hostif_, c.dbg ? &dbg_ : nullptr), 666);
        ASSERT_NE(agent, nullptr);
        char text[128];
        // The result is the length of the full text, also when the buffer is too short to hold it.
        EXPECT_EQ(agentmux_rdi.errmess(agent, text, sizeof text, 666), static_cast<int>(c.text.size()));
        EXPECT_EQ(text, c.text);
        // Other numbers leave the stored text alone.
        EXPECT_EQ(agentmux_rdi.errmess(agent, text, sizeof text, 5), 13);
        EXPECT_STREQ(text, "Unknown error");
        agentmux_rdi.errmess(agent, text, sizeof text, 666);
        EXPECT_EQ(text, c.text);
        // A short buffer gets a terminated start of the text.
        EXPECT_EQ(agentmux_rdi.errmess(agent, text, 4, 666), static_cast<int>(c.text.size()));
        // Of the four bytes one goes to the terminator, which leaves three characters.
        EXPECT_EQ(std::string(text), c.text.substr(0, 3));
        EXPECT_EQ(agentmux_rdi.closeagent(agent), 0);
        ToolConf_Reset(config);
    }
    // The agent's loader does not close an agent whose open failed: nothing is left behind for
    // it to free (the leak checker of the sanitizer build sees to that).
    RDI_AgentHandle unclosed = nullptr;
    // The fixture's configuration names neither processor nor board, so this open fails, and the
    // handle is left unclosed on purpose.
    ASSERT_EQ(agentmux_rdi.openagent(&unclosed, 0, config_, &hostif_, &dbg_), 666);
    char text[64];
    // Without a handle there is no stored text to fetch, so a fixed one is returned.
    agentmux_rdi.errmess(nullptr, text, sizeof text, 666);
    EXPECT_STREQ(text, "NULL Agent Handle passed to errmess");
}

TEST_F(Server, WithoutSelfDescribingModulesNoFileIsRead) {
    ToolConf_UpdateTagged(config_, "AGENTMUX_CONTROLLER_USES_SDM", "FALSE");
    // Deleting the only description makes sure that the open cannot depend on one. The same
    // configuration fails with 666 when self-describing modules are in use, since no target is
    // named.
    std::filesystem::remove(conf_ + "/all.xml");
    ASSERT_EQ(Open(4), 0);
    EXPECT_TRUE(Modules().empty());
    EXPECT_TRUE(g_progress.empty()) << g_progress;
}

TEST_F(Server, TheRegisterDumpGoesToTheUsersCacheFolder) {
    ToolConf_UpdateTagged(config_, "TARGET_PROCESSOR", "CoreA");
    ToolConf_UpdateTagged(config_, "AGENTMUX_DEBUG_DUMP", "TRUE");
    const std::string cache = base_ + "/cache";
    std::filesystem::create_directories(cache);
    // The environment belongs to the whole process, so the variable is set just around the open
    // and does not reach later tests.
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ASSERT_EQ(Open(), 0);
    unsetenv("XDG_CACHE_HOME");
    EXPECT_FALSE(std::filesystem::exists(cwd_ + "/proclist"));
    std::ifstream in(cache + "/polyprobe/proclist");
    std::stringstream text;
    text << in.rdbuf();
    // The dump has one section for each revision. The blank line right after "id" shows that
    // "late" is missing for revision 1, while the section for revision 2 lists it.
    EXPECT_NE(text.str().find("CoreA rev 1\n\nName\tDescription\tRegister\nCP:id\t\tCP = 15: CRn = 0, CRm = 0, "
                              "op_1 = 0, op_2 = 0\n\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("CoreA rev 2\n\nName\tDescription\tRegister\nCP:id\t\tCP = 15: CRn = 0, CRm = 0, "
                              "op_1 = 0, op_2 = 0\nCP:late\t\tCP = 15: CRn = 2"),
              std::string::npos)
        << text.str();
}

TEST_F(Server, SordiTableAndNameLists) {
    const SORDI_ProcVec* t = &agentmux::agentmux_SORDI_ProcVec;
    EXPECT_EQ(t->size, sizeof(SORDI_ProcVec));
    EXPECT_EQ(t->Valid_RDI_DLL(), 1);
    EXPECT_EQ(t->GetVersion(), 151);
    EXPECT_EQ(t->GetRDIProcVec(), &agentmux_rdi);
    EXPECT_EQ(t->SetVersion, nullptr);
    EXPECT_EQ(t->Initialise, nullptr);
    struct Caps {
        bool given;
        uint32_t bits;
        const char* sdm;
        const char* apc;
    };
    // The value 8 alone turns nothing on, and 2 turns on the self-describing modules. Only 10,
    // both bits together, turns on APC as well, so the second depends on the first.
    const Caps caps[] = {{false, 0, "FALSE", "FALSE"},
                         {true, 8, "FALSE", "FALSE"},
                         {true, 2, "TRUE", "FALSE"},
                         {true, 10, "TRUE", "TRUE"}};
    for (const Caps& c : caps) {
        uint32_t bits = c.bits;
        // A fresh configuration for each row makes sure that FALSE is really written and is not
        // just left over.
        toolconf config = ToolConf_New(-1);
        ASSERT_EQ(t->Info(config, SORDIInfo_ControllerCapabilities, c.given ? &bits : nullptr, nullptr), 0);
        EXPECT_STREQ(ToolConf_Lookup(config, "AGENTMUX_CONTROLLER_USES_SDM"), c.sdm) << c.bits;
        EXPECT_STREQ(ToolConf_Lookup(config, "AGENTMUX_CONTROLLER_USES_APC"), c.apc) << c.bits;
        ToolConf_Reset(config);
    }
    for (unsigned code : {0x1001u, 0x1002u, 0x1003u}) EXPECT_EQ(t->Info(nullptr, code, nullptr, nullptr), 254);
    uint32_t list = 0;
    ASSERT_EQ(t->Info(nullptr, SORDIInfo_ListCapabilities, &list, nullptr), 0);
    EXPECT_EQ(list, 15u);
    RDI_NameList names{};
    ASSERT_EQ(t->Info(nullptr, SORDIInfo_BoardNames, &names, const_cast<char*>("CoreA")), 0);
    ASSERT_EQ(names.count, 1u);
    EXPECT_STREQ(names.names[0], "BoardB");
    // The caller owns the name list and gives it back through this code, which also clears the
    // pointer.
    EXPECT_EQ(t->Info(nullptr, SORDIInfo_FreeNameList, &names, nullptr), 0);
    EXPECT_EQ(names.names, nullptr);
    ASSERT_EQ(t->Info(nullptr, SORDIInfo_PeripheralNames, &names, const_cast<char*>("CoreA")), 0);
    ASSERT_EQ(names.count, 1u);
    EXPECT_STREQ(names.names[0], "Uart");
    t->Info(nullptr, SORDIInfo_FreeNameList, &names, nullptr);

    const RDI_NameList* cpus = agentmux_rdi.cpunames();
    ASSERT_NE(cpus, nullptr);
    // One name is made for each revision in <revisions>, so 0,1,2 gives three. They have the same
    // form that TARGET_PROCESSOR accepts.
    ASSERT_EQ(cpus->count, 3u);
    EXPECT_STREQ(cpus->names[2], "CoreA-rev2");
    // The cache goes with the next close agent; without files the next ask finds nothing.
    ASSERT_EQ(Open(), 666);
    // Closing is what empties the name caches, even for an agent whose open failed. Without it the
    // next question would still be answered from the file deleted below.
    EXPECT_EQ(agentmux_rdi.closeagent(agent_), 0);
    agent_ = nullptr;
    std::filesystem::remove(conf_ + "/all.xml");
    EXPECT_EQ(agentmux_rdi.cpunames(), nullptr);
    EXPECT_EQ(agentmux_rdi.boardnames(), nullptr);
    Write(conf_, "again.xml", "<board><name>Later</name></board>");
    // An ask that found nothing is not remembered, so a file added later is picked up without
    // another close.
    ASSERT_NE(agentmux_rdi.boardnames(), nullptr);
    EXPECT_STREQ(agentmux_rdi.boardnames()->names[0], "Later");
    ASSERT_EQ(Open(), 666);  // no processor named: the name caches are emptied by close
}

}  // namespace
