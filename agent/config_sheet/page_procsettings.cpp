// The Processor settings tab: cache-clean addresses, the Vireo debug handler's options and
// the reset on start-up, each group shown only for the drivers it applies to.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// What the page shows (bits of the page kind).
constexpr int kShowAddress = 1;
constexpr int kShowHandler = 2;
constexpr int kShowReset = 4;
constexpr int kShowText = 8;
// The handler base is the start of the handler's 2 KB-aligned region.
constexpr uint32_t kHandlerAlignment = 0x800;
constexpr uint32_t kHandlerEntryOffset = 0x20;
constexpr uint32_t kDefaultCleanCode = 0x50;
constexpr uint32_t kDefaultCleanData = 0xE0000000u;
constexpr uint32_t kDefaultHandlerBase = 0xFF000000u;

struct Values {
    uint32_t cleanCode = kDefaultCleanCode;
    uint32_t cleanData = kDefaultCleanData;
    uint32_t handlerBase = kDefaultHandlerBase;
    int hotDebug = 1;
    int longReset = 0;
    int resetAndStop = 0;
    uint32_t onExit = 2;
    uint32_t vectors[kVireoVectorWords] = {};
};

uint32_t ReadAddressKey(toolconf block, const char* key, uint32_t def) {
    if (block == nullptr) return def;
    auto value = static_cast<uint32_t>(ToolConf_DLookupUInt(block, key, def));
    if (value != 0) return value;
    uint32_t hex = 0;
    const char* text = ToolConf_Lookup(block, key);
    return text != nullptr && TabProcsettings_ParseHex(text, &hex) ? hex : def;
}

Values ReadBlock(toolconf block) {
    Values v;
    v.cleanCode = ReadAddressKey(block, "Polyprobe_CleanCodeAddr", kDefaultCleanCode);
    v.cleanData = ReadAddressKey(block, "Polyprobe_CleanDataAddr", kDefaultCleanData);
    v.handlerBase = ReadAddressKey(block, "Polyprobe_HandlerBaseAddr", kDefaultHandlerBase);
    if (block != nullptr) {
        v.hotDebug = ToolConf_DLookupBool(block, "Polyprobe_VRHotPluggingEnabled", 1);
        v.resetAndStop = ToolConf_DLookupBool(block, "Polyprobe_ResetAndStopOnStartup", 0);
        v.onExit = static_cast<uint32_t>(ToolConf_DLookupUInt(block, "Polyprobe_VROnExitSetting", 2));
    }
    TabProcsettings_ReadLongReset(block, &v.longReset, nullptr);
    WinRDIVireo_GetVecOption(block, v.vectors);
    return v;
}

QString Hex(uint32_t value) {
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0')).toUpper().replace("0X", "0x");
}

bool ParseEdit(const QLineEdit* edit, uint32_t* value) {
    QByteArray text = edit->text().trimmed().left(15).toUtf8();
    return TabProcsettings_ParseHex(text.constData(), value) != 0;
}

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

        handlerGroup_ = new QGroupBox(QStringLiteral("Vireo debug handler options"), this);
        auto* h = new QGridLayout(handlerGroup_);
        handlerBase_ = new QLineEdit(handlerGroup_);
        handlerBase_->setObjectName(QStringLiteral("handlerBase"));
        hotDebug_ = new QCheckBox(QStringLiteral("Ho&t-debug enabled"), handlerGroup_);
        longReset_ = new QCheckBox(QStringLiteral("Hold &reset longer when connecting"), handlerGroup_);
        flush_ = new QCheckBox(QStringLiteral("&Flush debug handler cache if running on exit"), handlerGroup_);
        mode_ = new QComboBox(handlerGroup_);
        vectorsButton_ = new QPushButton(QStringLiteral("Configure &vectors..."), handlerGroup_);
        vectorsButton_->setObjectName(QStringLiteral("configureVectors"));
        auto* baseLabel = new QLabel(QStringLiteral("&Debug handler address:"), handlerGroup_);
        baseLabel->setBuddy(handlerBase_);
        h->addWidget(baseLabel, 0, 0);
        h->addWidget(handlerBase_, 0, 1, 1, 2);
        h->addWidget(hotDebug_, 1, 0, 1, 3);
        h->addWidget(longReset_, 2, 0, 1, 3);
        h->addWidget(flush_, 3, 0, 1, 3);
        h->addWidget(new QLabel(QStringLiteral("Leave processor in"), handlerGroup_), 4, 0);
        h->addWidget(mode_, 4, 1);
        h->addWidget(new QLabel(QStringLiteral("mode on exit"), handlerGroup_), 4, 2);
        h->addWidget(vectorsButton_, 5, 0, 1, 3);
        layout->addWidget(handlerGroup_);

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
        connect(vectorsButton_, &QPushButton::clicked, this, [this] {
            VireoVectorDialog dialog(this, values_.vectors);
            if (dialog.exec() == QDialog::Accepted) dialog.Result(values_.vectors);
        });

        if (!env->Multiprocessor()) {
            WinRDIConfigContext* c = env->context;
            WinRDIConfig_GetCleanCodeAddress(c, &values_.cleanCode);
            WinRDIConfig_GetCleanDataAddress(c, &values_.cleanData);
            WinRDIConfig_GetHandlerBaseAddress(c, &values_.handlerBase);
            WinRDIConfig_GetHandlerHotPluggingEnabled(c, &values_.hotDebug);
            WinRDIConfig_GetResetAndStopOnStartupSetting(c, &values_.resetAndStop);
            WinRDIConfig_GetVireoOnExitSetting(c, &values_.onExit);
            WinRDIConfig_GetVireoResetTimes(c, &values_.longReset, nullptr);
            WinRDIConfig_GetVireoVecOption(c, values_.vectors);
        }
        InitPage();
    }

    QString Caption() const override { return QStringLiteral("Processor Settings"); }
    int DialogId() const override { return kTabProcsettings; }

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
    bool Leave() override {
        if (!ReadControls()) return Refuse();
        if (env_->Multiprocessor()) Save();
        kind_ = 0;
        return true;
    }
    bool Apply() override {
        if (active && !ReadControls()) {
            env_->sheet->ShowPage(DialogId());
            return Refuse();
        }
        if (!env_->Multiprocessor() && block_ == nullptr) block_ = env_->Root();
        if (!env_->Multiprocessor() || active) Save();
        env_->sheet->SetSheetResult(1);
        return true;
    }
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

    QString Described(int stringId, uint32_t def) const {
        return env_->sheet->Text(stringId) + QStringLiteral(" The default is %1.").arg(Hex(def));
    }

    void InitPage() {
        if (env_->Multiprocessor()) values_ = ReadBlock(block_);
        driverLabel_->setText(
            driver_ != nullptr
                ? QStringLiteral("%1 on TAP %2").arg(QString::fromUtf8(driver_->name), QString::number(driver_->tap))
                : QString());
        kind_ = 0;
        const DriverTypeFacts type = env_->DriverType(driver_ != nullptr ? driver_->type : 0);
        if (type.debugHandler) {
            addressGroup_->setTitle(QString::fromUtf8(SheetString(40)));
            addressText_->setText(Described(41, kDefaultCleanData));
            address_->setText(Hex(values_.cleanData));
            description_->setText(Described(47, kDefaultHandlerBase));
            handlerBase_->setText(Hex(values_.handlerBase));
            hotDebug_->setChecked(values_.hotDebug != 0);
            longReset_->setChecked(values_.longReset != 0);
            flush_->setChecked((values_.onExit & 2) == 0);
            mode_->clear();
            mode_->addItems({QStringLiteral("HALT"), QStringLiteral("MONITOR")});
            mode_->setCurrentIndex((values_.onExit & 1) != 0 ? 1 : 0);
            kind_ = kShowAddress | kShowHandler | kShowText;
        } else if (NeedsCleanCode()) {
            addressGroup_->setTitle(QString::fromUtf8(SheetString(42)));
            addressText_->setText(Described(45, kDefaultCleanCode));
            address_->setText(Hex(values_.cleanCode));
            kind_ = kShowAddress;
        }
        if (type.resetAndStop) {
            // The reset group: at the top when it is the only one, else below the address.
            description_->setText(env_->sheet->Text(48));
            resetAndStop_->setChecked(values_.resetAndStop != 0);
            kind_ |= kShowReset | kShowText;
        }
        nothing_->setVisible(kind_ == 0);
        addressGroup_->setVisible((kind_ & kShowAddress) != 0);
        handlerGroup_->setVisible((kind_ & kShowHandler) != 0);
        resetGroup_->setVisible((kind_ & kShowReset) != 0);
        description_->setVisible((kind_ & kShowText) != 0);
    }

    bool NeedsCleanCode() const {
        const ConfigSheetServices* services = env_->services;
        return driver_ != nullptr && services->driverNeedsCleanCode != nullptr &&
               services->driverNeedsCleanCode(driver_) != 0;
    }

    // The Vireo driver's own check of the handler's place against the vector settings (the
    // handler's entry is its base plus 0x20); without it only the 2 KB alignment is checked.
    bool HandlerBaseAccepted(uint32_t base) const {
        if (base % kHandlerAlignment != 0) return false;
        const ConfigSheetServices* services = env_->services;
        return services->checkHandlerEntry == nullptr ||
               services->checkHandlerEntry(base + kHandlerEntryOffset, values_.vectors) == 0;
    }

    // Reads the controls into the values; an invalid address leaves them and names its field
    // (badField_) and gives its edit the focus.
    bool ReadControls() {
        badField_.clear();
        if ((kind_ & kShowHandler) != 0) {
            values_.hotDebug = hotDebug_->isChecked() ? 1 : 0;
            values_.longReset = longReset_->isChecked() ? 1 : 0;
            values_.onExit = (mode_->currentIndex() == 1 ? 1u : 0u) | (flush_->isChecked() ? 0u : 2u);
            uint32_t base = 0, data = 0;
            if (!ParseEdit(handlerBase_, &base) || !HandlerBaseAccepted(base))
                return Invalid(handlerBase_, QStringLiteral("Debug handler address"));
            if (!ParseEdit(address_, &data)) return Invalid(address_, addressGroup_->title());
            values_.handlerBase = base;
            values_.cleanData = data;
        }
        if ((kind_ & kShowReset) != 0) values_.resetAndStop = resetAndStop_->isChecked() ? 1 : 0;
        if ((kind_ & kShowAddress) != 0 && (kind_ & kShowHandler) == 0) {
            uint32_t code = 0;
            if (!ParseEdit(address_, &code) || code % 4 != 0) return Invalid(address_, addressGroup_->title());
            values_.cleanCode = code;
        }
        return true;
    }

    bool Invalid(QLineEdit* edit, const QString& field) {
        badField_ = field;
        edit->setFocus();
        edit->selectAll();
        return false;
    }

    void Save() {
        if (block_ == nullptr) return;
        auto number = [this](const char* key, uint32_t value) {
            ToolConf_UpdateTyped(block_, key, tc_unsigned | tc_replace, value);
        };
        auto flag = [this](const char* key, int value) {
            ToolConf_UpdateTagged(block_, key, value != 0 ? "TRUE" : "FALSE");
        };
        number("Polyprobe_CleanCodeAddr", values_.cleanCode);
        number("Polyprobe_CleanDataAddr", values_.cleanData);
        number("Polyprobe_HandlerBaseAddr", values_.handlerBase);
        number("Polyprobe_VROnExitSetting", values_.onExit);
        flag("Polyprobe_ResetAndStopOnStartup", values_.resetAndStop);
        flag("Polyprobe_VRHotPluggingEnabled", values_.hotDebug);
        flag("Polyprobe_VRLongResetEnabled", values_.longReset);
        WinRDIVireo_SaveSettingsToToolconf(block_, values_.vectors);
    }

    Values values_;
    DriverListEntry* driver_ = nullptr;
    toolconf block_ = nullptr;
    int kind_ = 0;
    QString badField_;
    QLabel* driverLabel_;
    QLabel* nothing_;
    QGroupBox* addressGroup_;
    QLabel* addressText_;
    QLineEdit* address_;
    QGroupBox* handlerGroup_;
    QLineEdit* handlerBase_;
    QCheckBox* hotDebug_;
    QCheckBox* longReset_;
    QCheckBox* flush_;
    QComboBox* mode_;
    QPushButton* vectorsButton_;
    QLabel* description_;
    QGroupBox* resetGroup_;
    QCheckBox* resetAndStop_;
};

}  // namespace

SheetPage* MakeProcsettingsPage(SheetEnv* env) { return new ProcsettingsPage(env); }

}  // namespace configsheet
