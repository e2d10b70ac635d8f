// Programs and data the cores' rdihost end-to-end tests share, and the text rdihost shows for them.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vtarget/cpu/tests/tasm.h"

namespace hosttest {

// The SWI the program calls (a Tarn-state SWI with the semihosting number).
constexpr uint32_t kSemihostSwi = 0xEF123456u;

// The semihosted hello program, to load at 0x8000: it writes "hello\n" with write0 through its
// SWI and ends with the application-exit report (its SWI at 0x8014), then holds at a branch to
// itself.
inline std::vector<uint32_t> SemihostedHelloWords() {
    return {0xE3A00004u,  // mov r0, #4          write0
            0xE28F1014u,  // add r1, pc, #0x14   the string at 0x8020
            kSemihostSwi,
            0xE3A00018u,  // mov r0, #0x18       report exception
            0xE59F1004u,  // ldr r1, [pc, #4]    application exit
            kSemihostSwi,
            0xEAFFFFFEu,  // b .
            0x00020026u,
            0x6C6C6568u,  // "hello\n"
            0x00000A6Fu};
}

// A branch-and-exchange from Tarn code into a Wren loop, to load at 0x8000: r1 = 5 at 0x8008, then
// r1 += 1 at 0x800A and a branch back to it at 0x800C.
inline std::vector<uint32_t> WrenLoopProgram() {
    using namespace tasm;
    return {
        Add(R0, PC, Imm(1)),                                         // 8000 r0 = 0x8009: Wren code at 0x8008
        Bx(R0),                                                      // 8004
        uint32_t{w::MovI(R1, 5)} | uint32_t{w::AddI(R1, 1)} << 16,   // 8008, 800A
        uint32_t{w::BAt(0x800C, 0x800A)} | uint32_t{w::kNop} << 16,  // 800C b 800A
    };
}

// `count` words that differ from each other and from their neighbours' byte patterns.
inline std::vector<uint32_t> BlockWords(size_t count) {
    std::vector<uint32_t> words(count);
    for (uint32_t i = 0; i < words.size(); ++i) words[i] = 0x9E3779B9u * (i + 1);
    return words;
}

// What rdihost's `read BASE LENGTH` prints for `words` stored at `base`: lines of 16 bytes.
inline std::string DumpText(uint32_t base, const std::vector<uint32_t>& words) {
    std::string text;
    char piece[16];
    for (uint32_t i = 0; i < words.size() * 4; ++i) {
        if (i % 16 == 0) {
            std::snprintf(piece, sizeof piece, "%s0x%08x:", i ? "\n" : "", base + i);
            text += piece;
        }
        std::snprintf(piece, sizeof piece, " %02x", (words[i / 4] >> (8 * (i % 4))) & 0xFF);
        text += piece;
    }
    return text + "\n";
}

// The module server as the agent's RDI proxy: it finds its module descriptions through TARNCONF,
// which points at the agent's folder of the build for as long as this lives.
class ModuleServerDescriptions {
public:
    explicit ModuleServerDescriptions(const std::string& buildDir) {
        setenv("TARNCONF", (buildDir + "/agent").c_str(), 1);
    }
    ~ModuleServerDescriptions() { unsetenv("TARNCONF"); }
    ModuleServerDescriptions(const ModuleServerDescriptions&) = delete;
    ModuleServerDescriptions& operator=(const ModuleServerDescriptions&) = delete;
};

// How many code sequences the module server handed to the agent (info 0x741 on its view of the
// core) in an rdihost --log.
inline size_t CodeSequencesRun(const std::string& log) {
    static const std::string kCodeSequence = "type=RDIInfo #1857";
    size_t n = 0;
    for (size_t at = log.find(kCodeSequence); at != std::string::npos; at = log.find(kCodeSequence, at + 1)) ++n;
    return n;
}

// The module server registered as the agent's proxy after open, registered and taken back, or
// never: the commands that follow "open", and whether the unit writes go through it.
struct ProxyCase {
    const char* name;
    const char* commands;
    bool throughProxy;
};
inline constexpr ProxyCase kProxyCases[] = {
    {"registered", "; proxy", true},
    {"taken back", "; proxy; proxy off", false},
    {"never registered", "", false},
};

// A session's log agrees with its case: at least `unitWrites` code sequences through the module
// server, or none.
inline bool CodeSequencesAsExpected(const ProxyCase& c, const std::string& log, size_t unitWrites) {
    const size_t n = CodeSequencesRun(log);
    return c.throughProxy ? n >= unitWrites : n == 0;
}

}  // namespace hosttest
