// Register descriptions of a module.
#include "rdi/agentmux/registers.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "rdi/agentmux/descriptions.h"

namespace agentmux {

namespace {

// These instruction words follow the ARM encoding with the condition field set to run
// unconditionally and the variable fields zero, so a builder can OR register numbers, offsets and
// coprocessor fields straight into them.
constexpr RDI_Word kMrc = 0xEE100010;      // coprocessor to r0
constexpr RDI_Word kMrrc = 0xEC500000;     // two-register transfer
constexpr RDI_Word kStc = 0xEC000000;      // coprocessor store to [r0]
// The direction this bit stands for depends on the instruction. With it, a register transfer moves
// data from the coprocessor to the core, which reads the register, while a memory transfer loads
// the coprocessor, which writes the register. So Cpreg clears it for the write sequence and Cpmem
// sets it there.
constexpr RDI_Word kLoadBit = 0x00100000;  // L bit of coprocessor transfers
constexpr RDI_Word kUp = 0x00800000;
constexpr RDI_Word kByte = 0x00400000;
// The offsets are immediates applied before the access, with r0 as the base register. The up bit
// is left clear, which means the offset is subtracted, so Memory has to add kUp for an offset of
// zero or more.
constexpr RDI_Word kLdrh = 0xE15000B0, kStrh = 0xE14000B0, kLdr = 0xE5100000, kStr = 0xE5000000;
constexpr RDI_Word kJtagWrite = 0x40;
constexpr int kSeqDefault = 1, kSeqJtag = 2;

// Wrap copies this table and fills in two words of the copy: word 1 gets the immediate that
// selects one bit, and word 5, zero here, gets the access itself. A change to the table's layout
// must be matched by the indexes and the count of 9 in Wrap.
constexpr RDI_Word kAccessWrapper[9] = {0xEE1F2F11, 0xE3823000, 0xEE0F3F11, 0xEE123F10, 0xE1A03003,
                                        0x00000000, 0xEE0F2F11, 0xEE123F10, 0xE1A03003};

struct NamedValue {
    const char* name;
    long value;
};
// The positive values are the ARM processor mode numbers. -1 is also what Defaults puts in a new
// sequence, so "any" gives the same result as naming no mode. Names beginning with "priv" are not
// listed here because Access matches them by prefix.
constexpr NamedValue kModes[] = {{"any", -1}, {"user", 16},  {"fiq", 17},   {"irq", 18},
                                 {"svc", 19}, {"abort", 23}, {"undef", 27}, {"system", 31}};
// The values are the numbers 0 to 6 placed from bit 11 upwards, clear of the flag bits that Attrib
// sets, which end at 0x200.
constexpr NamedValue kOperations[] = {{"nocache", 0},     {"jointcache", 0x800}, {"icache", 0x1000},
                                      {"dcache", 0x1800}, {"jointram", 0x2000},  {"iram", 0x2800},
                                      {"dram", 0x3000}};
// An instruction field an attribute fills: its bit position and its largest value.
struct FieldShift {
    const char* name;
    int shift;
    unsigned long max;
};
// Each largest value is the full width of its field, so a number that passes the range check in
// Number cannot spill into the neighbouring field once shifted.
constexpr FieldShift kCpregFields[] = {
    {"cp", 8, 15}, {"crn", 16, 15}, {"crm", 0, 15}, {"opcode_1", 21, 7}, {"opcode_2", 5, 7}};
constexpr FieldShift kCpmemFields[] = {{"cp", 8, 15}, {"p", 24, 1}, {"u", 23, 1},
                                       {"n", 22, 1},  {"w", 21, 1}, {"crd", 12, 15}};
// Numbers are held to 32 bits even where unsigned long has 64, so the later casts to RDI_Word or
// uint32_t lose nothing.
constexpr unsigned long kWord = 0xFFFFFFFFul;
constexpr unsigned long kMaxCoprocessor = 15;
constexpr unsigned long kMaxWidth = 1024;  // bits of one register
// Register numbers stay below the write bit, 0 to 63, so that setting the bit cannot change which
// register is named.
constexpr unsigned long kMaxJtagRegister = kJtagWrite - 1;
constexpr unsigned long kMaxDwarf = 0x7FFFFFFF;

// A null string equals nothing, not even another null, so elements without a tag simply fail to
// match.
bool Equal(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// One Builder serves one register element: ReadRegistersOfModule feeds it the children in document
// order through Apply, then calls SettleWidth. It holds references only, and r refers to the last
// entry of a growing vector, so a Builder must not outlive the handling of its element. Once
// refused is set nothing clears it, and the entry is dropped after the remaining children have
// been applied and have reported their own problems.
struct Builder {
    const RegisterContext& ctx;
    XML_Datum* reg;
    RegisterDesc& r;
    bool refused = false;     // a number of the register was malformed or out of its range
    bool widthGiven = false;  // the register has a `width` of its own

    // Where a number stands, for its message: the attribute and its element, or the element.
    static std::string Place(const XML_Datum* where, const char* what) {
        const char* tag = where != nullptr && where->tag != nullptr ? where->tag : "?";
        // A bad value of the width element is reported as "<width>", a bad attribute as, for
        // example, "reg of <jtag>".
        if (Equal(tag, what)) return std::string("<") + tag + ">";
        return std::string(what) + " of <" + tag + ">";
    }

    void Refuse(XML_Datum* where, const std::string& problem, const char* what) {
        refused = true;
        // The register's name is the one read so far: if the name element stands after the faulty
        // number, it has not been applied yet.
        if (ctx.descriptions != nullptr)
            ctx.descriptions->Note(
                where, problem + " in " + Place(where, what) + " of register " + (r.entry.name ? r.entry.name : "?"));
    }

    // An unsigned number of the description, 0 to `max`: space, digits (no sign), space. A malformed or out-of-range
    // number is reported (naming the file and the element), reads as 0 and refuses the register, so that no instruction
    // is built from it.
    unsigned long Number(XML_Datum* where, const char* text, int base, const char* what, unsigned long max = kWord) {
        // An absent attribute or value is no error: it reads as 0 without refusing the register.
        // Memory relies on this for a missing offset or count.
        if (text == nullptr) return 0;
        char* end = nullptr;
        errno = 0;
        const char* start = text;
        while (*start == ' ' || *start == '\n' || *start == '\r' || *start == '\t') ++start;
        // strtoul would itself accept a sign and turn "-1" into a huge value, so the first
        // character is checked before it is called. Without a digit there, end stays null and the
        // number is refused below.
        const bool digits = *start >= '0' && *start <= '9';
        const unsigned long v = digits ? std::strtoul(start, &end, base) : 0;
        while (end != nullptr && (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t')) ++end;
        // Anything left after the trailing space refuses the number. In base 10, "0x10" stops at
        // the x and is refused, whereas base 0 reads it as 16.
        if (!digits || end == start || (end != nullptr && *end != '\0')) {
            Refuse(where, std::string("bad number \"") + text + "\"", what);
            return 0;
        }
        // ERANGE catches text too large for unsigned long; the comparison catches values that fit
        // there but exceed the limit of this field.
        if (errno == ERANGE || v > max) {
            Refuse(where, std::string("number \"") + text + "\" out of range (0 to " + std::to_string(max) + ")", what);
            return 0;
        }
        return v;
    }
    // A signed number: an optional minus, then an unsigned number of at most 32 bits.
    long Signed(XML_Datum* where, const char* text, const char* what) {
        // The minus must be the very first character: with a space in front of it the text goes to
        // Number whole and is refused. The range check applies to the magnitude.
        if (text != nullptr && text[0] == '-') return -static_cast<long>(Number(where, text + 1, 0, what));
        return static_cast<long>(Number(where, text, 0, what));
    }

    // Attributes missing from the table add nothing, so car can stand beside the instruction
    // fields and be read separately by the caller.
    RDI_Word Fields(XML_Datum* e, const FieldShift* fields, size_t n) {
        RDI_Word w = 0;
        for (XML_Datum* a = e->attributes; a != nullptr; a = a->next)
            for (size_t i = 0; i < n; ++i)
                if (Equal(a->tag, fields[i].name)) {
                    // The word "rhi", in either case, counts as 1 in whichever field it appears,
                    // without passing through Number.
                    unsigned long v = a->value != nullptr && strcasecmp(a->value, "rhi") == 0
                                          ? 1
                                          : Number(e, a->value, 10, fields[i].name, fields[i].max);
                    w |= static_cast<RDI_Word>(v << fields[i].shift);
                }
        return w;
    }

    // Replaces a sequence by the wrapper with the sequence's last instruction inside it. That
    // instruction has to be saved first, because assign overwrites the vector. The input and
    // output counts stay as the caller set them.
    void Wrap(SequenceWords& s, unsigned b) const {
        const RDI_Word access = s.instructions.empty() ? 0 : s.instructions.back();
        s.instructions.assign(std::begin(kAccessWrapper), std::end(kAccessWrapper));
        // Builds an ARM rotated immediate with only bit b set: the low byte is 1 or 2 for even or
        // odd b, and bits 8 to 11 hold half the rotation to the right. For b = 6 the rotation
        // field is 13, and 1 rotated right by 26 is bit 6; for b = 13 it is 10, and 2 rotated
        // right by 20 is bit 13. The subtraction relies on b being at most 15, which the callers
        // enforce through Number.
        s.instructions[1] |= ((b & 1) != 0 ? 2u : 1u) | ((((33 - b) / 2) % 16) << 8);
        s.instructions[5] = access;
        s.seq.instructionCount = 9;
    }

    void Cpreg(XML_Datum* e) {
        // Defaults leaves one zero word as a free slot, and the first cpreg takes it. A nonzero
        // last word means the slot is used, so a further cpreg adds an instruction and one more
        // data word to both directions.
        if (r.read.instructions.back() != 0) {
            r.read.instructions.push_back(0);
            r.write.instructions.push_back(0);
            r.read.seq.outputCount++;
            r.write.seq.inputCount++;
            r.read.seq.instructionCount++;
            r.write.seq.instructionCount++;
        }
        const auto n = static_cast<RDI_Word>(r.read.instructions.size());
        // Adding 4096 raises the core register field at bit 12 by one, so the first transfer uses
        // r0 and the second r1. With cp 15 and crn 1 the first read word is 0xEE110F10, and its
        // write counterpart is 0xEE010F10.
        const RDI_Word w = (kMrc + (n - 1) * 4096) | Fields(e, kCpregFields, std::size(kCpregFields));
        r.read.instructions.back() = w;
        r.write.instructions.back() = w & ~kLoadBit;
        r.read.seq.coprocessorKind = r.write.seq.coprocessorKind = 1;
        const char* car = Attribute(e, "car");
        // Only a sequence of a single instruction is wrapped. The size is tested here, after the
        // slot has been added, so a car on a second cpreg has no effect.
        if (car != nullptr && car[0] != '\0' && !r.wrapped && r.read.instructions.size() == 1) {
            const auto b = static_cast<unsigned>(Number(e, car, 10, "car", kMaxCoprocessor));
            Wrap(r.read, b);
            Wrap(r.write, b);
            r.wrapped = true;
        }
    }

    // One instruction moves two words, so it overwrites word 0 instead of appending, and both data
    // counts are set to 2. A register without a width of its own therefore becomes 64 bits wide.
    void Cpreg2(XML_Datum* e) {
        r.read.seq.coprocessorKind = r.write.seq.coprocessorKind = 1;
        r.read.seq.outputCount = 2;
        r.write.seq.inputCount = 2;
        const RDI_Word w = kMrrc | Fields(e, kCpregFields, std::size(kCpregFields));
        r.read.instructions[0] = w;
        r.write.instructions[0] = w & ~kLoadBit;
        const char* car = Attribute(e, "car");
        if (car != nullptr && car[0] != '\0') {
            const auto b = static_cast<unsigned>(Number(e, car, 10, "car", kMaxCoprocessor));
            Wrap(r.read, b);
            Wrap(r.write, b);
        }
    }

    void Cpmem(XML_Datum* e) {
        r.read.seq.coprocessorKind = r.write.seq.coprocessorKind = 2;
        r.read.seq.flags &= ~1u;
        r.write.seq.flags &= ~1u;
        // The search starts at the element after this one, so only a width that follows the cpmem
        // in the register sets the word count; otherwise the counts stay as they were. The
        // division drops a partial word: 80 bits give 2 words, and anything below 32 gives 1.
        if (XML_Datum* width = XML_SearchSiblings(e->next, "width")) {
            unsigned long words = Number(width, width->value, 10, "width", kMaxWidth) / 32;
            if (words < 1) words = 1;
            r.read.seq.outputCount = r.write.seq.inputCount = static_cast<RDI_Word>(words);
        }
        const auto n = static_cast<RDI_Word>(r.read.instructions.size());
        const RDI_Word w = (kStc + (n - 1) * 4096) | Fields(e, kCpmemFields, std::size(kCpmemFields));
        r.read.instructions.back() = w;
        // The store is the read, since it takes the value out of the coprocessor. Setting the load
        // bit makes the write, the reverse of what Cpreg does.
        r.write.instructions.back() = w | kLoadBit;
    }

    // The base is either a number or "$" and a name. A name is looked up first in the
    // configuration block, if there is one, and then among the XML elements around this one, so
    // the configuration overrides the description. When neither has a value, a note is sent and
    // the base is 0, without refusing the register.
    unsigned long Base(XML_Datum* e) {
        const char* base = Attribute(e, "base");
        if (base == nullptr) return 0;
        if (base[0] == '$') {
            const char* name = base + 1;
            const char* value = ctx.block != nullptr ? ToolConf_Lookup(ctx.block, name) : nullptr;
            if (value == nullptr) {
                XML_Datum* found = XML_SearchSiblingsAndParents(e, name);
                value = found != nullptr ? found->value : nullptr;
            }
            if (value == nullptr) {
                if (ctx.descriptions != nullptr)
                    ctx.descriptions->Note(e, std::string("no value for base ") + base + " of register " +
                                                  (r.entry.name ? r.entry.name : "?"));
                return 0;
            }
            return Number(e, value, 0, "base");
        }
        return Number(e, base, 0, "base");
    }

    // A register's width: bits as a decimal, or the word the memory registers of the register
    // (and of those inside it) take theirs from.
    unsigned long WidthValue(XML_Datum* c) {
        if (c->value != nullptr) {
            if (strcasecmp(c->value, "word") == 0) return 32;
            if (strcasecmp(c->value, "halfword") == 0) return 16;
            if (strcasecmp(c->value, "byte") == 0) return 8;
        }
        return Number(c, c->value, 10, "width", kMaxWidth);
    }

    // The memory element's attributes after its first, its children, then the children of each
    // enclosing element.
    static int Width(XML_Datum* e) {
        XML_Datum* found = e->attributes != nullptr ? XML_SearchSiblings(e->attributes->next, "width") : nullptr;
        if (found == nullptr) found = XML_SearchSiblings(e->children, "width");
        // The walk goes outwards from the memory element and stops at the first width found, so
        // the register's own width wins over one given by the elements around it.
        for (XML_Datum* p = e->parent; found == nullptr && p != nullptr; p = p->parent)
            found = XML_SearchSiblings(p->children, "width");
        if (found == nullptr || found->value == nullptr) return 32;
        if (strcasecmp(found->value, "word") == 0) return 32;
        if (strcasecmp(found->value, "halfword") == 0) return 16;
        if (strcasecmp(found->value, "byte") == 0) return 8;
        // Only the three words select an access size here; a width in digits yields 0, which
        // Memory reports.
        return 0;
    }

    // Turns a memory element into one load and one store per element of the register. The base
    // goes in r0, reads deliver elements in r0 upwards, and writes take them from r1 upwards.
    void Memory(XML_Datum* e) {
        r.read.seq.coprocessorKind = r.write.seq.coprocessorKind = 3;
        unsigned long base = Base(e);
        const int width = Width(e);
        long offset = Signed(e, Attribute(e, "offset"), "offset");
        unsigned long count = Number(e, Attribute(e, "count"), 0, "count");
        if (count == 0) count = 1;
        if (count > 3) count = 3;
        // The size code is one more than the power of two of the element's bytes: 1, 2 and 3 stand
        // for 1, 2 and 4 bytes. Two halfwords give a byte count of 2 << 1 = 4.
        const uint32_t size = width == 8 ? 1 : width == 16 ? 2 : 3;
        r.memory = {1, static_cast<uint32_t>(count << (size - 1)), size, static_cast<uint32_t>(base + offset)};
        if (width != 8 && width != 16 && width != 32) {
            char text[80];
            std::snprintf(text, sizeof text, "AGENTMUX: Can't create memory register of width %d\n", width);
            if (ctx.progress != nullptr) ctx.progress(ctx.progressArg, text);
            // The note goes out with the prefix its reader puts before every note.
            constexpr size_t kPrefix = sizeof "AGENTMUX: " - 1;
            if (ctx.descriptions != nullptr)
                ctx.descriptions->Note(e, std::string(text + kPrefix, std::strlen(text) - kPrefix - 1));
            return;
        }
        const long step = width / 8;
        const long limit = width == 16 ? 128 : 4096;
        const long last = offset + static_cast<long>(count - 1) * step;
        // The offsets must fit the instruction's immediate, and one add or subtract direction
        // serves the whole run. If either fails, the offset moves into the base. Three words from
        // -4 end at +4 and cross zero, so the base drops by 4 and the offsets become 0, 4 and 8.
        // Three words from -8 end at 0 and stay as they are.
        if (last >= limit || offset <= -limit || (offset < 0 && last > 0)) {
            base += offset;
            offset = 0;
        }
        const RDI_Word up = offset < 0 ? 0 : kUp;
        long magnitude = offset < 0 ? -offset : offset;
        r.read.inputs.assign(1, static_cast<RDI_Word>(base));
        // One place more than the element count, because the base comes first and the data words
        // follow it.
        r.write.inputs.assign(count + 1, 0);
        r.write.inputs[0] = static_cast<RDI_Word>(base);
        r.read.instructions.assign(count, 0);
        r.write.instructions.assign(count, 0);
        r.read.seq.inputCount = 1;
        r.read.seq.outputCount = static_cast<RDI_Word>(count);
        r.write.seq.inputCount = static_cast<RDI_Word>(count + 1);
        r.write.seq.outputCount = 0;
        r.read.seq.instructionCount = r.write.seq.instructionCount = static_cast<RDI_Word>(count);
        // The instructions are stored from the highest element down. On a read, element 0 lands in
        // r0, which also holds the base, so it must be loaded last or the other loads would lose
        // their address. Two words at offset 0x10 read as 0xE5901014, then 0xE5900010.
        for (unsigned long i = 0; i < count; ++i) {
            const auto m = static_cast<RDI_Word>(magnitude);
            RDI_Word rd, wr;
            if (width == 16) {
                // The halfword forms split their immediate into two groups of four bits, at bits 0
                // and 8: offset 0x24 becomes 0x204.
                const RDI_Word imm = (m & 0xF) | (((m >> 4) & 0xF) << 8);
                rd = kLdrh | up | imm;
                wr = kStrh | up | imm;
            } else {
                const RDI_Word flags = up | (m & 0xFFF) | (width == 8 ? kByte : 0);
                rd = kLdr | flags;
                wr = kStr | flags;
            }
            r.read.instructions[count - 1 - i] = rd | static_cast<RDI_Word>(i << 12);
            r.write.instructions[count - 1 - i] = wr | static_cast<RDI_Word>((i + 1) << 12);
            // Addresses rise from element to element, so a subtracted offset has to shrink: from
            // -8 in words the magnitudes are 8, 4 and 0.
            magnitude += up != 0 ? step : -step;
        }
    }

    // The letters are matched as capitals anywhere in the value, so "RW" sets both flags. A
    // missing or unrecognised mode leaves the sequences' processor mode as it was.
    void Access(XML_Datum* e) {
        if (e->value != nullptr && std::strchr(e->value, 'R') != nullptr) r.entry.flags |= RDIRegister_Readable;
        if (e->value != nullptr && std::strchr(e->value, 'W') != nullptr) r.entry.flags |= RDIRegister_Writable;
        const char* mode = Attribute(e, "mode");
        if (mode == nullptr) return;
        long m = 0;
        // A prefix match, so "priv" and "privileged" both select -2, a value apart from the mode
        // numbers in kModes.
        bool known = strncasecmp(mode, "priv", 4) == 0;
        if (known) m = -2;
        for (const NamedValue& v : kModes)
            if (!known && strcasecmp(mode, v.name) == 0) {
                m = v.value;
                known = true;
            }
        if (known) r.read.seq.processorMode = r.write.seq.processorMode = static_cast<RDI_Word>(m);
    }

    void Attrib(XML_Datum* e) {
        RDI_Word flags = 0;
        for (XML_Datum* a = e->attributes; a != nullptr; a = a->next) {
            // The value is parsed before the tag is looked at, so a malformed number refuses the
            // register even in an attribute with no meaning here.
            const unsigned long v = Number(e, a->value, 10, a->tag);
            if (Equal(a->tag, "jtag") && v != 0) flags |= kSeqJtag;
            // Each of these settings uses two bits, one saying it was given and one holding its
            // value. That keeps irq_enabled="0", which is 0x10, distinct from an absent attribute,
            // which is 0.
            if (Equal(a->tag, "irq_enabled")) flags |= 0x10 | (v != 0 ? 0x20 : 0);
            if (Equal(a->tag, "fiq_enabled")) flags |= 0x40 | (v != 0 ? 0x80 : 0);
            if (Equal(a->tag, "systemspeed")) flags |= 0x100 | (v != 0 ? 0x200 : 0);
        }
        r.read.seq.flags |= flags;
        // The write flags are copied from the read flags, not merged, which is why the other
        // methods change both sequences alike.
        r.write.seq.flags = r.read.seq.flags;
    }

    // Names match in either case. An unknown operation is noted, but the register is kept with its
    // flags unchanged.
    void Operation(XML_Datum* e) {
        for (const NamedValue& v : kOperations)
            if (e->value != nullptr && strcasecmp(e->value, v.name) == 0) {
                r.read.seq.flags |= static_cast<RDI_Word>(v.value);
                r.write.seq.flags |= static_cast<RDI_Word>(v.value);
                return;
            }
        if (ctx.descriptions != nullptr)
            ctx.descriptions->Note(e, std::string("unknown operation \"") + (e->value ? e->value : "") + "\"");
    }

    void Jtag(XML_Datum* e) {
        const auto reg = static_cast<RDI_Word>(Number(e, Attribute(e, "reg"), 0, "reg", kMaxJtagRegister));
        r.read.seq.accessKind = r.write.seq.accessKind = 4;
        r.read.instructions[0] = reg;
        // Reads and writes name the same register and differ only in this bit: register 5 is read
        // as 0x05 and written as 0x45.
        r.write.instructions[0] = reg | kJtagWrite;
    }

    // A bound that is not given becomes the end of the 32-bit range, so a revision element with
    // only min has no upper limit.
    void Revision(XML_Datum* e) {
        r.revisionLimited = true;
        const char* min = Attribute(e, "min");
        const char* max = Attribute(e, "max");
        r.lowest = min != nullptr ? static_cast<uint32_t>(Number(e, min, 0, "min")) : 0;
        r.highest = max != nullptr ? static_cast<uint32_t>(Number(e, max, 0, "max")) : 0xFFFFFFFFu;
    }

    // The debugger sizes its buffer by the width, so the width must carry what one transfer
    // moves: a memory-mapped register exactly its count of elements, any other register at least
    // the words of its sequences. A register without a width of its own takes that of its
    // transfer; one whose width says otherwise is refused.
    void SettleWidth() {
        const uint32_t moved = TransferBits(r);
        if (!widthGiven) {
            r.entry.width = moved;
            return;
        }
        // A cpreg2 moves 64 bits, so a stated width of 32 is refused, while 33 to 64 rounds up to
        // two words and passes. A memory register has no such slack: two halfwords need exactly
        // 32.
        const bool fits = r.memory.present != 0 ? moved == r.entry.width : moved <= WidthWords(r) * 32;
        if (fits) return;
        refused = true;
        if (ctx.descriptions != nullptr)
            ctx.descriptions->Note(reg, "width " + std::to_string(r.entry.width) + " of register " +
                                            (r.entry.name ? r.entry.name : "?") + " does not match the " +
                                            std::to_string(moved) + " bits its " +
                                            (r.memory.present != 0 ? "memory access" : "transfer") + " moves");
    }

    // The text fields are stored as pointers into the XML tree, not copied, so the tree must stay
    // in place while the entries are in use. A repeated text or width element replaces the earlier
    // one, and an unknown element is noted without refusing the register.
    void Apply(XML_Datum* c) {
        const char* t = c->tag;
        if (Equal(t, "name"))
            r.entry.name = c->value;
        else if (Equal(t, "description"))
            r.entry.description = c->value;
        else if (Equal(t, "bank"))
            r.entry.bank = c->value;
        else if (Equal(t, "display"))
            r.entry.display = c->value;
        else if (Equal(t, "width")) {
            r.entry.width = static_cast<RDI_Word>(WidthValue(c));
            widthGiven = true;
        } else if (Equal(t, "access"))
            Access(c);
        else if (Equal(t, "dwarf")) {
            // The flag records that a number was given, so that DWARF number 0 differs from none.
            r.entry.flags |= RDIRegister_HasDwarf;
            r.dwarf = static_cast<long>(Number(c, c->value, 10, "dwarf", kMaxDwarf));
        } else if (Equal(t, "attrib"))
            Attrib(c);
        else if (Equal(t, "cpreg"))
            Cpreg(c);
        else if (Equal(t, "cpreg2"))
            Cpreg2(c);
        else if (Equal(t, "cpmem"))
            Cpmem(c);
        else if (Equal(t, "memory"))
            Memory(c);
        else if (Equal(t, "jtag"))
            Jtag(c);
        else if (Equal(t, "operation"))
            Operation(c);
        else if (Equal(t, "revision"))
            Revision(c);
        else if (ctx.descriptions != nullptr)
            ctx.descriptions->Note(c, std::string("unknown element <") + (t ? t : "") + "> in a register ignored");
    }
};

// Sets up a 32-bit register with no access rights added: the read yields one word, the write takes
// one, in any processor mode. The single zero instruction is the slot Cpreg looks for, and the
// word that Cpreg2 and Jtag write by index. The sequence pointers stay null until Bind.
void Defaults(RegisterDesc& r, RDI_Word index) {
    r.entry.index = index;
    r.entry.width = 32;
    r.read.seq = CodeSequence{0, 0, static_cast<RDI_Word>(-1), 0, 1, 1, nullptr, nullptr, nullptr, kSeqDefault, {0, 0}};
    r.write.seq =
        CodeSequence{0, 0, static_cast<RDI_Word>(-1), 1, 0, 1, nullptr, nullptr, nullptr, kSeqDefault, {0, 0}};
    r.read.instructions.assign(1, 0);
    r.write.instructions.assign(1, 0);
}

// A module's display definitions are bounded: each use of a type appends it again, so types
// required over and over by others could otherwise multiply past any use.
constexpr size_t kMaxDisplayDefinitions = 1u << 16;

std::string Upper(const char* text) {
    std::string s = text != nullptr ? text : "";
    // toupper is defined only for unsigned char values and EOF, so a negative char has to be
    // converted first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

using TypesByName = std::unordered_map<std::string, XML_Datum*>;

// The display type and what it requires, depth first: each required type's definitions come
// before the type's own. A type already on the way down is not entered again, so a chain that
// comes back stops there. An explicit stack: a chain may be long.
void ConstructDisplay(const TypesByName& byName, XML_Datum* type, std::vector<const char*>& out) {
    struct Frame {
        XML_Datum* type;
        XML_Datum* next;  // the child looked at next
    };
    std::vector<Frame> walk{{type, type->children}};
    // Holds only the types now on the stack. A type is removed when it is finished, so one
    // required along two branches is written twice: if A requires B and C, and both require D, the
    // result is D, B, D, C, A.
    std::unordered_set<XML_Datum*> onPath{type};
    while (!walk.empty() && out.size() < kMaxDisplayDefinitions) {
        Frame& frame = walk.back();
        XML_Datum* c = frame.next;
        while (c != nullptr && !Equal(c->tag, "requires")) c = c->next;
        if (c != nullptr) {
            // The position must be saved before the push below, which can move the stack's storage
            // and leave frame dangling. After the push the loop starts afresh and takes a new
            // reference.
            frame.next = c->next;
            auto required = c->value != nullptr ? byName.find(Upper(c->value)) : byName.end();
            if (required != byName.end() && onPath.insert(required->second).second)
                walk.push_back({required->second, required->second->children});
            continue;
        }
        // A type without a definition adds nothing of its own, though what it requires has already
        // been added.
        if (const char* definition = ChildValue(frame.type, "definition")) out.push_back(definition);
        onPath.erase(frame.type);
        walk.pop_back();
    }
}

}  // namespace

// Points the sequence at the vectors' current storage. The pointers go stale when a vector grows
// or the object is copied elsewhere, so call this once the words are final and the object is in
// its lasting place.
CodeSequence* SequenceWords::Bind() {
    seq.inputs = inputs.empty() ? nullptr : inputs.data();
    seq.instructions = instructions.data();
    return &seq;
}

std::vector<RegisterDesc> ReadRegistersOfModule(XML_Datum* module, const RegisterContext& context) {
    std::vector<RegisterDesc> registers;
    if (module == nullptr) return registers;
    for (XML_Datum* e = module->children; e != nullptr; e = e->next) {
        if (!Equal(e->tag, "register")) continue;
        registers.emplace_back();
        RegisterDesc& r = registers.back();
        // The index is the position in the returned vector. A refused register is popped, and the
        // next one takes over its index, so the numbers have no gaps.
        Defaults(r, static_cast<RDI_Word>(registers.size() - 1));
        Builder b{context, e, r};
        for (XML_Datum* c = e->children; c != nullptr; c = c->next) b.Apply(c);
        // The debugger finds a register by its name: one without is refused where it stands.
        if (r.entry.name == nullptr || r.entry.name[0] == '\0') {
            if (context.descriptions != nullptr) context.descriptions->NoteAt(e, "register without a name ignored");
            registers.pop_back();
            continue;
        }
        // SettleWidth can itself refuse the register, hence the second test. It is skipped after
        // an earlier refusal, where the counts may rest on numbers that were read as 0.
        if (!b.refused) b.SettleWidth();
        if (b.refused) {
            if (context.descriptions != nullptr)
                context.descriptions->Note(e,
                                           std::string("register ") + (r.entry.name ? r.entry.name : "?") + " ignored");
            registers.pop_back();
        }
    }
    return registers;
}

// Undoes the size code set in Memory: 1, 2 and 3 give 1, 2 and 4 bytes. Other registers move whole
// words.
uint32_t ElementBytes(const RegisterDesc& r) { return r.memory.present != 0 ? 1u << (r.memory.size - 1) : 4u; }

uint32_t TransferBits(const RegisterDesc& r) {
    if (r.memory.present != 0) return r.memory.bytes * 8;
    // The larger of what a read delivers and a write takes. Write inputs that are already filled
    // in include more than the register's data, as with the base address in Memory, so their count
    // is left out.
    const RDI_Word words = std::max(r.read.seq.outputCount, r.write.inputs.empty() ? r.write.seq.inputCount : 0);
    return words * 32;
}

// Rounds up to whole words: 32 bits take one and 33 take two.
uint32_t WidthWords(const RegisterDesc& r) { return (r.entry.width + 31) / 32; }

bool InRevision(const RegisterDesc& r, long revision) {
    // A revision of -1 passes every register, whatever its limits. Otherwise both bounds are
    // inclusive.
    if (!r.revisionLimited || revision == -1) return true;
    const auto rev = static_cast<uint32_t>(revision);
    return rev >= r.lowest && rev <= r.highest;
}

// The entries keep the index of the full list, so the result can skip numbers: if the second of
// three registers is out of revision, the indexes are 0 and 2. An index is therefore not a
// position in this array.
std::vector<RDIRegisterEntry> CreateRDIRegisterArray(const std::vector<RegisterDesc>& registers, long revision) {
    std::vector<RDIRegisterEntry> out;
    for (const RegisterDesc& r : registers)
        if (InRevision(r, revision)) out.push_back(r.entry);
    return out;
}

std::vector<const char*> CreateRDIDisplayTypeArray(XML_Datum* root, const std::vector<RDIRegisterEntry>& registers) {
    std::vector<const char*> out;
    if (root == nullptr) return out;
    TypesByName byName;
    for (XML_Datum* t = root->children; t != nullptr; t = t->next) {
        const char* name = Equal(t->tag, "displaytype") ? ChildValue(t, "name") : nullptr;
        // emplace keeps the first type of a name and ignores later ones. Names are compared in
        // upper case, both here and in the lookups.
        if (name != nullptr) byName.emplace(Upper(name), t);
    }
    std::unordered_map<std::string, size_t> uses;  // registers per display-type name
    for (const RDIRegisterEntry& e : registers)
        if (e.display != nullptr) ++uses[Upper(e.display)];
    // Every type in document order, once for each register that names it.
    for (XML_Datum* t = root->children; t != nullptr && out.size() < kMaxDisplayDefinitions; t = t->next) {
        const char* name = Equal(t->tag, "displaytype") ? ChildValue(t, "name") : nullptr;
        auto used = name != nullptr ? uses.find(Upper(name)) : uses.end();
        if (used == uses.end()) continue;
        std::vector<const char*> one;
        // at() cannot fail, because the first loop entered every named display type under the
        // root. The list is built once and then copied for each use, so a type named by three
        // registers appears three times, with its requirements each time.
        ConstructDisplay(byName, byName.at(Upper(name)), one);
        for (size_t n = 0; n < used->second && out.size() < kMaxDisplayDefinitions; ++n)
            out.insert(
                out.end(), one.begin(),
                one.begin() + static_cast<std::ptrdiff_t>(std::min(one.size(), kMaxDisplayDefinitions - out.size())));
    }
    return out;
}

}  // namespace agentmux
