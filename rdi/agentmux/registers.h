// Register descriptions of a module: the code sequences that read and write each register on
// the target, the memory fall-back of memory-mapped registers, the revision range and the
// display types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clx/toolconf.h"
#include "clx/xmlparse.h"
#include "rdi/rdi.h"

namespace agentmux {

struct Descriptions;

// The words a CodeSequence points at, kept with the register.
struct SequenceWords {
    CodeSequence seq{};
    std::vector<RDI_Word> inputs;
    std::vector<RDI_Word> instructions;
    // Points the sequence at the words (outputs are the caller's).
    CodeSequence* Bind();
};

struct MemoryAccessDesc {
    uint32_t present = 0;
    uint32_t bytes = 0;
    uint32_t size = 0;  // 1 byte, 2 halfword, 3 word
    uint32_t address = 0;
};

struct RegisterDesc {
    RDIRegisterEntry entry{};
    SequenceWords read;
    SequenceWords write;
    bool revisionLimited = false;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    long dwarf = 0;
    bool wrapped = false;
    MemoryAccessDesc memory;
};

// Where a register is built: the tree (for messages naming the file), the component's
// toolconf block (for "$name" bases) and the progress output for the width complaint.
struct RegisterContext {
    Descriptions* descriptions = nullptr;
    toolconf block = nullptr;
    void (*progress)(void* arg, const std::string& text) = nullptr;
    void* progressArg = nullptr;
};

// One RegisterDesc per `register` child of the module element, in document order.
std::vector<RegisterDesc> ReadRegistersOfModule(XML_Datum* module, const RegisterContext& context);
// The entries of the registers whose revision range holds the revision (-1: every register).
std::vector<RDIRegisterEntry> CreateRDIRegisterArray(const std::vector<RegisterDesc>& registers, long revision);
bool InRevision(const RegisterDesc& r, long revision);

// What one transfer of a register moves: a memory-mapped register its elements (each of the
// access size, one to a sequence word), any other whole words; in bits, and the words of the
// caller's buffer that its width carries.
uint32_t ElementBytes(const RegisterDesc& r);
uint32_t TransferBits(const RegisterDesc& r);
uint32_t WidthWords(const RegisterDesc& r);
// The definitions of the display types the registers name, each after what it requires.
std::vector<const char*> CreateRDIDisplayTypeArray(XML_Datum* root, const std::vector<RDIRegisterEntry>& registers);

}  // namespace agentmux
