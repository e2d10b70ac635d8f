/*
 * Holds the library-wide state between attach and detach and answers the agent core, the drivers
 * and the configuration code from it. DLL_Attach builds one DLL_State and publishes it in
 * g_DLLState; the accessors read that pointer on each call and fall back to fixed values while it
 * is null. The negotiated interface version decides how the debugger is spoken to: from 151 on
 * through its message callback, below that through a log and ready-made answers. Settings are read
 * through agentConfig, while the channel viewers run on dialogConfig. The core reaches these
 * functions through the LibraryHostServices object, and the drivers through function tables which
 * that object fills.
 */
#include "agent/core/edge/dll.h"
#include "agent/core/base/core_caps.h"

#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "agent/config/machine_settings.h"
#include "agent/config/winrdi_config.h"
#include "agent/config/winrdi_product.h"
#include "agent/core/base/agent_state.h"
#include "agent/drivers/registry.h"
#include "platform/clock.h"
#include "platform/debuglog.h"
#include "platform/settings.h"

// The agent's edge: the library's state between attach and detach.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
DLL_State* g_DLLState = nullptr;

namespace {

// These wrappers turn bool answers into the int results the configuration code's function table
// takes. They look at g_DLLState when called, so a call made while the first DLL_Initialise is
// still running gets the values for a library that is not attached, such as version 151.
int HostRdiVersion() { return DLL_GetCurrentRDIVersion(); }
int HostMultiprocessor() { return DLL_IsMultiprocessorModeEnabled() ? 1 : 0; }
int HostSupportsTrace() { return DLL_DoesDebuggerSupportTrace() ? 1 : 0; }
const char* HostProductName() { return DLL_GetProductName(); }
int HostIsViewerHost() { return DLL_DoesDebuggerOfferChannelViewers() ? 1 : 0; }
void* HostParentWindow() { return DLL_GetParentWindow(); }
int HostSupportsModules() { return DLL_DoesDebuggerSupportSDM() ? 1 : 0; }
const WinRDIConfigHost kConfigHost = {
    HostRdiVersion,   HostMultiprocessor, HostSupportsTrace,   HostProductName,
    HostIsViewerHost, HostParentWindow,   HostSupportsModules, DLL_GetControllerCapabilities};

// Sends a text to the host log (word 0) as one "%s" argument, so that the text is never
// taken as a format.
void HostLogText(const RDI_HostIF* hostif, const char* format, ...) {
    // Without a host interface or a print callback the text is dropped silently; callers need not
    // test for either.
    if (hostif == nullptr || hostif->dbgprint == nullptr) return;
    va_list ap;
    va_start(ap, format);
    hostif->dbgprint(hostif->dbgarg, format, ap);
    va_end(ap);
}

// The modeless box of RDI 1.50 hosts: only one at a time.
struct ModelessBox {
    bool shown = false;
    SyncStartCancelProc cancel = nullptr;
    void* arg = nullptr;
} g_modeless;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The agent's edge: whether the host's yield is running.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> g_yielding{false};

}  // namespace

// ---------------------------------------------------------------------------
// Attach and detach

DLL_State* DLL_Initialise(void* instance, const char* modulePath) {
    // Gives back either a complete state or null. Each failure path releases what was made before
    // it, so the caller has nothing to clean up.
    auto* state = new (std::nothrow) DLL_State{};
    if (state == nullptr) return nullptr;
    state->instance = instance;
    // In force until DLL_NegotiateRDIVersion replaces it. Message calls made before that therefore
    // take the host-callback route.
    state->currentVersion = 151;
    state->specifics = WinRDISpecifics_Initialise(DAD_DriverType, &state->driverFiles);
    // Nothing but the state itself exists at this point, so a plain delete is enough; from here on
    // DLL_Finalise does the cleaning up.
    if (state->specifics == nullptr) {
        delete state;
        return nullptr;
    }
    // Two separate configuration contexts are made over the same specifics, one for the dialog and
    // the channel viewers and one for the settings the agent reads. If the first fails, the second
    // is not tried.
    state->dialogConfig = WinRDIConfig_Initialise(state->specifics, modulePath, &kConfigHost);
    if (state->dialogConfig != nullptr)
        state->agentConfig = WinRDIConfig_Initialise(state->specifics, modulePath, &kConfigHost);
    if (state->dialogConfig == nullptr || state->agentConfig == nullptr) {
        // DLL_Finalise tests each pointer before releasing it, which is why it can take this
        // half-built state.
        DLL_Finalise(state);
        return nullptr;
    }
    // The channel viewers are given the library's instance.
    state->dialogConfig->instance = instance;
    state->agentConfig->instance = instance;
    state->productName = WinRDISpecifics_GetDefaultProductName(state->specifics, modulePath);
    char hostPath[1001];
    // readlink does not terminate the text, so the last byte of the buffer is kept free for that.
    ssize_t length = readlink("/proc/self/exe", hostPath, sizeof hostPath - 1);
    if (length > 0) {
        hostPath[length] = '\0';
        DLL_GetHostDetails(state, hostPath);
    } else {
        DLL_GetHostDetails(state, nullptr);
    }
    return state;
}

// The configurations go before the specifics they were made from, and the state that holds the
// pointers goes last. Null is accepted, so detaching without an attached library does nothing.
void DLL_Finalise(DLL_State* state) {
    if (state == nullptr) return;
    if (state->dialogConfig != nullptr) WinRDIConfig_Finalise(state->dialogConfig);
    if (state->agentConfig != nullptr) WinRDIConfig_Finalise(state->agentConfig);
    if (state->specifics != nullptr) WinRDISpecifics_Finalise(state->specifics);
    delete state;
}

// The driver source is handed over after the state exists, because it is given a pointer to the
// client inside that state. Detach before attaching again: the global pointer is simply
// overwritten.
bool DLL_Attach(void* instance, const char* modulePath, const ServerDriverSource* source) {
    g_DLLState = DLL_Initialise(instance, modulePath);
    if (g_DLLState != nullptr) WinRDISpecifics_SetDriverSource(g_DLLState->specifics, source, &g_DLLState->client);
    return g_DLLState != nullptr;
}

void DLL_Detach() {
    // The global pointer is cleared before the teardown starts, so an accessor called from within
    // DLL_Finalise finds no library instead of a half-released one.
    DLL_State* state = g_DLLState;
    g_DLLState = nullptr;
    DLL_Finalise(state);
}

void DLL_ProcessorConnected() {
    // Start, end and the server-lost notice all go to dialogConfig, so the viewers started here
    // are the ones later told or closed.
    if (g_DLLState != nullptr) WinRDIConfig_StartChannelViewers(g_DLLState->dialogConfig);
}

void DLL_ProcessorDisconnected() {
    if (g_DLLState != nullptr) WinRDIConfig_EndChannelViewers(g_DLLState->dialogConfig);
}

void DLL_ServerLost() {
    if (g_DLLState != nullptr)
        WinRDIConfig_NotifyChannelViewers(g_DLLState->dialogConfig,
                                          "The connection to the server has been lost: the program can no longer "
                                          "be reached.");
}

void DLL_GetHostDetails(DLL_State* state, const char* hostPath) {
    if (state == nullptr) return;
    // Both flags are cleared first, so that a missing path leaves the host marked unknown rather
    // than keeping earlier details. DLL_IsThisQview and the build checks then answer false.
    state->hostDetailsValid = 0;
    state->companionValid = 0;
    if (hostPath == nullptr || *hostPath == '\0') return;
    // The name follows the last separator found scanning back from the second-to-last character.
    size_t length = std::strlen(hostPath);
    const char* name = hostPath;
    // The signed index matters for a one-character path: it starts at -1, the loop is skipped and
    // the whole path is the name. For "/opt/qterm", 10 characters long, the scan starts at index 8
    // and stops at the slash at index 4, leaving "qterm".
    for (long i = static_cast<long>(length) - 2; i >= 0; --i) {
        if (hostPath[i] == '/' || hostPath[i] == '\\') {
            name = hostPath + i + 1;
            break;
        }
    }
    std::snprintf(state->hostName, sizeof state->hostName, "%s", name);
    // This build has no file query: size 0 and the date 2000-01-01 00:00.
    state->hostFileSize = 0;
    state->hostFileDate = DLL_SystemTime{2000, 1, 6, 1, 0, 0, 0, 0};
    state->hostDetailsValid = 1;
}

// ---------------------------------------------------------------------------
// Plain accessors

int DLL_NegotiateRDIVersion() {
    if (g_DLLState == nullptr) return 150;
    // A host that requested no version is treated as 150. The product's override is applied last
    // and wins over both: a request of 151 with an override of 150 ends as 150.
    g_DLLState->currentVersion = g_DLLState->requestedVersion != 0 ? g_DLLState->requestedVersion : 150;
    int override = WinRDISpecifics_GetVersionOverride(g_DLLState->specifics);
    if (override != 0) g_DLLState->currentVersion = override;
    return g_DLLState->currentVersion;
}

// The fallback here is 151, while negotiation without a library returns 150.
int DLL_GetCurrentRDIVersion() { return g_DLLState != nullptr ? g_DLLState->currentVersion : 151; }
void* DLL_GetParentWindow() { return g_DLLState != nullptr ? g_DLLState->parentWindow : nullptr; }
void* DLL_GetInstanceHandle() { return g_DLLState != nullptr ? g_DLLState->instance : nullptr; }
// The pointer is stored, not the text, so name must stay valid as long as the library may report
// it. Passing null brings back the built-in name.
void DLL_SetProductName(const char* name) {
    if (g_DLLState != nullptr) g_DLLState->productName = name;
}
const char* DLL_GetProductName() {
    return g_DLLState != nullptr && g_DLLState->productName != nullptr ? g_DLLState->productName : "Polyprobe";
}
WinRDI_ProgressFunc DLL_GetProgressFunc() { return g_DLLState != nullptr ? g_DLLState->progressFunc : nullptr; }
// Points into the library state, so the pointer must not be used after DLL_Detach.
WinRDI_ProgressInfo* DLL_GetProgressInfo() { return g_DLLState != nullptr ? &g_DLLState->progress : nullptr; }
uint32_t DLL_GetControllerCapabilities() { return g_DLLState != nullptr ? g_DLLState->controllerCapabilities : 0; }

// ---------------------------------------------------------------------------
// Host identification and capabilities

bool DLL_IsThisQview() {
    if (g_DLLState == nullptr || !g_DLLState->hostDetailsValid) return false;
    // The host is recognised by its file name alone, in any mix of upper and lower case.
    return strcasecmp(g_DLLState->hostName, "QVIEW.EXE") == 0 || strcasecmp(g_DLLState->hostName, "qterm") == 0;
}

// The two debugger builds with trace support are recognised by file size and date;
// this build cannot read either (the size is always 0), so neither ever matches.
bool DLL_IsQviewKRXBuild() {
    if (g_DLLState == nullptr || !g_DLLState->hostDetailsValid) return false;
    return strcasecmp(g_DLLState->hostName, "QVIEW.EXE") == 0 && g_DLLState->hostFileSize != 0 &&
           g_DLLState->hostFileSize == 0x1A0A00u;
}
bool DLL_IsQviewTraceBuild() {
    if (g_DLLState == nullptr || !g_DLLState->hostDetailsValid) return false;
    return strcasecmp(g_DLLState->hostName, "QVIEW.EXE") == 0 && g_DLLState->hostFileSize != 0 &&
           g_DLLState->hostFileSize == 0x1B2C00u;
}

bool DLL_DoesDebuggerSupportKRX() {
    // The version is tested first, so capability bits announced by an older host do not count. The
    // trace and SDM questions below apply the same floor.
    if (DLL_GetCurrentRDIVersion() < 151) return false;
    return (DLL_GetControllerCapabilities() & RDICapability_KRXTrace) != 0 || DLL_IsQviewKRXBuild();
}
bool DLL_DoesDebuggerSupportTrace() {
    if (DLL_GetCurrentRDIVersion() < 151) return false;
    // One of the two trace bits is enough; the host need not announce both.
    return (DLL_GetControllerCapabilities() & (RDICapability_Trace | RDICapability_TraceCapture)) != 0 ||
           DLL_IsQviewKRXBuild() || DLL_IsQviewTraceBuild();
}
bool DLL_DoesDebuggerSupportSDM() {
    if (DLL_GetCurrentRDIVersion() < 151) return false;
    return (DLL_GetControllerCapabilities() & RDICapability_SDM) != 0;
}
// This question and the one about channel viewers have no version floor: a 1.50 host that
// announces the bit is believed.
bool DLL_IsMultiprocessorModeEnabled() { return (DLL_GetControllerCapabilities() & RDICapability_Multiprocessor) != 0; }
bool DLL_DoesDebuggerOfferChannelViewers() {
    // A recognised host name also counts, so such a host gets the viewers without announcing the
    // bit.
    return (DLL_GetControllerCapabilities() & RDICapability_ChannelViewers) != 0 || DLL_IsThisQview();
}

// ---------------------------------------------------------------------------
// Messages

namespace {

// The buttons of a message style, the answer a box gives when nobody chooses (the one that
// changes nothing: No, Cancel or Abort; OK where it is the only button) and the answers a
// setting may name.
struct MessageButtons {
    int buttons;
    int safeAnswer;
    int count;  // of the answers below
    int answers[3];
};
// RDIAnswer_None serves as the OK button's answer. Shorter lists leave the rest of answers at
// zero, and count keeps those entries from being taken for real buttons, so it must match the list
// when a row is changed.
constexpr MessageButtons kMessageButtons[] = {
    {RDIMsg_OK, RDIAnswer_None, 1, {RDIAnswer_None}},
    {RDIMsg_OKCancel, RDIAnswer_Cancel, 2, {RDIAnswer_None, RDIAnswer_Cancel}},
    {RDIMsg_YesNo, RDIAnswer_No, 2, {RDIAnswer_Yes, RDIAnswer_No}},
    {RDIMsg_YesNoCancel, RDIAnswer_Cancel, 3, {RDIAnswer_Yes, RDIAnswer_No, RDIAnswer_Cancel}},
    {RDIMsg_RetryCancel, RDIAnswer_Cancel, 2, {RDIAnswer_Retry, RDIAnswer_Cancel}},
    {RDIMsg_AbortRetryIgnore, RDIAnswer_Abort, 3, {RDIAnswer_Abort, RDIAnswer_Retry, RDIAnswer_Ignore}},
};

struct AnswerName {
    const char* name;
    int answer;
};
constexpr AnswerName kAnswerNames[] = {
    {"OK", RDIAnswer_None},     {"Cancel", RDIAnswer_Cancel}, {"Yes", RDIAnswer_Yes},      {"No", RDIAnswer_No},
    {"Abort", RDIAnswer_Abort}, {"Retry", RDIAnswer_Retry},   {"Ignore", RDIAnswer_Ignore}};

// Used for the log; a number without a name comes out as "?" rather than as null, which a "%s"
// could not take.
const char* AnswerText(int answer) {
    for (const AnswerName& a : kAnswerNames)
        if (a.answer == answer) return a.name;
    return "?";
}

// The answer the settings name for questions nobody is there to answer ("HeadlessAnswer"),
// when it is one of the box's buttons.
bool ConfiguredAnswer(const MessageButtons& box, int* answer) {
    // The setting is read again for each question, so a change takes effect at the next box.
    // *answer is written on a match and otherwise keeps the caller's value.
    const std::string name = pp::Settings().GetString(kMachineSection, kKeyHeadlessAnswer, "");
    for (const AnswerName& a : kAnswerNames) {
        if (strcasecmp(name.c_str(), a.name) != 0) continue;
        for (int i = 0; i < box.count; ++i) {
            // A valid name that is not a button of this box is refused: "yes" answers a Yes/No
            // box, but for Retry/Cancel the result is false and the safe choice stands.
            if (box.answers[i] != a.answer) continue;
            *answer = a.answer;
            return true;
        }
    }
    return false;
}

// RDI 1.50 hosts: there is no window to show a box in. The question is logged and answered
// with the safe choice unless the settings name another of its buttons.
int HeadlessAnswer(const RDI_HostIF* hostif, const char* text, const char* caption, int buttons) {
    const MessageButtons* box = nullptr;
    for (const MessageButtons& b : kMessageButtons)
        if (b.buttons == buttons) box = &b;
    // The safe choice goes in first and ConfiguredAnswer may overwrite it. A Yes/No box thus gives
    // No by default, and Yes when the setting says so. A button style missing from the table gives
    // RDIAnswer_None.
    int answer = box != nullptr ? box->safeAnswer : RDIAnswer_None;
    const bool configured = box != nullptr && ConfiguredAnswer(*box, &answer);
    // A box with just an OK button offers no choice, so its text is logged without a line about
    // the answer.
    const bool question = box != nullptr && box->buttons != RDIMsg_OK;
    HostLogText(hostif, "%s: %s\n", caption, text);
    // The choice is logged in both places because nobody saw the question; "(configured)" tells a
    // set answer from the default one.
    if (question) {
        HostLogText(hostif, "%s: answered %s%s\n", caption, AnswerText(answer), configured ? " (configured)" : "");
        pp::DebugLog("%s: %s: answered %s%s", caption, text, AnswerText(answer), configured ? " (configured)" : "");
    }
    return answer;
}

}  // namespace

int DisplayHostMessage(const RDI_HostIF* hostif, const char* text, const char* caption, int style) {
    // Empty text shows nothing, and RDIAnswer_None is also what an OK button gives, so the caller
    // can't tell these cases apart.
    if (text == nullptr || *text == '\0') return RDIAnswer_None;
    if (DLL_GetCurrentRDIVersion() >= 151) {
        // A newer host without a message callback gets no log fallback: the question counts as
        // unanswered. The caption is not passed on in this branch, because the callback has no
        // place for it.
        if (hostif == nullptr || hostif->message == nullptr) return RDIAnswer_None;
        return hostif->message(hostif->messagearg, text, style);
    }
    // On older hosts a box needs a caption. Status texts arrive from DisplayStatus with an empty
    // one, so they end here and are not logged.
    if (caption == nullptr || *caption == '\0') return RDIAnswer_None;
    // The button style is in the low byte; flags such as the question icon lie above it and would
    // spoil the comparison with the table.
    int buttons = style & 0xFF;
    if (buttons == RDIMsg_StatusText) return RDIAnswer_Status;
    return HeadlessAnswer(hostif, text, caption, buttons);
}

int DisplayMessage(const RDI_HostIF* hostif, const char* text, const char* caption) {
    return DisplayHostMessage(hostif, text, caption, RDIMsg_OK);
}

bool AskYesNoMessageBox(const RDI_HostIF* hostif, const char* text, const char* caption) {
    // Anything but a clear Yes counts as no, including the RDIAnswer_None that comes back when the
    // host can't show the question.
    return DisplayHostMessage(hostif, text, caption, RDIMsg_YesNo | RDIMsg_IconQuestion) == RDIAnswer_Yes;
}

int AskYesNoCancelMessageBox(const RDI_HostIF* hostif, const char* text, const char* caption) {
    int answer = DisplayHostMessage(hostif, text, caption, RDIMsg_YesNoCancel | RDIMsg_IconQuestion);
    // Answers that don't belong to this box are turned into RDIAnswer_None, so callers have four
    // values to handle: Yes, No, Cancel and None.
    if (answer == RDIAnswer_Cancel || answer == RDIAnswer_Yes || answer == RDIAnswer_No) return answer;
    return RDIAnswer_None;
}

void DisplayStatus(const RDI_HostIF* hostif, const char* text) {
    // Room for 32 characters and a terminator; longer texts are cut.
    char status[33];
    if (text != nullptr) {
        std::strncpy(status, text, sizeof status - 1);
        // strncpy adds no terminator when the text fills the space, so it is set by hand.
        status[sizeof status - 1] = '\0';
    } else {
        // A null text asks for the product's default status message, which is how
        // DestroySyncStartBox replaces the waiting text. Without a library or a default message
        // nothing is sent.
        char fallback[512];
        if (g_DLLState == nullptr ||
            !WinRDISpecifics_GetDefaultStatusMessage(g_DLLState->specifics, fallback, sizeof fallback))
            return;
        std::memcpy(status, fallback, sizeof status - 1);  // cut to 32 characters
        status[sizeof status - 1] = '\0';
    }
    DisplayHostMessage(hostif, status, "", RDIMsg_StatusText);
}

int DisplaySyncStartBox(SyncStartCancelProc cancel, void* arg, const RDI_HostIF* hostif) {
    // Older hosts get the modeless box, which keeps the cancel callback. Newer hosts get a status
    // line and the callback is not used.
    if (DLL_GetCurrentRDIVersion() < 151)
        return ModelessMessageBox_Display(cancel, arg, DLL_GetInstanceHandle(), DLL_GetParentWindow());
    DisplayStatus(hostif, "* Awaiting start of other CPUs *");
    return 1;
}

int DestroySyncStartBox(const RDI_HostIF* hostif) {
    // Must run under the same negotiated version as the display call, since the version decides
    // whether the box or the status line is taken down.
    if (DLL_GetCurrentRDIVersion() < 151) return ModelessMessageBox_Destroy();
    DisplayStatus(hostif, nullptr);
    return 1;
}

void AnimateSyncStartMsg(const RDI_HostIF* hostif, int counter) {
    if (DLL_GetCurrentRDIVersion() < 151) return;
    // Even and odd counters alternate between two texts whose stars sit one place apart, so the
    // line seems to move. Both are 32 characters long, exactly what DisplayStatus can pass on.
    DisplayStatus(hostif, (counter % 2) == 0 ? " *Awaiting start of other CPUs* " : "* Awaiting start of other CPUs *");
}

// Headless form of the wait box: the text goes to the diagnostic log; the box stays
// "shown" until it is destroyed. Its cancel button can never be pressed here.
int ModelessMessageBox_Display(SyncStartCancelProc cancel, void* arg, void*, void*) {
    // A second request is refused with 0 and leaves the first caller's callback and argument in
    // place.
    if (g_modeless.shown) return 0;
    g_modeless.shown = true;
    g_modeless.cancel = cancel;
    g_modeless.arg = arg;
    pp::DebugLog("Information: Waiting for server to synchronously start processor...");
    return 1;
}

int ModelessMessageBox_Destroy() {
    if (!g_modeless.shown) return 0;
    // Resets the whole record, so that the old callback and argument are dropped together with the
    // shown flag and a new box can be displayed.
    g_modeless = ModelessBox{};
    return 1;
}

// ---------------------------------------------------------------------------
// Yielding

int YieldControl(int maximumMessages, int minimumPasses) {
    (void)maximumMessages;
    (void)minimumPasses;
    bool expected = false;
    // The exchange tests and sets the flag in one step. If the host's callback leads back here, or
    // another thread is already yielding, the call returns at once instead of entering the
    // callback a second time.
    if (!g_yielding.compare_exchange_strong(expected, true)) return 0;  // already yielding
    if (g_DLLState != nullptr && g_DLLState->yieldProc != nullptr) g_DLLState->yieldProc(g_DLLState->yieldArg);
    // There is no window message queue in this build: both host kinds give up the time slice.
    pp::SleepMs(0);
    // Cleared after the callback and the sleep, so the guard covers both. The result is 0 whether
    // or not the yield took place.
    g_yielding = false;
    return 0;
}

// Callback and argument are stored as a pair, and a later call replaces both. A null proc switches
// the callback off, leaving YieldControl with just the sleep. Without an attached library the
// registration is lost.
void RunCtrl_WinRDI_Register_Yield_Callback(WinRDI_YieldProc proc, void* arg) {
    if (g_DLLState == nullptr) return;
    g_DLLState->yieldProc = proc;
    g_DLLState->yieldArg = arg;
}
WinRDI_YieldProc DLL_GetYieldProc() { return g_DLLState != nullptr ? g_DLLState->yieldProc : nullptr; }
void* DLL_GetYieldArg() { return g_DLLState != nullptr ? g_DLLState->yieldArg : nullptr; }

// ---------------------------------------------------------------------------
// Settings

namespace {
// Null while no library is attached; the getters below test for that before they use it.
WinRDIConfigContext* AgentConfig() { return g_DLLState != nullptr ? g_DLLState->agentConfig : nullptr; }
}  // namespace

const char* DLL_GetConfiguredConnectionName(int* error) {
    const char* name = nullptr;
    // A missing library is reported as kCfgNoTab, so the caller sees a status code in that case as
    // well.
    int status = AgentConfig() != nullptr ? WinRDIConfig_GetConnectionName(AgentConfig(), &name) : kCfgNoTab;
    if (status != 0) {
        if (error != nullptr) *error = status;
        return nullptr;
    }
    if (error != nullptr) *error = 0;
    // Null is reserved for failure. A successful read without a name becomes an empty string, so a
    // caller that passes no error pointer can still tell the two apart.
    return name != nullptr ? name : "";
}

uint8_t DLL_GetTargetEndianess() {
    uint8_t little = 1;
    // 255 means the byte order could not be read. It is neither 0 nor 1, so callers must test for
    // it before using the result as a yes or no.
    if (AgentConfig() == nullptr || WinRDIConfig_GetByteSex(AgentConfig(), &little) != 0) return 255;
    return little;
}

int DLL_GetReadAheadCacheSetting() {
    int value = 1;
    // The default is returned as a constant rather than through value, so it does not matter what
    // a failed read left in the variable. The other getters with a default follow the same
    // pattern.
    if (AgentConfig() == nullptr || WinRDIConfig_GetCacheSetting(AgentConfig(), &value) != 0) return 1;
    return value;
}

int DLL_GetWarningsOnStartupSetting() {
    int value = 1;
    if (AgentConfig() == nullptr || WinRDIConfig_GetWarningsOnStartupSetting(AgentConfig(), &value) != 0) return 1;
    return value;
}

int DLL_CantSetSWBpts() {
    int value = 0;
    // The fallback is 0, meaning that without readable settings software breakpoints are not ruled
    // out.
    if (AgentConfig() == nullptr || WinRDIConfig_CantSetSWBpts(AgentConfig(), &value) != 0) return 0;
    return value;
}

int DLL_GetResetAndStopOnStartupSetting(const DriverListEntry* driver) {
    // The driver's capabilities come first: for a core that does not take this start-up, the
    // setting is not consulted and the answer is 0.
    if (!CoreCaps::OfDriver(driver).TakesResetAndStopAtStartup()) return 0;
    int value = 0;
    if (AgentConfig() == nullptr || WinRDIConfig_GetResetAndStopOnStartupSetting(AgentConfig(), &value) != 0) return 0;
    return value;
}

void DLL_GetFamilySettings(const FamilySettings* settings, uint32_t* values) {
    // Without settings values is left as it was, so the caller should fill in its defaults before
    // the call.
    if (settings == nullptr || values == nullptr || AgentConfig() == nullptr) return;
    WinRDIConfig_GetFamilySettings(AgentConfig(), *settings, values);
}

uint32_t DLL_GetCacheCleanCodeAddress() {
    uint32_t value = 0x50;
    // The fallback 0x50 equals the address MemoryState starts with; keep the two the same when
    // changing either.
    if (AgentConfig() == nullptr || WinRDIConfig_GetCleanCodeAddress(AgentConfig(), &value) != 0) return 0x50;
    return value;
}

uint32_t DLL_GetCacheCleanDataAddress() {
    uint32_t value = 0xE0000000u;
    if (AgentConfig() == nullptr || WinRDIConfig_GetCleanDataAddress(AgentConfig(), &value) != 0) return 0xE0000000u;
    return value;
}

int DLL_GetTraceConfiguration(const char** libraryName) {
    // Cleared before the early returns, so the caller does not see a stale library name when the
    // answer is 0.
    if (libraryName != nullptr) *libraryName = nullptr;
    // A debugger that announces trace capture gets 0 here, and the configured trace library is not
    // looked up.
    if ((DLL_GetControllerCapabilities() & RDICapability_TraceCapture) != 0) return 0;
    int present = 0;
    if (AgentConfig() == nullptr || WinRDIConfig_TraceDetails(AgentConfig(), &present, libraryName) != 0) return 0;
    return present;
}

// ---------------------------------------------------------------------------
// Driver list

int DLL_RebuildDrvDetails(DriverListEntry** list) {
    if (g_DLLState == nullptr) return kSpecNoDriverList;
    int status = WinRDISpecifics_RebuildDriverList(g_DLLState->specifics, g_DLLState->agentConfig, list);
    // Set on success alone: after a failed first build, the next DLL_GetConfiguredDrvDetails tries
    // to build again instead of handing out a list that was never made.
    if (status == 0) g_DLLState->driverListBuilt = 1;
    return status;
}

int DLL_GetConfiguredDrvDetails(DriverListEntry** list) {
    if (g_DLLState == nullptr) return kSpecNoDriverList;
    // Once built, the list is fetched without rebuilding; call DLL_RebuildDrvDetails directly to
    // pick up changed settings.
    if (g_DLLState->driverListBuilt) return WinRDISpecifics_GetDriverList(g_DLLState->specifics, list);
    return DLL_RebuildDrvDetails(list);
}

void DLL_InformConnected(int connected) {
    if (g_DLLState != nullptr) WinRDISpecifics_InformConnected(g_DLLState->specifics, connected);
}

void DLL_SetToolConf(RDI_ConfigPointer config) {
    // Stored in agentConfig, the same context LibraryHostServices::ToolConf reads it back from;
    // dialogConfig is not touched.
    if (g_DLLState != nullptr) WinRDIConfig_SetToolConf(g_DLLState->agentConfig, config);
}

// ---------------------------------------------------------------------------
// The host services the agent core reaches the library through

namespace {

// ---- what the family drivers and the TAPOp client ask of the agent library ----
int DriverConfiguredDriver(char* name, size_t size, char* typeLetter) {
    DriverListEntry* list = nullptr;
    int status = DLL_GetConfiguredDrvDetails(&list);
    // The outputs are blanked before the status is checked, so after a failure the caller still
    // holds an empty name and a space as type.
    if (name != nullptr && size > 0) name[0] = '\0';
    if (typeLetter != nullptr) *typeLetter = ' ';
    if (status != 0) return status;
    // The head of the list is taken as the configured driver. A null list with status 0 is still
    // reported as success, with the blank outputs from above.
    if (list != nullptr) {
        if (name != nullptr && size > 0) std::snprintf(name, size, "%s", list->name != nullptr ? list->name : "");
        if (typeLetter != nullptr) *typeLetter = static_cast<char>(list->type);
    }
    return 0;
}
const char* DriverConnectionName() { return DLL_GetConfiguredConnectionName(nullptr); }

// The server the session connects to: "localhost" until a location is configured.
const char* DriverServerName() {
    const char* name = nullptr;
    GetServerName(g_DLLState != nullptr ? g_DLLState->specifics : nullptr, &name);
    // The name starts as null and is turned into an empty string if the lookup left it so; drivers
    // can use the result without a null test.
    return name != nullptr ? name : "";
}
uint32_t DriverSafeAddress(DAD_AgentState* state) { return DLL_ReturnSafeNonVectorAddress(state); }
void DriverFatalMessage(const RDI_HostIF* hostif, const char* text) { DisplayMessage(hostif, text, "Error"); }
int ClientMessage(void* parent, const char* text, const char* caption) {
    // The client passes its parent as an untyped pointer, so whoever sets it must supply an
    // RDI_HostIF or null; anything else would be misread by this cast.
    return DisplayMessage(static_cast<const RDI_HostIF*>(parent), text, caption);
}

constexpr uint32_t kLastPointHandle = 0xFFFFFFFEu;  // all ones is never a handle

// Carries no data of its own: the methods forward to the functions above or read g_DLLState at the
// time of the call. One constant object can therefore serve before, during and after an attach.
class LibraryHostServices final : public AgentHostServices {
public:
    int Message(const RDI_HostIF* hostif, const char* text, const char* caption, int style) const override {
        return DisplayHostMessage(hostif, text, caption, style);
    }
    void Status(const RDI_HostIF* hostif, const char* text) const override { DisplayStatus(hostif, text); }
    int Yield(int maximumMessages, int minimumPasses) const override {
        return YieldControl(maximumMessages, minimumPasses);
    }
    int ShowSyncStartBox(SyncStartCancelProc cancel, void* arg, const RDI_HostIF* hostif) const override {
        return DisplaySyncStartBox(cancel, arg, hostif);
    }
    // The leading :: is needed. Without it the name would find this method first, and the call
    // would go back into itself.
    int DestroySyncStartBox(const RDI_HostIF* hostif) const override { return ::DestroySyncStartBox(hostif); }
    void AnimateSyncStartBox(const RDI_HostIF* hostif, int counter) const override {
        AnimateSyncStartMsg(hostif, counter);
    }
    WinRDI_ProgressFunc ProgressFunc() const override { return DLL_GetProgressFunc(); }
    WinRDI_ProgressInfo* ProgressInfo() const override { return DLL_GetProgressInfo(); }
    const char* ProductName() const override { return DLL_GetProductName(); }
    int ErrorText(char* buf, int buflen, int errnum) const override {
        return DAD_ErrorText(DLL_GetProductName(), buf, buflen, errnum);
    }
    uint32_t ControllerCapabilities() const override { return DLL_GetControllerCapabilities(); }
    bool DebuggerSupportsKRX() const override { return DLL_DoesDebuggerSupportKRX(); }
    bool DebuggerSupportsTrace() const override { return DLL_DoesDebuggerSupportTrace(); }
    bool DebuggerSupportsSDM() const override { return DLL_DoesDebuggerSupportSDM(); }
    bool DebuggerIsQview() const override { return DLL_IsThisQview(); }
    int ReadAheadCacheSetting() const override { return DLL_GetReadAheadCacheSetting(); }
    uint8_t TargetEndianness() const override { return DLL_GetTargetEndianess(); }
    int WarningsOnStartupSetting() const override { return DLL_GetWarningsOnStartupSetting(); }
    int CantSetSWBreakpoints() const override { return DLL_CantSetSWBpts(); }
    int ResetAndStopOnStartupSetting(const DriverListEntry* driver) const override {
        return DLL_GetResetAndStopOnStartupSetting(driver);
    }
    uint32_t CacheCleanCodeAddress() const override { return DLL_GetCacheCleanCodeAddress(); }
    void ReadFamilySettings(const FamilySettings& settings, uint32_t* values) const override {
        DLL_GetFamilySettings(&settings, values);
    }
    int TraceConfiguration(const char** libraryName) const override { return DLL_GetTraceConfiguration(libraryName); }
    RDI_ConfigPointer ToolConf() const override {
        return g_DLLState != nullptr ? WinRDIConfig_GetToolConf(g_DLLState->agentConfig) : nullptr;
    }
    int RebuildDriverList(DriverListEntry** list) const override { return DLL_RebuildDrvDetails(list); }
    void SetToolConf(RDI_ConfigPointer config) const override { DLL_SetToolConf(config); }
    void InformConnected(int connected) const override { DLL_InformConnected(connected); }
    ppd::DriverFileStore* DriverFiles() const override {
        // The address lies inside the library state, as does the one Client() returns; both become
        // invalid at DLL_Detach.
        return g_DLLState != nullptr ? &g_DLLState->driverFiles : nullptr;
    }
    pp::tapclient::TAPOpClient* Client() const override {
        return g_DLLState != nullptr ? &g_DLLState->client : nullptr;
    }
    uint32_t NextPointHandle() const override {
        // 0 means that no library is attached; the loop below does not produce it, so callers can
        // use it as the failure value.
        if (g_DLLState == nullptr) return 0;
        uint32_t last = g_DLLState->lastPointHandle.load();
        uint32_t next = 0;
        do {
            // Counts up and wraps past both 0 and all ones: after 0xFFFFFFFD comes 0xFFFFFFFE, and
            // after that 1. When another thread changes the counter first, the failed exchange
            // reloads last and next is worked out again, so two callers do not get the same number
            // from one step.
            next = last >= kLastPointHandle ? 1 : last + 1;
        } while (!g_DLLState->lastPointHandle.compare_exchange_weak(last, next));
        return next;
    }
    // Fills an existing table in place, and entries not named here keep their values. The entries
    // are plain function pointers without a context argument for the library, which is why the
    // functions behind them find their state through g_DLLState.
    void FillDriverServices(DriverServices* services) const override {
        DriverAgentServices& a = services->agent;
        a.getConfiguredDriver = DriverConfiguredDriver;
        a.getConfiguredConnectionName = DriverConnectionName;
        a.serverName = DriverServerName;
        a.returnSafeNonVectorAddress = DriverSafeAddress;
        a.specialRegisterBase = DLL_ReturnSpecialRegisterBase;
        a.productName = DLL_GetProductName;
        a.fatalMessage = DriverFatalMessage;
        a.targetByteOrder = DLL_GetTargetEndianess;
        // Drivers get the general message function with its style argument here, while
        // fatalMessage above is limited to an OK box titled "Error".
        a.askUser = DisplayHostMessage;
        a.familySettings = DLL_GetFamilySettings;
        a.cacheCleanDataAddress = DLL_GetCacheCleanDataAddress;
        a.getRDIProxy = DLL_GetRDIProxyProcVec;
        a.callingRDIProxy = DLL_CallingRDIProxyFn;
        services->breaks.cacheCleanCodeAddress = DLL_GetCacheCleanCodeAddress;
        services->client.yieldControl = YieldControl;
        services->client.displayMessage = ClientMessage;
    }
};

const LibraryHostServices kLibraryHost;

}  // namespace

// The reference stays valid across detach and a new attach, since the object does not belong to
// DLL_State.
const AgentHostServices& DLL_HostServices() { return kLibraryHost; }
