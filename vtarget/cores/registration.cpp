/*
 * Turns device lines of a board file into device objects, and supplies the text of two ready
 * boards. AddDeviceKinds ties each kind name to a maker; the board code then calls that maker with
 * the parsed description. The makers here read parameters over preset defaults, check them against
 * each other and against the TAP, and construct the device last, so a refused line leaves no
 * half-built one. A failure goes out through the BoardError with a line number.
 */
#include "vtarget/cores/registration.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vtarget/board.h"
#include "vtarget/cores/core_memory.h"
#include "vtarget/cores/core_profiles.h"
#include "vtarget/cores/marlin.h"
#include "vtarget/cores/peripherals.h"
#include "vtarget/cores/tarn6.h"
#include "vtarget/cores/tarn_core.h"
#include "vtarget/cores/vireo.h"

namespace vcores {

namespace {

using vtarget::BoardError;
using vtarget::DeviceDescription;

// Exceeds what 32 bits hold (about 4.29e9), so the clock rate stays 64 bits wide throughout.
constexpr uint64_t kMaxClockHz = 10'000'000'000;

// A `cp15_delay`: empty (0), a number of chain captures below 2^32 - 1, or "never".
bool ParseCompletionDelay(const std::string& text, uint32_t* out) {
    // All ones stands for "never"; the range check below refuses that value as a number, so the
    // two cannot be confused.
    if (text.empty() || text == "never") {
        *out = text.empty() ? 0 : 0xFFFFFFFFu;
        return true;
    }
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" means 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Refuses text without digits, trailing characters and values too large; an overflow yields
    // the largest 64-bit value and fails the range test too. strtoull wraps negative input, so
    // "-18446744073709551615" would come out as 1 but for the sign test.
    if (end == text.c_str() || *end != '\0' || v >= 0xFFFFFFFFull || text[0] == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The coprocessor-15 settings of a core line (`cp15` layout, `cp15_delay`) into `options`; "" or
// what is wrong with them.
std::string Cp15Settings(const std::string& layout, const std::string& delay, CoreOptions* options) {
    // The layout's presence alone switches the coprocessor on; a delay without a layout does not.
    options->hasCp15 = !layout.empty();
    if (!layout.empty() && !Cp15Model::ParseLayout(layout, &options->cp15Layout))
        return "'cp15' must be interpreted, indexed, coded39, transfer48, vantora1, tarn513, tarn517 or tarn526";
    // Parsed even when no layout is given, so a malformed delay still fails the line.
    if (!ParseCompletionDelay(delay, &options->cp15Delay))
        return "'cp15_delay' must be a number of chain captures or never";
    return {};
}

// `family` comes from the device kind, not from the board line, and must agree with the profile.
// The memory lines are read after the core and TAP checks, so errors in those are reported first.
std::unique_ptr<vtarget::Device> MakeCore(const DeviceDescription& desc, BoardError* error, char family) {
    const int line = desc.line;
    std::string e, name, cp15, cp15Delay;
    CoreOptions options;
    uint64_t version = 4, cp15Id = 0x54007100;
    bool big = false;
    // Each Has adds 0 or 1: clock with budget makes 2 and is refused, while none at all leaves the
    // default pace.
    const int paces = int{desc.params.Has("clock")} + int{desc.params.Has("per_tck")} + int{desc.params.Has("budget")};
    if (paces > 1) return DeviceFailure(error, line, "give at most one of clock, per_tck and budget");
    if (desc.params.Has("per_tck")) options.pace = CorePace::PerTck;
    if (desc.params.Has("budget")) options.pace = CorePace::Budget;
    // Evaluation stops at the first failure, so `e` carries that message. CheckAllUsed stays last,
    // after each getter has asked for its parameter; a new parameter must be read before it.
    if (!desc.params.GetString("profile", &name, true, &e) ||
        !desc.params.GetNumber("clock", kMaxClockHz, &options.clockHz, false, &e) ||
        !desc.params.GetNumber("per_tck", 1000000, &options.perTck, false, &e) ||
        !desc.params.GetNumber("budget", 100000000, &options.budget, false, &e) ||
        !desc.params.GetNumber("debugcell", 15, &version, false, &e) ||
        !desc.params.GetBool("big_endian", &big, false, &e) || !desc.params.GetString("cp15", &cp15, false, &e) ||
        !desc.params.GetNumber("cp15_id", 0xFFFFFFFF, &cp15Id, false, &e) ||
        !desc.params.GetString("cp15_delay", &cp15Delay, false, &e) ||
        !desc.params.CheckAllUsed("a core device line", &e))
        return DeviceFailure(error, line, e);
    // A scratch object: just the three coprocessor fields set by Cp15Settings are copied into
    // `options` further down.
    CoreOptions cp15Options;
    e = Cp15Settings(cp15, cp15Delay, &cp15Options);
    if (!e.empty()) return DeviceFailure(error, line, e);
    const coreprofiles::CoreProfile* profile = FindVirtualCoreProfile(name);
    if (!profile) return DeviceFailure(error, line, "unknown core profile '" + name + "'");
    // The getter was given an upper limit only, so zero needs its own test.
    if (options.clockHz == 0) return DeviceFailure(error, line, "'clock' must be at least 1 (Hz)");
    // The lookup accepts both families, so kind=tarn3 with a family '9' profile gets this far and
    // is stopped here.
    if (profile->header.family != family)
        return DeviceFailure(error, line,
                             "profile '" + name + "' is not of the " + (family == '7' ? "Tarn3" : "Tarn5") + " family");
    CoreLayout layout;
    e = CoreLayout::FromProfile(*profile, &layout);
    if (!e.empty()) return DeviceFailure(error, line, e);
    const vtarget::TapConfig& tap = *desc.tap;
    if (tap.irLength != layout.irLength)
        return DeviceFailure(error, line,
                             "the tap's IR length must be " + std::to_string(layout.irLength) + " for " + name);
    if (!tap.hasScanN || tap.scanNInstruction != layout.scanN ||
        tap.scanChainSelectLength != profile->scanChains->selectRegisterLength)
        return DeviceFailure(error, line,
                             "the tap needs scan_n=" + std::to_string(layout.scanN) +
                                 " scsr=" + std::to_string(profile->scanChains->selectRegisterLength) + " for " + name);
    // Compares the instruction that selects the IDCODE, not the identification value, which the
    // tap line is free to choose.
    if (!tap.hasIdcode || tap.idcodeInstruction != layout.idcode)
        return DeviceFailure(
            error, line, "the tap needs an idcode with idcode_ir=" + std::to_string(layout.idcode) + " for " + name);

    // ReadCoreMemory receives `error` itself, so a null result is passed on without another
    // message.
    std::unique_ptr<vtarget::MemoryMap> memory = ReadCoreMemory(desc, big, error);
    if (!memory) return nullptr;
    // The getters' limits (15 here, 0xFFFFFFFF for cp15_id) keep these narrowing casts from losing
    // bits.
    options.debugcellVersion = static_cast<uint32_t>(version);
    options.bigEndian = big;
    options.hasCp15 = cp15Options.hasCp15;
    options.cp15Layout = cp15Options.cp15Layout;
    options.cp15Id = static_cast<uint32_t>(cp15Id);
    options.cp15Delay = cp15Options.cp15Delay;
    // The device takes ownership of the memory map.
    return std::make_unique<TarnCoreDevice>(*profile, layout, std::move(memory), options);
}

std::unique_ptr<vtarget::Device> MakeExternalUnit(const DeviceDescription& desc, BoardError* error) {
    std::string e;
    uint64_t chain = 10, units = 4, version = 1, intest = 12, extest = 0;
    // The largest instruction the TAP's register can hold: a length of 4 gives 15.
    const uint64_t maxIr = (uint64_t{1} << desc.tap->irLength) - 1;
    // The limits 31 and 15 match the five-bit unit count and four-bit version of the
    // identification word, so neither is cut off there.
    if (!desc.params.GetNumber("chain", 11, &chain, false, &e) ||
        !desc.params.GetNumber("units", 31, &units, false, &e) ||
        !desc.params.GetNumber("version", 15, &version, false, &e) ||
        !desc.params.GetNumber("intest", maxIr, &intest, false, &e) ||
        !desc.params.GetNumber("extest", maxIr, &extest, false, &e) ||
        !desc.params.CheckAllUsed("an external unit line", &e))
        return DeviceFailure(error, desc.line, e);
    // The getter's maximum of 11 still lets 0 to 9 through.
    if (chain != 10 && chain != 11) return DeviceFailure(error, desc.line, "'chain' must be 10 or 11");
    // Reports the first surplus line's own number rather than the device line's.
    if (!desc.lines.empty())
        return DeviceFailure(error, desc.lines.front().params.Line(), "an external unit has no further lines");
    return std::make_unique<ExternalBreakUnit>(static_cast<uint32_t>(chain), static_cast<uint32_t>(units),
                                               static_cast<uint32_t>(version), intest, extest);
}

std::unique_ptr<vtarget::Device> MakeTrace(const DeviceDescription& desc, BoardError* error) {
    std::string e;
    uint64_t intest = 12, config = 0x4B520001, code = 0, krx = TraceMacrocell::kNoInstruction;
    const uint64_t maxIr = (uint64_t{1} << desc.tap->irLength) - 1;
    // Remembers whether `krx` was given, since that decides both the TAP requirement and which
    // instruction reaches the register.
    const bool direct = desc.params.Has("krx");
    if (!desc.params.GetNumber("intest", maxIr, &intest, false, &e) ||
        !desc.params.GetNumber("krx", maxIr, &krx, false, &e) ||
        !desc.params.GetNumber("config", 0xFFFFFFFF, &config, false, &e) ||
        !desc.params.GetNumber("code", 0xFFFFFFFF, &code, false, &e) || !desc.params.CheckAllUsed("a trace line", &e))
        return DeviceFailure(error, desc.line, e);
    // Without `krx` the register is found through scan chain 6, which only SCAN_N can select.
    if (!direct && !desc.tap->hasScanN)
        return DeviceFailure(error, desc.line, "the trace macrocell's tap needs scan_n or a krx instruction");
    if (!desc.lines.empty())
        return DeviceFailure(error, desc.lines.front().params.Line(), "a trace macrocell has no further lines");
    // With `krx` the INTEST route is switched off: krx=6 passes kNoInstruction and 6, and an
    // `intest` on the same line has no effect.
    return std::make_unique<TraceMacrocell>(direct ? TraceMacrocell::kNoInstruction : intest,
                                            static_cast<uint32_t>(config), static_cast<uint32_t>(code), krx);
}

}  // namespace

// The tap values must satisfy MakeCore's checks for Tarn316, or the default board is refused. The
// word at 0 branches by -2 words from a PC that reads 8 ahead: 0 + 8 - 8 = 0.
std::string DefaultCoreBoardText() {
    return "# Built-in default board: one virtual Tarn3 core, held at its reset vector by a branch to itself.\n"
           "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
           "device kind=tarn3 profile=Tarn316\n"
           "ram base=0 size=0x400000\n"
           "word address=0 value=0xEAFFFFFE\n";
}

// Memory lines belong to the device line above them, so each core has its own RAM at address 0.
// The second core's accesses from 0x40000000 to 0x40000FFF abort.
std::string TwoCoreBoardText() {
    return "# A Tarn3 and a Tarn5 core on one chain (the Tarn3 core nearest TDI).\n"
           "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=Tarn316 irlen=4 idcode=0x13160F2F idcode_ir=14 scan_n=2 scsr=4\n"
           "device kind=tarn3 profile=Tarn316\n"
           "ram base=0 size=0x400000\n"
           "word address=0 value=0xEAFFFFFE\n"
           "tap name=Tarn512 irlen=4 idcode=0x25120F2F idcode_ir=14 scan_n=2 scsr=4\n"
           "device kind=tarn5 profile=Tarn512\n"
           "ram base=0 size=0x400000\n"
           "abort base=0x40000000 size=0x1000\n"
           "word address=0 value=0xEAFFFFFE\n";
}

// Both core kinds share MakeCore, and the lambdas supply the family it checks; the other makers
// already have the signature Add takes.
void AddDeviceKinds(vtarget::DeviceKinds& kinds) {
    kinds.Add("tarn3", [](const DeviceDescription& d, BoardError* e) { return MakeCore(d, e, '7'); });
    kinds.Add("tarn5", [](const DeviceDescription& d, BoardError* e) { return MakeCore(d, e, '9'); });
    kinds.Add("tarn_ieu", MakeExternalUnit);
    kinds.Add("tarn_trace", MakeTrace);
    kinds.Add("tarn_marlin", MakeMarlin);
    kinds.Add("tarn6", MakeTarn6);
    kinds.Add("vireo", MakeVireo);
}

// The default text uses kind=tarn3, so a kit carrying it also needs the kinds added here.
vtarget::BoardKit CoreBoardKit() {
    vtarget::BoardKit kit;
    AddDeviceKinds(kit.kinds);
    kit.defaultBoard = DefaultCoreBoardText();
    return kit;
}

}  // namespace vcores
