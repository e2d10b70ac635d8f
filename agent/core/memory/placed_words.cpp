// The placed-word table of the memory module and its view of read and written buffers.
#include "agent/core/memory/placed_words.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "agent/core/base/agent_state.h"

namespace {

// Keeps the table of words the agent has put over the program's, as byte records in target memory
// order, and translates buffers against it. Memory_NotePlacedWord and Memory_ForgetPlacedWord
// maintain the records; a read buffer goes through MaskPlacedWords, while a write goes through
// SubstitutePlacedWords first and CommitPlacedWords once it has succeeded. Overlap and BufferIndex
// map a record's bytes to buffer positions for all three. Only the records and the caller's
// buffers change here, not target memory.
bool TargetLittleEndian(const DAD_AgentState* st) { return st->ident.targetLittleEndian != 0; }

// Byte i of a value of `size` bytes as target memory holds it.
uint8_t TargetByte(uint32_t value, uint32_t size, uint32_t i, bool littleEndian) {
    // For 0x11223344 with size 4, byte 0 is 0x44 on a little-endian target (shift 0) and 0x11 on a
    // big-endian one (shift 24).
    const uint32_t shift = 8 * (littleEndian ? i : size - 1 - i);
    return static_cast<uint8_t>(value >> shift);
}

uint32_t TargetValue(const uint8_t* bytes, uint32_t size, bool littleEndian) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= uint32_t{bytes[i]} << (8 * (littleEndian ? i : size - 1 - i));
    return value;
}

// The index in the buffer of the target byte at `address` + off.
uint32_t BufferIndex(const BufferView& view, uint32_t off, bool targetLittleEndian) {
    // Image bytes already lie in target order, and a one-byte value has no order to convert.
    if (view.image || view.width == 1) return off;
    const uint32_t element = off / view.width, k = off % view.width;
    // With a big-endian target, a little-endian host and width 4, offset 5 is element 1, k 1,
    // significance 2, and so buffer index 6.
    const uint32_t significance = targetLittleEndian ? k : view.width - 1 - k;
    const uint32_t hostIndex =
        std::endian::native == std::endian::little ? significance : view.width - 1 - significance;
    return element * view.width + hostIndex;
}

// The bytes of a placed word the view covers: its first and one past its last byte index.
bool Overlap(const PlacedWord& w, const BufferView& view, uint32_t* first, uint32_t* last) {
    // The ends are 64-bit sums, so a range that touches the top of the address space does not
    // wrap. A 4-byte word at 0x1000 and an 8-byte view at 0x1002 give first 2 and last 4.
    const uint64_t begin = std::max<uint64_t>(w.address, view.address);
    const uint64_t end = std::min<uint64_t>(uint64_t{w.address} + w.size, uint64_t{view.address} + view.bytes);
    if (begin >= end) return false;
    *first = static_cast<uint32_t>(begin - w.address);
    *last = static_cast<uint32_t>(end - w.address);
    return true;
}

}  // namespace

void Memory_NotePlacedWord(DAD_AgentState* st, uint32_t address, uint32_t size, uint32_t original, uint32_t placed) {
    // Dropping an earlier record first keeps one record per address, so a later forget cannot find
    // a stale one.
    Memory_ForgetPlacedWord(st, address, nullptr);
    PlacedWord w{address, size, {}, {}};
    const bool le = TargetLittleEndian(st);
    for (uint32_t i = 0; i < size; ++i) {
        w.original[i] = TargetByte(original, size, i, le);
        w.placed[i] = TargetByte(placed, size, i, le);
    }
    st->memory.placedWords.push_back(w);
}

bool Memory_ForgetPlacedWord(DAD_AgentState* st, uint32_t address, uint32_t* original) {
    auto& words = st->memory.placedWords;
    const auto it = std::find_if(words.begin(), words.end(), [&](const PlacedWord& w) { return w.address == address; });
    if (it == words.end()) return false;
    // Must come before the erase, which invalidates the iterator.
    if (original != nullptr) *original = TargetValue(it->original, it->size, TargetLittleEndian(st));
    words.erase(it);
    return true;
}

void Memory_ForgetPlacedWords(DAD_AgentState* st) { st->memory.placedWords.clear(); }

void MaskPlacedWords(const DAD_AgentState* st, const BufferView& view, uint8_t* buffer) {
    const bool le = TargetLittleEndian(st);
    for (const PlacedWord& w : st->memory.placedWords) {
        uint32_t first = 0, last = 0;
        if (!Overlap(w, view, &first, &last)) continue;
        const uint32_t base = w.address - view.address;  // wraps for a word that begins before the view
        bool placed = true;
        // The sum wraps back into range: for a word at 0x1000 seen from 0x1002, base is 0xFFFFFFFE
        // and i = 2 gives offset 0.
        for (uint32_t i = first; i < last && placed; ++i)
            placed = buffer[BufferIndex(view, base + i, le)] == w.placed[i];
        if (!placed) continue;  // the program or the target changed it: memory shows what it holds
        for (uint32_t i = first; i < last; ++i) buffer[BufferIndex(view, base + i, le)] = w.original[i];
    }
}

bool SubstitutePlacedWords(const DAD_AgentState* st, const BufferView& view, const uint8_t* data, uint8_t* out) {
    const bool le = TargetLittleEndian(st);
    bool any = false;
    for (const PlacedWord& w : st->memory.placedWords) {
        uint32_t first = 0, last = 0;
        if (!Overlap(w, view, &first, &last)) continue;
        // Copied once, at the first overlap; later words patch the same copy, and without an
        // overlap `out` is left unwritten.
        if (!any) std::copy(data, data + view.bytes, out);
        any = true;
        const uint32_t base = w.address - view.address;
        for (uint32_t i = first; i < last; ++i) out[BufferIndex(view, base + i, le)] = w.placed[i];
    }
    return any;
}

void CommitPlacedWords(DAD_AgentState* st, const BufferView& view, const uint8_t* data) {
    const bool le = TargetLittleEndian(st);
    for (PlacedWord& w : st->memory.placedWords) {
        uint32_t first = 0, last = 0;
        if (!Overlap(w, view, &first, &last)) continue;
        const uint32_t base = w.address - view.address;
        // Only the covered bytes change, so a halfword written over part of a 4-byte word leaves
        // the record's other two bytes alone.
        for (uint32_t i = first; i < last; ++i) w.original[i] = data[BufferIndex(view, base + i, le)];
    }
}
