// The virtual boards of the auto-detection tests and where their golden files live.
#pragma once

#include <cstdlib>
#include <string>

namespace autodetect_test {

#define kUnit "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"

// One virtual Tarn3 core.
inline constexpr const char* kOneCoreBoard = kUnit
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=200\n"
    "ram base=0 size=0x400000\n";

// A Tarn3 core with an external breakpoint unit (6 units), a Tarn5 core with a trace macrocell,
// and the trace buffer on a TAP of its own nearest TDO.
inline constexpr const char* kTwoCoresTraceBoard = kUnit
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=200\n"
    "ram base=0 size=0x400000\n"
    "device kind=tarn_ieu chain=10 units=6\n"
    "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn5 profile=Tarn512 budget=200\n"
    "ram base=0 size=0x400000\n"
    "device kind=tarn_trace config=0x4B520401\n"
    "tap name=tracebuf irlen=5 idcode=0x10C10F2F\n"
    "device kind=boundary\n";

// A TAP without IDCODE (IR 11 bits), a boundary-scan part (0xF3A7) and a 2-bit IR part that
// states its IR length in its part number (0xF280).
inline constexpr const char* kNoIdcodeBoundaryBoard = kUnit
    "tap name=plain irlen=11\n"
    "device kind=register\n"
    "reg ir=5 length=8\n"
    "tap name=bs irlen=3 idcode=0x2F3A7F2F\n"
    "device kind=boundary\n"
    "tap name=cti irlen=2 idcode=0x1F280F2F\n"
    "device kind=boundary\n";

// Two virtual cores on a target that answers the return clock.
inline constexpr const char* kAdaptiveBoard =
    "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0 return_clock=yes\n"
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=200\n"
    "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn5 profile=Tarn512 budget=200\n";

// A unit whose model byte has bit 7 clear.
inline constexpr const char* kUnknownUnitBoard =
    "unit kind=5 model=0x05 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
    "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
    "device kind=tarn3 profile=Tarn316 budget=200\n";

inline std::string GoldenPath(const std::string& name) {
    const char* src = std::getenv("POLYPROBE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/server/engine/tests/data/autodetect/" + name;
}

}  // namespace autodetect_test
