// The Vireo vector dialog: per table a handling mode and, in "Preload" mode, the instruction
// at each vector chosen by kind and target address.
#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstdlib>

#include "agent/config_sheet/help.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// Edits two vector tables of nine words each: a mode, the reset word, which has no row here, and
// seven instruction words. The constructor copies the caller's words and decodes each into a kind,
// an address and an opcode text. Edits go through Recompute, which encodes kind and address back
// into the opcode text. That text is what counts in the end: on OK, ReadDialog parses it into
// vectors_, and Result hands the words to the caller.
const char* const kModeNames[5] = {"Shadow", "Bounce", "Preload", "Overwrite memory", "Ignore"};
// In vector order from the one after reset, so label r belongs to word 2 + r of a table.
// ReadDialog cuts off the last character, the colon, for its message.
const char* const kRowLabels[7] = {"Undef:", "SWI:", "Pref. Abort:", "Data Abort:", "Reserved:", "IRQ:", "FIQ:"};
// The combo index is cast to and from VireoInstruction, so the order must match that enum and the
// literal indices used below.
const char* const kTypeNames[6] = {"Load pc from", "Use pc table", "Branch to", "Load pc with", "Breakpoint", "Opcode"};
constexpr int kPreload = 2;

QString Hex(uint32_t value) { return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0')); }

// A number with the base prefixes 0x and 0; empty text or trailing characters fail.
bool ReadNumber(const QLineEdit* edit, uint32_t* value) {
    QByteArray text = edit->text().left(15).toUtf8();
    if (text.isEmpty()) return false;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x1F" is 31, "017" is 15. strtoull also accepts a
    // minus sign and wraps the result, hence the test for one, and its result is wider than a
    // word, hence the upper limit. On failure *value is left alone.
    unsigned long long v = std::strtoull(text.constData(), &end, 0);
    if (end == nullptr || *end != '\0' || text.startsWith('-') || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool TypeHasAddress(int type) { return type == 0 || type == 2 || type == 3; }

}  // namespace

VireoVectorDialog::VireoVectorDialog(QWidget* parent, const uint32_t vectors[kVireoVectorWords]) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Vireo Vector Settings"));
    setObjectName(QStringLiteral("vireoVectors"));
    std::copy(vectors, vectors + kVireoVectorWords, vectors_);
    auto* layout = new QHBoxLayout;
    const char* titles[2] = {"Low vectors (0x0)", "High vectors (0xFFFF0000)"};
    for (int t = 0; t < 2; ++t) {
        auto* group = new QGroupBox(QString::fromUtf8(titles[t]), this);
        auto* grid = new QGridLayout(group);
        modes_[t] = new QButtonGroup(group);
        auto* modeRow = new QHBoxLayout;
        for (int m = 0; m < 5; ++m) {
            auto* button = new QRadioButton(QString::fromUtf8(kModeNames[m]), group);
            modes_[t]->addButton(button, m);
            modeRow->addWidget(button);
        }
        grid->addLayout(modeRow, 0, 0, 1, 4);
        grid->addWidget(new QLabel(QStringLiteral("Instruction type:"), group), 1, 1);
        grid->addWidget(new QLabel(QStringLiteral("Address:"), group), 1, 2);
        grid->addWidget(new QLabel(QStringLiteral("Opcode:"), group), 1, 3);
        uint32_t* table = vectors_ + t * 9;
        // An unknown mode becomes Shadow. table points into vectors_, so Result returns the
        // corrected mode too, and button() below finds a button for it.
        if (table[0] >= 5) table[0] = 0;
        modes_[t]->button(static_cast<int>(table[0]))->setChecked(true);
        for (int r = 0; r < 7; ++r) {
            auto* rowWidget = new QWidget(group);
            auto* rowLayout = new QHBoxLayout(rowWidget);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            Row& row = rows_[t][r];
            row.type = new QComboBox(rowWidget);
            for (const char* name : kTypeNames) row.type->addItem(QString::fromUtf8(name));
            row.address = new QLineEdit(rowWidget);
            row.address->setMaxLength(15);
            row.opcode = new QLineEdit(rowWidget);
            row.opcode->setMaxLength(15);
            rowLayout->addWidget(row.type);
            rowLayout->addWidget(row.address);
            rowLayout->addWidget(row.opcode);
            grid->addWidget(new QLabel(QString::fromUtf8(kRowLabels[r]), group), 2 + r, 0);
            grid->addWidget(rowWidget, 2 + r, 1, 1, 3);
            // The three fields share one widget, so EnableTable can switch a whole row at once.
            groups_[t][r] = rowWidget;
            uint32_t word = table[2 + r];
            // Dialog rows count from Undef, vector rows from reset, hence r + 1.
            uint32_t v = VireoVector_Address(t, r + 1);
            // The Undef word, table[2], is passed along so that a later row holding the same load
            // reads as "Use pc table". Row 0 is flagged because it is the source of that table.
            VireoDecoded d = VireoVector_Decode(word, v, r == 0, table[2]);
            busy_ = true;
            row.type->setCurrentIndex(static_cast<int>(d.type));
            row.address->setText(d.hasAddress ? Hex(d.address) : QString());
            row.opcode->setText(Hex(word));
            SetReadOnly(row.address, !TypeHasAddress(static_cast<int>(d.type)));
            SetReadOnly(row.opcode, d.type != VireoInstruction::Opcode);
            busy_ = false;
            // Connected after the row is filled, so loading does not encode the stored word anew.
            // textEdited fires for typing only, not for the setText calls in Recompute.
            connect(row.type, &QComboBox::currentIndexChanged, this, [this, t, r] { Recompute(t, r); });
            connect(row.address, &QLineEdit::textEdited, this, [this, t, r] { Recompute(t, r); });
            connect(row.opcode, &QLineEdit::textEdited, this, [this, t, r] {
                // Only the Undef opcode affects other rows. Text typed into another row's opcode
                // simply waits for ReadDialog.
                if (r == 0) Recompute(t, 0);
            });
        }
        connect(modes_[t], &QButtonGroup::idToggled, this, [this, t](int, bool) { EnableTable(t); });
        // The mode was checked before the signal was connected, so the first state has to be set
        // by hand.
        EnableTable(t);
        layout->addWidget(group);
    }
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(layout);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    outer->addWidget(buttons);
    AddHelp(this, buttons, QStringLiteral("vireo_vectors"), false);
    // The dialog stays open while a row is invalid.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (ReadDialog()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Rows are editable in Preload mode only. Disabling leaves their text as it is, and ReadDialog
// still reads it.
void VireoVectorDialog::EnableTable(int table) {
    bool preload = modes_[table]->checkedId() == kPreload;
    for (QWidget* row : groups_[table]) row->setEnabled(preload);
}

// Brings one row's fields in line with its kind and writes the encoded word, or "Invalid address",
// into the opcode field. A change to the Undef row is passed on to the rows that share its table.
void VireoVectorDialog::Recompute(int table, int row) {
    if (busy_) return;
    busy_ = true;
    uint32_t v = VireoVector_Address(table, row + 1);
    Row& r = rows_[table][row];
    int type = r.type->currentIndex();
    if (type == 1 && row == 0) type = 0;  // the Undef row's table is its own load
    SetReadOnly(r.address, !TypeHasAddress(type));
    SetReadOnly(r.opcode, type != 5);
    uint32_t word = 0;
    bool valid = false;
    if (TypeHasAddress(type)) {
        uint32_t address = 0;
        // Example: a branch from the high Undef vector 0xFFFF0004 to 0xFFFF1000 spans 0xFF4 bytes
        // from pc + 8, or 0x3FD words, giving 0xEA0003FD.
        valid = ReadNumber(r.address, &address) &&
                VireoVector_Encode(static_cast<VireoInstruction>(type), address, v, &word);
    } else if (type == 1) {
        uint32_t undef = 0;
        // Sharing works only while the Undef word is a pc-relative load with a forward offset in
        // its low 12 bits. Once it is a branch, say, the sharing rows turn invalid.
        valid = ReadNumber(rows_[table][0].opcode, &undef) && (undef & 0xFFFFF000u) == 0xE59FF000u;
        word = undef;
        // The same word loads from a different place in each row, since pc reads 8 bytes ahead of
        // the vector. With 0xE59FF014, Undef at 4 uses 0x20 and SWI at 8 uses 0x24.
        r.address->setText(valid ? Hex(v + 8u + (undef & 0xFFFu)) : QString());
    } else if (type == 4) {
        word = kVireoBreakpointWord;
        valid = true;
        r.address->clear();
    } else if (type == 5) {
        r.address->clear();
    }
    // The error text is no number, so ReadDialog stops at this row without a separate flag. For
    // kind 5 the user's own text stays.
    if (type != 5) r.opcode->setText(valid ? Hex(word) : QStringLiteral("Invalid address"));
    // Must be cleared before the loop below, or the nested calls would return at once. They go one
    // level deep, as only row 0 starts them.
    busy_ = false;
    if (row == 0)
        for (int other = 1; other < 7; ++other)
            if (rows_[table][other].type->currentIndex() == 1) Recompute(table, other);
}

// Stores modes and opcode words in vectors_ and stops at the first bad row. Earlier rows are
// stored by then, so Result is meant for use after a true return.
bool VireoVectorDialog::ReadDialog() {
    const char* const tableNames[2] = {"Low vectors", "High vectors"};
    for (int t = 0; t < 2; ++t) {
        uint32_t* table = vectors_ + t * 9;
        // checkedId is -1 when no mode is selected. The message then names no row, as bad stays
        // -1.
        bool valid = modes_[t]->checkedId() >= 0;
        if (valid) table[0] = static_cast<uint32_t>(modes_[t]->checkedId());
        int bad = -1;
        for (int r = 0; r < 7 && valid; ++r) {
            uint32_t word = 0;
            // Refuses 0xFFFFFFFF as well, although it parses as a number.
            valid = ReadNumber(rows_[t][r].opcode, &word) && word != 0xFFFFFFFFu;
            if (valid)
                table[2 + r] = word;
            else
                bad = r;
        }
        if (!valid) {
            // String 46 and the row that holds the invalid address.
            QString text = QString::fromUtf8(SheetString(46));
            if (bad >= 0) {
                QString row = QString::fromUtf8(kRowLabels[bad]);
                row.chop(1);
                text += QStringLiteral(":\n%1, %2").arg(QString::fromUtf8(tableNames[t]), row);
                rows_[t][bad].address->setFocus();
            }
            // A sink, when set, receives the text instead of a modal box that would wait for a
            // click.
            if (sink_)
                sink_(text);
            else
                QMessageBox::warning(this, QString::fromUtf8(SheetString(10010)), text);
            return false;
        }
    }
    return true;
}

void VireoVectorDialog::Result(uint32_t vectors[kVireoVectorWords]) const {
    std::copy(vectors_, vectors_ + kVireoVectorWords, vectors);
}

}  // namespace configsheet
