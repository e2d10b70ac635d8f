/*
 * Builds a core's memory map from the lines of its board description, in two passes.
 * ReadCoreMemory first checks the region lines and takes their sizes from the board's shared
 * allowance, holding back the word lines; only then does it create the map, add the regions and
 * store the words. A word line may thus stand before the region it falls in. Errors go through
 * DeviceFailure, which fills the caller's BoardError and yields null, so a failing step can return
 * at once.
 */
#include "vtarget/cores/core_memory.h"

#include <utility>
#include <vector>

namespace vcores {

namespace {

using vtarget::BoardError;
using vtarget::DeviceDescription;

const std::string kBoardMemoryFull = "the board's RAM and ROM, all cores together, would pass " +
                                     std::to_string(vtarget::kMaxBoardMemoryBytes >> 20) + " MB";

// Takes `bytes` of target memory from what is left of the board's.
bool TakeBoardMemory(const DeviceDescription& desc, uint64_t bytes) {
    // No allowance given means no limit. A refused request leaves the balance as it was, and
    // testing before subtracting keeps the unsigned count from wrapping.
    if (desc.memoryBytesLeft == nullptr) return true;
    if (bytes > *desc.memoryBytesLeft) return false;
    *desc.memoryBytesLeft -= bytes;
    return true;
}

// DeviceFailure for the memory reader: says what is wrong at `line`, answers no memory.
std::unique_ptr<vtarget::MemoryMap> FailMemory(BoardError* error, int line, std::string message) {
    DeviceFailure(error, line, std::move(message));
    return nullptr;
}

// A `word` line: one word of the core's RAM or ROM as the board starts.
bool LoadBoardWord(const vtarget::DeviceLine& l, vtarget::MemoryMap* memory, BoardError* error) {
    std::string e;
    uint64_t address = 0, value = 0;
    if (!l.params.GetNumber("address", 0xFFFFFFFF, &address, true, &e) ||
        !l.params.GetNumber("value", 0xFFFFFFFF, &value, true, &e) || !l.params.CheckAllUsed("a word line", &e)) {
        DeviceFailure(error, l.params.Line(), e);
        return false;
    }
    const uint32_t word = static_cast<uint32_t>(value);
    // Alignment is tested first, so LoadWords is asked only for whole-word addresses; 0x102 fails
    // here with remainder 2.
    if (address % 4 != 0 || !memory->LoadWords(static_cast<uint32_t>(address), &word, 1)) {
        DeviceFailure(error, l.params.Line(), "a word must be word-aligned and lie in RAM or ROM");
        return false;
    }
    return true;
}

// The region kinds of the memory lines, by keyword.
struct RegionKeyword {
    const char* keyword;
    vtarget::RegionKind kind;
};
constexpr RegionKeyword kRegionKeywords[] = {
    {"ram", vtarget::RegionKind::Ram}, {"rom", vtarget::RegionKind::Rom}, {"abort", vtarget::RegionKind::Abort}};

const RegionKeyword* FindRegionKeyword(const std::string& keyword) {
    for (const RegionKeyword& r : kRegionKeywords)
        if (keyword == r.keyword) return &r;
    return nullptr;
}

}  // namespace

std::unique_ptr<vtarget::Device> DeviceFailure(BoardError* error, int line, std::string message) {
    error->line = line;
    error->message = std::move(message);
    return nullptr;
}

std::unique_ptr<vtarget::MemoryMap> ReadCoreMemory(const DeviceDescription& desc, bool bigEndian, BoardError* error) {
    std::string e;
    std::vector<const vtarget::DeviceLine*> words;  // loaded once every region is in place
    // Each region keeps its line number, because AddRegion can still reject it after the loop over
    // the lines has ended.
    std::vector<std::pair<vtarget::RegionDesc, int>> regions;
    for (const vtarget::DeviceLine& l : desc.lines) {
        const int ln = l.params.Line();
        if (l.keyword == "word") {
            words.push_back(&l);
            continue;
        }
        const RegionKeyword* region = FindRegionKeyword(l.keyword);
        if (region == nullptr)
            return FailMemory(error, ln,
                              "unknown statement '" + l.keyword + "' for a core (expected ram, rom, abort or word)");
        uint64_t base = 0, size = 0;
        if (!l.params.GetNumber("base", 0xFFFFFFFF, &base, true, &e) ||
            !l.params.GetNumber("size", 0x80000000, &size, true, &e) || !l.params.CheckAllUsed("a memory line", &e))
            return FailMemory(error, ln, e);
        // An abort region takes nothing from the allowance and may be as large as 0x80000000
        // bytes. RAM and ROM stop at 256 MB, tested before the allowance is touched, so an
        // oversized region uses none of it.
        const bool storage = region->kind != vtarget::RegionKind::Abort;
        if (storage && size > (256u << 20)) return FailMemory(error, ln, "a RAM or ROM region holds at most 256 MB");
        if (storage && !TakeBoardMemory(desc, size)) return FailMemory(error, ln, kBoardMemoryFull);
        regions.push_back(
            {{static_cast<uint32_t>(base), static_cast<uint32_t>(size), region->kind, nullptr, l.keyword}, ln});
    }
    // The default RAM counts against the allowance too. A core that names only abort regions gets
    // no default, as the list is then not empty.
    if (regions.empty() && !TakeBoardMemory(desc, vtarget::MemoryMap::kDefaultRamBytes))
        return FailMemory(error, desc.line, kBoardMemoryFull);
    auto memory = std::make_unique<vtarget::MemoryMap>(bigEndian);
    for (const auto& [region, ln] : regions)
        if (!memory->AddRegion(region, &e)) return FailMemory(error, ln, e);
    if (regions.empty()) memory->AddRam(0, vtarget::MemoryMap::kDefaultRamBytes);
    for (const vtarget::DeviceLine* l : words)
        if (!LoadBoardWord(*l, memory.get(), error)) return nullptr;
    return memory;
}

}  // namespace vcores
