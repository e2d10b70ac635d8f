// Semihosting end to end in one process, in both byte orders: a program on the virtual Tarn316
// core makes one semihosting call per run (its SWI at 0x8000, a breakpoint on the instruction
// after it), served through the SWI path or over the comms channel by the downloaded handler.
// What a call writes into target memory must land on exactly the bytes it names, whichever way
// it is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/edge/rdi_vectors.h"
#include "agent/core/tests/agent_on_board.h"
#include "tests/support/inprocess_board.h"

namespace semihoste2e {

constexpr uint32_t kSwi = 0xEF123456u;
constexpr uint32_t kLoop = 0xEAFFFFFEu;  // b .
constexpr uint32_t kProgram = 0x8000;    // swi; b . (breakpoint)
constexpr uint32_t kBlock = 0x9000;      // the argument block
constexpr uint32_t kName = 0x9100;       // a file name
constexpr uint32_t kBuffer = 0x9200;     // the buffer, at kBuffer + offset
constexpr uint32_t kSupervisorStack = 0x30000;

constexpr RDI_Word kSwiPath = 1, kCommsChannel = 2;

struct Setting {
    bool bigEndian;
    RDI_Word semihosting;
};

std::string SettingName(const Setting& s) {
    return std::string(s.bigEndian ? "BigEndian" : "LittleEndian") +
           (s.semihosting == kSwiPath ? "Swi" : "CommsChannel");
}
std::string Name(const ::testing::TestParamInfo<Setting>& info) { return SettingName(info.param); }
void PrintTo(const Setting& s, std::ostream* out) { *out << SettingName(s); }

class SemihostEndToEnd : public agenttest::AgentOnBoardTest, public ::testing::WithParamInterface<Setting> {
protected:
    SemihostEndToEnd() : AgentOnBoardTest("semihost-e2e") {}

    std::string BoardText() const override {
        std::string text = testsupport::kTarn316Board;
        if (GetParam().bigEndian) {
            const std::string device = "profile=Tarn316";
            text.insert(text.find(device) + device.size(), " big_endian=yes");
        }
        return text;
    }

    void SetUp() override {
        AgentOnBoardTest::SetUp();
        if (HasFatalFailure()) return;
        const bool big = GetParam().bigEndian;
        ToolConf_UpdateTagged(config_, "BYTESEX", big ? "Big" : "Little");
        RDI_AgentHandle agent = nullptr;
        ASSERT_EQ(tapagent_rdi.openagent(&agent, 0, config_, &hostif_, nullptr), 0);
        ASSERT_EQ(tapagent_rdi.open(MH_TARN_CORE, big ? RDIOpen_BigEndian : 0, config_, &hostif_, nullptr), 0);
        RDI_Word mode = GetParam().semihosting, unused = 0;
        ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISemiHosting_SetState, &mode, &unused), 0);
        LoadWords(kProgram, {kSwi, kLoop});
        RDI_PointHandle bp = nullptr;
        ASSERT_EQ(tapagent_rdi.setbreak(MH_TARN_CORE, kProgram + 4, RDIPoint_EQ, 0, nullptr, &bp), 0);
        // The comms-channel handler keeps its registers on the supervisor stack.
        RDI_Word sp = kSupervisorStack;
        ASSERT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, 3, 1u << 13, &sp), 0);
    }

    // Words in the target's byte order, written as the byte image they make there.
    void LoadWords(uint32_t address, const std::vector<uint32_t>& words) {
        std::vector<uint8_t> bytes;
        for (uint32_t w : words)
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<uint8_t>(w >> (GetParam().bigEndian ? 24 - 8 * b : 8 * b)));
        WriteBytes(address, bytes);
    }

    // One semihosting call: r0 = op, r1 = the block; its result, the r0 the program got back.
    uint32_t Call(uint32_t op, const std::vector<uint32_t>& block) {
        LoadWords(kBlock, block);
        return CallWith(op, kBlock);
    }
    uint32_t CallWith(uint32_t op, uint32_t r1) {
        const RDI_Word regs[4] = {op, r1, kProgram, 0xD3};
        EXPECT_EQ(tapagent_rdi.CPUwrite(MH_TARN_CORE, RDIMode_Curr, 0x3 | (1u << 16) | (1u << 17), regs), 0);
        RDI_ModuleHandle mh = MH_TARN_CORE;
        RDI_PointHandle h = nullptr;
        EXPECT_EQ(tapagent_rdi.execute(MH_AGENT, &mh, 0, &h), RDIError_BreakpointReached);
        RDI_Word r0 = 0xDEADBEEFu;
        EXPECT_EQ(tapagent_rdi.CPUread(MH_TARN_CORE, RDIMode_Curr, 1, &r0), 0);
        return r0;
    }

    // The window around a buffer at `offset`: 4 guard bytes, 16 buffer bytes, 4 guard bytes.
    static constexpr uint32_t kWindow = kBuffer - 4;
    static constexpr uint32_t kWindowBytes = 24;
    std::vector<uint8_t> FillWindow() {
        std::vector<uint8_t> fill(kWindowBytes);
        for (uint32_t i = 0; i < kWindowBytes; ++i) fill[i] = static_cast<uint8_t>(0xA0 + i);
        WriteBytes(kWindow, fill);
        return fill;
    }
};

// The command line goes into buffers of every alignment and of lengths 1 to 9 (with its
// terminator): its bytes land where the buffer is and nowhere else.
TEST_P(SemihostEndToEnd, TheCommandLineLandsOnExactlyItsBytes) {
    const std::string text = "abcdefgh";
    for (uint32_t length = 1; length <= 9; ++length) {
        const std::string line = text.substr(0, length - 1);
        ASSERT_EQ(tapagent_rdi.info(MH_TARN_CORE, RDISet_Cmdline,
                                    reinterpret_cast<RDI_Word*>(const_cast<char*>(line.c_str())), nullptr),
                  0);
        for (uint32_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
            std::vector<uint8_t> expected = FillWindow();
            for (uint32_t i = 0; i < length; ++i) expected[4 + offset + i] = i + 1 < length ? line[i] : 0;
            EXPECT_EQ(Call(21, {kBuffer + offset, 16}), 0u);
            EXPECT_EQ(ReadBytes(kWindow, kWindowBytes), expected);
        }
    }
}

// A read of 7 bytes from a host file into a buffer that starts one byte into a word.
TEST_P(SemihostEndToEnd, AFileReadIntoAnUnalignedBufferKeepsTheBytesAroundIt) {
    const std::string file = dir_ + "/seven.bin";
    const std::string content = "1234567";
    std::ofstream(file, std::ios::binary) << content;
    std::vector<uint8_t> name(file.begin(), file.end());
    name.push_back(0);
    WriteBytes(kName, name);
    const uint32_t handle = Call(1, {kName, 1, static_cast<uint32_t>(file.size())});  // "rb"
    ASSERT_GE(handle, 1u);
    ASSERT_LE(handle, 20u);
    std::vector<uint8_t> expected = FillWindow();
    std::copy(content.begin(), content.end(), expected.begin() + 5);
    EXPECT_EQ(Call(6, {handle, kBuffer + 1, 7}), 0u) << "all bytes read";
    EXPECT_EQ(Call(2, {handle}), 0u);
    EXPECT_EQ(ReadBytes(kWindow, kWindowBytes), expected);
    unlink(file.c_str());
}

// Strings of lengths on both sides of 16-byte blocks, at every alignment and near the end of a
// block, followed by more characters after their terminator: the console gets each string and
// nothing after it.
TEST_P(SemihostEndToEnd, AWrittenStringReachesTheConsoleWhole) {
    std::vector<uint8_t> memory(96);
    for (uint32_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>('A' + i % 26);
    for (uint32_t length : {0u, 1u, 15u, 16u, 17u, 40u, 63u})
        for (uint32_t offset : {0u, 1u, 2u, 3u, 13u, 14u, 15u}) {
            SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
            std::vector<uint8_t> bytes = memory;
            bytes[offset + length] = 0;
            WriteBytes(kBuffer, bytes);
            Console().clear();
            EXPECT_EQ(CallWith(4, kBuffer + offset), 0u);
            EXPECT_EQ(Console(), std::string(memory.begin() + offset, memory.begin() + offset + length));
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, SemihostEndToEnd,
                         ::testing::Values(Setting{false, kSwiPath}, Setting{false, kCommsChannel},
                                           Setting{true, kSwiPath}, Setting{true, kCommsChannel}),
                         Name);

}  // namespace semihoste2e
