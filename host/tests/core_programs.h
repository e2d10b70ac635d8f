// Programs and data the cores' rdihost end-to-end tests share, and the text rdihost shows for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace hosttest
