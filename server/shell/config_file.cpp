/*
 * Turns a sectioned TAP configuration text file, plus a table of IR lengths from the installation
 * directory, into a filled TapConfiguration. LoadConfigFile runs the stages in order:
 * ParseConfigFile reads drivers, title, timing and reset choices, ReadIRLengthFile reads the
 * table, and then each driver gets its IR length. Both readers pull lines from LineSource, cut
 * comments and take words and numbers from a LineTokenizer. Errors go to the environment's report
 * callback and end the load with 0, which can leave the configuration partly filled. Driver names
 * carry data between the stages: a suffix written during parsing is decoded and removed when the
 * lengths are assigned.
 */
#include "server/shell/config_file.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "platform/bounded_file.h"

namespace shell {
namespace {

// Larger than any 11-digit number, so a caller that only compares the value with its own maximum
// still rejects an overlong number without looking at the token.
constexpr long long kIntegerTooLong = 1000000000000LL;  // stands for "more than 11 digits"

// The attribute lets the compiler check the arguments against the format string, which it cannot
// do for a plain variadic function.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    // vsnprintf returns the length the whole text would have had, not what it stored. A
    // 1500-character message therefore gives n = 1500 and is cut to the 1023 characters that are
    // in the buffer.
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The cast matters for bytes above 127: a negative char passed to isalpha or isalnum is undefined
// behaviour.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
// Digits, '_' and '-' may follow the first letter but not start a name, so "AB-7" is one
// identifier and "7AB" is none.
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// The lines of one file through the bounded reader: only a regular file is read (a device, a
// FIFO or a directory could give lines for ever or block the start-up), a file longer than any
// configuration (64 TAP lines of 254 characters and the rest) is refused rather than read on and
// on, and so is a line beyond the longest valid one, as it is read.
class LineSource {
public:
    bool Open(const std::string& path) { return f_.Open(path, pp::FileLimits{kMaxConfigFileBytes, kMaxLineLength}); }
    // One line without its end: false at the end of the file and when a limit is passed or reading
    // fails (the tests below tell).
    bool Next(std::string* line) { return f_.NextLine(line); }
    // These four tell the reasons for a failure apart. Next() gives the same false for a normal
    // end of file, so a reader must ask them after its loop before it accepts the file as
    // complete.
    bool NotRegular() const { return f_.Error() == pp::FileError::kNotRegular; }
    bool Failed() const { return f_.Error() == pp::FileError::kReadFailed; }
    bool TooLong() const { return f_.Error() == pp::FileError::kTooLarge; }
    bool LineTooLong() const { return f_.Error() == pp::FileError::kLineTooLong; }
    // The failure of Open() as the configuration reader words it; empty when the file could not
    // be opened at all.
    std::string OpenFailure(const char* path) const;

private:
    pp::BoundedFile f_;
};

// An empty result asks the caller to use its own "Failed to open" wording, which differs between
// the two files read here.
std::string LineSource::OpenFailure(const char* path) const {
    if (NotRegular()) return Format("File %s is not a regular file\n", path);
    if (TooLong()) return Format("File %s is longer than %d bytes\n", path, static_cast<int>(kMaxConfigFileBytes));
    return {};
}

// The result is a view into the caller's text, so that text must outlive it. There is no quoting
// or escaping: the first ';' ends the content wherever it stands.
std::string_view CutComment(std::string_view line) {
    size_t semi = line.find(';');
    return semi == std::string_view::npos ? line : line.substr(0, semi);
}

// An empty string counts as blank, which is what a line holding only a comment becomes after
// CutComment.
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
    // The last character runs from '0' (48) to 'o' (111), giving lengths 0 to 63. "UNKNOWN5" means
    // 5, "UNKNOWNA" means 65 - 48 = 17 and "UNKNOWNa" means 97 - 48 = 49, so the case of that
    // character matters although the case of the word does not.
    return name.size() == 8 && strncasecmp(name.data(), "UNKNOWN", 7) == 0 && name[7] >= '0' && name[7] <= '0' + 63;
}

// The first whitespace-delimited word of USERDRV<d>.txt, or empty when there is no such file.
std::string UserDriverWord(const std::string& installDir, char d) {
    // The caller passes a d that IsUnknownWithLength has accepted. '/' lies just below '0' and so
    // cannot occur, and the name built here stays a single path component.
    if (installDir.empty()) return {};
    std::string file = std::string("USERDRV") + d + ".txt";
    std::string text;
    if (!pp::ReadBoundedFile(JoinPath(installDir, file), pp::FileLimits{kMaxConfigFileBytes}, &text, nullptr))
        return {};
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::string word;
    for (; at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != '\0'; ++at)
        // The substituted name must still fit a driver record with its "_SUBST_d" suffix.
        if (word.size() < 200) word.push_back(text[at]);
    return word;
}

}  // namespace

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A preset outside 0 to 3 gives periods of 0, the same as preset 0. Either pointer may be null
// when that period is not wanted.
void TimingPresetToPeriods(int preset, int32_t* high, int32_t* low) {
    static const int32_t kPeriods[4] = {0, 1, 9, 158};
    int32_t v = (preset >= 0 && preset < 4) ? kPeriods[preset] : 0;
    if (high) *high = v;
    if (low) *low = v;
}

// The reverse of TimingPresetToPeriods, so the two tables must stay equal. The result 4 means that
// no preset fits: (9, 9) gives 2, while (9, 10) and (5, 5) both give 4.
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
    // TimingLine refuses negative numbers, so -1 cannot be mistaken for a period that came from a
    // file.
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

// Returns kNone without moving past the offending character, with out left empty. An overlong name
// is still consumed to its end, so the position is right after it, but out keeps just the first
// kMaxIdentifierLength characters.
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

// A value of -1 means that no number was there. Signs are not understood: for "-5" the '-' is
// consumed and -1 returned, and the 5 stays on the line for the caller's HasMore() check to find.
LineTokenizer::Token LineTokenizer::Integer(long long* value) {
    SkipBlanks();
    if (pos_ >= line_.size()) {
        *value = -1;
        return Token::kNone;
    }
    if (!std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
        // This lets a single placeholder character stand for a number: in the IR length file "NAME
        // = ?" leaves nothing behind and reads as an unknown length.
        ++pos_;  // the character that is not a digit is consumed
        *value = -1;
        return Token::kNone;
    }
    long long v = 0;
    size_t digits = 0;
    while (pos_ < line_.size() && std::isdigit(static_cast<unsigned char>(line_[pos_]))) {
        // Digits past the limit are counted but not added, so v cannot overflow however long the
        // run of digits is.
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

// On a mismatch the blanks are skipped but the character itself stays, so the caller can try
// something else at the same place.
bool LineTokenizer::Expect(char c) {
    SkipBlanks();
    if (pos_ < line_.size() && line_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

// Moves past blanks as a side effect, so trailing blanks do not count as extraneous text.
bool LineTokenizer::HasMore() {
    SkipBlanks();
    return pos_ < line_.size();
}

namespace {

enum class Section { kNone, kTitle, kTap, kTiming, kTapInfo, kReset };

// The section names after '['.
struct SectionName {
    const char* name;
    Section section;
};
constexpr SectionName kSectionNames[] = {
    {"TITLE", Section::kTitle},     {"TAP", Section::kTap},     {"TIMING", Section::kTiming},
    {"TAPINFO", Section::kTapInfo}, {"RESET", Section::kReset},
};

// One read of a configuration file. Every step returns false once it has reported an error, which
// ends the read.
class ConfigFileReader {
public:
    // Keeps references and a bare pointer into path, so all three arguments must outlive the
    // reader.
    ConfigFileReader(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env)
        : config_(config), env_(env), p_(path.c_str()) {}

    // Returns 1 for a file read to its end that also passes Finish(), and 0 otherwise. Report()
    // returns false, so "return Report(...)" both words the error and gives that 0.
    int Read(LineSource& lines) {
        std::string raw;
        while (lines.Next(&raw)) {
            ++lineNo_;
            if (!Line(raw)) return 0;
        }
        // The loop ends in the same way for the end of the file and for a failure, so the reasons
        // are tested before Finish(); otherwise a truncated read would pass as a complete file.
        // The overlong line was never delivered or counted, hence lineNo_ + 1.
        if (lines.LineTooLong())
            return Report(Format("Line longer than %d characters in file %s at line %d\n",
                                 static_cast<int>(kMaxLineLength), p_, lineNo_ + 1));
        if (lines.TooLong())
            return Report(Format("File %s is longer than %d bytes\n", p_, static_cast<int>(kMaxConfigFileBytes)));
        if (lines.Failed()) return Report(Format("Read failure, file %s\n", p_));
        return Finish() ? 1 : 0;
    }

    // The result is false whether or not a callback is set, so without one the read still stops,
    // just silently.
    bool Report(const std::string& text) const {
        if (env_.report) env_.report(text);
        return false;
    }

private:
    using LineHandler = bool (ConfigFileReader::*)(LineTokenizer& t, std::string_view line, const std::string& raw);

    // Handles one line: blank and comment-only lines are accepted anywhere, a '[' as first
    // character starts a section, and anything else goes to the handler of the current section. A
    // title that begins with '[' is therefore taken as a section header.
    bool Line(const std::string& raw) {
        if (raw.size() > kMaxLineLength)
            return Report(Format("Line longer than %d characters in file %s at line %d\n",
                                 static_cast<int>(kMaxLineLength), p_, lineNo_));
        // A NUL would end a driver name or title early wherever it is later used as a C string.
        if (raw.find('\0') != std::string::npos)
            return Report(Format("NUL character in file %s at line %d\n", p_, lineNo_));
        std::string_view line = CutComment(raw);
        if (AllBlank(line)) return true;
        // Upper-casing applies to the identifiers the tokenizer returns, not to the line itself.
        // Keywords thus match in any case, while title and driver options keep their spelling.
        LineTokenizer t(line, true);
        t.SkipBlanks();
        if (t.Peek() == '[') return SectionHeader(t);
        return (this->*Handler(section_))(t, line, raw);
    }

    static LineHandler Handler(Section section) {
        switch (section) {
            case Section::kTitle:
                return &ConfigFileReader::TitleLine;
            case Section::kTap:
                return &ConfigFileReader::DriverLine;
            case Section::kTiming:
                return &ConfigFileReader::TimingLine;
            case Section::kTapInfo:
                return &ConfigFileReader::TapInfoLine;
            case Section::kReset:
                return &ConfigFileReader::ResetLine;
            case Section::kNone:
                break;
        }
        return &ConfigFileReader::NoSectionLine;
    }

    // "[NAME]", or "[TAP n]".
    bool SectionHeader(LineTokenizer& t) {
        t.Expect('[');
        std::string name;
        LineTokenizer::Token tok = t.Identifier(&name);
        if (tok == LineTokenizer::Token::kNone)
            return Report(Format("Name expected after [ in file %s at line %d\n", p_, lineNo_));
        if (tok == LineTokenizer::Token::kTooLong)
            return Report(Format("Name too long in file %s at line %d\n", p_, lineNo_));
        long long number = -1;
        // Only TAP takes a number. In "[TITLE 3]" the 3 is still unread when ']' is expected, so
        // the header fails with "Missing ]".
        if (name == "TAP" && !TapNumber(t, &number)) return false;
        if (!t.Expect(']')) return Report(Format("Missing ] in file %s at line %d\n", p_, lineNo_));
        if (t.HasMore()) return Report(Format("Extraneous characters after ] in file %s at line %d\n", p_, lineNo_));
        // The lookup comes after the syntax checks, so a malformed header with an unknown name is
        // reported for its syntax. section_ changes only once the name has been found.
        const SectionName* entry = nullptr;
        for (const SectionName& e : kSectionNames)
            if (name == e.name) entry = &e;
        if (!entry) return Report(Format("Unrecognised name after [ in file %s at line %d\n", p_, lineNo_));
        section_ = entry->section;
        if (section_ == Section::kTap) {
            // One section per TAP: a second one would give the TAP drivers from two places.
            if (!tapsSeen_.insert(static_cast<int>(number)).second)
                return Report(
                    Format("TAP %d respecified in file %s at line %d\n", static_cast<int>(number), p_, lineNo_));
            tapNumber_ = static_cast<int>(number);
        }
        // Remembered so that Finish() can tell an empty [RESET] section, which is an error, from a
        // file that has none.
        if (section_ == Section::kReset) resetSection_ = true;
        return true;
    }

    // The token from Integer() can be ignored: a missing number arrives as -1 and one with too
    // many digits as a value above the maximum, so the two range checks cover both.
    bool TapNumber(LineTokenizer& t, long long* number) {
        t.Integer(number);
        if (*number < 0) return Report(Format("TAP number expected in file %s at line %d\n", p_, lineNo_));
        if (*number > kMaxTAPNumber)
            return Report(
                Format("TAP number in file %s at line %d exceeds maximum of %d\n", p_, lineNo_, kMaxTAPNumber));
        return true;
    }

    bool NoSectionLine(LineTokenizer&, std::string_view, const std::string&) {
        return Report(Format("Config file format error in %s at line %d\n", p_, lineNo_));
    }

    // A title is one line, and it is taken from the comment-free text with its leading and
    // trailing blanks. Opening [TITLE] twice is accepted; a second line of text is not.
    bool TitleLine(LineTokenizer&, std::string_view line, const std::string&) {
        if (titleSeen_) return Report(Format("Title respecified in file %s at line %d\n", p_, lineNo_));
        config_.title = std::string(line);
        titleSeen_ = true;
        return true;
    }

    // "NAME [options][, version]" in a [TAP n] section.
    bool DriverLine(LineTokenizer& t, std::string_view, const std::string& raw) {
        if (config_.drivers.size() >= kMaxDrivers)
            return Report(Format("Too many drivers in file %s at line %d (maximum %d)\n", p_, lineNo_,
                                 static_cast<int>(kMaxDrivers)));
        std::string name;
        std::string_view rest;
        if (!DriverName(t, raw, &name, &rest)) return false;
        if (IsUnknownWithLength(name)) {
            // With "UNKNOWN5" and a USERDRV5.txt that starts with MYCORE, the name becomes
            // "MYCORE_SUBST_5". The suffix carries the IR length to LoadConfigFile, which takes
            // the 5 and restores "MYCORE". Without such a word the name stays "UNKNOWN5" and is
            // decoded there directly.
            std::string word = UserDriverWord(env_.installDir, name[7]);
            if (!word.empty()) name = word + "_SUBST_" + name[7];
        }
        DriverRecord d;
        d.tapPosition = static_cast<uint8_t>(tapNumber_);
        if (!DriverOptions(rest, &d)) return false;
        d.name = std::move(name);
        config_.drivers.push_back(std::move(d));
        // Keeps this list the same size as drivers, index for index; the real length is filled in
        // by LoadConfigFile.
        config_.driverIRLength.push_back(kIRLengthUnknown);
        return true;
    }

    // The driver name and what follows it on the line.
    bool DriverName(LineTokenizer& t, const std::string& raw, std::string* name, std::string_view* rest) {
        // The auto-detection writes an unknown device as "UNKNOWN" and one character '0' + IR
        // length, which for long IRs is a punctuation character or a lower-case letter: take
        // that character as it stands, before the comment cut and the upper-casing.
        size_t s = raw.find_first_not_of(" \t");
        std::string_view r(raw);
        // The length character must be followed by the end of the line, a blank, ',' or ';'.
        // "UNKNOWN;" is thus a device of length 59 - 48 = 11, not a comment, while "UNKNOWN12"
        // fails the test and is read as an ordinary name.
        if (s != std::string::npos && r.size() >= s + 8 && IsUnknownWithLength(r.substr(s, 8)) &&
            (r.size() == s + 8 || IsBlank(r[s + 8]) || r[s + 8] == ',' || r[s + 8] == ';')) {
            *name = std::string("UNKNOWN") + r[s + 7];
            *rest = CutComment(r.substr(s + 8));
            return true;
        }
        LineTokenizer::Token tok = t.Identifier(name);
        if (tok == LineTokenizer::Token::kNone)
            return Report(Format("Driver name expected in file %s at line %d\n", p_, lineNo_));
        if (tok == LineTokenizer::Token::kTooLong)
            return Report(Format("Name too long in file %s at line %d\n", p_, lineNo_));
        *rest = t.Rest();
        return true;
    }

    // The options up to a comma, and the version required after it.
    bool DriverOptions(std::string_view rest, DriverRecord* d) {
        size_t b = 0;
        while (b < rest.size() && IsBlank(rest[b])) ++b;
        size_t comma = rest.find(',', b);
        // When the rest is empty or all blank, b equals its size, which substr accepts, and the
        // options come out empty.
        std::string_view options = rest.substr(b, comma == std::string_view::npos ? std::string_view::npos : comma - b);
        while (!options.empty() && IsBlank(options.back())) options.remove_suffix(1);
        d->options = std::string(options);
        if (comma == std::string_view::npos) return true;
        LineTokenizer v(rest.substr(comma + 1), false);
        long long version = 0;
        // A comma with nothing after it, or with something other than a digit, means version 0. A
        // number with too many digits is not kNone, so it reaches the check against 255 and is
        // refused.
        if (v.HasMore() && v.Integer(&version) != LineTokenizer::Token::kNone) {
            if (version > 255)
                return Report(Format("Version number in file %s at line %d exceeds maximum of %d\n", p_, lineNo_, 255));
        } else {
            version = 0;
        }
        d->versionRequired = static_cast<uint8_t>(version);
        return true;
    }

    // "HIGH = n", "LOW = n" or "ADAPTIVE = ON|OFF".
    bool TimingLine(LineTokenizer& t, std::string_view, const std::string&) {
        std::string key;
        t.Identifier(&key);
        if (key != "HIGH" && key != "LOW" && key != "ADAPTIVE")
            return Report(Format("Timing setup expected in file %s at line %d\n", p_, lineNo_));
        if (key == "HIGH" && highSet_)
            return Report(Format("High timing respecified in file %s at line %d\n", p_, lineNo_));
        if (key == "LOW" && lowSet_)
            return Report(Format("Low timing respecified in file %s at line %d\n", p_, lineNo_));
        if (!t.Expect('=')) return Report(Format("= expected in file %s at line %d\n", p_, lineNo_));
        // Branches off before the integer is read, since ADAPTIVE takes a word. It has no check
        // for repetition, so the last such line decides.
        if (key == "ADAPTIVE") return AdaptiveValue(t);
        long long value;
        t.Integer(&value);
        if (value < 0) return Report(Format("Integer expected after = in file %s at line %d\n", p_, lineNo_));
        if (value > kMaxTimingValue)
            return Report(
                Format("Timing value in file %s at line %d exceeds maximum of %d\n", p_, lineNo_, kMaxTimingValue));
        if (t.HasMore())
            return Report(Format("Extraneous characters after %lld in file %s at line %d\n", value, p_, lineNo_));
        if (key == "HIGH") {
            high_ = value;
            // Zero counts as not given, so a later HIGH line may still replace it. Finish() sees
            // it the same way: HIGH = 0 with LOW = 5 fails for want of HIGH, while both at 0 pass
            // and give preset 0.
            highSet_ = value > 0;
        } else {
            low_ = value;
            lowSet_ = value > 0;
        }
        return true;
    }

    bool AdaptiveValue(LineTokenizer& t) {
        std::string value;
        if (!Word(t, "ON", "OFF", &value)) return false;
        adaptive_ = value == "ON" ? 1 : 0;
        return true;
    }

    // "YES" or "NO", once.
    bool TapInfoLine(LineTokenizer& t, std::string_view, const std::string&) {
        if (tapInfoSeen_)
            return Report(Format("The decision to read core information has been re-specified in file %s at line %d\n",
                                 p_, lineNo_));
        std::string value;
        if (!Word(t, "YES", "NO", &value)) return false;
        tapInfoSeen_ = true;
        tapInfo_ = value == "YES" ? 1 : 0;
        return true;
    }

    // "NTRST" or "NSRST", each once.
    bool ResetLine(LineTokenizer& t, std::string_view, const std::string&) {
        std::string value;
        if (!Word(t, "NTRST", "NSRST", &value)) return false;
        // A reference, so that the test and the assignment below act on the flag of the signal
        // just named.
        bool& seen = value == "NTRST" ? nTRST_ : nSRST_;
        if (seen) return Report(Format("%s respecified in file %s at line %d\n", value.c_str(), p_, lineNo_));
        seen = true;
        return true;
    }

    // One of two words, alone on the line.
    bool Word(LineTokenizer& t, const char* a, const char* b, std::string* value) {
        t.Identifier(value);
        if (*value != a && *value != b)
            return Report(Format("%s or %s expected in file %s at line %d\n", a, b, p_, lineNo_));
        if (t.HasMore())
            return Report(
                Format("Extraneous characters after %s in file %s at line %d\n", value->c_str(), p_, lineNo_));
        return true;
    }

    // The checks across lines, then the file's timing and the core-information choice.
    bool Finish() {
        if (highSet_ && !lowSet_)
            return Report(Format("LOW timing must be specified when HIGH timing is specified in file %s\n", p_));
        if (lowSet_ && !highSet_)
            return Report(Format("HIGH timing must be specified when LOW timing is specified in file %s\n", p_));
        if (resetSection_ && !nTRST_ && !nSRST_)
            return Report(Format("No reset signals have been specified in file %s\n", p_));
        const TimingSettings timing = FileTiming();
        config_.fileTiming = timing;
        config_.userTiming = timing;
        config_.useFileTiming = 1;
        // The callback is called even when the file has its own TAPINFO choice. That choice then
        // wins; with neither a choice nor the flag, readCoreInfo keeps the value it had before the
        // read.
        bool autodetected = env_.takeAutodetectFlag ? env_.takeAutodetectFlag() : false;
        if (tapInfoSeen_) {
            config_.readCoreInfo = tapInfo_;
        } else if (autodetected) {
            config_.readCoreInfo = 1;
        }
        return true;
    }

    // Periods count only when both are set; otherwise preset 0 supplies them.
    TimingSettings FileTiming() const {
        TimingSettings timing;
        if (highSet_ && lowSet_) {
            timing.high = static_cast<int32_t>(high_);
            timing.low = static_cast<int32_t>(low_);
            timing.preset = PeriodsToTimingPreset(timing.high, timing.low);
        } else {
            timing.preset = 0;
            TimingPresetToPeriods(0, &timing.high, &timing.low);
        }
        timing.adaptive = adaptive_;
        // NTRST alone gives 0, NSRST alone gives 1, and both together give 2. A file without a
        // [RESET] section also gives 2, since an empty one has already been refused by Finish().
        timing.reset = (nTRST_ && !nSRST_) ? 0 : (nSRST_ && !nTRST_) ? 1 : 2;
        return timing;
    }

    TapConfiguration& config_;
    const ConfigEnvironment& env_;
    const char* p_;
    int lineNo_ = 0;
    Section section_ = Section::kNone;
    int tapNumber_ = 0;
    bool titleSeen_ = false;
    long long high_ = 0, low_ = 0;
    bool highSet_ = false, lowSet_ = false;
    int32_t adaptive_ = 0;
    bool tapInfoSeen_ = false;
    uint32_t tapInfo_ = 0;
    bool resetSection_ = false, nTRST_ = false, nSRST_ = false;
    // Holds the numbers of the TAP sections opened so far; a failed insert is how SectionHeader
    // notices a repeated one.
    std::set<int> tapsSeen_;
};

}  // namespace

int ParseConfigFile(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env) {
    // Only the driver lists are emptied here. A title from an earlier load survives if this file
    // has none, so a caller that wants a clean start calls Reset() first.
    config.drivers.clear();
    config.driverIRLength.clear();
    ConfigFileReader reader(path, config, env);
    LineSource lines;
    if (!lines.Open(path)) {
        const std::string why = lines.OpenFailure(path.c_str());
        reader.Report(!why.empty() ? why : Format("Failed to open file %s\n", path.c_str()));
        return 0;
    }
    return reader.Read(lines);
}

int ReadIRLengthFile(TapConfiguration& config, const ConfigEnvironment& env) {
    // Returns 0 so that each error can be reported and returned in one statement.
    auto report = [&](const std::string& text) {
        if (env.report) env.report(text);
        return 0;
    };
    const char* p = kIRLengthFileName;
    config.irLengths.clear();
    LineSource lines;
    // Without this test an empty directory would make JoinPath return the bare file name, and the
    // table would be looked up in the current working directory.
    if (env.installDir.empty()) return report(Format("Failed to open configuration file %s\n", p));
    if (!lines.Open(JoinPath(env.installDir, kIRLengthFileName)))
        return report(!lines.OpenFailure(p).empty() ? lines.OpenFailure(p)
                                                    : Format("Failed to open configuration file %s\n", p));

    int lineNo = 0;
    std::string raw;
    while (lines.Next(&raw)) {
        ++lineNo;
        if (raw.size() > kMaxLineLength)
            return report(Format("Line longer than %d characters in file %s at line %d\n",
                                 static_cast<int>(kMaxLineLength), p, lineNo));
        std::string_view line = CutComment(raw);
        if (AllBlank(line)) continue;
        // The case is kept here because LoadConfigFile copies the table's spelling into the driver
        // name.
        LineTokenizer t(line, false);
        IRLengthEntry e;
        LineTokenizer::Token tok = t.Identifier(&e.name);
        if (tok == LineTokenizer::Token::kNone)
            return report(Format("Driver name expected in file %s at line %d\n", p, lineNo));
        if (tok == LineTokenizer::Token::kTooLong)
            return report(Format("Name too long in file %s at line %d\n", p, lineNo));
        if (!t.Expect('=')) return report(Format("= expected in file %s at line %d\n", p, lineNo));
        long long value;
        t.Integer(&value);
        // A missing value is -1 and passes this check on purpose; it is stored as kIRLengthUnknown
        // below. "NAME = -5" is stopped by the HasMore() check instead, since its 5 is still
        // unread.
        if (value > 255)
            return report(Format("IR length in file %s at line %d exceeds maximum of %d\n", p, lineNo, 255));
        if (t.HasMore())
            return report(Format("Extraneous characters after %lld in file %s at line %d\n", value, p, lineNo));
        if (config.irLengths.size() >= kMaxIRLengthEntries)
            return report(Format("Too many entries in file %s at line %d (maximum %d)\n", p, lineNo,
                                 static_cast<int>(kMaxIRLengthEntries)));
        e.irLength = value < 0 ? kIRLengthUnknown : static_cast<uint8_t>(value);
        config.irLengths.push_back(std::move(e));
    }
    if (lines.LineTooLong())
        return report(Format("Line longer than %d characters in file %s at line %d\n", static_cast<int>(kMaxLineLength),
                             p, lineNo + 1));
    if (lines.TooLong())
        return report(Format("File %s is longer than %d bytes\n", p, static_cast<int>(kMaxConfigFileBytes)));
    if (lines.Failed()) return report(Format("Read failure, file %s\n", p));
    return 1;
}

// The order of the stages matters: the file's timing, the autodetect flag and the driver list are
// dealt with before the table is opened, so a failure in the table still leaves those changes in
// place.
int LoadConfigFile(const std::string& path, TapConfiguration& config, const ConfigEnvironment& env) {
    if (!ParseConfigFile(path, config, env)) return 0;
    if (!ReadIRLengthFile(config, env)) return 0;

    config.driverIRLength.assign(config.drivers.size(), kIRLengthUnknown);
    if (!config.irLengths.empty()) {
        static const std::string kSubst = "_SUBST_";
        for (size_t i = 0; i < config.drivers.size(); ++i) {
            std::string& name = config.drivers[i].name;
            uint8_t& ir = config.driverIRLength[i];
            // Nine characters are the least that hold a name of one letter, "_SUBST_" and the
            // length character. In "MYCORE_SUBST_5", 14 long, the marker is looked for at 14 - 1 -
            // 7 = 6.
            if (name.size() >= 9 && name.compare(name.size() - 1 - kSubst.size(), kSubst.size(), kSubst) == 0) {
                ir = static_cast<uint8_t>(name.back() - '0');
                name.resize(name.size() - 1 - kSubst.size());
            }
            // Decodes names such as "UNKNOWN5" that had no substitute, giving length 5 and the
            // plain name "UNKNOWN". A length carried by the name comes before the table, which is
            // searched only while ir is still unknown.
            if (ir == kIRLengthUnknown && IsUnknownWithLength(name)) {
                ir = static_cast<uint8_t>(name.back() - '0');
                name = "UNKNOWN";
            }
            if (ir == kIRLengthUnknown) {
                // The first entry that matches regardless of case wins, so later duplicates in the
                // table have no effect.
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
    // Each driver must end up with a known length. An entry without a number in the table fails
    // here just like a missing one, and only the first such driver is reported. With no drivers at
    // all the load succeeds.
    for (size_t i = 0; i < config.drivers.size(); ++i) {
        if (config.driverIRLength[i] == kIRLengthUnknown) {
            if (env.report)
                env.report(
                    Format("No entry for driver %s in file %s\n", config.drivers[i].name.c_str(), kIRLengthFileName));
            return 0;
        }
    }
    return 1;
}

}  // namespace shell
