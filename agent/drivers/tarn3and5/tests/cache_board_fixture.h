// The fixture of the cache tables' end-to-end tests: the server's engine and a virtual board in
// one process, the driver file of the board's core built from its profile, and the Tarn3 and
// Tarn5 generic operations opening the core and stopping it, as the agent does.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/drivers/cp15_table.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"
#include "tests/support/inprocess_board.h"
#include "tests/support/recording_transport.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace cachetest {

constexpr uint32_t kBranchSelf = 0xEAFFFFFE;  // B .
constexpr uint32_t kCodeAt = 0x8000;          // where the tests' programs run from

// A one-core board: the interface unit, one TAP of `name` and `idcode` with the device line's
// extra keys, RAM from 0 and an aborting region at 0x40000000. The core runs a fixed budget per
// driver call: the tests' polls count on it.
inline std::string Board(const char* name, uint32_t idcode, const char* device) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
                  "tap name=%s irlen=4 idcode=0x%08X idcode_ir=14 scan_n=2 scsr=4\n"
                  "device profile=%s %s budget=20000\n"
                  "ram base=0 size=0x400000\n"
                  "abort base=0x40000000 size=0x1000\n",
                  name, idcode, name, device);
    return text;
}

// The chain-15 words the client wrote (the scan lengths of the code-addressed and the transfer
// chains), with the window offset they are written at, in the order written.
inline std::vector<testsupport::RecordingTransport::Request> ChainWords(
    const testsupport::RecordingTransport& transport) {
    std::vector<testsupport::RecordingTransport::Request> words;
    for (const auto& r : transport.Requests())
        if (r.proc == pp::tapop::kProcTarnAccessDR_W && (r.len == 39 || r.len == 48)) words.push_back(r);
    return words;
}

// What the agent answers the connection: the configured driver (name and family character) and
// the configured target byte order (0 big, 1 little, 255 none).
inline std::string g_driver;
inline char g_family = '9';
inline uint8_t g_byteOrder = 255;

class CacheBoardTest : public ::testing::Test {
protected:
    // Starts `boardText` behind `transport` and builds the driver file of `profile`, configured
    // as the driver of family `family`.
    void StartBoard(const std::string& boardText, const coreprofiles::CoreProfile& profile, char family,
                    testsupport::InProcessTransport* transport) {
        std::string error;
        ASSERT_TRUE(board.Start(boardText.c_str(), "cp15.board", {4}, client, transport, &error)) << error;
        client.SetServerVersionForTesting(37);
        TestServices().tapop = &client;
        g_driver = profile.header.name;
        g_family = family;
        DriverAgentServices svc{};
        svc.getConfiguredDriver = [](char* n, size_t size, char* type) {
            std::snprintf(n, size, "%s", g_driver.c_str());
            *type = g_family;
            return 0;
        };
        svc.targetByteOrder = [] { return g_byteOrder; };
        SetTestAgentServices(&svc);
        auto built = ppdbuild::BuildPpdImage(profile, ppdbuild::ByteOrder::kLittle);
        ASSERT_TRUE(built.ok()) << built.error;
        image = ppd::PpdImage::FromBytes(built.image.data(), static_cast<uint32_t>(built.image.size()));
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        desc = image->Desc();
    }
    void StopBoard() {
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        h = DADDriverHandle{nullptr};
        client.SetServerVersionForTesting(0);
        TestServices().tapop = nullptr;
        SetTestAgentServices(nullptr);
        g_byteOrder = 255;
        board.Stop();
    }
    void TearDown() override { StopBoard(); }

    int Open() {
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        return StatusCode(Tarn3and5_DADGenOp.Initialise(0, nullptr, &desc, g_family, &scr, 0, 0, &h, &wpbp, nullptr, 0,
                                                        &TestServices()));
    }
    void OpenAndStop() {
        ASSERT_EQ(Open(), 0);
        Halt();
    }
    int TryHalt() {
        uint32_t entered = 0, cause = 0, hit = 0, pc = 0, cpsr = 0;
        const int r = StatusCode(Tarn3and5_DADGenOp.HaltExecution(h, &entered, &cause, &hit, &pc, &cpsr));
        return r ? r : entered == 1 ? 0 : -1;
    }
    void Halt() { ASSERT_EQ(TryHalt(), 0); }
    int WriteWords(uint32_t address, const std::vector<uint32_t>& words) {
        return StatusCode(Tarn3and5_DADGenOp.WriteMemoryWords(
            h, address, words.data(), static_cast<uint32_t>(words.size()), kAccessModeUnchanged));
    }
    // Runs from `pc` (code ending in a branch to itself) and stops the core again.
    void RunFrom(uint32_t pc) {
        ASSERT_EQ(Tarn3and5_DADGenOp.WriteTarnReg(h, 15, pc), DriverStatus::kOk);
        ASSERT_EQ(Tarn3and5_DADGenOp.StartExecution(h, 0, 0), DriverStatus::kOk);
        Halt();
    }
    void RunAgain() { RunFrom(kCodeAt); }
    void Run(uint32_t at, const std::vector<uint32_t>& code) {
        ASSERT_EQ(WriteWords(at, code), 0);
        RunFrom(at);
    }
    void Run(const std::vector<uint32_t>& code) { Run(kCodeAt, code); }
    uint32_t Reg(uint32_t n) {
        uint32_t v = 0;
        EXPECT_EQ(Tarn3and5_DADGenOp.ReadTarnReg(h, n, &v), DriverStatus::kOk);
        return v;
    }
    // The debugger's coprocessor-15 accesses (register n as CRn n, opcodes and CRm 0).
    int ReadCp15(uint32_t reg, uint32_t* v, uint32_t selection, uint8_t origin = 1) {
        return StatusCode(
            Tarn3and5_DADGenOp.ReadCPRegister(h, 15, reg, selection, 0, static_cast<uint8_t>(reg), origin, v));
    }
    int ReadCp15(uint32_t reg, uint32_t* v) { return ReadCp15(reg, v, selection); }
    int WriteCp15(uint32_t reg, uint32_t v, uint32_t sel) {
        return StatusCode(Tarn3and5_DADGenOp.WriteCPRegister(h, 15, reg, sel, 0, static_cast<uint8_t>(reg), 1, &v));
    }
    int WriteCp15(uint32_t reg, uint32_t v) { return WriteCp15(reg, v, selection); }
    const cp15FunctionTable& Table() { return *h.state->cp15; }
    void* Context() { return h.state->cp15Context; }

    uint32_t selection = cp15sel::kData;  // of the debugger's accesses when a test names none
    pp::tapclient::TAPOpClient client;    // the connections' requests go through it
    testsupport::InProcessBoard board;
    std::unique_ptr<ppd::PpdImage> image;
    ppd::ProcDesc desc;
    DADDriverHandle h{nullptr};
};

}  // namespace cachetest
