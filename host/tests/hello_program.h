// The semihosted hello program the core end-to-end tests run: it writes "hello\n" with write0
// through its SWI and ends with the application-exit report, then holds at a branch to itself.
#pragma once

#include <cstdint>
#include <vector>

namespace hosttest {

// The SWI the program calls (a Tarn-state SWI with the semihosting number).
constexpr uint32_t kSemihostSwi = 0xEF123456u;

// The program's words, to load at 0x8000; the exit report's SWI is at 0x8014.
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

}  // namespace hosttest
