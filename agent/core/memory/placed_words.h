// Words the agent keeps in target memory in place of the program's own: the break words of
// software breakpoints and of the Marlin's breakpoints. The memory module owns how they look:
// a read through it (Read) shows the program's words, and a write over one (Write) becomes the
// program's word while the placed word stays in memory. Nothing here reaches the target: the
// breakpoint code places the words itself, through the width operations (ReadWords, WriteWords,
// ...), which see memory as it is, and tells the table.
#pragma once

#include <cstdint>

struct DAD_AgentState;

// The target holds `placed` at [address, address + size) where the program has `original`
// (size 1, 2 or 4; the values as the width operation of that size reads them). A word noted at
// the same address again replaces the first.
void Memory_NotePlacedWord(DAD_AgentState* state, uint32_t address, uint32_t size, uint32_t original, uint32_t placed);
// Forgets the word placed at `address`: true, with the program's value there now (a write of the
// debugger since it was placed included) in *original when it is given; false when none is noted.
bool Memory_ForgetPlacedWord(DAD_AgentState* state, uint32_t address, uint32_t* original);
// Forgets every placed word (the connection is gone, and the target's memory with it).
void Memory_ForgetPlacedWords(DAD_AgentState* state);

// The access a buffer holds: image bytes in target memory order, or values of `width` bytes (1,
// 2 or 4) in host order, the first at `address`.
struct BufferView {
    uint32_t address;
    uint32_t bytes;
    bool image;
    uint32_t width;
};
// After a read: where the buffer holds a placed word, every byte of it the buffer covers still
// as placed, the program's bytes go in its place.
void MaskPlacedWords(const DAD_AgentState* state, const BufferView& view, uint8_t* buffer);
// Before a write of `data`: true when it covers a placed word; then `out` (as large as the data)
// holds the data with the placed bytes kept, and the records take the data's bytes once
// CommitPlacedWords is called after a successful write.
bool SubstitutePlacedWords(const DAD_AgentState* state, const BufferView& view, const uint8_t* data, uint8_t* out);
void CommitPlacedWords(DAD_AgentState* state, const BufferView& view, const uint8_t* data);
