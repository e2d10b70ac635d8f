// The Advanced tab: byte order, read-ahead cache, software breakpoints, start-up warnings and
// the RDI version offered to the debugger ("Polyprobe_DLL_Settings" and "BYTESEX").
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// Shows the debugger settings and packs them into one word of flag bits plus a byte order. The
// constructor reads the stored values into the controls, and Apply writes them back, in one of two
// ways. With a single processor the flags, the chosen RDI version and the byte order go to the
// root block. In multiprocessor mode the flags go to every processor's block, while the byte order
// belongs to the processor in byteOrderBlock_ and must be written there before the page turns to
// another one.
constexpr uint32_t kCacheOff = 1;
// Apply sets at most one of the two version bits; neither of them set means Automatic.
constexpr uint32_t kChooseRdi150 = 2;
constexpr uint32_t kChooseRdi151 = 4;
constexpr uint32_t kWarningsOff = 16;
constexpr uint32_t kNoSoftwareBreakpoints = 32;

QString VersionName(int version) {
    return version == 150   ? QStringLiteral("RDI 1.5")
           : version == 151 ? QStringLiteral("RDI 1.5.1")
                            : QStringLiteral("UNKNOWN");
}

class AdvancedPage : public SheetPage {
public:
    explicit AdvancedPage(SheetEnv* env) : SheetPage(env) {
        setObjectName(QStringLiteral("advancedPage"));
        auto* layout = new QVBoxLayout(this);
        auto* target = new QGroupBox(QStringLiteral("Target Settings"), this);
        auto* t = new QVBoxLayout(target);
        little_ = new QRadioButton(QStringLiteral("&Little-endian"), target);
        big_ = new QRadioButton(QStringLiteral("&Big-endian"), target);
        noSw_ = new QCheckBox(QStringLiteral("Never use &software breakpoints"), target);
        t->addWidget(little_);
        t->addWidget(big_);
        t->addWidget(noSw_);
        layout->addWidget(target);
        auto* cacheGroup = new QGroupBox(QStringLiteral("Read-ahead Cache"), this);
        auto* c = new QVBoxLayout(cacheGroup);
        auto* cacheText = new QLabel(QStringLiteral("The read-ahead cache improves the performance of your debugger "
                                                    "by caching recently-read memory."),
                                     cacheGroup);
        cacheText->setWordWrap(true);
        cache_ = new QCheckBox(QStringLiteral("Start-up with &cache enabled"), cacheGroup);
        c->addWidget(cacheText);
        c->addWidget(cache_);
        layout->addWidget(cacheGroup);
        auto* rdi = new QGroupBox(QStringLiteral("Debugger Interface Settings"), this);
        auto* r = new QVBoxLayout(rdi);
        auto* rdiText = new QLabel(QStringLiteral("You can select the interface used to communicate with the debugger. "
                                                  "Select Automatic for Tarn debuggers."),
                                   rdi);
        rdiText->setWordWrap(true);
        r->addWidget(rdiText);
        // The button ids are the version numbers themselves, with 0 for Automatic, so a clicked id
        // can be kept in chosen_ as it is.
        versions_ = new QButtonGroup(this);
        const std::pair<const char*, int> choices[] = {{"A&utomatic", 0}, {"RDI &1.5", 150}, {"RDI 1.&5.1", 151}};
        for (const auto& [label, id] : choices) {
            auto* button = new QRadioButton(QString::fromUtf8(label), rdi);
            versions_->addButton(button, id);
            r->addWidget(button);
        }
        r->addWidget(new QLabel(QStringLiteral("Currently using:"), rdi));
        current_ = new QLineEdit(rdi);
        SetReadOnly(current_, true);
        r->addWidget(current_);
        warnings_ = new QCheckBox(QStringLiteral("&Report non-fatal errors on startup"), rdi);
        r->addWidget(warnings_);
        layout->addWidget(rdi);
        layout->addStretch(1);

        hostVersion_ = env->HostRdiVersion();
        current_->setText(VersionName(hostVersion_));
        int chosen = 0;
        // A failed read counts as Automatic, whatever the call left in the variable.
        if (WinRDIConfig_GetRDIVersion(env->context, &chosen) != 0) chosen = 0;
        chosen_ = chosen;
        int override = env->services->registryVersionOverride();
        bool fixed = override != 0 || env->Multiprocessor();
        // An override decides which button is checked, then multiprocessor mode, which shows
        // Automatic, and only then the stored choice. In the first two cases the buttons are
        // disabled as well, so chosen_ keeps the stored value.
        versions_->button(override != 0 ? override : env->Multiprocessor() ? 0 : chosen_)->setChecked(true);
        for (QAbstractButton* b : versions_->buttons()) b->setEnabled(!fixed);
        // Automatic follows the host: with 0 stored and a host version of 150 the byte order is
        // disabled, with 151 stored and the same host it stays enabled unless the override is 150.
        bool byteOrderOff = override == 150 || chosen_ == 150 || (chosen_ == 0 && hostVersion_ == 150);
        little_->setEnabled(!byteOrderOff);
        big_->setEnabled(!byteOrderOff);
        // The value set before each of these calls is what the box shows if the call leaves it
        // untouched.
        int flag = 1;
        WinRDIConfig_GetCacheSetting(env->context, &flag);
        cache_->setChecked(flag != 0);
        flag = 1;
        WinRDIConfig_GetWarningsOnStartupSetting(env->context, &flag);
        warnings_->setChecked(flag != 0);
        flag = 0;
        WinRDIConfig_CantSetSWBpts(env->context, &flag);
        noSw_->setChecked(flag != 0);
        // In multiprocessor mode neither button is checked yet; Activate takes the byte order from
        // the current processor's block.
        if (!env->Multiprocessor()) {
            uint8_t littleEndian = 1;
            WinRDIConfig_GetByteSex(env->context, &littleEndian);
            (littleEndian != 0 ? little_ : big_)->setChecked(true);
        }
        // idClicked reports the user's clicks but not setChecked, which is why the constructor
        // works out the enabled state itself above.
        connect(versions_, &QButtonGroup::idClicked, this, [this](int id) {
            chosen_ = id;
            bool off = id == 150 || (id == 0 && hostVersion_ == 150);
            little_->setEnabled(!off);
            big_->setEnabled(!off);
        });
    }

    QString Caption() const override { return QStringLiteral("Advanced"); }
    int DialogId() const override { return kTabAdvanced; }

    void Activate() override {
        if (!env_->Multiprocessor()) return;
        Processor* p = env_->sheet->CurrentProcessor();
        byteOrderBlock_ = p != nullptr ? p->block : nullptr;
        UpdateByteSexButtons();
    }
    bool Leave() override {
        if (env_->Multiprocessor()) WriteByteSex();
        return true;
    }
    bool SwitchProcessor(Processor* next) override {
        // While the page is not active there is nothing to carry over, since Activate asks the
        // sheet for the current processor.
        if (!active || next == nullptr) return true;
        // The buttons still show the old processor's byte order, so it has to be written before
        // byteOrderBlock_ changes; the other way round it would land in the next processor's
        // block.
        WriteByteSex();
        byteOrderBlock_ = next->block;
        UpdateByteSexButtons();
        return true;
    }
    // Without a block WriteByteSex does nothing, so a later call cannot store the abandoned
    // choice.
    void Cancel() override { byteOrderBlock_ = nullptr; }
    bool Apply() override {
        // The cache and warnings bits mean "off" and are set when their boxes are clear. Cache
        // clear, warnings checked and software breakpoints never used give 1 + 0 + 32 = 33.
        uint32_t bits = (cache_->isChecked() ? 0 : kCacheOff) | (warnings_->isChecked() ? 0 : kWarningsOff) |
                        (noSw_->isChecked() ? kNoSoftwareBreakpoints : 0);
        if (env_->Multiprocessor()) {
            if (active) WriteByteSex();
            // This mode stores the flags as decimal text, "33" in the example above, and without
            // version bits, as the version choice is disabled here.
            QByteArray text = QByteArray::number(bits);
            for (const Processor& p : env_->sheet->Processors())
                ToolConf_UpdateTagged(p.block, "Polyprobe_DLL_Settings", text.constData());
        } else if (toolconf root = env_->Root(); root != nullptr) {
            if (hostVersion_ == 151) ToolConf_UpdateTagged(root, "BYTESEX", little_->isChecked() ? "Little" : "Big");
            // Uses chosen_ and not the checked button, so a version forced by the override is not
            // stored as the user's choice. With RDI 1.5.1 chosen, 33 becomes 33 + 4 = 37.
            bits |= chosen_ == 150 ? kChooseRdi150 : chosen_ == 151 ? kChooseRdi151 : 0;
            ToolConf_UpdateTyped(root, "Polyprobe_DLL_Settings", tc_unsigned | tc_replace, bits);
        }
        env_->sheet->SetSheetResult(1);
        return true;
    }

private:
    void UpdateByteSexButtons() {
        little_->setEnabled(byteOrderBlock_ != nullptr);
        big_->setEnabled(byteOrderBlock_ != nullptr);
        if (byteOrderBlock_ == nullptr) return;
        const char* value = ToolConf_FlatLookup(byteOrderBlock_, "BYTESEX");
        // Only the first letter counts, in either case; a missing value is taken as little-endian.
        bool bigEndian = value != nullptr && (value[0] == 'B' || value[0] == 'b');
        (bigEndian ? big_ : little_)->setChecked(true);
    }
    void WriteByteSex() {
        if (byteOrderBlock_ != nullptr)
            ToolConf_UpdateTagged(byteOrderBlock_, "BYTESEX", little_->isChecked() ? "Little" : "Big");
    }

    int hostVersion_ = 0;
    int chosen_ = 0;
    // The block the two byte order buttons stand for in multiprocessor mode. Null means no
    // processor: the buttons are disabled and nothing is written.
    toolconf byteOrderBlock_ = nullptr;
    QRadioButton* little_;
    QRadioButton* big_;
    QCheckBox* noSw_;
    QCheckBox* cache_;
    QCheckBox* warnings_;
    QButtonGroup* versions_;
    QLineEdit* current_;
};

}  // namespace

SheetPage* MakeAdvancedPage(SheetEnv* env) { return new AdvancedPage(env); }

}  // namespace configsheet
