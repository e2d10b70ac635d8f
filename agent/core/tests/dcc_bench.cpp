// Console output of a program semihosted over the comms channel, per core family, measured in
// one run.
//
// The program (Tarn code at 0x8000) writes L lines of 64 bytes with the write-string call, then
// opens the console and writes B blocks of 1 KiB to it with the write call, and exits. rdihost
// runs it with comms-channel semihosting (the agent's handler on the core) against a
// PolyprobeServer process on the shipped board of each family that has the channel. Each kind of
// output is timed as the difference of two sessions, one with L (or B) and one with a single line
// (or block), the best of three runs each; printed: the bytes per second each kind moved.
//
//   agent_dcc_bench [--agent PATH]   (another agent library, e.g. an older build's)
//   POLYPROBE_BUILD_DIR: the build whose server and rdihost run (this one's when unset)
//   POLYPROBE_BENCH_DCC_LINES (32), POLYPROBE_BENCH_DCC_BLOCKS (4): L and B (below 2: not timed)
//   POLYPROBE_BENCH_DCC_FAMILIES: a comma-separated list of the names below to run (all)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/core/tests/bench_sessions.h"
#include "vtarget/cpu/tests/tasm.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

constexpr uint32_t kOrigin = 0x8000;
constexpr uint32_t kLine = 0x8100;    // 63 characters, a newline and the terminating zero
constexpr uint32_t kName = 0x8200;    // ":tt"
constexpr uint32_t kBlocks = 0x8300;  // lines, blocks; open: name, mode, length; write: handle, data, length
constexpr uint32_t kData = 0x9000;    // the 1 KiB written by each block write
constexpr uint32_t kLineBytes = 64;
constexpr uint32_t kBlockBytes = 1024;

std::vector<uint32_t> Code() {
    using namespace tasm;
    return {
        Mov(R8, Imm(kBlocks)),                // 8000
        Ldr(R6, R8, 0),                       // 8004 lines
        Cmp(R6, Imm(0)),                      // 8008
        BranchAt(0x800C, 0x8024, false, EQ),  // 800C
        Mov(R0, Imm(4)),                      // 8010 write string
        Mov(R1, Imm(kLine)),                  // 8014
        Swi(0x123456),                        // 8018
        Subs(R6, R6, Imm(1)),                 // 801C
        BranchAt(0x8020, 0x8010, false, NE),  // 8020
        Ldr(R6, R8, 4),                       // 8024 blocks
        Cmp(R6, Imm(0)),                      // 8028
        BranchAt(0x802C, 0x8054, false, EQ),  // 802C
        Mov(R0, Imm(1)),                      // 8030 open the console
        Add(R1, R8, Imm(8)),                  // 8034
        Swi(0x123456),                        // 8038
        Str(R0, R8, 0x14),                    // 803C the handle into the write block
        Mov(R0, Imm(5)),                      // 8040 write
        Add(R1, R8, Imm(0x14)),               // 8044
        Swi(0x123456),                        // 8048
        Subs(R6, R6, Imm(1)),                 // 804C
        BranchAt(0x8050, 0x8040, false, NE),  // 8050
        Mov(R0, Imm(0x18)),                   // 8054 report an exception
        Ldr(R1, PC, 4),                       // 8058 the word at 0x8064
        Swi(0x123456),                        // 805C
        BranchAt(0x8060, 0x8060),             // 8060
        0x00020026,                           // 8064 application exit
    };
}

void PutWord(std::vector<uint8_t>& image, uint32_t address, uint32_t value) {
    for (int b = 0; b < 4; ++b) image[address - kOrigin + b] = static_cast<uint8_t>(value >> (8 * b));
}

std::string LineText() {
    std::string line;
    for (uint32_t i = 0; i + 1 < kLineBytes; ++i) line += static_cast<char>('a' + i % 26);
    return line + "\n";
}

std::string BlockText() {
    std::string block;
    for (uint32_t i = 0; i < kBlockBytes; ++i) block += (i % 64 == 63) ? '\n' : static_cast<char>('A' + i % 26);
    return block;
}

std::vector<uint8_t> ProgramImage(uint32_t lines, uint32_t blocks) {
    std::vector<uint8_t> image(kData + kBlockBytes - kOrigin, 0);
    const std::vector<uint32_t> code = Code();
    for (size_t i = 0; i < code.size(); ++i) PutWord(image, kOrigin + 4 * static_cast<uint32_t>(i), code[i]);
    const std::string line = LineText(), block = BlockText();
    std::memcpy(image.data() + (kLine - kOrigin), line.c_str(), line.size() + 1);
    std::memcpy(image.data() + (kName - kOrigin), ":tt", 4);
    std::memcpy(image.data() + (kData - kOrigin), block.data(), block.size());
    const uint32_t params[] = {lines, blocks, kName, 4, 3, 0, kData, kBlockBytes};
    for (size_t i = 0; i < std::size(params); ++i) PutWord(image, kBlocks + 4 * static_cast<uint32_t>(i), params[i]);
    return image;
}

struct Family {
    const char* name;
    const char* board;
    const char* config;
    const char* tap;
    const char* driver;
    std::vector<const coreprofiles::CoreProfile*> driverFiles;
};

uint32_t Setting(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

bool Chosen(const char* name) {
    const char* list = std::getenv("POLYPROBE_BENCH_DCC_FAMILIES");
    if (list == nullptr || *list == '\0') return true;
    const std::string text = std::string(",") + list + ",";
    return text.find(std::string(",") + name + ",") != std::string::npos;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

benchsessions::TimedSession Run(const testsupport::BoardServer& server, const Family& f, const std::string& agent,
                                uint32_t lines, uint32_t blocks) {
    const std::vector<uint8_t> image = ProgramImage(lines, blocks);
    const std::string program = server.dir + "/dcc_program.bin";
    std::FILE* out = std::fopen(program.c_str(), "wb");
    if (out != nullptr) {
        std::fwrite(image.data(), 1, image.size(), out);
        std::fclose(out);
    }
    testsupport::RdiHostSession session{f.tap, f.driver};
    session.agent = agent;
    session.timeoutMs = 3600 * 1000;
    const std::string line = LineText(), block = BlockText();
    return benchsessions::TimeSession(
        server, session,
        "open; info 385 2; load " + program + " 0x8000; reg cpsr=0xd3; reg r13=0x30000; reg pc=0x8000; go; close",
        [&](const testsupport::HostRun& run) {
            return run.exitCode == 0 && run.out.find("program exited") != std::string::npos &&
                   Count(run.out, line) >= lines && Count(run.out, block) == blocks;
        });
}

// Bytes per second of the output that `full` moved beyond `fixed`; 0 when a session failed.
double Rate(const benchsessions::TimedSession& fixed, const benchsessions::TimedSession& full, double bytes) {
    if (!fixed.ok || !full.ok) return 0;
    return bytes / std::max(full.seconds - fixed.seconds, 1e-6);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 1);
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 0);
    std::string agent = std::string(std::getenv("POLYPROBE_BUILD_DIR")) + "/agent/libPolyprobe.so";
    if (argc == 3 && std::strcmp(argv[1], "--agent") == 0) agent = argv[2];
    const uint32_t lines = Setting("POLYPROBE_BENCH_DCC_LINES", 32);
    const uint32_t blocks = Setting("POLYPROBE_BENCH_DCC_BLOCKS", 4);

    const std::vector<Family> families = {
        {"Tarn316", "tarn3_tarn5.board", "tarn3_tarn5.cfg", "0", "Tarn316", {&coreprofiles::Tarn316Profile()}},
        {"Tarn512", "tarn3_tarn5.board", "tarn3_tarn5.cfg", "1", "Tarn512", {&coreprofiles::Tarn512Profile()}},
        {"Tarn611", "tarn6.board", "tarn6.cfg", "0", "Tarn611", {&coreprofiles::Tarn611Profile()}},
        {"Tarn611r0", "tarn6_r0.board", "tarn6.cfg", "0", "Tarn611", {&coreprofiles::Tarn611Profile()}},
    };
    std::printf("comms-channel semihosting: console output, %u lines of %u bytes and %u blocks of %u bytes\n", lines,
                kLineBytes, blocks, kBlockBytes);
    std::printf("  %-10s %14s %14s\n", "core", "lines B/s", "blocks B/s");
    int failures = 0;
    for (const Family& f : families) {
        if (!Chosen(f.name)) continue;
        testsupport::BoardServer server;
        server.boardFile = f.board;
        server.configFile = f.config;
        server.driverFiles = f.driverFiles;
        std::string error;
        if (!server.Start("dcc-bench", std::string("dccbench-") + f.name + "-", &error)) {
            std::fprintf(stderr, "dcc_bench: the server for %s did not start: %s\n", f.name, error.c_str());
            ++failures;
            continue;
        }
        // One kind of output: a single one and `count` of them, timed; 0 when it is not timed.
        auto timed = [&](uint32_t count, uint32_t bytes, bool asLines) {
            if (count < 2) return 0.0;
            benchsessions::TimedSession one, all;
            benchsessions::BestOfThree([&] { return Run(server, f, agent, asLines ? 1 : 0, asLines ? 0 : 1); },
                                       [&] { return Run(server, f, agent, asLines ? count : 0, asLines ? 0 : count); },
                                       &one, &all);
            for (const benchsessions::TimedSession* s : {&one, &all})
                if (!s->ok) {
                    std::fprintf(stderr, "dcc_bench: a %s session did not print its output:\n%s\n", f.name,
                                 s->output.substr(0, 4000).c_str());
                    ++failures;
                    return 0.0;
                }
            return Rate(one, all, double(count - 1) * bytes);
        };
        const double lineRate = timed(lines, kLineBytes, true);
        const double blockRate = timed(blocks, kBlockBytes, false);
        server.Stop();
        std::printf("  %-10s %14.0f %14.0f\n", f.name, lineRate, blockRate);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
