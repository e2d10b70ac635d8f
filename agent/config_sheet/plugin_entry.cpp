// The plug-in's one export: shows the sheet on the host's thread and returns its result.
#include <QApplication>
#include <cstdlib>

#include "agent/config_sheet/pages.h"
#include "agent/config_sheet/sheet.h"

namespace {
// The version mark the About tab reads.
[[gnu::used]] const char kVersionMark[] =
    "@(#)Polyprobe-version " POLYPROBE_VERSION_TEXT "\tPolyprobe configuration sheet";

bool DisplayAvailable() {
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

QApplication* Application() {
    if (QCoreApplication::instance() != nullptr) return qobject_cast<QApplication*>(QCoreApplication::instance());
    // The host has no Qt of its own: the sheet keeps one application for the process, with the
    // command line Qt refers to for the application's life.
    struct Edge {
        int argc = 1;
        char name[10] = "polyprobe";
        char* argv[2] = {name, nullptr};
        QApplication app{argc, argv};
    };
    // The plug-in's edge: Qt allows one application object per process.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static auto* edge = new Edge;
    return &edge->app;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int PolyprobeConfigSheet_Show(const ConfigSheetServices* services,
                                                                                WinRDIConfigContext* context,
                                                                                const char* caption) {
    if (services == nullptr || context == nullptr || services->abi != kConfigSheetAbi ||
        services->contextSize != sizeof(WinRDIConfigContext))
        return -1;
    if (!DisplayAvailable()) return -1;
    if (Application() == nullptr) return -1;
    const QString product =
        QString::fromUtf8(services->host.productName != nullptr ? services->host.productName() : "");
    if (configsheet::NeedsWelcome(context)) {
        configsheet::WelcomeDialog welcome(nullptr, product.isEmpty() ? QStringLiteral("Polyprobe") : product);
        welcome.exec();
    }
    configsheet::ConfigSheet sheet(services, context, QString::fromUtf8(caption != nullptr ? caption : ""));
    sheet.BuildPages();
    sheet.exec();
    return sheet.SheetResult();
}
