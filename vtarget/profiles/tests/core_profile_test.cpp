// Profile validation and lookup: what ppdbuild relies on before it lays out an image.
#include <gtest/gtest.h>

#include <functional>

#include "vtarget/profiles/shipped_profiles.h"

namespace {

using namespace coreprofiles;

// Checks the profile list, the lookups by name, number and position, and the validation that
// refuses unsound data. The shipped profiles must all pass and be found again by name; then
// TestTarn3 serves as the known sample, first for exact lookup results and then as the sound base
// that each bad case damages in one way. ValidateProfile answers with an empty string for a sound
// profile and with some text otherwise.
TEST(CoreProfiles, ShippedProfilesAreSoundAndFoundWithoutCase) {
    // With an empty list the loop would pass without checking anything.
    ASSERT_FALSE(AllCoreProfiles().empty());
    for (const CoreProfile* p : AllCoreProfiles()) {
        SCOPED_TRACE(p->header.name);
        EXPECT_EQ(ValidateProfile(*p), "");
        // Compares addresses, so two profiles whose names the lookup cannot tell apart would fail
        // here for one of them.
        EXPECT_EQ(FindCoreProfile(p->header.name), p);
    }
    EXPECT_EQ(FindCoreProfile("testtarn3"), &TestTarn3Profile());
    // A beginning shared by both test cores must not match either; the whole name counts.
    EXPECT_EQ(FindCoreProfile("TestTarn"), nullptr);
}

// Each kind of stop leaves a Tarn3 or Tarn5 core's prefetch elsewhere, so the driver files carry
// three different stop corrections (a driver that applies the wrong one then reports a wrong PC).
TEST(CoreProfiles, EachKindOfStopHasACorrectionOfItsOwn) {
    int pipelines = 0;
    for (const CoreProfile* p : AllCoreProfiles()) {
        // Profiles without an entry pipeline are passed over, so their corrections are not
        // compared here.
        if (!p->entryPipeline) continue;
        SCOPED_TRACE(p->header.name);
        ++pipelines;
        const ProcDescWords& d = p->desc;
        EXPECT_NE(d.stopPcCorrectionA, d.stopPcCorrectionB);
        EXPECT_NE(d.stopPcCorrectionA, d.requestedStopPcCorrection);
        EXPECT_NE(d.stopPcCorrectionB, d.requestedStopPcCorrection);
    }
    // Keeps the test from passing merely because every profile was skipped.
    EXPECT_GE(pipelines, 2);
}

TEST(CoreProfiles, LookupsForTheVirtualCore) {
    const CoreProfile& p = TestTarn3Profile();
    ASSERT_NE(p.FindChain("Debugcell"), nullptr);
    EXPECT_EQ(p.FindChain("Debugcell")->bits, 38u);
    // The argument is the chain's own number, not its position: number 1 is the Data Bus, which
    // stands at position 0.
    EXPECT_EQ(p.FindChainByNumber(1), p.FindChain("Data Bus"));
    EXPECT_EQ(p.InstructionIndex("IDCODE"), 14);
    EXPECT_EQ(p.FindInstruction("INTEST")->value, 12u);
    EXPECT_EQ(p.FieldAt(p.coreMap->fields[0])->name, "Data");
    // Chain 0 has fields 0 to 2, so 9 is past the end. That and an empty reference both give null.
    EXPECT_EQ(p.FieldAt(FieldRef{0, 9}), nullptr);
    EXPECT_EQ(p.FieldAt(FieldRef{}), nullptr);
}

TEST(CoreProfiles, ValidationFindsWhatAnImageCannotCarry) {
    struct Case {
        const char* what;
        std::function<void(CoreProfile&)> spoil;
    };
    // The cases rely on the layout of TestTarn3: lists[3][0] is an instruction scan, lists[4][1] a
    // 38-bit write, and field 1 of chain 0 the one-bit Breakpoint. The bad values lie just past a
    // limit in places: 0x10 needs five bits in a 4-bit register, and 16 is one past the last
    // instruction.
    const std::vector<Case> cases = {
        {"empty name", [](CoreProfile& p) { p.header.name.clear(); }},
        {"name of 28 characters", [](CoreProfile& p) { p.header.name = std::string(28, 'n'); }},
        {"IR length 0", [](CoreProfile& p) { p.scanChains->irLength = 0; }},
        {"instruction wider than the IR", [](CoreProfile& p) { p.scanChains->instructions[0].value = 0x10; }},
        {"bit 0 in a chain's flags", [](CoreProfile& p) { p.scanChains->chains[0].flags = 1; }},
        {"bit 24 in a field's flags", [](CoreProfile& p) { p.scanChains->chains[0].fields[0].flags = 0x01000000; }},
        {"bit 0 in a bit range's flags", [](CoreProfile& p) { p.scanChains->chains[0].fields[0].ranges[0].flags = 1; }},
        {"ranges on a 1-bit field", [](CoreProfile& p) { p.scanChains->chains[0].fields[1].ranges = {BitRange{}}; }},
        {"core-map field out of range",
         [](CoreProfile& p) {
             p.coreMap->fields[3] = FieldRef{0, 7};
         }},
        {"data-bus chain out of range", [](CoreProfile& p) { p.coreMap->dataBusChain = 5; }},
        {"TAP command instruction out of range", [](CoreProfile& p) { p.coreMap->lists[3][0].instruction = 16; }},
        {"TAP command mask size", [](CoreProfile& p) { p.coreMap->lists[4][1].bitCount = 65; }},
        {"chain mask size", [](CoreProfile& p) { p.coreMap->chainMasks[0].push_back(0); }},
        {"decode groups not 2^width(Q)", [](CoreProfile& p) { p.coreMap->decoder->groups.emplace_back(); }},
        {"decode registers not 2^width(S)",
         [](CoreProfile& p) { p.coreMap->decoder->groups[0]->registers.pop_back(); }},
        {"decode register flags bit 0", [](CoreProfile& p) { p.coreMap->decoder->groups[0]->registers[0]->flags = 7; }},
        {"node array with an empty reference", [](CoreProfile& p) { p.nodeArrayA->nodes.push_back(FieldRef{}); }},
        {"attribute pairs", [](CoreProfile& p) { p.attributes->entries[0].record->pairs.pop_back(); }},
        {"variant table without flags 3 bit 0", [](CoreProfile& p) { p.desc.flags3 = 0; }},
        {"128 variant records", [](CoreProfile& p) { p.extension->cp15Variants->resize(128); }},
        {"stop corrections its entry pipeline does not give",
         [](CoreProfile& p) { p.entryPipeline = EntryPipeline{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that damage does not add up and the shared profile stays
        // intact.
        CoreProfile p = TestTarn3Profile();
        c.spoil(p);
        EXPECT_NE(ValidateProfile(p), "");
    }
}

}  // namespace
