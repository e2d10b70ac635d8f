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
#include <algorithm>
#include <cstdlib>

#include "agent/config_sheet/vireo_vector_dialog.h"

#include "agent/config_sheet/help.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// Builds a dialog that edits 18 vector words, nine for each table. The constructor copies the
// caller's words, and AddRow decodes each vector into a kind, an address and an opcode text. From
// then on the opcode text is what counts: Recompute rewrites it when a kind or address changes,
// and ReadDialog takes only the opcode texts and the checked modes back into the copy.
// RunVectorTablesDialog hands that copy to the caller after OK. The mode and kind names stand in
// the order of their stored numbers, so moving an entry changes what it means.
const char* const kModeNames[5] = {"Shadow", "Bounce", "Preload", "Overwrite memory", "Ignore"};
const char* const kRowLabels[7] = {"Undef:", "SWI:", "Pref. Abort:", "Data Abort:", "Reserved:", "IRQ:", "FIQ:"};
const char* const kTypeNames[6] = {"Load pc from", "Use pc table", "Branch to", "Load pc with", "Breakpoint", "Opcode"};
constexpr int kPreload = 2;

// Pads to eight digits: 0x24 shows as 0x00000024, a form that ReadNumber accepts again.
QString Hex(uint32_t value) { return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0')); }

// A number with the base prefixes 0x and 0; empty text or trailing characters fail.
bool ReadNumber(const QLineEdit* edit, uint32_t* value) {
    // Held in a variable because end points into these bytes until the last test.
    QByteArray text = edit->text().left(15).toUtf8();
    // strtoull turns an empty text into 0 and stops at the terminator, so without this test a
    // blank field would pass as 0.
    if (text.isEmpty()) return false;
    char* end = nullptr;
    // Base 0 reads 0x1F as 31, 010 as 8 and 10 as 10.
    unsigned long long v = std::strtoull(text.constData(), &end, 0);
    // strtoull accepts a minus sign and wraps the result, hence the separate test for one. On
    // failure *value stays unwritten.
    if (end == nullptr || *end != '\0' || text.startsWith('-') || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The kinds whose address the user types. A row on the pc table shows an address too, but that one
// is derived from the Undef word.
bool TypeHasAddress(int type) { return type == 0 || type == 2 || type == 3; }

// A field as wide as its widest text (an opcode, or the word that it is invalid), so that the
// dialog fits a screen 800 pixels wide.
void FitField(QLineEdit* field) {
    const QFontMetrics metrics = field->fontMetrics();
    const int text = std::max(metrics.horizontalAdvance(QStringLiteral("0xFFFFFFFF")),
                              metrics.horizontalAdvance(QStringLiteral("Invalid address")));
    field->setFixedWidth(text + 4 * metrics.averageCharWidth());
}

}  // namespace

VireoVectorDialog::VireoVectorDialog(QWidget* parent, const uint32_t vectors[kVireoVectorWords]) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Vireo Vector Settings"));
    setObjectName(QStringLiteral("vireoVectors"));
    std::copy(vectors, vectors + kVireoVectorWords, vectors_);
    auto* outer = new QVBoxLayout(this);
    const char* titles[2] = {"Low vectors (0x0)", "High vectors (0xFFFF0000)"};
    // The two tables one above the other; in each the handling modes beside the vector rows.
    for (int t = 0; t < 2; ++t) {
        auto* group = new QGroupBox(QString::fromUtf8(titles[t]), this);
        auto* grid = new QGridLayout(group);
        modes_[t] = new QButtonGroup(group);
        auto* modeColumn = new QVBoxLayout;
        for (int m = 0; m < 5; ++m) {
            auto* button = new QRadioButton(QString::fromUtf8(kModeNames[m]), group);
            modes_[t]->addButton(button, m);
            modeColumn->addWidget(button);
        }
        modeColumn->addStretch(1);
        // The mode column spans eight grid rows: the headings and the seven vectors.
        grid->addLayout(modeColumn, 0, 0, 8, 1);
        grid->setColumnMinimumWidth(1, 12);
        const char* const columns[3] = {"Instruction type:", "Address:", "Opcode:"};
        for (int c = 0; c < 3; ++c) {
            auto* heading = new QLabel(QString::fromUtf8(columns[c]), group);
            grid->addWidget(heading, 0, 3 + c);
            preloadOnly_[t].push_back(heading);
        }
        // Word 0 of a table is its mode, word 1 the reset vector, which passes through unchanged,
        // and words 2-8 are vectors 1-7.
        uint32_t* table = vectors_ + t * 9;
        // button() gives null for an id outside the group, so an unknown mode becomes Shadow
        // before the next line uses it.
        if (table[0] >= 5) table[0] = 0;
        modes_[t]->button(static_cast<int>(table[0]))->setChecked(true);
        for (int r = 0; r < 7; ++r) AddRow(t, r, group, grid);
        // The signal comes for the button going off as well as for the one going on. Its arguments
        // are ignored because EnableTable asks the group for the checked mode.
        connect(modes_[t], &QButtonGroup::idToggled, this, [this, t](int, bool) { EnableTable(t); });
        EnableTable(t);
        outer->addWidget(group);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    outer->addWidget(buttons);
    AddHelp(this, buttons, QStringLiteral("vireo_vectors"), false);
    // accept() is called from here instead of being connected directly, so that an invalid row
    // keeps the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (ReadDialog()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Row r (0-6: vectors 1-7) of table t: its label, instruction type, address and opcode, shown
// from the vector's word.
void VireoVectorDialog::AddRow(int t, int r, QWidget* group, QGridLayout* grid) {
    Row& row = rows_[t][r];
    auto* label = new QLabel(QString::fromUtf8(kRowLabels[r]), group);
    row.type = new QComboBox(group);
    for (const char* name : kTypeNames) row.type->addItem(QString::fromUtf8(name));
    row.address = new QLineEdit(group);
    row.address->setMaxLength(15);
    row.opcode = new QLineEdit(group);
    row.opcode->setMaxLength(15);
    FitField(row.address);
    FitField(row.opcode);
    label->setBuddy(row.type);
    grid->addWidget(label, 1 + r, 2);
    grid->addWidget(row.type, 1 + r, 3);
    grid->addWidget(row.address, 1 + r, 4);
    grid->addWidget(row.opcode, 1 + r, 5);
    preloadOnly_[t].insert(preloadOnly_[t].end(), {label, row.type, row.address, row.opcode});
    const uint32_t* table = vectors_ + t * 9;
    const uint32_t word = table[2 + r];
    const uint32_t v = VireoVector_Address(t, r + 1);
    // A later row whose LDR word equals the Undef word opens as "Use pc table"; the Undef row
    // itself opens as "Load pc from".
    const VireoDecoded d = VireoVector_Decode(word, v, r == 0, table[2]);
    busy_ = true;
    row.type->setCurrentIndex(static_cast<int>(d.type));
    row.address->setText(d.hasAddress ? Hex(d.address) : QString());
    // The stored word is shown as it is, not encoded again, so a row that is not recomputed gives
    // back exactly the word it came with.
    row.opcode->setText(Hex(word));
    SetReadOnly(row.address, !TypeHasAddress(static_cast<int>(d.type)));
    SetReadOnly(row.opcode, d.type != VireoInstruction::Opcode);
    busy_ = false;
    connect(row.type, &QComboBox::currentIndexChanged, this, [this, t, r] { Recompute(t, r); });
    // textEdited comes from typing and not from setText, so the texts that Recompute writes do not
    // call it again.
    connect(row.address, &QLineEdit::textEdited, this, [this, t, r] { Recompute(t, r); });
    // A typed opcode needs no derivation in its own row, but a new Undef word changes the rows
    // that use the pc table.
    connect(row.opcode, &QLineEdit::textEdited, this, [this, t, r] {
        if (r == 0) Recompute(t, 0);
    });
}

// The table's column texts and rows take input only in "Preload" mode.
void VireoVectorDialog::EnableTable(int table) {
    const bool preload = modes_[table]->checkedId() == kPreload;
    for (QWidget* widget : preloadOnly_[table]) widget->setEnabled(preload);
}

// Works from the kind to the word: address kinds go through VireoVector_Encode, the pc table
// copies the Undef word, a breakpoint is a constant and a typed opcode stays as it is.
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
        valid = ReadNumber(r.address, &address) &&
                VireoVector_Encode(static_cast<VireoInstruction>(type), address, v, &word);
    } else if (type == 1) {
        uint32_t undef = 0;
        // The mask leaves out the low 12 bits, which hold the offset; the rest must be that of an
        // LDR pc word with a positive offset.
        valid = ReadNumber(rows_[table][0].opcode, &undef) && (undef & 0xFFFFF000u) == 0xE59FF000u;
        word = undef;
        // One word loads from a different place at each vector, since the offset counts from the
        // vector plus 8. With 0xE59FF018, SWI at 0x8 loads from 0x28 and Pref. Abort at 0xC from
        // 0x2C.
        r.address->setText(valid ? Hex(v + 8u + (undef & 0xFFFu)) : QString());
    } else if (type == 4) {
        word = kVireoBreakpointWord;
        valid = true;
        r.address->clear();
    } else if (type == 5) {
        r.address->clear();
    }
    // "Invalid address" does not read as a number, so ReadDialog refuses the row for as long as
    // that text stands.
    if (type != 5) r.opcode->setText(valid ? Hex(word) : QStringLiteral("Invalid address"));
    busy_ = false;
    // busy_ must be clear by now, or the nested calls would return at once. They go one level
    // deep, because only row 0 starts them.
    if (row == 0)
        for (int other = 1; other < 7; ++other)
            if (rows_[table][other].type->currentIndex() == 1) Recompute(table, other);
}

// Stops at the first invalid row. Words read before it are already in vectors_, so Result is meant
// to be called only after this returned true.
bool VireoVectorDialog::ReadDialog() {
    const char* const tableNames[2] = {"Low vectors", "High vectors"};
    for (int t = 0; t < 2; ++t) {
        uint32_t* table = vectors_ + t * 9;
        bool valid = modes_[t]->checkedId() >= 0;
        if (valid) table[0] = static_cast<uint32_t>(modes_[t]->checkedId());
        int bad = -1;
        for (int r = 0; r < 7 && valid; ++r) {
            uint32_t word = 0;
            // Rows are checked in every mode, not just "Preload", and 0xFFFFFFFF is refused as an
            // opcode.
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
                // Drops the label's colon, so that "SWI:" is reported as "Low vectors, SWI".
                row.chop(1);
                text += QStringLiteral(":\n%1, %2").arg(QString::fromUtf8(tableNames[t]), row);
                rows_[t][bad].address->setFocus();
            }
            // A sink receives the text in place of the modal box, which would wait for a click.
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

// words must hold all 18 entries; they are overwritten only when the dialog was accepted.
bool RunVectorTablesDialog(QWidget* parent, uint32_t* words) {
    VireoVectorDialog dialog(parent, words);
    if (dialog.exec() != QDialog::Accepted) return false;
    dialog.Result(words);
    return true;
}

}  // namespace configsheet
