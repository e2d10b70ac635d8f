// Build -> read -> relocate -> read back: every field of every shipped profile comes back
// identical through the typed accessors, from a little-endian and from a big-endian image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/ppd/ppd_file.h"
#include "agent/ppd/ppd_relocate.h"
#include "platform/spawn.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

using namespace coreprofiles;
using ppdbuild::ByteOrder;

// Works for any reader type with offset() and a bool conversion. A null record passes untouched,
// so callers assert presence themselves; for a real one offset 8 passes and offset 10 fails.
template <class R>
void Aligned(const R& rec) {
    if (rec) {
        EXPECT_EQ(rec.offset() % 4, 0u) << "record at " << rec.offset();
    }
}

// Compares one field record with its profile entry. A failed ASSERT leaves only this helper, so
// the caller's loop goes on to the next field and one bad record does not hide the others.
void ExpectField(const ppd::FieldNode& n, const Field& f) {
    ASSERT_TRUE(n);
    Aligned(n);
    EXPECT_EQ(n.Name(), f.name);
    EXPECT_EQ(n.Flags(), f.flags);
    EXPECT_EQ(n.Width(), f.width);
    EXPECT_EQ(n.Kind(), f.kind);
    // Width decides which payload a field carries: a one-bit field has a bit pair, a wider one a
    // linked chain of ranges. The return below keeps one-bit fields out of the range walk.
    if (f.width == 1) {
        ASSERT_TRUE(n.HasBitPair());
        EXPECT_EQ(n.Bit(), f.bit);
        EXPECT_EQ(n.BitPairFlags(), f.bitPairFlags);
        return;
    }
    // Walks the image's chain in step with the profile's vector, so order matters. The ASSERT
    // inside the loop catches a chain that ends too early.
    ppd::BitRange r = n.FirstRange();
    for (const BitRange& want : f.ranges) {
        ASSERT_TRUE(r);
        Aligned(r);
        EXPECT_EQ(r.Flags(), want.flags);
        EXPECT_EQ(r.First(), want.first);
        EXPECT_EQ(r.Last(), want.last);
        EXPECT_EQ(r.Start(), want.start);
        EXPECT_EQ(r.Step(), want.step);
        r = r.Next();
    }
    // After the last expected range the reader must be null; without this check a surplus range in
    // the image would go unnoticed.
    EXPECT_FALSE(r);
}

// Checks one tagged list against the profile's commands. The profile names instructions by index
// while the image holds offsets, so `s` is needed to turn an index into the record it should point
// to.
void ExpectList(const ppd::TaggedList& l, const std::vector<TapCommand>& want, const ppd::ScanChainSet& s) {
    ASSERT_EQ(l.Count(), want.size());
    for (uint32_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const ppd::TaggedEntry e = l.Entry(i);
        const TapCommand& c = want[i];
        EXPECT_EQ(e.Flags(), c.flags);
        EXPECT_EQ(e.Kind(), c.kind);
        // The kind selects what an entry points to: 0 and 1 an instruction, 2 and 6 a counted
        // mask, and the remaining kinds an optional plain word.
        if (c.kind == 0 || c.kind == 1) {
            // Equal offsets prove that the entry refers to the very record in the instruction
            // table and not to a copy with the same contents. A negative index means no
            // instruction and must read back as offset 0.
            EXPECT_EQ(e.Instruction().offset(),
                      c.instruction >= 0 ? s.Instruction(static_cast<uint32_t>(c.instruction)).offset() : 0u);
            if (c.instruction >= 0) {
                EXPECT_EQ(e.Instruction().Value(), s.Instruction(static_cast<uint32_t>(c.instruction)).Value());
            }
        } else if (c.kind == 2 || c.kind == 6) {
            const ppd::CountedMask m = e.Mask();
            ASSERT_TRUE(m);
            EXPECT_EQ(m.Flags(), c.maskFlags);
            EXPECT_EQ(m.BitCount(), c.bitCount);
            for (uint32_t w = 0; w < c.mask.size(); ++w) EXPECT_EQ(m.MaskWord(w), c.mask[w]);
        } else {
            // Word() gives 0 both for a missing word and for a stored 0, so presence is tested
            // through the target offset: a stored 0 has a nonzero offset, a missing word has
            // offset 0.
            EXPECT_EQ(e.TargetOffset() != 0, c.word.has_value());
            EXPECT_EQ(e.Word(), c.word.value_or(0));
        }
    }
}

// Turns a profile reference (chain index, field index) into the offset of that field's record in
// the image. An absent reference gives 0, which is also what the accessors are expected to report
// for a null reference.
uint32_t FieldOffset(const ppd::ScanChainSet& s, FieldRef r) {
    return r.present() ? s.Chain(static_cast<uint32_t>(r.chain)).Field(static_cast<uint32_t>(r.field)).offset() : 0;
}

// Expects an image that has already been through ReverseAndRelocate. Optional parts follow one
// pattern: presence must agree between image and profile first, and the contents are read only
// when both have the part.
void ExpectImageMatchesProfile(const ppd::PpdImage& img, const CoreProfile& p) {
    const ppd::Header h = img.Header();
    EXPECT_EQ(h.Length(), img.length());
    EXPECT_EQ(h.Name(), p.header.name);
    EXPECT_EQ(h.Family(), p.header.family);
    EXPECT_EQ(h.Word8(), p.header.word8);
    EXPECT_EQ(h.FormatVersion(), p.header.formatVersion);
    EXPECT_EQ(h.SecondVersion(), p.header.secondVersion);
    // The expected value is not the profile's alone: bit 0 must be set when the profile has an
    // extension. Feature bits of 0x4 with an extension read back as 0x5.
    EXPECT_EQ(h.FeatureBits(), p.header.featureBits | (p.extension ? 1u : 0u));
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(h.Reserved(i), p.header.reserved[i]);

    const ppd::ProcDesc d = img.Desc();
    ASSERT_TRUE(d);
    const ProcDescWords& w = p.desc;
    EXPECT_EQ(d.RegisterReadOffset(), w.registerReadOffset);
    // Descriptor bytes without a named accessor are compared by position, here bytes 9, 10 and 11;
    // the same is done further down for 77 to 79.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(d.RawByte(9 + i), w.bytes9to11[i]);
    EXPECT_EQ(d.ClocksAfterInstruction(), w.clocksAfterInstruction);
    EXPECT_EQ(d.TarnRestartOffset(), w.tarnRestartOffset);
    EXPECT_EQ(d.WrenRestartOffset(), w.wrenRestartOffset);
    EXPECT_EQ(d.StopPcCorrectionA(), w.stopPcCorrectionA);
    EXPECT_EQ(d.StopPcCorrectionB(), w.stopPcCorrectionB);
    EXPECT_EQ(d.RequestedStopPcCorrection(), w.requestedStopPcCorrection);
    EXPECT_EQ(d.WrenEntryPcCorrection(), w.wrenEntryPcCorrection);
    EXPECT_EQ(d.TarnCloseCorrection(), w.tarnCloseCorrection);
    EXPECT_EQ(d.WrenCloseCorrection(), w.wrenCloseCorrection);
    EXPECT_EQ(d.RestartPcCorrection(), w.restartPcCorrection);
    EXPECT_EQ(d.HasWren(), w.hasWren);
    EXPECT_EQ(d.Flags1(), w.flags1);
    EXPECT_EQ(d.Cp15CacheSelection(), w.cp15CacheSelection);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(d.RawByte(77 + i), w.bytes77to79[i]);
    EXPECT_EQ(d.Flags2(), w.flags2);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(d.ControlByte(i), w.controlBytes[i]);
    EXPECT_EQ(d.Nop(), w.nop);
    EXPECT_EQ(d.Flags3(), w.flags3);

    const ppd::AttributeTable at = d.Attributes();
    ASSERT_EQ(static_cast<bool>(at), p.attributes.has_value());
    if (p.attributes) {
        EXPECT_EQ(at.PairsPerRecord(), p.attributes->pairsPerRecord);
        ASSERT_EQ(at.Count(), p.attributes->entries.size());
        for (uint32_t i = 0; i < at.Count(); ++i) {
            const AttributeEntry& e = p.attributes->entries[i];
            // The entry word is compared before the null check, so it is covered for entries that
            // have no record as well.
            EXPECT_EQ(at.EntryWord(i), e.word);
            const ppd::AttributeRecord r = at.Entry(i);
            ASSERT_EQ(static_cast<bool>(r), e.record.has_value());
            if (!r) continue;
            Aligned(r);
            EXPECT_EQ(r.Flags(), e.record->flags);
            for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(r.RawByte(k), e.record->rawBytes[k]);
            // Bounded by the pairs the profile lists for this record, not by PairsPerRecord, so
            // slots beyond that list are not compared.
            for (uint32_t k = 0; k < e.record->pairs.size(); ++k) {
                EXPECT_EQ(r.PairValue(k), e.record->pairs[k].first);
                EXPECT_EQ(r.PairMask(k), e.record->pairs[k].second);
            }
        }
    }

    const ppd::BankTable bt = d.Banks();
    ASSERT_EQ(static_cast<bool>(bt), p.banks.has_value());
    if (p.banks) {
        ASSERT_EQ(bt.Count(), p.banks->size());
        for (uint32_t i = 0; i < bt.Count(); ++i) {
            const auto& want = (*p.banks)[i];
            const ppd::BankRecord r = bt.Bank(i);
            // A bank without a record and a bank with an empty record are different things: the
            // first must read back null, the second as a record whose count is 0.
            ASSERT_EQ(static_cast<bool>(r), want.has_value());
            if (!r) continue;
            Aligned(r);
            ASSERT_EQ(r.Count(), want->size());
            for (uint32_t k = 0; k < r.Count(); ++k) {
                const ppd::BankEntry e = r.Entry(k);
                const BankEntry& x = (*want)[k];
                EXPECT_EQ(e.first, x.first);
                EXPECT_EQ(e.last, x.last);
                EXPECT_EQ(e.size, x.size);
                // Lines up the profile's named bytes with the reader's plain array: access at
                // index 0, the two read bytes at 1 and 2, the two write bytes at 3 and 4, the
                // spares at 5 to 7.
                const uint8_t bytes[8] = {x.access, x.readA,    x.readB,    x.writeA,
                                          x.writeB, x.spare[0], x.spare[1], x.spare[2]};
                for (int j = 0; j < 8; ++j) EXPECT_EQ(e.bytes[j], bytes[j]);
            }
        }
    }

    // Checked before the core map and node arrays, because those are compared by offset against
    // records reached through `s`. Equal offsets there say something about contents only because
    // the records themselves are compared here.
    const ppd::ScanChainSet s = d.ScanChains();
    ASSERT_EQ(static_cast<bool>(s), p.scanChains.has_value());
    if (p.scanChains) {
        Aligned(s);
        const ScanChainSet& ws = *p.scanChains;
        EXPECT_EQ(s.Flags(), ws.flags);
        EXPECT_EQ(s.IrLength(), ws.irLength);
        EXPECT_EQ(s.SelectRegisterLength(), ws.selectRegisterLength);
        ASSERT_EQ(s.InstructionCount(), ws.instructions.size());
        for (uint32_t i = 0; i < s.InstructionCount(); ++i) {
            const ppd::MaskedEntry e = s.Instruction(i);
            Aligned(e);
            EXPECT_EQ(e.Name(), ws.instructions[i].name);
            EXPECT_EQ(e.Flags(), ws.instructions[i].flags);
            // Rounds the register length up to whole 32-bit words: a length of 4 gives 35 / 32 = 1
            // word, a length of 33 gives 64 / 32 = 2.
            EXPECT_EQ(e.MaskWordCount(), (ws.irLength + 31) / 32);
            // The low half of the value sits in word 0 and the high half in word 1. For lengths up
            // to 32 there is no second word, yet reading it must still give 0.
            EXPECT_EQ(e.MaskWord(0), static_cast<uint32_t>(ws.instructions[i].value));
            EXPECT_EQ(e.MaskWord(1), ws.irLength > 32 ? static_cast<uint32_t>(ws.instructions[i].value >> 32) : 0u);
        }
        ASSERT_EQ(s.ChainCount(), ws.chains.size());
        for (uint32_t c = 0; c < s.ChainCount(); ++c) {
            SCOPED_TRACE(ws.chains[c].name);
            const ppd::ChainRecord r = s.Chain(c);
            Aligned(r);
            EXPECT_EQ(s.ChainNumber(c), ws.chains[c].number);
            EXPECT_EQ(r.Name(), ws.chains[c].name);
            EXPECT_EQ(r.Flags(), ws.chains[c].flags);
            EXPECT_EQ(r.Bits(), ws.chains[c].bits);
            ASSERT_EQ(r.FieldCount(), ws.chains[c].fields.size());
            for (uint32_t k = 0; k < r.FieldCount(); ++k) ExpectField(r.Field(k), ws.chains[c].fields[k]);
        }
        // Lookup by name must land on the same record as lookup by index. This relies on names
        // being unique within a profile: two separate chains with one name could not both match
        // the single record found.
        for (uint32_t c = 0; c < s.ChainCount(); ++c)
            EXPECT_EQ(s.FindChain(ws.chains[c].name).offset(), s.Chain(c).offset());
        for (const Instruction& ins : ws.instructions)
            EXPECT_EQ(s.FindInstruction(ins.name).Value(), static_cast<uint32_t>(ins.value));
    }

    const ppd::CoreMap m = d.Map();
    ASSERT_EQ(static_cast<bool>(m), p.coreMap.has_value());
    if (p.coreMap) {
        const CoreMap& wm = *p.coreMap;
        EXPECT_EQ(m.Word0(), wm.word0);
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(m.RawByte(i), wm.rawBytes[i]);
        for (int k = 0; k < 12; ++k) {
            SCOPED_TRACE("list " + std::to_string(k));
            ExpectList(m.List(k), wm.lists[static_cast<size_t>(k)], s);
        }
        // As in the tagged lists, a negative index stands for no reference and must give offset 0.
        // The same holds for the two instruction references below.
        EXPECT_EQ(m.DataBusChain().offset(),
                  wm.dataBusChain >= 0 ? s.Chain(static_cast<uint32_t>(wm.dataBusChain)).offset() : 0u);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(m.Field(k).offset(), FieldOffset(s, wm.fields[static_cast<size_t>(k)]));
        EXPECT_EQ(m.Intest().offset(),
                  wm.intestInstruction >= 0 ? s.Instruction(static_cast<uint32_t>(wm.intestInstruction)).offset() : 0u);
        EXPECT_EQ(m.ScanSelect().offset(), wm.scanSelectInstruction >= 0
                                               ? s.Instruction(static_cast<uint32_t>(wm.scanSelectInstruction)).offset()
                                               : 0u);
        // Reads the value through the reference and compares it with the profile directly, not
        // with `s`. A map that names an instruction therefore needs scan chains in its profile,
        // since they are dereferenced here.
        EXPECT_EQ(
            m.Intest().Value(),
            wm.intestInstruction >= 0
                ? static_cast<uint32_t>(p.scanChains->instructions[static_cast<size_t>(wm.intestInstruction)].value)
                : 0u);
        for (int k = 0; k < 12; ++k) {
            const auto& mask = wm.chainMasks[static_cast<size_t>(k)];
            // An empty vector in the profile means that the mask is absent from the image, and
            // this is checked with or without a decoder. The words are compared only with a
            // decoder, whose chain sets how many words a mask has.
            EXPECT_EQ(m.HasChainMask(k), !mask.empty());
            if (wm.decoder) {
                for (uint32_t i = 0; i < mask.size(); ++i) EXPECT_EQ(m.ChainMaskWord(k, i), mask[i]) << "mask " << k;
            }
        }
        const ppd::RegisterDecoder dec = m.Decoder();
        ASSERT_EQ(static_cast<bool>(dec), wm.decoder.has_value());
        if (wm.decoder) {
            const RegisterDecoder& wd = *wm.decoder;
            EXPECT_EQ(dec.Chain().offset(), s.Chain(static_cast<uint32_t>(wd.chain)).offset());
            // One mask bit per bit of the decoder's chain, rounded up to whole words: a chain of
            // 38 bits gives 69 / 32 = 2.
            EXPECT_EQ(m.ChainMaskWordCount(), (p.ChainAt(wd.chain)->bits + 31) / 32);
            EXPECT_EQ(dec.P().offset(), FieldOffset(s, wd.p));
            EXPECT_EQ(dec.Q().offset(), FieldOffset(s, wd.q));
            EXPECT_EQ(dec.S().offset(), FieldOffset(s, wd.s));
            EXPECT_EQ(dec.T().offset(), FieldOffset(s, wd.t));
            ASSERT_EQ(dec.GroupCount(), wd.groups.size());
            for (uint32_t g = 0; g < dec.GroupCount(); ++g) {
                const ppd::DecodeGroup grp = dec.Group(g);
                // Null is allowed at two levels, for a whole group and for a single register
                // within one. Positions must match, so a gap in the profile has to stay a gap in
                // the image.
                ASSERT_EQ(static_cast<bool>(grp), wd.groups[g].has_value());
                if (!grp) continue;
                EXPECT_EQ(grp.Flags(), wd.groups[g]->flags);
                ASSERT_EQ(grp.RegisterCount(), wd.groups[g]->registers.size());
                for (uint32_t r = 0; r < grp.RegisterCount(); ++r) {
                    const auto& want = wd.groups[g]->registers[r];
                    const ppd::DecodeRegister reg = grp.Register(r);
                    ASSERT_EQ(static_cast<bool>(reg), want.has_value());
                    if (!reg) continue;
                    EXPECT_EQ(reg.Flags(), want->flags);
                    EXPECT_EQ(reg.Bits(), want->bits);
                    EXPECT_EQ(reg.Word(), want->word);
                }
            }
        }
        // Pairs each reader with a pointer to its profile counterpart so that one loop checks both
        // arrays; the pointer avoids copying the optional and its node vector.
        const std::pair<ppd::NodeArray, const std::optional<NodeArray>*> arrays[] = {{d.NodeArrayA(), &p.nodeArrayA},
                                                                                     {d.NodeArrayB(), &p.nodeArrayB}};
        for (const auto& [n, want] : arrays) {
            ASSERT_EQ(static_cast<bool>(n), want->has_value());
            if (!n) continue;
            EXPECT_EQ(n.Word0(), (*want)->word0);
            EXPECT_EQ(n.Word1(), (*want)->word1);
            EXPECT_EQ(n.Word4(), (*want)->word4);
            ASSERT_EQ(n.Count(), (*want)->nodes.size());
            for (uint32_t i = 0; i < n.Count(); ++i) EXPECT_EQ(n.Node(i).offset(), FieldOffset(s, (*want)->nodes[i]));
        }
    }

    const ppd::ExtensionTable x = d.Extension();
    ASSERT_EQ(static_cast<bool>(x), p.extension.has_value());
    if (p.extension) {
        const ExtensionTable& wx = *p.extension;
        const ppd::VariantTable v = x.Cp15Variants();
        ASSERT_EQ(static_cast<bool>(v), wx.cp15Variants.has_value());
        if (v) {
            ASSERT_EQ(v.Count(), wx.cp15Variants->size());
            for (uint32_t r = 0; r < v.Count(); ++r) {
                const auto& want = (*wx.cp15Variants)[r];
                const ppd::VariantRecord rec = v.Variant(r);
                ASSERT_EQ(static_cast<bool>(rec), want.has_value());
                if (!rec) continue;
                EXPECT_EQ(rec.Flags(), want->flags);
                ASSERT_EQ(rec.VariantCount(), want->opcodes.size());
                // The spare bytes sit at offsets 1 to 3 of the record, hence the 1 + k.
                for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(rec.RawByte(1 + k), want->spare[k]);
                for (uint32_t k = 0; k < rec.VariantCount(); ++k) {
                    EXPECT_EQ(rec.OpcodeA(k), want->opcodes[k].first);
                    EXPECT_EQ(rec.OpcodeB(k), want->opcodes[k].second);
                }
            }
        }
        // Presence and value are checked separately because an absent second word also reads as 0.
        EXPECT_EQ(x.HasSecondWord(), wx.secondWord.has_value());
        EXPECT_EQ(x.SecondWord(), wx.secondWord.value_or(0));
        // This record has no typed accessor here, so it is read bytewise as entry 2 of the
        // extension table. It is compared only when the profile supplies one.
        if (wx.vectorCatchRecord) {
            for (uint32_t i = 0; i < wx.vectorCatchRecord->size(); ++i)
                EXPECT_EQ(x.EntryByte(2, i), (*wx.vectorCatchRecord)[i]);
        }
    }
}

// Gives each test its own temporary directory and a store that looks for driver files there, so
// tests neither see each other's files nor touch the shipped ones.
class PpdBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a string literal.
        char tmpl[] = "/tmp/ppdbuild_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(store_.SetPpdFilePath(dir_.c_str()));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Truncates an existing file, which lets a test write the same name once per byte order. The
    // stream closes on return, so the store can read the complete file straight away.
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(dir_ + "/" + name + ".ppd", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A file that cannot be opened yields an empty vector, so a missing file shows up as a
    // mismatch against the built image.
    static std::vector<uint8_t> ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dir_;
    ppd::DriverFileStore store_;
};

TEST_F(PpdBuildTest, EveryProfileRoundTripsInBothByteOrders) {
    for (const CoreProfile* p : AllCoreProfiles()) {
        for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
            SCOPED_TRACE(p->header.name + (order == ByteOrder::kBig ? " big-endian" : " little-endian"));
            const auto built = ppdbuild::BuildPpdImage(*p, order);
            // An ASSERT in this body ends the whole test, leaving later profiles unchecked,
            // whereas one that fails inside ExpectImageMatchesProfile only ends that comparison.
            ASSERT_TRUE(built.ok()) << built.error;
            EXPECT_EQ(built.image.size() % 4, 0u);
            Write(p->header.name, built.image);
            // Both byte orders are written under one name, so the store's held data is dropped
            // before each read; the pass should see the file just written and not the previous
            // one.
            store_.CleanUpConfigMemory();
            int slot = -1;
            ASSERT_EQ(store_.ReadInConfigurationFile(p->header.name.c_str(), &slot), 0);
            std::shared_ptr<ppd::PpdImage> image;
            uint32_t length = 0;
            ASSERT_EQ(store_.GetConfigData(slot, &image, &length), 0);
            EXPECT_EQ(length, built.image.size());
            ASSERT_EQ(CheckPpdVersion(*image), 0);
            // Changes the image in place and has to come before any typed comparison. After it,
            // both byte orders are held to the same expected values.
            ASSERT_EQ(ReverseAndRelocate(*image), 0);
            ExpectImageMatchesProfile(*image, *p);
        }
    }
}

// Covers the other extreme from the shipped profiles: none of the optional tables is set, so the
// presence checks must all find null. It also reads through the call that returns the entire file
// by name, without a slot.
TEST_F(PpdBuildTest, ProfileWithoutOptionalRecordsRoundTrips) {
    CoreProfile p;
    p.header.name = "Bare";
    p.header.family = 'S';
    p.desc.nop = 0xE1A00000;
    p.desc.flags2 = 0x200;
    for (ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
        const auto built = ppdbuild::BuildPpdImage(p, order);
        ASSERT_TRUE(built.ok()) << built.error;
        // With no optional records the size is fixed, and it must be the same in both byte orders.
        EXPECT_EQ(built.image.size(), 164u);
        Write("Bare", built.image);
        std::unique_ptr<ppd::PpdImage> image;
        ASSERT_EQ(store_.GetConfigAndReturnEntireFile("Bare", &image), 0);
        ASSERT_EQ(ReverseAndRelocate(*image), 0);
        ExpectImageMatchesProfile(*image, p);
    }
}

TEST(PpdBuilder, RefusesWhatAnImageCannotHold) {
    CoreProfile bad = TestTarn3Profile();
    // Points a core map field at chain 7, field 0. The build has to fail here instead of producing
    // an image with a reference that leads nowhere.
    bad.coreMap->fields[0] = FieldRef{7, 0};
    EXPECT_FALSE(ppdbuild::BuildPpdImage(bad, ByteOrder::kLittle).ok());

    CoreProfile big = TestTarn5Profile();
    // 16 banks of 80 entries make 1280 entries, which is meant to be too much for an image.
    // Looking for 16384 in the message makes sure that the refusal is about this limit and not
    // some other error.
    big.banks->assign(16, std::vector<BankEntry>(80));
    const auto r = ppdbuild::BuildPpdImage(big, ByteOrder::kBig);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("16384"), std::string::npos);
}

// Compares the driver files byte for byte with a fresh little-endian build, so a change to a
// profile or to the builder's layout also requires regenerating those files. Extra files in the
// directory are not noticed.
TEST_F(PpdBuildTest, DriverDirectoryHoldsEveryShippedProfile) {
    const char* driverDir = std::getenv("POLYPROBE_DRIVER_DIR");
    // The environment variable takes precedence; the path compiled into the test is the fallback.
    if (driverDir == nullptr) driverDir = PPD_TEST_DRIVER_DIR;
    for (const CoreProfile* p : AllCoreProfiles()) {
        SCOPED_TRACE(p->header.name);
        const auto file = ReadAll(std::string(driverDir) + "/" + p->header.name + ".ppd");
        EXPECT_EQ(file, ppdbuild::BuildPpdImage(*p, ByteOrder::kLittle).image);
    }
}

// Runs the real executable, so option parsing, profile lookup and file output are covered along
// with the builder. The result must equal what the library call gives for the same profile and
// byte order.
TEST_F(PpdBuildTest, ToolWritesTheChosenByteOrder) {
    const std::string tool = PPD_TEST_TOOL;
    const std::string out = dir_ + "/TestTarn5.ppd";
    pid_t pid = 0;
    int code = -1;
    // The program path appears twice because the argument list includes argv[0]. The lower-case
    // profile name is deliberate input: it must still select the profile from TestTarn5Profile().
    ASSERT_TRUE(pp::SpawnProcess(tool, {tool, "--big-endian", "--profile", "testtarn5", "--output", out}, &pid));
    ASSERT_TRUE(pp::WaitProcess(pid, 10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadAll(out), ppdbuild::BuildPpdImage(TestTarn5Profile(), ByteOrder::kBig).image);

    ASSERT_TRUE(pp::SpawnProcess(tool, {tool, "--profile", "NoSuchCore", "--output", out}, &pid));
    ASSERT_TRUE(pp::WaitProcess(pid, 10000, &code));
    // After a good first run `code` is 0, so this passes only if the second wait stored a failing
    // exit status for the unknown profile.
    EXPECT_NE(code, 0);
}

}  // namespace
