// The layers read what they need from a real driver image built from the test core profile.
#include <gtest/gtest.h>

#include "agent/ppd/ppd_image.h"
#include "agent/ppd/ppd_relocate.h"
#include "agent/tapclient/scrman.h"
#include "agent/tapclient/scselect.h"
#include "tools/ppdbuild/ppd_builder.h"
#include "vtarget/profiles/shipped_profiles.h"

namespace {

std::unique_ptr<ppd::PpdImage> TestImage() {
    auto built = ppdbuild::BuildPpdImage(coreprofiles::TestTarn3Profile(), ppdbuild::ByteOrder::kLittle);
    EXPECT_TRUE(built.ok()) << built.error;
    auto image = ppd::PpdImage::FromBytes(built.image.data(), uint32_t(built.image.size()));
    EXPECT_EQ(ReverseAndRelocate(*image), 0);
    return image;
}

TEST(DriverImage, SCRManTakesTheDataBusChainAndFields) {
    auto image = TestImage();
    SCRManImage img = SCRMan_ImageFromProcDesc(image->Desc());
    EXPECT_EQ(img.dataBusLength, 33u);
    EXPECT_EQ(img.dataFirst, 1u);
    EXPECT_EQ(img.dataWidth, 32u);
    EXPECT_EQ(img.instructionFirst, 1u);
    EXPECT_EQ(img.instructionWidth, 32u);

    ppd::CoreMap map = image->Desc().Map();
    SCRManField data = SCRMan_FieldFromNode(map.Field(0));
    ASSERT_EQ(data.ranges.size(), 1u);
    EXPECT_EQ(data.ranges[0].start, 32u);
    EXPECT_EQ(data.ranges[0].step, -1);
    SCRManField bp = SCRMan_FieldFromNode(map.Field(1));
    EXPECT_EQ(bp.kind, 1u);
    EXPECT_EQ(bp.ranges[0].first, 0u);
    EXPECT_EQ(SCRMan_FieldFromNode(map.Field(2)).ranges.size(), 2u);
}

TEST(DriverImage, SCSelectTakesInstructionsAndSelections) {
    auto image = TestImage();
    SCSelectImage img = SCSelect_ImageFromProcDesc(image->Desc());
    EXPECT_EQ(img.scanSelectInstruction, 2);  // SCAN_N
    EXPECT_EQ(img.selectRegisterLength, 4u);
    EXPECT_EQ(img.accessInstruction[0], 12);  // INTEST
    EXPECT_EQ(img.accessInstruction[1], 0);   // EXTEST
    EXPECT_EQ(img.clockInstruction, 12);
    // The profile's select lists name the selection only; the selection is spelt out through
    // the select register with the Debugcell chain (2) and the data-bus chain (1).
    ASSERT_EQ(img.selectStopgate.size(), 3u);
    EXPECT_EQ(img.selectStopgate[1].kind, 2u);
    EXPECT_EQ(img.selectStopgate[1].value.low, 2u);
    EXPECT_EQ(img.selectStopgate[1].lengthBits, 4u);
    ASSERT_EQ(img.selectDataBus.size(), 3u);
    EXPECT_EQ(img.selectDataBus[1].value.low, 1u);

    // Other lists come through as they are: list 6 is {IR INTEST, DR run-time 33, clock 0}.
    auto list6 = SCSelect_CommandsFromList(image->Desc().Map().List(6));
    ASSERT_EQ(list6.size(), 3u);
    EXPECT_EQ(list6[0].kind, 0u);
    EXPECT_EQ(list6[0].instruction, 12);
    EXPECT_EQ(list6[1].kind, 6u);
    EXPECT_EQ(list6[1].lengthBits, 33u);
    EXPECT_EQ(list6[2].kind, 5u);
    EXPECT_EQ(list6[2].word, 0u);
    auto list7 = SCSelect_CommandsFromList(image->Desc().Map().List(7));
    ASSERT_EQ(list7.size(), 2u);
    EXPECT_EQ(list7[1].value.low, 0xE1A00000u);
    EXPECT_EQ(list7[1].value.high, 1);
}

}  // namespace
