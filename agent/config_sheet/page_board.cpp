// The Board tab (hosts with self-describing modules, not in multiprocessor mode): the target
// board and the coprocessors of the chosen processor, from the lists of the tab's module server.
// The choices the user makes here stay while the sheet is open: coming back to the page shows
// them again, unless the Connect tab has chosen another processor meanwhile, whose lists and
// stored choices are read afresh.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <string>

#include "agent/config/board_tab.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// Shows the board and coprocessor lists kept by the BoardTab object and copies the user's choices
// back into it. Load has the tab read the stored settings for the current driver, and Update fills
// the widgets from the tab. Collect goes the other way, on Leave, on Apply and when the filter
// changes, and Apply then has the tab save its settings under the root block. Update clears the
// widgets, so choices not yet collected are lost if it runs first. BoldHidden makes the labels
// that take the place of an empty list.
QLabel* BoldHidden(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(text, parent);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setObjectName(QString::fromUtf8(name));
    label->hide();
    return label;
}

class BoardPage : public SheetPage {
public:
    explicit BoardPage(SheetEnv* env) : SheetPage(env), tab_(TabBoard_Data(env->context)) {
        setObjectName(QStringLiteral("boardPage"));
        auto* layout = new QVBoxLayout(this);
        auto* boards = new QGroupBox(QStringLiteral("Board Name"), this);
        auto* boardGrid = new QGridLayout(boards);
        boardText_ = new QLabel(QStringLiteral("Select a board name from the list below. The memory mapped registers "
                                               "from your chosen board will appear in the debugger."),
                                boards);
        boardText_->setWordWrap(true);
        noBoards_ = BoldHidden(QStringLiteral("No boards available for this processor"), boards, "noBoards");
        boardLabel_ = new QLabel(QStringLiteral("&Board"), boards);
        board_ = new QComboBox(boards);
        board_->setObjectName(QStringLiteral("board"));
        boardLabel_->setBuddy(board_);
        boardGrid->addWidget(boardText_, 0, 0, 1, 2);
        boardGrid->addWidget(noBoards_, 1, 0, 1, 2);
        boardGrid->addWidget(boardLabel_, 2, 0);
        boardGrid->addWidget(board_, 2, 1);
        boardGrid->setColumnStretch(1, 1);
        layout->addWidget(boards);

        auto* cops = new QGroupBox(QStringLiteral("Coprocessors"), this);
        auto* copLayout = new QVBoxLayout(cops);
        copText_ = new QLabel(QStringLiteral("Select coprocessors from the list of known coprocessors below. The "
                                             "registers from your chosen coprocessors will appear in the debugger. "
                                             "Some coprocessors are implicitly chosen for you, for example the system "
                                             "coprocessor (CP15)."),
                              cops);
        copText_->setWordWrap(true);
        noCoprocessors_ =
            BoldHidden(QStringLiteral("No coprocessors available for this processor"), cops, "noCoprocessors");
        coprocessors_ = new QListWidget(cops);
        coprocessors_->setObjectName(QStringLiteral("coprocessors"));
        coprocessors_->setSelectionMode(QAbstractItemView::MultiSelection);
        copLayout->addWidget(copText_);
        copLayout->addWidget(noCoprocessors_);
        copLayout->addWidget(coprocessors_, 1);
        layout->addWidget(cops, 1);
        filter_ = new QCheckBox(QStringLiteral("&Filter lists based on processor type"), this);
        filter_->setObjectName(QStringLiteral("filterBoards"));
        layout->addWidget(filter_);
        connect(filter_, &QCheckBox::toggled, this, [this](bool on) {
            // Update sets this box itself, which also emits toggled; without the guard that would
            // collect from widgets only partly filled and start a nested Update.
            if (updating_ || tab_ == nullptr) return;
            // Collects first, since Update is about to clear the widgets. Passing false lets the
            // tab's chosen board stand when the list shows "None", which may only mean that the
            // filter hides that board.
            Collect(false);
            tab_->SetFilter(on);
            Update();
        });
        // Load uses tab_ unchecked; IsShown is true only when there is one.
        if (IsShown()) Load();
    }

    QString Caption() const override { return QStringLiteral("Board"); }
    int DialogId() const override { return kTabBoard; }
    bool IsShown() const override {
        WinRDIConfigTabEntry* entry = WinRDIConfig_FindTabData(env_->context, kTabBoard);
        return tab_ != nullptr && entry != nullptr && entry->procs->IsPageShown(entry) == 1;
    }
    void Activate() override {
        // Update redraws what the tab holds in memory, including choices not yet saved, whereas
        // Load replaces it with the stored settings.
        if (ShowsCurrentDriver())
            Update();
        else
            Load();
    }
    bool Leave() override {
        // On leaving, "None" is taken as the user's decision and clears the chosen board.
        Collect(true);
        return true;
    }
    bool Apply() override {
        if (tab_ != nullptr) {
            // The tab saves what it holds, not what the widgets show, so they are collected first.
            Collect(true);
            tab_->SaveSettings(env_->Root());
        }
        env_->sheet->SetSheetResult(1);
        return true;
    }

private:
    // The processor the Connect tab has chosen, as "name on TAP n" ("" for none).
    std::string CurrentDriverKey() const {
        const DriverListEntry* driver = env_->sheet->CurrentDriver();
        // The TAP is part of the key because two processors of the same name on different TAPs
        // must count as different ones.
        return driver != nullptr ? std::string(driver->name) + " on TAP " + std::to_string(driver->tap) : std::string();
    }
    // loadedFor_ is empty both before the first Load and after a Load without a driver; loaded_
    // tells the two apart.
    bool ShowsCurrentDriver() const { return loaded_ && loadedFor_ == CurrentDriverKey(); }

    void Load() {
        DriverListEntry* driver = env_->sheet->CurrentDriver();
        tab_->ReadSettings(env_->Root(), driver != nullptr ? driver->name : "");
        loaded_ = true;
        // Recorded together with the read, so that the next Activate can tell whether the tab's
        // data still belongs to the current driver.
        loadedFor_ = CurrentDriverKey();
        Update();
    }

    void Update() {
        updating_ = true;
        filter_->setChecked(tab_->Filter());
        // Rows are added in the order of names, so row i stands for chosen[i]; Collect relies on
        // this, and sorting the widget would break it.
        BoardTab::Coprocessors& cops = tab_->CurrentCoprocessors();
        coprocessors_->clear();
        for (size_t i = 0; i < cops.names.size(); ++i) {
            auto* item = new QListWidgetItem(QString::fromStdString(cops.names[i]), coprocessors_);
            // The selection belongs to the list widget, so the item must already be in the list,
            // as its constructor has seen to.
            item->setSelected(cops.chosen[i]);
        }
        const bool noCops = cops.names.empty();
        coprocessors_->setVisible(!noCops);
        copText_->setVisible(!noCops);
        noCoprocessors_->setVisible(noCops);

        board_->clear();
        const std::vector<std::string>& boards = tab_->Boards();
        const bool noBoards = boards.empty();
        if (!noBoards) {
            // "None" takes index 0, so the boards start at 1 and Collect can tell a real choice by
            // an index above 0.
            board_->addItem(QStringLiteral("None"));
            for (const std::string& name : boards) board_->addItem(QString::fromStdString(name));
            // The first board that begins with the chosen name; "None" without one.
            int at = 0;
            const QString chosen = QString::fromStdString(tab_->ChosenBoard());
            // With "eval" chosen and the boards "AP1", "Eval7" and "EvalB", index 1 does not
            // match, index 2 does, and the loop stops there. An empty name is excluded because
            // every text begins with it, which would select the first board instead of "None".
            for (int i = 1; i < board_->count() && !chosen.isEmpty() && at == 0; ++i)
                if (board_->itemText(i).startsWith(chosen, Qt::CaseInsensitive)) at = i;
            board_->setCurrentIndex(at);
        }
        board_->setVisible(!noBoards);
        boardLabel_->setVisible(!noBoards);
        boardText_->setVisible(!noBoards);
        noBoards_->setVisible(noBoards);
        updating_ = false;
    }

    // Copies the widgets' state into the tab. clearWhenNone says whether "None" erases the tab's
    // chosen board or leaves it alone. With no boards at all the chosen name is not touched either
    // way.
    void Collect(bool clearWhenNone) {
        if (!tab_->Boards().empty()) {
            if (board_->currentIndex() > 0)
                tab_->ChooseBoard(board_->currentText().toStdString());
            else if (clearWhenNone)
                tab_->ChooseBoard("");
        }
        // A reference into the tab, so the assignments below change its own list; no further call
        // is needed to hand them over.
        BoardTab::Coprocessors& cops = tab_->CurrentCoprocessors();
        // Bounded by both the rows and the tab's list, so a difference in length cannot lead
        // outside either of them.
        for (int i = 0; i < coprocessors_->count() && static_cast<size_t>(i) < cops.chosen.size(); ++i)
            cops.chosen[static_cast<size_t>(i)] = coprocessors_->item(i)->isSelected();
    }

    BoardTab* tab_;
    // Set while Update fills the widgets, to keep the filter's handler from acting on changes the
    // user did not make.
    bool updating_ = false;
    bool loaded_ = false;    // the lists and choices have been read in this sheet
    std::string loadedFor_;  // for this processor
    QLabel* boardText_;
    QLabel* noBoards_;
    QLabel* boardLabel_;
    QComboBox* board_;
    QLabel* copText_;
    QLabel* noCoprocessors_;
    QListWidget* coprocessors_;
    QCheckBox* filter_;
};

}  // namespace

SheetPage* MakeBoardPage(SheetEnv* env) { return new BoardPage(env); }

}  // namespace configsheet
