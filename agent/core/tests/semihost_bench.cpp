// Semihosted file transfer under the debugger, measured in one run.
//
// The program (Tarn code at 0x8000, its blocks at 0x8100, the file name at 0x8200) opens a host
// file for writing, writes N KiB from 0x10000 to it in 1 KiB writes, closes it, opens it again
// for reading, reads it back to 0x30000 in 1 KiB reads, closes it, compares the two copies and
// exits through the semihosting exit call. r4 is zero after a run in which every write and read
// moved all its bytes and the copies agree. Two sessions of rdihost with the agent against a
// PolyprobeServer process on the shipped two-core board: N = 128 and N = 1; their difference is
// the time of 127 KiB written and 127 KiB read back. Printed: both times and the bytes per
// second that the semihosting calls moved.
//
//   agent_semihost_bench [--agent PATH]   (another agent library, e.g. an older build's)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/core/tests/bench_sessions.h"

namespace {

constexpr uint32_t kOrigin = 0x8000;
constexpr uint32_t kBlocks = 0x8100;  // the program's parameter blocks, from its base register
constexpr uint32_t kName = 0x8200;
constexpr uint32_t kSource = 0x10000;
constexpr uint32_t kChunk = 1024;
constexpr uint32_t kFullChunks = 128;

const uint32_t kCode[] = {
    0xE3A08C81u,  //        mov   r8, #0x8100
    0xE3A04000u,  //        mov   r4, #0
    0xE3A00001u,  //        mov   r0, #1            open (write block)
    0xE2881000u,  //        add   r1, r8, #0
    0xEF123456u,  //        swi   0x123456
    0xE5880020u,  //        str   r0, [r8, #0x20]   the handle into the transfer and close blocks
    0xE5880030u,  //        str   r0, [r8, #0x30]
    0xE3A07801u,  //        mov   r7, #0x10000
    0xE5986048u,  //        ldr   r6, [r8, #0x48]   chunks
    0xE5887024u,  // wloop: str   r7, [r8, #0x24]
    0xE3A00005u,  //        mov   r0, #5            write
    0xE2881020u,  //        add   r1, r8, #0x20
    0xEF123456u,  //        swi   0x123456
    0xE1844000u,  //        orr   r4, r4, r0        bytes not written
    0xE2877B01u,  //        add   r7, r7, #0x400
    0xE2566001u,  //        subs  r6, r6, #1
    0x1AFFFFF7u,  //        bne   wloop
    0xE3A00002u,  //        mov   r0, #2            close
    0xE2881030u,  //        add   r1, r8, #0x30
    0xEF123456u,  //        swi   0x123456
    0xE3A00001u,  //        mov   r0, #1            open (read block)
    0xE2881010u,  //        add   r1, r8, #0x10
    0xEF123456u,  //        swi   0x123456
    0xE5880020u,  //        str   r0, [r8, #0x20]
    0xE5880030u,  //        str   r0, [r8, #0x30]
    0xE3A07803u,  //        mov   r7, #0x30000
    0xE5986048u,  //        ldr   r6, [r8, #0x48]
    0xE5887024u,  // rloop: str   r7, [r8, #0x24]
    0xE3A00006u,  //        mov   r0, #6            read
    0xE2881020u,  //        add   r1, r8, #0x20
    0xEF123456u,  //        swi   0x123456
    0xE1844000u,  //        orr   r4, r4, r0        bytes not read
    0xE2877B01u,  //        add   r7, r7, #0x400
    0xE2566001u,  //        subs  r6, r6, #1
    0x1AFFFFF7u,  //        bne   rloop
    0xE3A00002u,  //        mov   r0, #2            close
    0xE2881030u,  //        add   r1, r8, #0x30
    0xEF123456u,  //        swi   0x123456
    0xE3A07801u,  //        mov   r7, #0x10000
    0xE3A09803u,  //        mov   r9, #0x30000
    0xE5986040u,  //        ldr   r6, [r8, #0x40]   words
    0xE4972004u,  // cloop: ldr   r2, [r7], #4
    0xE4993004u,  //        ldr   r3, [r9], #4
    0xE1520003u,  //        cmp   r2, r3
    0x13844001u,  //        orrne r4, r4, #1
    0xE2566001u,  //        subs  r6, r6, #1
    0x1AFFFFF9u,  //        bne   cloop
    0xE3A00018u,  //        mov   r0, #0x18         report exception
    0xE5981044u,  //        ldr   r1, [r8, #0x44]   application exit
    0xEF123456u,  //        swi   0x123456
    0xEAFFFFFEu,  //        b     .
};

void PutWord(std::vector<uint8_t>& image, uint32_t address, uint32_t value) {
    for (int b = 0; b < 4; ++b) image[address - kOrigin + b] = static_cast<uint8_t>(value >> (8 * b));
}

// The program image with its blocks and the file name, for `chunks` KiB each way.
std::vector<uint8_t> ProgramImage(const std::string& file, uint32_t chunks) {
    std::vector<uint8_t> image(kName - kOrigin + file.size() + 1, 0);
    for (size_t i = 0; i < std::size(kCode); ++i) PutWord(image, kOrigin + 4 * static_cast<uint32_t>(i), kCode[i]);
    const auto length = static_cast<uint32_t>(file.size());
    const uint32_t blocks[] = {kName,
                               5,
                               length,
                               0,  // open "wb"
                               kName,
                               1,
                               length,
                               0,  // open "rb"
                               0,
                               0,
                               kChunk,
                               0,  // write / read: handle, buffer, length
                               0,
                               0,
                               0,
                               0,  // close: handle
                               chunks * kChunk / 4,
                               0x20026,
                               chunks};
    for (size_t i = 0; i < std::size(blocks); ++i) PutWord(image, kBlocks + 4 * static_cast<uint32_t>(i), blocks[i]);
    std::memcpy(image.data() + (kName - kOrigin), file.c_str(), file.size() + 1);
    return image;
}

std::vector<uint8_t> Pattern(uint32_t bytes) {
    std::vector<uint8_t> data(bytes);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

std::string WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

benchsessions::TimedSession RunUnderDebugger(const testsupport::BoardServer& server, const std::string& agent,
                                             uint32_t chunks) {
    const std::string file = server.dir + "/semihosted.bin";
    std::remove(file.c_str());
    const std::vector<uint8_t> data = Pattern(chunks * kChunk);
    const std::string program = WriteFile(server.dir + "/program.bin", ProgramImage(file, chunks));
    const std::string source = WriteFile(server.dir + "/data.bin", data);
    testsupport::RdiHostSession session{"0", "Tarn316"};
    session.agent = agent;
    session.timeoutMs = 300000;
    return benchsessions::TimeSession(
        server, session,
        "open; info 385 1; load " + program + " 0x8000; load " + source +
            " 0x10000; reg cpsr=0xd3; reg pc=0x8000; go; reg r4; close",
        [&](const testsupport::HostRun& run) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            return run.exitCode == 0 && run.out.find("program exited") != std::string::npos &&
                   run.out.find("r4 = 0x00000000") != std::string::npos && written == data;
        });
}

}  // namespace

int main(int argc, char** argv) {
    setenv("POLYPROBE_SOURCE_DIR", POLYPROBE_BENCH_SOURCE_DIR, 1);
    setenv("POLYPROBE_BUILD_DIR", POLYPROBE_BENCH_BUILD_DIR, 1);
    std::string agent = std::string(POLYPROBE_BENCH_BUILD_DIR) + "/agent/libPolyprobe.so";
    if (argc == 3 && std::strcmp(argv[1], "--agent") == 0) agent = argv[2];

    testsupport::BoardServer server;
    std::string error;
    if (!server.Start("semihost-bench", "shbench-", &error)) {
        std::fprintf(stderr, "semihost_bench: the server did not start: %s\n", error.c_str());
        return 1;
    }
    benchsessions::TimedSession fixed, full;
    benchsessions::BestOfThree([&] { return RunUnderDebugger(server, agent, 1); },
                               [&] { return RunUnderDebugger(server, agent, kFullChunks); }, &fixed, &full);
    server.Stop();
    if (!fixed.ok || !full.ok) {
        std::fprintf(stderr, "semihost_bench: a session did not move the file intact:\n%s\n%s\n", fixed.output.c_str(),
                     full.output.c_str());
        return 1;
    }
    const double bytes = 2.0 * (kFullChunks - 1) * kChunk;
    const double transfer = full.seconds - fixed.seconds;
    std::printf("semihosted file transfer: %u KiB written and read back in 1 KiB calls\n", kFullChunks);
    std::printf("  session with 1 KiB each way   %8.3f s\n", fixed.seconds);
    std::printf("  session with %u KiB each way %8.3f s\n", kFullChunks, full.seconds);
    std::printf("  semihosting moved %.1f KiB/s\n", bytes / std::max(transfer, 1e-6) / 1024.0);
    return 0;
}
