#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>

#include "agent/config_sheet/pages.h"
#include "agent/config_sheet/vireo_vector_dialog.h"
#include "agent/drivers/vireo/vireo_settings.h"

namespace {

// Instruction kind and target at a vector, and the word that does it (or none).
struct EncodeCase {
    VireoInstruction type;
    int table;
    int row;
    uint32_t address;
    bool valid;
    uint32_t word;
};

TEST(VireoVectors, EncodeAndDecodeTable) {
    const EncodeCase cases[] = {
        {VireoInstruction::BranchTo, 1, 1, 0xFFFF1000u, true, 0xEA0003FDu},
        {VireoInstruction::BranchTo, 1, 1, 0xFFFE0000u, true, 0xEAFFBFFDu},
        {VireoInstruction::BranchTo, 0, 2, 0x1001u, false, 0},  // odd target
        {VireoInstruction::BranchTo, 0, 2, 0x1002u, false, 0},  // not a word
        {VireoInstruction::LoadPcWith, 0, 1, 0x100u, true, 0xE3A0FF40u},
        {VireoInstruction::LoadPcWith, 0, 1, 0x101u, false, 0},
        {VireoInstruction::LoadPcWith, 0, 1, 0x20u, true, 0xE3A0F020u},
        {VireoInstruction::LoadPcFrom, 0, 2, 0x30u, true, 0xE59FF020u},
        {VireoInstruction::LoadPcFrom, 0, 2, 0x1030u, false, 0},
        {VireoInstruction::LoadPcFrom, 0, 2, 0x8u, false, 0},  // behind pc + 8
        {VireoInstruction::Breakpoint, 0, 3, 0, true, 0xE120BE70u},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " address 0x" << std::hex
                                        << c.address);
        uint32_t v = VireoVector_Address(c.table, c.row);
        uint32_t word = 0;
        ASSERT_EQ(VireoVector_Encode(c.type, c.address, v, &word), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(word, c.word);
        VireoDecoded d = VireoVector_Decode(word, v, true, 0);
        EXPECT_EQ(d.type, c.type);
        if (d.hasAddress) {
            EXPECT_EQ(d.address, c.address);
        }
    }
    // A load-pc-from equal to the Undef row's reads as the table in the other rows.
    EXPECT_EQ(VireoVector_Decode(0xE59FF014u, 8, false, 0xE59FF014u).type, VireoInstruction::UsePcTable);
    EXPECT_EQ(VireoVector_Decode(0x12345678u, 8, false, 0xE59FF014u).type, VireoInstruction::Opcode);
}

class VectorDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int t = 0; t < 2; ++t)
            for (int n = 0; n < 7; ++n) vectors_[t * 9 + 2 + n] = 0xE59FF014u;
        vectors_[0] = 7;  // an unknown mode reads as Shadow
    }
    uint32_t vectors_[kVireoVectorWords] = {};
};

TEST_F(VectorDialogTest, RowsFollowTheirTypeAndOkStoresTheWords) {
    configsheet::VireoVectorDialog dialog(nullptr, vectors_);
    EXPECT_EQ(dialog.Modes(0)->checkedId(), 0);
    EXPECT_EQ(dialog.Type(0, 2)->currentIndex(), 1);  // SWI uses the Undef row's table
    EXPECT_EQ(dialog.Address(0, 2)->text(), "0x00000024");
    dialog.Modes(1)->button(2)->click();
    dialog.Type(1, 1)->setCurrentIndex(2);
    dialog.Address(1, 1)->setText("0xFFFF1000");
    Q_EMIT dialog.Address(1, 1)->textEdited("0xFFFF1000");
    EXPECT_EQ(dialog.Opcode(1, 1)->text(), "0xea0003fd");
    // The high SWI row shares the Undef word, which is no longer a load: invalid.
    EXPECT_EQ(dialog.Opcode(1, 2)->text(), "Invalid address");
    QStringList messages;
    dialog.SetMessageSink([&](const QString& text) { messages << text; });
    EXPECT_FALSE(dialog.ReadDialog());
    // The message names the first invalid row.
    EXPECT_EQ(messages.value(0), "An address you have entered is invalid:\nHigh vectors, SWI");
    // Every high row that shared the table is invalid now; breakpoints instead.
    for (int row = 2; row <= 7; ++row) {
        EXPECT_EQ(dialog.Opcode(1, row)->text(), "Invalid address");
        dialog.Type(1, row)->setCurrentIndex(4);
    }
    ASSERT_TRUE(dialog.ReadDialog());
    uint32_t out[kVireoVectorWords] = {};
    dialog.Result(out);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[9], 2u);
    EXPECT_EQ(out[9 + 2], 0xEA0003FDu);
    EXPECT_EQ(out[9 + 3], 0xE120BE70u);
}

TEST_F(VectorDialogTest, CancelDiscardsTheRows) {
    uint32_t before[kVireoVectorWords];
    std::copy(vectors_, vectors_ + kVireoVectorWords, before);
    configsheet::VireoVectorDialog dialog(nullptr, vectors_);
    dialog.Type(0, 1)->setCurrentIndex(4);
    dialog.reject();
    // The caller's words change only through Result after OK.
    EXPECT_TRUE(std::equal(vectors_, vectors_ + kVireoVectorWords, before));
}

TEST(VireoVectors, SavedSettingsReadBack) {
    toolconf block = ToolConf_New(-1);
    uint32_t vectors[kVireoVectorWords] = {};
    for (int i = 0; i < kVireoVectorWords; ++i) vectors[i] = 0xE59FF000u + static_cast<uint32_t>(i) * 4;
    vectors[0] = 2;
    vectors[9] = 4;
    vectors[1] = vectors[10] = 0;  // reset words are not kept
    // Written and read through the family's record, as the page does.
    vireo::Settings settings{};
    std::copy(vectors, vectors + kVireoVectorWords, settings.begin() + vireo::kVectors);
    FamilySettings_Write(block, Vireo_Settings, settings.data());
    vireo::Settings back{};
    FamilySettings_Read(block, Vireo_Settings, back.data());
    EXPECT_TRUE(std::equal(vectors, vectors + kVireoVectorWords, back.begin() + vireo::kVectors));
    ToolConf_Reset(block);
}

}  // namespace
