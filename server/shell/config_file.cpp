#include "server/shell/config_file.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace shell {
namespace {

constexpr long long kIntegerTooLong = 1000000000000LL;  // stands for "more than 11 digits"

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reads one line: false at end of file or on a read failure (ferror tells). The newline and a
// carriage return before it are removed.
bool ReadLine(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
        if (line->size() > 4096) {
            // Far beyond any valid line: stop collecting, the caller refuses it by its length.
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            break;
        }
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

std::string_view CutComment(std::string_view line) {
    size_t semi = line.find(';');
    return semi == std::string_view::npos ? line : line.substr(0, semi);
}

bool AllBlank(std::string_view s) {
    for (char c : s)
        if (!IsBlank(c)) return false;
    return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A driver name "UNKNOWN" followed by one character d names a device of IR length d - '0'.
bool IsUnknownWithLength(std::string_view name) {
    return name.size() == 8 && strncasecmp(name.data(), "UNKNOWN", 7) == 0 && name[7] >= '0' &&
           name[7] <= '0' + 63;
}

// The first whitespace-delimited word of USERDRV<d>.txt, or empty when there is no such file.
std::string UserDriverWord(const std::string& installDir, char d) {
    if (installDir.empty()) return {};
    std::string file = std::string("USERDRV") + d + ".txt";
    FilePtr f(std::fopen(JoinPath(installDir, file).c_str(), "r"));
    if (!f) return {};
    std::string word;
    int c;
    while ((c = std::fgetc(f.get())) != EOF && std::isspace(c)) {
    }
    while (c != EOF && !std::isspace(c) && c != '\0') {
        // The substituted name must still fit a driver record with its "_SUBST_d" suffix.
        if (word.size() < 200) word.push_back(static_cast<char>(c));
        c = std::fgetc(f.get());
    }
    return word;
}

}  // namespace

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void TimingPresetToPeriods(int preset, int32_t* high, int32_t* low) {
    static const int32_t kPeriods[4] = {0, 1, 9, 158};
    int32_t v = (preset >= 0 && preset < 4) ? kPeriods[preset] : 0;
    if (high) *high = v;
    if (low) *low = v;
}

int PeriodsToTimingPreset(int32_t high, int32_t low) {
    static const int32_t kPeriods[4] = {0, 1, 9, 158};
    if (high != low) return 4;
    for (int i = 0; i < 4; ++i)
        if (kPeriods[i] == high) return i;
    return 4;
}

void TapConfiguration::Reset() {
    drivers.clear();
    driverIRLength.clear();
    irLengths.clear();
    title.clear();
    userTiming.low = userTiming.high = -1;
    fileTiming.low = fileTiming.high = -1;
    userTiming.adaptive = fileTiming.adaptive = 0;
    useFileTiming = 0;
    readCoreInfo = 0;
    engineTAPCount = 0;
}

void LineTokenizer::SkipBlanks() {
    while (pos_ < line_.size() && IsBlank(line_[pos_])) ++pos_;
}

LineTokenizer::Token LineTokenizer::Identifier(std::string* out) {
    out->clear();
    SkipBlanks();
    if (pos_ >= line_.size() || !IsIdentStart(line_[pos_])) return Token::kNone;
    bool tooLong = false;
    while (pos_ < line_.size() && IsIdentChar(line_[pos_])) {
        char c = line_[pos_++];
        if (upper_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (out->size() < kMaxIdentifierLength) {
            out->push_back(c);
        } else {
            tooLong = true;
        }
    }
    return tooLong ? Token::kTooLong : Token::kOk;
}

LineTokenizer::Token LineTokenizer::Integer(long long* value) {
    SkipBlanks();
    if (pos_ >= line_.size()) {
        *value = -1;
        return Token::kNone;
    }
    if (!std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
        ++pos_;  // the character that is not a digit is consumed
        *value = -1;
        return Token::kNone;
    }
    long long v = 0;
    size_t digits = 0;
    while (pos_ < line_.size() && std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
        if (digits < kMaxIntegerDigits) v = v * 10 + (line_[pos_] - '0');
        ++digits;
        ++pos_;
    }
    if (digits > kMaxIntegerDigits) {
        *value = kIntegerTooLong;
        return Token::kTooLong;
    }
    *value = v;
    return Token::kOk;
}

bool LineTokenizer::Expect(char c) {
    SkipBlanks();
    if (pos_ < line_.size() && line_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

bool LineTokenizer::HasMore() {
    SkipBlanks();
    return pos_ < line_.size();
}

int ParseConfigFile(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env) {
    auto report = [&](const std::string& text) {
        if (env.report) env.report(text);
        return 0;
    };
    config.drivers.clear();
    config.driverIRLength.clear();

    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) return report(Format("Failed to open file %s\n", path.c_str()));

    enum class Section { kNone, kTitle, kTap, kTiming, kTapInfo, kReset };
    Section section = Section::kNone;
    int tapNumber = 0;
    bool titleSeen = false;
    long long high = 0, low = 0;
    bool highSet = false, lowSet = false;
    int32_t adaptive = 0;
    bool tapInfoSeen = false;
    uint32_t tapInfo = 0;
    bool resetSection = false, nTRST = false, nSRST = false;

    const char* p = path.c_str();
    int lineNo = 0;
    std::string raw;
    while (ReadLine(f.get(), &raw)) {
        ++lineNo;
        if (raw.size() > kMaxLineLength)
            return report(Format("Line longer than %d characters in file %s at line %d\n",
                                 static_cast<int>(kMaxLineLength), p, lineNo));
        std::string_view line = CutComment(raw);
        if (AllBlank(line)) continue;
        LineTokenizer t(line, true);
        t.SkipBlanks();

        if (t.Peek() == '[') {
            t.Expect('[');
            std::string name;
            LineTokenizer::Token tok = t.Identifier(&name);
            if (tok == LineTokenizer::Token::kNone) return report(Format("Name expected after [ in file %s at line %d\n", p, lineNo));
            if (tok == LineTokenizer::Token::kTooLong) return report(Format("Name too long in file %s at line %d\n", p, lineNo));
            long long number = -1;
            if (name == "TAP") {
                t.Integer(&number);
                if (number < 0) return report(Format("TAP number expected in file %s at line %d\n", p, lineNo));
                if (number > kMaxTAPNumber)
                    return report(Format("TAP number in file %s at line %d exceeds maximum of %d\n", p, lineNo, kMaxTAPNumber));
            }
            if (!t.Expect(']')) return report(Format("Missing ] in file %s at line %d\n", p, lineNo));
            if (t.HasMore()) return report(Format("Extraneous characters after ] in file %s at line %d\n", p, lineNo));
            if (name == "TITLE") {
                section = Section::kTitle;
            } else if (name == "TAP") {
                section = Section::kTap;
                tapNumber = static_cast<int>(number);
            } else if (name == "TIMING") {
                section = Section::kTiming;
            } else if (name == "TAPINFO") {
                section = Section::kTapInfo;
            } else if (name == "RESET") {
                section = Section::kReset;
                resetSection = true;
            } else {
                return report(Format("Unrecognised name after [ in file %s at line %d\n", p, lineNo));
            }
            continue;
        }

        switch (section) {
            case Section::kNone:
                return report(Format("Config file format error in %s at line %d\n", p, lineNo));

            case Section::kTitle:
                if (titleSeen) return report(Format("Title respecified in file %s at line %d\n", p, lineNo));
                config.title = std::string(line);
                titleSeen = true;
                break;

            case Section::kTap: {
                if (config.drivers.size() >= kMaxDrivers)
                    return report(Format("Too many drivers in file %s at line %d (maximum %d)\n", p, lineNo,
                                         static_cast<int>(kMaxDrivers)));
                std::string name;
                std::string_view rest;
                // The auto-detection writes an unknown device as "UNKNOWN" and one character '0' + IR
                // length, which for long IRs is a punctuation character or a lower-case letter: take
                // that character as it stands, before the comment cut and the upper-casing.
                size_t s = raw.find_first_not_of(" \t");
                std::string_view r(raw);
                if (s != std::string::npos && r.size() >= s + 8 && IsUnknownWithLength(r.substr(s, 8)) &&
                    (r.size() == s + 8 || IsBlank(r[s + 8]) || r[s + 8] == ',' || r[s + 8] == ';')) {
                    name = std::string("UNKNOWN") + r[s + 7];
                    rest = CutComment(r.substr(s + 8));
                } else {
                    LineTokenizer::Token tok = t.Identifier(&name);
                    if (tok == LineTokenizer::Token::kNone)
                        return report(Format("Driver name expected in file %s at line %d\n", p, lineNo));
                    if (tok == LineTokenizer::Token::kTooLong)
                        return report(Format("Name too long in file %s at line %d\n", p, lineNo));
                    rest = t.Rest();
                }
                if (IsUnknownWithLength(name)) {
                    std::string word = UserDriverWord(env.installDir, name[7]);
                    if (!word.empty()) name = word + "_SUBST_" + name[7];
                }
                DriverRecord d;
                d.tapPosition = static_cast<uint8_t>(tapNumber);
                size_t b = 0;
                while (b < rest.size() && IsBlank(rest[b])) ++b;
                size_t comma = rest.find(',', b);
                std::string_view options = rest.substr(b, comma == std::string_view::npos ? std::string_view::npos : comma - b);
                while (!options.empty() && IsBlank(options.back())) options.remove_suffix(1);
                d.options = std::string(options);
                if (comma != std::string_view::npos) {
                    LineTokenizer v(rest.substr(comma + 1), false);
                    long long version = 0;
                    if (v.HasMore() && v.Integer(&version) != LineTokenizer::Token::kNone) {
                        if (version > 255)
                            return report(Format("Version number in file %s at line %d exceeds maximum of %d\n", p, lineNo, 255));
                    } else {
                        version = 0;
                    }
                    d.versionRequired = static_cast<uint8_t>(version);
                }
                d.name = std::move(name);
                config.drivers.push_back(std::move(d));
                config.driverIRLength.push_back(kIRLengthUnknown);
                break;
            }

            case Section::kTiming: {
                std::string key;
                t.Identifier(&key);
                if (key != "HIGH" && key != "LOW" && key != "ADAPTIVE")
                    return report(Format("Timing setup expected in file %s at line %d\n", p, lineNo));
                if (key == "HIGH" && highSet) return report(Format("High timing respecified in file %s at line %d\n", p, lineNo));
                if (key == "LOW" && lowSet) return report(Format("Low timing respecified in file %s at line %d\n", p, lineNo));
                if (!t.Expect('=')) return report(Format("= expected in file %s at line %d\n", p, lineNo));
                if (key == "ADAPTIVE") {
                    std::string value;
                    t.Identifier(&value);
                    if (value != "ON" && value != "OFF") return report(Format("ON or OFF expected in file %s at line %d\n", p, lineNo));
                    if (t.HasMore())
                        return report(Format("Extraneous characters after %s in file %s at line %d\n", value.c_str(), p, lineNo));
                    adaptive = value == "ON" ? 1 : 0;
                    break;
                }
                long long value;
                t.Integer(&value);
                if (value < 0) return report(Format("Integer expected after = in file %s at line %d\n", p, lineNo));
                if (value > kMaxTimingValue)
                    return report(Format("Timing value in file %s at line %d exceeds maximum of %d\n", p, lineNo, kMaxTimingValue));
                if (t.HasMore()) return report(Format("Extraneous characters after %lld in file %s at line %d\n", value, p, lineNo));
                if (key == "HIGH") {
                    high = value;
                    highSet = value > 0;
                } else {
                    low = value;
                    lowSet = value > 0;
                }
                break;
            }

            case Section::kTapInfo: {
                if (tapInfoSeen)
                    return report(Format("The decision to read core information has been re-specified in file %s at line %d\n", p, lineNo));
                std::string value;
                t.Identifier(&value);
                if (value != "YES" && value != "NO") return report(Format("YES or NO expected in file %s at line %d\n", p, lineNo));
                if (t.HasMore())
                    return report(Format("Extraneous characters after %s in file %s at line %d\n", value.c_str(), p, lineNo));
                tapInfoSeen = true;
                tapInfo = value == "YES" ? 1 : 0;
                break;
            }

            case Section::kReset: {
                std::string value;
                t.Identifier(&value);
                if (value != "NTRST" && value != "NSRST")
                    return report(Format("NTRST or NSRST expected in file %s at line %d\n", p, lineNo));
                if (t.HasMore())
                    return report(Format("Extraneous characters after %s in file %s at line %d\n", value.c_str(), p, lineNo));
                bool& seen = value == "NTRST" ? nTRST : nSRST;
                if (seen) return report(Format("%s respecified in file %s at line %d\n", value.c_str(), p, lineNo));
                seen = true;
                break;
            }
        }
    }
    if (std::ferror(f.get())) return report(Format("Read failure, file %s\n", p));

    if (highSet && !lowSet) return report(Format("LOW timing must be specified when HIGH timing is specified in file %s\n", p));
    if (lowSet && !highSet) return report(Format("HIGH timing must be specified when LOW timing is specified in file %s\n", p));
    if (resetSection && !nTRST && !nSRST) return report(Format("No reset signals have been specified in file %s\n", p));

    TimingSettings timing;
    if (highSet && lowSet) {
        timing.high = static_cast<int32_t>(high);
        timing.low = static_cast<int32_t>(low);
        timing.preset = PeriodsToTimingPreset(timing.high, timing.low);
    } else {
        timing.preset = 0;
        TimingPresetToPeriods(0, &timing.high, &timing.low);
    }
    timing.adaptive = adaptive;
    timing.reset = (nTRST && !nSRST) ? 0 : (nSRST && !nTRST) ? 1 : 2;
    config.fileTiming = timing;
    config.userTiming = timing;
    config.useFileTiming = 1;

    bool autodetected = env.takeAutodetectFlag ? env.takeAutodetectFlag() : false;
    if (tapInfoSeen) {
        config.readCoreInfo = tapInfo;
    } else if (autodetected) {
        config.readCoreInfo = 1;
    }
    return 1;
}

int ReadIRLengthFile(TapConfiguration& config, const ConfigEnvironment& env) {
    auto report = [&](const std::string& text) {
        if (env.report) env.report(text);
        return 0;
    };
    const char* p = kIRLengthFileName;
    config.irLengths.clear();
    FilePtr f(env.installDir.empty() ? nullptr : std::fopen(JoinPath(env.installDir, kIRLengthFileName).c_str(), "r"));
    if (!f) return report(Format("Failed to open configuration file %s\n", p));

    int lineNo = 0;
    std::string raw;
    while (ReadLine(f.get(), &raw)) {
        ++lineNo;
        if (raw.size() > kMaxLineLength)
            return report(Format("Line longer than %d characters in file %s at line %d\n",
                                 static_cast<int>(kMaxLineLength), p, lineNo));
        std::string_view line = CutComment(raw);
        if (AllBlank(line)) continue;
        LineTokenizer t(line, false);
        IRLengthEntry e;
        LineTokenizer::Token tok = t.Identifier(&e.name);
        if (tok == LineTokenizer::Token::kNone) return report(Format("Driver name expected in file %s at line %d\n", p, lineNo));
        if (tok == LineTokenizer::Token::kTooLong) return report(Format("Name too long in file %s at line %d\n", p, lineNo));
        if (!t.Expect('=')) return report(Format("= expected in file %s at line %d\n", p, lineNo));
        long long value;
        t.Integer(&value);
        if (value > 255) return report(Format("IR length in file %s at line %d exceeds maximum of %d\n", p, lineNo, 255));
        if (t.HasMore()) return report(Format("Extraneous characters after %lld in file %s at line %d\n", value, p, lineNo));
        if (config.irLengths.size() >= kMaxIRLengthEntries)
            return report(Format("Too many entries in file %s at line %d (maximum %d)\n", p, lineNo,
                                 static_cast<int>(kMaxIRLengthEntries)));
        e.irLength = value < 0 ? kIRLengthUnknown : static_cast<uint8_t>(value);
        config.irLengths.push_back(std::move(e));
    }
    if (std::ferror(f.get())) return report(Format("Read failure, file %s\n", p));
    return 1;
}

int LoadConfigFile(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env) {
    if (!ParseConfigFile(path, config, env)) return 0;
    if (!ReadIRLengthFile(config, env)) return 0;

    config.driverIRLength.assign(config.drivers.size(), kIRLengthUnknown);
    if (!config.irLengths.empty()) {
        static const std::string kSubst = "_SUBST_";
        for (size_t i = 0; i < config.drivers.size(); ++i) {
            std::string& name = config.drivers[i].name;
            uint8_t& ir = config.driverIRLength[i];
            if (name.size() >= 9 && name.compare(name.size() - 1 - kSubst.size(), kSubst.size(), kSubst) == 0) {
                ir = static_cast<uint8_t>(name.back() - '0');
                name.resize(name.size() - 1 - kSubst.size());
            }
            if (ir == kIRLengthUnknown && IsUnknownWithLength(name)) {
                ir = static_cast<uint8_t>(name.back() - '0');
                name = "UNKNOWN";
            }
            if (ir == kIRLengthUnknown) {
                for (const IRLengthEntry& e : config.irLengths) {
                    if (strcasecmp(e.name.c_str(), name.c_str()) == 0) {
                        ir = e.irLength;
                        name = e.name;
                        break;
                    }
                }
            }
        }
    }
    for (size_t i = 0; i < config.drivers.size(); ++i) {
        if (config.driverIRLength[i] == kIRLengthUnknown) {
            if (env.report)
                env.report(Format("No entry for driver %s in file %s\n", config.drivers[i].name.c_str(), kIRLengthFileName));
            return 0;
        }
    }
    return 1;
}

}  // namespace shell
