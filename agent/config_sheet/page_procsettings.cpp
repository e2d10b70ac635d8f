// The Processor settings tab: cache-clean addresses, the group of the driver's family's own
// settings (made from the family's record) and the reset on start-up, each shown only for the
// drivers it applies to.
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/config_sheet/family_group.h"
#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// What the page shows (bits of the page kind).
constexpr int kShowAddress = 1;
// The bits are combined in kind_. A driver with a clean address and family settings gives 1 | 2 |
// 8 = 11, and reset on start-up as well makes it 15. The text bit is set only together with the
// family or the reset bit.
constexpr int kShowFamily = 2;
constexpr int kShowReset = 4;
constexpr int kShowText = 8;
constexpr uint32_t kDefaultCleanCode = 0x50;
constexpr uint32_t kDefaultCleanData = 0xE0000000u;

// The values of one family's own settings.
struct FamilyValues {
    // Families are told apart by this pointer, not by their contents, so the same record must be
    // passed each time.
    const FamilySettings* family;
    // One word per entry of family->settings, in the same order; a setting's index there is its
    // index here.
    std::vector<uint32_t> values;
};

struct Values {
    uint32_t cleanCode = kDefaultCleanCode;
    uint32_t cleanData = kDefaultCleanData;
    int resetAndStop = 0;
    // Every family's own settings the page knows (every registered family's, and the driver's),
    // kept and written whatever the driver.
    std::vector<FamilyValues> families;
};

// The vector gets its full size before the call, because the defaults are written through a bare
// pointer that carries no length.
std::vector<uint32_t> FamilyDefaults(const FamilySettings* family) {
    std::vector<uint32_t> values(family->settings.size(), 0);
    FamilySettings_Defaults(*family, values.data());
    return values;
}

// Each family goes back to its defaults before the block is read, so nothing from the processor
// shown before carries over into this one.
void ReadFamilies(toolconf block, Values* v) {
    for (FamilyValues& f : v->families) {
        f.values = FamilyDefaults(f.family);
        FamilySettings_Read(block, *f.family, f.values.data());
    }
}

void ReadBlock(toolconf block, Values* v) {
    v->cleanCode = TabProcsettings_ReadAddress(block, "Polyprobe_CleanCodeAddr", kDefaultCleanCode);
    v->cleanData = TabProcsettings_ReadAddress(block, "Polyprobe_CleanDataAddr", kDefaultCleanData);
    // With no block the reset flag is 0; the lookup is made only on a real block.
    v->resetAndStop = block != nullptr ? ToolConf_DLookupBool(block, "Polyprobe_ResetAndStopOnStartup", 0) : 0;
    ReadFamilies(block, v);
}

// The sheet's dialogs a family's button may open.
struct DialogLine {
    SettingDialog dialog;
    // Receives the address of the first word it works on, inside the family's values, not the
    // start of the vector.
    bool (*run)(QWidget* parent, uint32_t* words);
};
constexpr DialogLine kDialogs[] = {
    {SettingDialog::kVectorTables, RunVectorTablesDialog},
};

class ProcsettingsPage : public SheetPage {
public:
    explicit ProcsettingsPage(SheetEnv* env) : SheetPage(env) {
        setObjectName(QStringLiteral("procsettingsPage"));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QStringLiteral("Change the settings for processor:"), this));
        driverLabel_ = new QLabel(this);
        QFont bold = driverLabel_->font();
        bold.setBold(true);
        driverLabel_->setFont(bold);
        layout->addWidget(driverLabel_);
        nothing_ = new QLabel(QStringLiteral("There are no settings for this processor"), this);
        layout->addWidget(nothing_);

        addressGroup_ = new QGroupBox(this);
        addressGroup_->setObjectName(QStringLiteral("addressGroup"));
        auto* a = new QGridLayout(addressGroup_);
        addressText_ = new QLabel(addressGroup_);
        addressText_->setWordWrap(true);
        address_ = new QLineEdit(addressGroup_);
        address_->setObjectName(QStringLiteral("address"));
        a->addWidget(addressText_, 0, 0, 1, 2);
        auto* addressLabel = new QLabel(QStringLiteral("&Address (hexadecimal):"), addressGroup_);
        addressLabel->setBuddy(address_);
        a->addWidget(addressLabel, 1, 0);
        a->addWidget(address_, 1, 1);
        layout->addWidget(addressGroup_);

        description_ = new QLabel(this);
        description_->setWordWrap(true);
        layout->addWidget(description_);
        resetGroup_ = new QGroupBox(QStringLiteral("Reset system on startup"), this);
        resetGroup_->setObjectName(QStringLiteral("resetGroup"));
        auto* r = new QVBoxLayout(resetGroup_);
        resetAndStop_ = new QCheckBox(QStringLiteral("&Reset system on startup"), resetGroup_);
        r->addWidget(resetAndStop_);
        layout->addWidget(resetGroup_);
        layout->addStretch(1);
        layout_ = layout;

        // The query is called with 0, 1, 2 and so on until it returns null, so the first null ends
        // the registered families.
        const FamilySettingsQuery registered = env->services->familySettings;
        for (size_t i = 0; registered != nullptr && registered(i) != nullptr; ++i)
            values_.families.push_back({registered(i), FamilyDefaults(registered(i))});
        // With one processor the values start from the context and then live in values_ for as
        // long as the page does. In multiprocessor mode they belong to a processor's block, and
        // InitPage reads them from there.
        if (!env->Multiprocessor()) {
            WinRDIConfigContext* c = env->context;
            WinRDIConfig_GetCleanCodeAddress(c, &values_.cleanCode);
            WinRDIConfig_GetCleanDataAddress(c, &values_.cleanData);
            WinRDIConfig_GetResetAndStopOnStartupSetting(c, &values_.resetAndStop);
            for (FamilyValues& f : values_.families) WinRDIConfig_GetFamilySettings(c, *f.family, f.values.data());
        }
        InitPage();
    }

    QString Caption() const override { return QStringLiteral("Processor Settings"); }
    int DialogId() const override { return kTabProcsettings; }

    // The driver and block are fetched again on each visit because the choice may have changed on
    // another tab. With no current processor both become null, which InitPage and Save accept.
    void Activate() override {
        if (env_->Multiprocessor()) {
            Processor* p = env_->sheet->CurrentProcessor();
            driver_ = p != nullptr ? p->driver : nullptr;
            block_ = p != nullptr ? p->block : nullptr;
        } else {
            driver_ = env_->sheet->CurrentDriver();
            block_ = env_->Root();
        }
        InitPage();
    }
    // The controls are read first, so an invalid address keeps the user here. In multiprocessor
    // mode the values are saved at once, since the next visit reads them from a block again; with
    // one processor they wait in values_ for Apply. Clearing kind_ marks the controls as already
    // read, so ReadControls takes nothing more from them until InitPage runs.
    bool Leave() override {
        if (!ReadControls()) return Refuse();
        if (env_->Multiprocessor()) Save();
        kind_ = 0;
        return true;
    }
    bool Apply() override {
        // A hidden page is not read again, because Leave has already taken its values. If reading
        // fails, the page is brought forward before the message appears, so the user sees the
        // field it names.
        if (active && !ReadControls()) {
            env_->sheet->ShowPage(DialogId());
            return Refuse();
        }
        // A page that was never activated has no block yet, and without this Save would return
        // having written nothing.
        if (!env_->Multiprocessor() && block_ == nullptr) block_ = env_->Root();
        // In multiprocessor mode a page that isn't active has already saved to its processor's
        // block in Leave.
        if (!env_->Multiprocessor() || active) Save();
        env_->sheet->SetSheetResult(1);
        return true;
    }
    // The old processor's controls must be read and saved while driver_ and block_ still point to
    // it. Changing them first would store its values in the next processor's block. A false result
    // means that an invalid address stopped the switch and nothing was changed over.
    bool SwitchProcessor(Processor* next) override {
        if (!active || next == nullptr) return true;
        if (kind_ != 0) {
            if (!ReadControls()) return Refuse();
            Save();
        }
        driver_ = next->driver;
        block_ = next->block;
        InitPage();
        return true;
    }

private:
    // String 46, followed by the field that holds the invalid address.
    bool Refuse() {
        QString text = QString::fromUtf8(SheetString(46));
        if (!badField_.isEmpty()) text += QStringLiteral(":\n%1").arg(badField_);
        env_->sheet->ErrorBox(text);
        return false;
    }

    // The arg call applies only to the appended sentence, so a percent sign or placeholder inside
    // the text itself is left alone.
    QString Described(const QString& text, uint32_t def) const {
        return text + QStringLiteral(" The default is %1.").arg(HexAddress(def));
    }
    QString Described(int stringId, uint32_t def) const { return Described(env_->sheet->Text(stringId), def); }

    // The values the page keeps of a family's settings, made (from the context's settings, or
    // the block's in multiprocessor mode) for a family it meets first through a driver.
    FamilyValues& ValuesOf(const FamilySettings* family) {
        // The returned reference points into a vector that grows when a new family is met, so it
        // holds only until then. Callers look the family up again instead of storing the
        // reference.
        for (FamilyValues& f : values_.families) {
            if (f.family == family) return f;
        }
        FamilyValues& f = values_.families.emplace_back(FamilyValues{family, FamilyDefaults(family)});
        if (env_->Multiprocessor())
            FamilySettings_Read(block_, *family, f.values.data());
        else
            WinRDIConfig_GetFamilySettings(env_->context, *family, f.values.data());
        return f;
    }

    // The group of a family's settings (made when the page first shows it, below the address).
    FamilyGroup* GroupOf(const FamilySettings* family) {
        // Groups are made once per family and then reused. Putting one in the layout makes it a
        // child of the page, so groups_ holds plain pointers and deletes nothing.
        for (FamilyGroup* g : groups_) {
            if (g->Family() == family) return g;
        }
        auto* group = new FamilyGroup(
            this, family, [this, family](SettingDialog dialog, size_t setting) { RunDialog(family, dialog, setting); });
        layout_->insertWidget(layout_->indexOf(addressGroup_) + 1, group);
        groups_.push_back(group);
        return group;
    }

    // The dialog works directly on the kept values, from the word of the setting whose button was
    // pressed. An index past the end, or a dialog without a line in kDialogs, does nothing.
    void RunDialog(const FamilySettings* family, SettingDialog dialog, size_t setting) {
        std::vector<uint32_t>& values = ValuesOf(family).values;
        for (const DialogLine& line : kDialogs) {
            if (line.dialog == dialog && setting < values.size()) line.run(this, values.data() + setting);
        }
    }

    // Relies on kind_ already holding the family bit, or even the right group stays hidden. A null
    // family hides the groups made so far and leaves the description alone.
    void ShowFamily(const FamilySettings* family) {
        shown_ = family != nullptr ? GroupOf(family) : nullptr;
        for (FamilyGroup* g : groups_) g->setVisible(g == shown_ && (kind_ & kShowFamily) != 0);
        if (shown_ == nullptr) return;
        shown_->Show(ValuesOf(family).values);
        QString text = QString::fromUtf8(family->description != nullptr ? family->description : "");
        description_->setText(
            Described(text.replace(QStringLiteral("%s"), env_->ProductName()), shown_->FirstAddressDefault()));
    }

    void InitPage() {
        // This overwrites the values in memory with the block's, so pending edits have to be saved
        // before InitPage is called, as SwitchProcessor and Leave do.
        if (env_->Multiprocessor()) ReadBlock(block_, &values_);
        driverLabel_->setText(
            driver_ != nullptr
                ? QStringLiteral("%1 on TAP %2").arg(QString::fromUtf8(driver_->name), QString::number(driver_->tap))
                : QString());
        kind_ = 0;
        const DriverTypeFacts type = env_->DriverType(driver_ != nullptr ? driver_->type : 0);
        // Both addresses share one group and one edit, and clean data wins: the clean-code
        // question is asked only for a driver type without it. CleanDataShown repeats this test
        // later to tell which address the edit holds.
        if (type.cleanData) {
            addressGroup_->setTitle(QString::fromUtf8(SheetString(40)));
            addressText_->setText(Described(41, kDefaultCleanData));
            address_->setText(HexAddress(values_.cleanData));
            kind_ = kShowAddress;
        } else if (NeedsCleanCode()) {
            addressGroup_->setTitle(QString::fromUtf8(SheetString(42)));
            addressText_->setText(Described(45, kDefaultCleanCode));
            address_->setText(HexAddress(values_.cleanCode));
            kind_ = kShowAddress;
        }
        // The bits are set before ShowFamily, which reads them to decide whether the group is
        // visible.
        if (type.settings != nullptr) kind_ |= kShowFamily | kShowText;
        ShowFamily(type.settings);
        // Comes after ShowFamily because both write the same description label; for a driver with
        // family settings and reset, the reset text is the one that remains.
        if (type.resetAndStop) {
            // The reset group: at the top when it is the only one, else below the address.
            description_->setText(env_->sheet->Text(48));
            resetAndStop_->setChecked(values_.resetAndStop != 0);
            kind_ |= kShowReset | kShowText;
        }
        nothing_->setVisible(kind_ == 0);
        addressGroup_->setVisible((kind_ & kShowAddress) != 0);
        resetGroup_->setVisible((kind_ & kShowReset) != 0);
        description_->setVisible((kind_ & kShowText) != 0);
    }

    // The service is optional; without it, or without a driver, no clean-code address is offered.
    bool NeedsCleanCode() const {
        const ConfigSheetServices* services = env_->services;
        return driver_ != nullptr && services->driverNeedsCleanCode != nullptr &&
               services->driverNeedsCleanCode(driver_) != 0;
    }

    // Reads the controls into the values; an invalid address leaves them and names its field
    // (badField_) and gives its edit the focus.
    bool ReadControls() {
        badField_.clear();
        std::vector<uint32_t> family;
        if ((kind_ & kShowFamily) != 0 && shown_ != nullptr) {
            // Reading starts from a copy of the kept values, so words that the group's controls
            // don't overwrite, such as those a dialog has set, keep their value.
            family = ValuesOf(shown_->Family()).values;
            QLineEdit* bad = nullptr;
            QString field;
            if (!shown_->Read(&family, &bad, &field)) return Invalid(bad, field);
        }
        const bool cleanData = (kind_ & kShowAddress) != 0 && CleanDataShown();
        uint32_t data = values_.cleanData;
        if (cleanData && !ParseHexEdit(address_, &data)) return Invalid(address_, addressGroup_->title());
        // Reached only once the family's fields and the clean-data address have parsed; until then
        // they sit in locals, and a refusal leaves the kept ones as they were.
        if (!family.empty()) ValuesOf(shown_->Family()).values = family;
        values_.cleanData = data;
        if ((kind_ & kShowReset) != 0) values_.resetAndStop = resetAndStop_->isChecked() ? 1 : 0;
        if ((kind_ & kShowAddress) != 0 && !cleanData) {
            uint32_t code = 0;
            // The clean-code address must be a multiple of 4: 50 (hexadecimal, 80) is accepted,
            // while 52 (82, remainder 2) is refused. Clean data has no such condition.
            if (!ParseHexEdit(address_, &code) || code % 4 != 0) return Invalid(address_, addressGroup_->title());
            values_.cleanCode = code;
        }
        return true;
    }

    bool CleanDataShown() const { return env_->DriverType(driver_ != nullptr ? driver_->type : 0).cleanData; }

    // Returns false so that ReadControls can return the call directly. The message itself comes
    // from Refuse, after the field's name has been stored here.
    bool Invalid(QLineEdit* edit, const QString& field) {
        badField_ = field;
        edit->setFocus();
        edit->selectAll();
        return false;
    }

    // Writes the values of every known family and both addresses, whatever the driver shows, so
    // settings for another driver survive a change of driver.
    void Save() {
        if (block_ == nullptr) return;
        ToolConf_UpdateTyped(block_, "Polyprobe_CleanCodeAddr", tc_unsigned | tc_replace, values_.cleanCode);
        ToolConf_UpdateTyped(block_, "Polyprobe_CleanDataAddr", tc_unsigned | tc_replace, values_.cleanData);
        ToolConf_UpdateTagged(block_, "Polyprobe_ResetAndStopOnStartup", values_.resetAndStop != 0 ? "TRUE" : "FALSE");
        for (const FamilyValues& f : values_.families) FamilySettings_Write(block_, *f.family, f.values.data());
    }

    Values values_;
    DriverListEntry* driver_ = nullptr;
    toolconf block_ = nullptr;
    // What InitPage last put on show, as kShow bits; 0 when nothing applies or after Leave has
    // read the controls.
    int kind_ = 0;
    QString badField_;
    QLabel* driverLabel_;
    QLabel* nothing_;
    QGroupBox* addressGroup_;
    QLabel* addressText_;
    QLineEdit* address_;
    QVBoxLayout* layout_;
    std::vector<FamilyGroup*> groups_;
    FamilyGroup* shown_ = nullptr;
    QLabel* description_;
    QGroupBox* resetGroup_;
    QCheckBox* resetAndStop_;
};

}  // namespace

SheetPage* MakeProcsettingsPage(SheetEnv* env) { return new ProcsettingsPage(env); }

}  // namespace configsheet
