// TAP configuration files (*.cfg), the IR-length list "IRlength.tarn" and the user driver files
// USERDRV<d>.txt: the line tokenizer, the two readers and the IR-length resolution.
//
// Every error is reported once through the environment's reporter, formatted with the file name
// and the line number, and ends the read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/device_identity.h"

namespace shell {

inline constexpr size_t kMaxDrivers = 64;
inline constexpr size_t kMaxIRLengthEntries = 200;
inline constexpr size_t kMaxLineLength = 254;
// No configuration file, IR-length list or user driver file is read beyond this many bytes.
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;
inline constexpr size_t kMaxIdentifierLength = 127;
inline constexpr size_t kMaxIntegerDigits = 11;
inline constexpr int kMaxTAPNumber = 63;
inline constexpr int kMaxTimingValue = 255;
inline constexpr size_t kMaxTAPSlots = 64;
inline constexpr uint8_t kIRLengthUnknown = 255;
inline constexpr const char* kIRLengthFileName = "IRlength.tarn";

// One timing record: periods in interface-unit units (0-255), adaptive flag, preset (0-3, 4
// manual) and the reset choice (0 nTRST, 1 nSRST, 2 both).
struct TimingSettings {
    int32_t low = 0;
    int32_t high = 0;
    int32_t adaptive = 0;
    int32_t preset = 0;
    int32_t reset = 2;
};

// The preset table of the JTAG settings: 0 (0,0), 1 (1,1), 2 (9,9), 3 (158,158).
void TimingPresetToPeriods(int preset, int32_t* high, int32_t* low);
int PeriodsToTimingPreset(int32_t high, int32_t low);

// One driver of the configuration, as handed to agents (513-byte DrvDetails image).
struct DriverRecord {
    uint8_t tapPosition = 0;
    uint8_t versionRequired = 0;
    uint8_t isConnected = 0;
    std::string name;     // at most 254 characters
    std::string options;  // at most 254 characters
};

struct IRLengthEntry {
    std::string name;
    uint8_t irLength = kIRLengthUnknown;
};

// What one read leaves in the document.
struct TapConfiguration {
    std::vector<DriverRecord> drivers;     // file order, at most 64
    std::vector<uint8_t> driverIRLength;   // one per driver
    std::vector<IRLengthEntry> irLengths;  // at most 200
    std::string title;
    TimingSettings userTiming;
    TimingSettings fileTiming;
    uint32_t useFileTiming = 0;
    uint32_t runControlMode = 0;
    uint32_t readCoreInfo = 0;
    std::array<engine::DeviceIdentity, kMaxTAPSlots> tapInfo{};
    uint32_t engineTAPCount = 0;

    // The configuration reset: records freed, periods -1, flags cleared (run-control mode kept).
    void Reset();
    // The active timing: the file's when the use-file-timing flag is set, else the user's.
    const TimingSettings& ActiveTiming() const { return useFileTiming ? fileTiming : userTiming; }
};

struct ConfigEnvironment {
    // Directory of IRlength.tarn and the USERDRV<d>.txt files (empty: not known).
    std::string installDir;
    // Shows one error text.
    std::function<void(const std::string&)> report;
    // Takes and clears the engine's "configuration file just written by auto-detection" flag.
    std::function<bool()> takeAutodetectFlag;
};

// The line tokenizer shared by both readers; works on one line whose comment is already cut.
class LineTokenizer {
public:
    LineTokenizer(std::string_view line, bool upperCase) : line_(line), upper_(upperCase) {}

    enum class Token { kNone, kOk, kTooLong };

    void SkipBlanks();
    // An identifier (letter, then letters, digits, '_' and '-'), after blanks.
    Token Identifier(std::string* out);
    // Decimal digits after blanks; *value is -1 when there are none (the character is consumed).
    Token Integer(long long* value);
    // After blanks: consumes c when it is next.
    bool Expect(char c);
    // A non-blank character remains.
    bool HasMore();
    size_t Position() const { return pos_; }
    std::string_view Rest() const { return line_.substr(pos_); }
    char Peek() const { return pos_ < line_.size() ? line_[pos_] : '\0'; }

private:
    std::string_view line_;
    bool upper_;
    size_t pos_ = 0;
};

bool IsBlank(char c);

// The readers: 1 success, 0 after an error has been reported. ParseConfigFile sets the driver
// count to 0 first; driver records read before an error stay until the next reset.
int ParseConfigFile(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env);
int ReadIRLengthFile(TapConfiguration& config, const ConfigEnvironment& env);
// Parse, read the IR-length list and resolve every driver's IR length.
int LoadConfigFile(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env);

}  // namespace shell
