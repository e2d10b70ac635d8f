// The Vireo's own dialog on the configuration sheet: its vector settings, opened from the
// family's group of the Processor Settings page (SettingDialog::kVectorTables).
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "agent/config_sheet/vireo_vectors.h"

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLineEdit;

namespace configsheet {

// Vireo Vector Settings: edits a copy of the 18 vector words; Result gives them after OK
// (Cancel leaves the caller's words as they were).
class VireoVectorDialog : public QDialog {
public:
    VireoVectorDialog(QWidget* parent, const uint32_t vectors[kVireoVectorWords]);
    void Result(uint32_t vectors[kVireoVectorWords]) const;
    // Reads the dialog into its copy; false (after string 46) when a row is invalid.
    bool ReadDialog();
    // Test access: row 1-7 of table 0 (low) or 1 (high).
    QComboBox* Type(int table, int row) const { return rows_[table][row - 1].type; }
    QLineEdit* Address(int table, int row) const { return rows_[table][row - 1].address; }
    QLineEdit* Opcode(int table, int row) const { return rows_[table][row - 1].opcode; }
    QButtonGroup* Modes(int table) const { return modes_[table]; }
    void SetMessageSink(std::function<void(const QString&)> sink) { sink_ = std::move(sink); }

private:
    struct Row {
        QComboBox* type;
        QLineEdit* address;
        QLineEdit* opcode;
    };
    void AddRow(int table, int row, QWidget* group, QGridLayout* grid);
    void Recompute(int table, int row);
    void EnableTable(int table);

    uint32_t vectors_[kVireoVectorWords];
    Row rows_[2][7];
    QButtonGroup* modes_[2];
    std::vector<QWidget*> preloadOnly_[2];  // per table: what takes input only in "Preload" mode
    bool busy_ = false;
    std::function<void(const QString&)> sink_;
};

}  // namespace configsheet
