// Register descriptions: the instruction words of each register form, the memory fall-back,
// the revision filter and the display types.
#include "rdi/agentmux/registers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rdi/agentmux/descriptions.h"

namespace {

using agentmux::RegisterDesc;

// A module element parsed from text (document element <m>), with its descriptions record for
// the messages.
class ModuleText {
public:
    // The body is wrapped in <tarnperip><module>, so the root's first child is the module element
    // that Registers reads later. The wrapper adds no line break, so line numbers in messages
    // equal the lines counted in the body.
    explicit ModuleText(const std::string& body) {
        std::string text = "<tarnperip><module>" + body + "</module></tarnperip>";
        FILE* f = fmemopen(text.data(), text.size(), "r");
        // The stream reads from the local text. Both are gone when the constructor ends, so later
        // calls work from the tree in d_ alone.
        d_.root = XML_Reader().Parse(f, nullptr);
        std::fclose(f);
        // The name is filed under the module element, the same pointer that Registers hands over,
        // and the expected messages start with it. After a failed parse the root is null and must
        // not be followed.
        if (d_.root != nullptr) d_.fileOf[d_.root->children] = "test.xml";
    }
    // The context points at d_, so complaints made while reading collect in d_.messages, where
    // tests look them up afterwards. The block is a further source for $NAME values; without one,
    // only the module's own elements can supply them.
    std::vector<RegisterDesc> Registers(toolconf block = nullptr) {
        agentmux::RegisterContext ctx{&d_, block, nullptr, nullptr};
        return agentmux::ReadRegistersOfModule(d_.root != nullptr ? d_.root->children : nullptr, ctx);
    }
    agentmux::Descriptions d_;
};

// Only the instruction words are compared here; counts, kinds and flags live in seq and are
// checked separately.
std::vector<RDI_Word> Words(const agentmux::SequenceWords& s) { return s.instructions; }

TEST(Registers, CoprocessorTransfers) {
    ModuleText m(
        "<register><name>two</name><cpreg cp=\"15\" crn=\"1\"/><cpreg cp=\"15\" crn=\"2\" opcode_2=\"1\"/></register>"
        "<register><name>car</name><cpreg cp=\"13\" crn=\"3\" car=\"13\"/></register>"
        "<register><name>pair</name><cpreg2 cp=\"10\" crm=\"4\" opcode_1=\"rhi\" car=\"6\"/></register>"
        "<register><name>mem</name><cpmem cp=\"12\" p=\"1\" u=\"1\" crd=\"3\"/><width>96</width></register>");
    // The results come in the order of the text, so the indexes 0 to 3 below stand for two, car,
    // pair and mem.
    auto regs = m.Registers();
    ASSERT_EQ(regs.size(), 4u);
    // Two transfers read through r0 and r1.
    EXPECT_EQ(Words(regs[0].read), (std::vector<RDI_Word>{0xEE110F10, 0xEE121F30}));
    // A write word is its read word with bit 20 clear: 0xEE110F10 becomes 0xEE010F10. The second
    // transfer uses r1 (0x1000), crn 2 (0x20000) and opcode_2 1 (0x20), which gives 0xEE021F30.
    EXPECT_EQ(Words(regs[0].write), (std::vector<RDI_Word>{0xEE010F10, 0xEE021F30}));
    // Each <cpreg> moves one word, so two of them give two outputs on a read and two inputs on a
    // write.
    EXPECT_EQ(regs[0].read.seq.outputCount, 2u);
    EXPECT_EQ(regs[0].write.seq.inputCount, 2u);
    EXPECT_EQ(regs[0].read.seq.instructionCount, 2u);
    // The kind tells the controller which sort of sequence it gets: 1 for these transfers, 2 for
    // the coprocessor store below and 3 for memory-mapped registers.
    EXPECT_EQ(regs[0].read.seq.coprocessorKind, 1u);
    // The access wrapper around a single transfer.
    EXPECT_TRUE(regs[1].wrapped);
    // The single transfer sits at position 5 of nine instructions, with the wrapper before and
    // after it.
    EXPECT_EQ(regs[1].read.seq.instructionCount, 9u);
    // The low twelve bits hold a rotation and a value. Here rotation 10 turns the value 2 right by
    // 20 bits, giving 0x2000, which is bit 13, the car number.
    EXPECT_EQ(regs[1].read.instructions[1], 0xE3823A02u);
    EXPECT_EQ(regs[1].read.instructions[5], 0xEE130D10u);
    EXPECT_EQ(regs[1].write.instructions[5], 0xEE030D10u);
    // The two-register transfer: rhi stands for 1; car 6 gives value 1, rotation 13.
    EXPECT_EQ(regs[2].read.instructions[5], 0xEC700A04u);
    // Again only bit 20 differs between read and write. The coprocessor number 10 shows as A in
    // bits 8 to 11, and crm 4 fills the low four bits.
    EXPECT_EQ(regs[2].write.instructions[5], 0xEC600A04u);
    EXPECT_EQ(regs[2].read.instructions[1], 0xE3823D01u);
    // One instruction moves two core registers here, so the output count cannot be derived from
    // the number of transfers.
    EXPECT_EQ(regs[2].read.seq.outputCount, 2u);
    // The car attribute alone does not set this field: the transfer stands at position 5 as it
    // does for car, yet wrapped stays false.
    EXPECT_FALSE(regs[2].wrapped);
    // The coprocessor store: words from the width that follows, flag bit 0 cleared.
    EXPECT_EQ(Words(regs[3].read), (std::vector<RDI_Word>{0xED803C00}));
    // The direction is the reverse of <cpreg>: reading the register makes the coprocessor store to
    // memory with bit 20 clear, and writing it loads with bit 20 set.
    EXPECT_EQ(Words(regs[3].write), (std::vector<RDI_Word>{0xED903C00}));
    // The width of 96 bits gives 96 / 32 = 3 words. The <width> comes after <cpmem> in the text,
    // so the count can only be settled once both have been read.
    EXPECT_EQ(regs[3].read.seq.outputCount, 3u);
    EXPECT_EQ(regs[3].read.seq.flags & 1u, 0u);
    EXPECT_EQ(regs[3].read.seq.coprocessorKind, 2u);
}

TEST(Registers, MemoryMappedRegistersLoadTheBaseRegisterLast) {
    ModuleText m(
        "<BASE>0x9000</BASE>"
        "<register><name>up</name><memory base=\"0x1000\" width=\"word\" offset=\"8\" count=\"2\"/></register>"
        "<register><name>down</name><memory base=\"0x1000\" width=\"word\" offset=\"-8\" count=\"2\"/></register>"
        "<register><name>half</name><memory base=\"$BASE\" width=\"halfword\" offset=\"0x34\"/></register>"
        "<register><name>bytes</name><memory base=\"$BASE\" width=\"byte\" offset=\"4095\" count=\"9\"/></register>"
        "<register><name>outer</name><width>halfword</width><memory width=\"x\" base=\"$FROMBLOCK\"/></register>");
    // The block stands for the component's configuration and has to live until Registers has
    // looked up $FROMBLOCK in it.
    toolconf block = ToolConf_New(-1);
    ToolConf_UpdateTagged(block, "FROMBLOCK", "0x4000");
    auto regs = m.Registers(block);
    ASSERT_EQ(regs.size(), 5u);
    // r0 holds the base while the loads run, so it is overwritten last. With offset 8 and two
    // words, r1 is loaded from 8 + 4 = 12 first and then r0 from 8.
    EXPECT_EQ(Words(regs[0].read), (std::vector<RDI_Word>{0xE590100C, 0xE5900008}));
    // On a write the base stays in r0, so the values start in r1 and the highest register used is
    // r2.
    EXPECT_EQ(Words(regs[0].write), (std::vector<RDI_Word>{0xE580200C, 0xE5801008}));
    EXPECT_EQ(regs[0].read.inputs, (std::vector<RDI_Word>{0x1000}));
    // The base comes first, followed by one slot for each of the two values.
    EXPECT_EQ(regs[0].write.inputs.size(), 3u);
    // The memory description repeats the same access for the fall-back: 0x1000 + 8 is the address,
    // and two words of four bytes make eight bytes.
    EXPECT_EQ(regs[0].memory.address, 0x1008u);
    EXPECT_EQ(regs[0].memory.bytes, 8u);
    // The size is a code and no byte count: a word has 3 and a halfword 2.
    EXPECT_EQ(regs[0].memory.size, 3u);
    EXPECT_EQ(regs[0].read.seq.coprocessorKind, 3u);
    // Negative offsets count down (U clear): -8 for r0, -4 for r1.
    EXPECT_EQ(Words(regs[1].read), (std::vector<RDI_Word>{0xE5101004, 0xE5100008}));
    // Halfword immediates are split in two nibbles.
    EXPECT_EQ(Words(regs[2].read), (std::vector<RDI_Word>{0xE1D003B4}));
    // $BASE is resolved from the <BASE> element that stands beside the registers in the module.
    EXPECT_EQ(regs[2].read.inputs[0], 0x9000u);
    EXPECT_EQ(regs[2].memory.size, 2u);
    // Offsets past the limit move into the base; count is capped at 3.
    EXPECT_EQ(regs[3].read.inputs[0], 0x9000u + 4095);
    // An immediate offset has twelve bits, so it ends at 4095. The third byte would need 4095 + 2
    // = 4097, and for that reason the whole offset goes into the base and the loads count from 0.
    EXPECT_EQ(Words(regs[3].read), (std::vector<RDI_Word>{0xE5D02002, 0xE5D01001, 0xE5D00000}));
    EXPECT_EQ(regs[3].memory.bytes, 3u);
    // A width that is only the first attribute comes from the enclosing elements; the base from
    // the component's block.
    EXPECT_EQ(regs[4].memory.size, 2u);
    EXPECT_EQ(regs[4].read.inputs[0], 0x4000u);
    ToolConf_Reset(block);
}

TEST(Registers, DebugLogicModesFlagsAndRevisions) {
    ModuleText m(
        "<register><name>cell</name><jtag reg=\"0x5\"/><access mode=\"Priv\">RW</access><dwarf>7</dwarf>"
        "<attrib jtag=\"1\" irq_enabled=\"1\" fiq_enabled=\"0\"/><operation>DCACHE</operation></register>"
        "<register><name>late</name><access mode=\"undef\">R</access><revision min=\"2\" max=\"3\"/></register>"
        "<register><name>open</name><revision/></register>");
    auto regs = m.Registers();
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(regs[0].read.seq.accessKind, 4u);
    // Debug logic has no instruction words: the single word is the register number, with 0x40
    // added for a write. The number therefore has to fit into six bits, 0 to 63.
    EXPECT_EQ(regs[0].read.instructions[0], 5u);
    EXPECT_EQ(regs[0].write.instructions[0], 0x45u);
    // RW gives the readable and writable flags, and the <dwarf> element adds the third one.
    EXPECT_EQ(regs[0].entry.flags, RDIRegister_Readable | RDIRegister_Writable | RDIRegister_HasDwarf);
    EXPECT_EQ(regs[0].dwarf, 7);
    EXPECT_EQ(regs[0].read.seq.processorMode, static_cast<RDI_Word>(-2));
    // The full value is compared, so a stray extra bit fails the test just as a missing one does.
    EXPECT_EQ(regs[0].read.seq.flags, 1u | 2u | 0x10u | 0x20u | 0x40u | 0x1800u);
    EXPECT_EQ(regs[0].write.seq.flags, regs[0].read.seq.flags);
    EXPECT_EQ(regs[1].read.seq.processorMode, 27u);
    EXPECT_EQ(regs[1].entry.flags, RDIRegister_Readable);
    // The array of a revision-1 processor leaves out the register limited to 2 to 3.
    auto rev1 = agentmux::CreateRDIRegisterArray(regs, 1);
    ASSERT_EQ(rev1.size(), 2u);
    EXPECT_STREQ(rev1[1].name, "open");
    // The index is the position in the full list, not in the filtered array. Register accesses use
    // it, so it must not be renumbered when "late" drops out.
    EXPECT_EQ(rev1[1].index, 2u);
    // The upper limit belongs to the range, so revision 3 still gets "late". An empty <revision/>
    // sets no limit, which is why "open" is in both arrays.
    EXPECT_EQ(agentmux::CreateRDIRegisterArray(regs, 3).size(), 3u);
}

TEST(Registers, BadNumbersAndUnknownElementsAreReportedWithTheFile) {
    ModuleText m(
        "<register><name>r</name><width>wide</width><cpreg cp=\"1x\"/><frobnicate/></register>"
        "<register><name>m</name><memory base=\"$NOWHERE\"/></register>");
    auto regs = m.Registers();
    ASSERT_EQ(regs.size(), 1u) << "a register with a bad number is left out";
    EXPECT_STREQ(regs[0].entry.name, "m");
    // Positions are given out after refused registers are dropped, so m gets 0 although it stands
    // second in the text.
    EXPECT_EQ(regs[0].entry.index, 0u);
    std::string text;
    for (const std::string& s : m.d_.messages) text += s + "\n";
    // Reading goes on after the first bad number, so one register can give several complaints
    // before it is ignored. A base without a value is only reported, and m stays in the list.
    EXPECT_NE(text.find("test.xml: bad number \"wide\" in <width> of register r"), std::string::npos) << text;
    EXPECT_NE(text.find("test.xml: bad number \"1x\" in cp of <cpreg> of register r"), std::string::npos) << text;
    EXPECT_NE(text.find("test.xml: register r ignored"), std::string::npos) << text;
    EXPECT_NE(text.find("test.xml: unknown element <frobnicate> in a register ignored"), std::string::npos) << text;
    EXPECT_NE(text.find("test.xml: no value for base $NOWHERE of register m"), std::string::npos) << text;
}

// A register without a name (none, or an empty one) is refused, named by its file and the line it
// starts on; the registers around it keep their places in order.
TEST(Registers, ARegisterWithoutANameIsRefusedByFileAndLine) {
    ModuleText m(
        "<register><name>a</name></register>\n\n"
        "<register><access>RW</access></register>\n"
        "<register>\n<name></name></register><register><name>b</name></register>");
    auto regs = m.Registers();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_STREQ(regs[0].entry.name, "a");
    EXPECT_STREQ(regs[1].entry.name, "b");
    EXPECT_EQ(regs[1].entry.index, 1u);
    ASSERT_EQ(m.d_.messages.size(), 2u);
    EXPECT_EQ(m.d_.messages[0], "test.xml:3: register without a name ignored");
    EXPECT_EQ(m.d_.messages[1], "test.xml:4: register without a name ignored");
}

// Every number stands in its field's range with no sign where none belongs: one that does not is
// reported with the file and the element, and its register is left out (no instruction is built
// from it). A register beside it that is right stays.
TEST(Registers, NumbersOutOfTheirRangeRefuseTheRegister) {
    struct Case {
        const char* body;
        const char* message;
    };
    // Offsets may carry one minus sign: "--4" loses the first and "-4" is then refused. The base
    // accepts hexadecimal while <width> does not, and a number too long for the integer type
    // counts as out of range, not as malformed.
    const Case cases[] = {
        {"<cpreg cp=\"15\" crn=\"99999999999999999999\"/>",
         "number \"99999999999999999999\" out of range (0 to 15) in crn of <cpreg>"},
        {"<cpreg cp=\"15\" crn=\"16\"/>", "number \"16\" out of range (0 to 15) in crn of <cpreg>"},
        {"<cpreg cp=\"15\" crn=\"1\" car=\"99\"/>", "number \"99\" out of range (0 to 15) in car of <cpreg>"},
        {"<cpreg cp=\"15\" opcode_2=\"8\"/>", "number \"8\" out of range (0 to 7) in opcode_2 of <cpreg>"},
        {"<cpreg cp=\"-1\"/>", "bad number \"-1\" in cp of <cpreg>"},
        {"<cpreg2 cp=\"15\" opcode_1=\"9\"/>", "number \"9\" out of range (0 to 7) in opcode_1 of <cpreg2>"},
        {"<cpmem cp=\"14\" p=\"2\"/>", "number \"2\" out of range (0 to 1) in p of <cpmem>"},
        {"<width>-5</width>", "bad number \"-5\" in <width>"},
        {"<width>0x20</width>", "bad number \"0x20\" in <width>"},
        {"<memory base=\"0x1000\" offset=\"--4\"/>", "bad number \"-4\" in offset of <memory>"},
        {"<memory base=\"0x100000000\"/>", "number \"0x100000000\" out of range (0 to 4294967295) in base of <memory>"},
        {"<memory base=\" -4\"/>", "bad number \" -4\" in base of <memory>"},
        {"<jtag reg=\"64\"/>", "number \"64\" out of range (0 to 63) in reg of <jtag>"},
        {"<dwarf>+3</dwarf>", "bad number \"+3\" in <dwarf>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ModuleText m(std::string("<register><name>bad</name>") + c.body +
                     "</register><register><name>good</name><cpreg cp=\"15\" crn=\"1\"/></register>");
        auto regs = m.Registers();
        ASSERT_EQ(regs.size(), 1u);
        EXPECT_STREQ(regs[0].entry.name, "good");
        // The exact word shows that nothing of the refused register leaks into the one read after
        // it.
        EXPECT_EQ(Words(regs[0].read), (std::vector<RDI_Word>{0xEE110F10u}));
        std::string text;
        for (const std::string& s : m.d_.messages) text += s + "\n";
        EXPECT_NE(text.find(std::string("test.xml: ") + c.message + " of register bad\n"), std::string::npos) << text;
        EXPECT_NE(text.find("test.xml: register bad ignored\n"), std::string::npos) << text;
    }
}

// The debugger sizes its buffer by a register's width, so the width carries what one transfer
// moves: a register without a width takes its transfer's, and one whose width says otherwise is
// refused with its file and name (a register beside it stays).
TEST(Registers, TheWidthCarriesWhatATransferMoves) {
    struct Case {
        const char* body;
        uint32_t width;  // 0: refused
        const char* message;
    };
    // A memory access must match the width exactly, so 8 against 32 bits is refused. For a
    // transfer it is enough that the width's whole words hold it: 16 bits round up to one word and
    // carry one <cpreg>, while 32 bits cannot carry the 64 of <cpreg2>.
    const Case cases[] = {
        {"<memory base=\"0x100\" width=\"word\" count=\"3\"/>", 96, nullptr},
        {"<memory base=\"0x100\" width=\"halfword\"/>", 16, nullptr},
        {"<width>16</width><memory base=\"0x100\" width=\"byte\" offset=\"12\" count=\"2\"/>", 16, nullptr},
        {"<memory base=\"0x100\" width=\"byte\" count=\"2\"/><width>16</width>", 16, nullptr},
        {"<width>32</width><memory base=\"0x100\" width=\"word\" count=\"3\"/>", 0,
         "width 32 of register r does not match the 96 bits its memory access moves"},
        {"<width>8</width><memory base=\"0x100\" width=\"word\"/>", 0,
         "width 8 of register r does not match the 32 bits its memory access moves"},
        {"<cpreg2 cp=\"10\" crm=\"4\"/>", 64, nullptr},
        {"<cpreg cp=\"15\" crn=\"1\"/><cpreg cp=\"15\" crn=\"2\"/>", 64, nullptr},
        {"<cpreg cp=\"15\" crn=\"1\"/><width>16</width>", 16, nullptr},
        {"<width>32</width><cpreg2 cp=\"10\" crm=\"4\"/>", 0,
         "width 32 of register r does not match the 64 bits its transfer moves"},
        {"<cpmem cp=\"12\" crd=\"3\"/><width>64</width>", 64, nullptr},
        {"<jtag reg=\"3\"/>", 32, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ModuleText m(std::string("<register><name>r</name>") + c.body +
                     "</register><register><name>good</name><cpreg cp=\"15\" crn=\"1\"/></register>");
        auto regs = m.Registers();
        std::string text;
        for (const std::string& s : m.d_.messages) text += s + "\n";
        if (c.width == 0) {
            // A refused register leaves only its neighbour, so regs[0] is then "good" and the
            // width check further down must be skipped.
            ASSERT_EQ(regs.size(), 1u);
            EXPECT_STREQ(regs[0].entry.name, "good");
            EXPECT_NE(text.find(std::string("test.xml: ") + c.message + "\n"), std::string::npos) << text;
            EXPECT_NE(text.find("test.xml: register r ignored\n"), std::string::npos) << text;
            continue;
        }
        ASSERT_EQ(regs.size(), 2u) << text;
        EXPECT_EQ(regs[0].entry.width, c.width);
        // An accepted register must not cause any message.
        EXPECT_EQ(text, "");
    }
}

// The shipped descriptions describe every register with a width that carries its transfer.
TEST(Registers, ShippedDescriptionsAreConsistent) {
    const char* source = std::getenv("POLYPROBE_SOURCE_DIR");
    // The test run has to set the variable; stopping here keeps a null pointer out of the
    // std::string below.
    ASSERT_NE(source, nullptr);
    size_t registers = 0;
    for (const char* name : {"modules.xml", "peripherals.xml", "polytwo_board.xml", "tarn_processors.xml"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(source) + "/rdi/agentmux/xml/" + name;
        FILE* f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr) << path;
        // Each file gets its own record, so the messages checked at the end of the round belong to
        // that file.
        agentmux::Descriptions d;
        d.root = XML_Reader().Parse(f, nullptr);
        std::fclose(f);
        ASSERT_NE(d.root, nullptr);
        for (XML_Datum* e = d.root->children; e != nullptr; e = e->next) {
            // Nodes without a tag are passed over first, since a std::string must not be built
            // from null.
            if (e->tag == nullptr || std::string(e->tag) != "module") continue;
            d.fileOf[e] = name;
            agentmux::RegisterContext ctx{&d, nullptr, nullptr, nullptr};
            for (const RegisterDesc& r : agentmux::ReadRegistersOfModule(e, ctx)) {
                ++registers;
                // The width counts in whole 32-bit words here, because that is how a buffer for
                // the register is sized.
                EXPECT_LE(agentmux::TransferBits(r), agentmux::WidthWords(r) * 32) << r.entry.name;
            }
        }
        for (const std::string& s : d.messages) EXPECT_EQ(s.find("ignored"), std::string::npos) << s;
    }
    // Without a lower bound the test would also pass if no module or register were found at all.
    EXPECT_GT(registers, 10u);
}

TEST(Registers, DisplayTypesComeAfterWhatTheyRequire) {
    agentmux::Descriptions d;
    std::string text =
        "<x><displaytype><name>leaf</name><definition>LEAF</definition></displaytype>"
        "<displaytype><name>mid</name><requires>leaf</requires><definition>MID</definition></displaytype>"
        "<displaytype><name>top</name><requires>mid</requires><requires>leaf</requires>"
        "<definition>TOP</definition></displaytype>"
        "<displaytype><name>loop</name><requires>loop</requires><definition>LOOP</definition></displaytype></x>";
    FILE* f = fmemopen(text.data(), text.size(), "r");
    d.root = XML_Reader().Parse(f, nullptr);
    std::fclose(f);
    // The middle entry gets no display, so entries without one must be passed over.
    std::vector<RDIRegisterEntry> regs(3);
    regs[0].display = "TOP";
    regs[2].display = "loop";
    // "TOP" finds "top" whatever the case. Its first requirement, mid, brings LEAF and MID, its
    // second brings LEAF again, and TOP follows; repeated definitions are not merged.
    auto defs = agentmux::CreateRDIDisplayTypeArray(d.root, regs);
    std::vector<std::string> got(defs.begin(), defs.end());
    // A chain that comes back to itself stops there instead of running on.
    EXPECT_EQ(got, (std::vector<std::string>{"LEAF", "MID", "LEAF", "TOP", "LOOP"}));
}

// A long chain is walked without recursion, its deepest definition first, once per register
// that shows it.
TEST(Registers, LongDisplayChainsComeWholeForEachUse) {
    agentmux::Descriptions d;
    const int links = 30000;
    std::string text = "<x>";
    // Each type requires the next one, written with a capital T while the names have a small t.
    // The last has no requirement and ends the chain.
    for (int i = 0; i < links; ++i)
        text += "<displaytype><name>t" + std::to_string(i) + "</name>" +
                (i + 1 < links ? "<requires>T" + std::to_string(i + 1) + "</requires>" : "") + "<definition>" +
                std::to_string(i) + "</definition></displaytype>";
    text += "</x>";
    FILE* f = fmemopen(text.data(), text.size(), "r");
    d.root = XML_Reader().Parse(f, nullptr);
    std::fclose(f);
    ASSERT_NE(d.root, nullptr);
    std::vector<RDIRegisterEntry> regs(3);
    regs[0].display = "t0";
    regs[1].display = "T0";
    auto defs = agentmux::CreateRDIDisplayTypeArray(d.root, regs);
    // Both spellings of t0 bring the complete chain, 2 * 30000 entries, and the third register
    // adds none. Each run starts with "29999" and ends with "0".
    ASSERT_EQ(defs.size(), 2u * links);
    EXPECT_STREQ(defs[0], std::to_string(links - 1).c_str());
    EXPECT_STREQ(defs[links - 1], "0");
    EXPECT_STREQ(defs[links], std::to_string(links - 1).c_str());
}

}  // namespace
