/*
 * Turns a board text into a Board in two passes. The first splits each line into a keyword and
 * key=value pairs, held in a ParamList, and collects TAPs and devices as plain descriptions; the
 * second builds the Tap objects, has the factories from DeviceKinds build the devices behind them,
 * and hands the TAPs to the chain. The first problem ends the parse: it is recorded with its line
 * and comes out as a "source:line: message" text with a null board. LoadBoardFile only adds a
 * size-limited read in front of ParseBoard.
 */
#include "vtarget/board.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "platform/bounded_file.h"
#include "vtarget/devices.h"

namespace vtarget {

// ---- ParamList -----------------------------------------------------------------------------

ParamList::ParamList(int line, std::vector<Item> items)
    : line_(line), items_(std::move(items)), used_(items_.size(), false) {}

// Looking a key up is what marks it used, hence the mutable flags in a const method. The mark is
// set before the value is checked. A copied ParamList carries its own flags, starting from the
// marks made so far.
const ParamList::Item* ParamList::Find(std::string_view key) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].key == key) {
            used_[i] = true;
            return &items_[i];
        }
    }
    return nullptr;
}

// Leaves the used mark alone, so a key that is only tested here is still reported by CheckAllUsed.
bool ParamList::Has(std::string_view key) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& it) { return it.key == key; });
}

// Writes *out only on success. A bare "0x" is too short for the prefix test and fails as decimal
// at the 'x'. Underscores are skipped, so 1_000 is 1000; signs are refused.
bool ParamList::ParseNumber(std::string_view t, uint64_t* out) {
    unsigned base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
        base = 2;
        t.remove_prefix(2);
    }
    // Reached with an empty text when the line says "key=" and nothing more.
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c == '_') continue;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Hex letters pass the character test in every base, so this is what refuses 'a' in a
        // decimal number or '2' after 0b.
        if (d >= base) return false;
        // Tests for overflow before multiplying. In base 10 with v = 1844674407370955161, a next
        // digit of 5 gives exactly UINT64_MAX and passes; with 6 the bound drops to
        // 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

// The result means "no error", not "found": an absent optional key returns true with *out
// untouched, so callers preset their default. `max` is itself allowed. There is no lower bound;
// callers check that themselves.
bool ParamList::GetNumber(std::string_view key, uint64_t max, uint64_t* out, bool required, std::string* error) const {
    const Item* it = Find(key);
    if (!it) {
        if (required) *error = "missing key '" + std::string(key) + "'";
        return !required;
    }
    uint64_t v = 0;
    if (!ParseNumber(it->value, &v)) {
        *error = "'" + std::string(key) + "' needs a number, not '" + it->value + "'";
        return false;
    }
    if (v > max) {
        *error = "'" + std::string(key) + "' is " + it->value + ", at most " + std::to_string(max) + " allowed";
        return false;
    }
    *out = v;
    return true;
}

bool ParamList::GetNumberList(std::string_view key, uint64_t max, std::vector<uint64_t>* out, bool required,
                              std::string* error) const {
    const Item* it = Find(key);
    if (!it) {
        if (required) *error = "missing key '" + std::string(key) + "'";
        return !required;
    }
    // Collected apart from *out, so a bad field late in the list leaves the caller's vector as it
    // was.
    std::vector<uint64_t> values;
    std::string_view rest = it->value;
    while (true) {
        const size_t comma = rest.find(',');
        // Without a further comma this takes the whole rest. An empty field, as in "1,,2" or after
        // a trailing comma, fails in ParseNumber.
        const std::string_view field = rest.substr(0, comma);
        uint64_t v = 0;
        if (!ParseNumber(field, &v) || v > max) {
            *error = "'" + std::string(key) + "' needs comma-separated numbers up to " + std::to_string(max) +
                     ", not '" + it->value + "'";
            return false;
        }
        values.push_back(v);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    *out = std::move(values);
    return true;
}

bool ParamList::GetString(std::string_view key, std::string* out, bool required, std::string* error) const {
    const Item* it = Find(key);
    if (!it) {
        if (required) *error = "missing key '" + std::string(key) + "'";
        return !required;
    }
    *out = it->value;
    return true;
}

bool ParamList::GetBool(std::string_view key, bool* out, bool required, std::string* error) const {
    const Item* it = Find(key);
    if (!it) {
        if (required) *error = "missing key '" + std::string(key) + "'";
        return !required;
    }
    // The comparison is case-sensitive: "Yes" is an error.
    const std::string& v = it->value;
    if (v == "yes" || v == "on" || v == "true" || v == "1")
        *out = true;
    else if (v == "no" || v == "off" || v == "false" || v == "0")
        *out = false;
    else {
        *error = "'" + std::string(key) + "' needs yes or no, not '" + v + "'";
        return false;
    }
    return true;
}

// Call it after all getters for the line, since a key not yet asked for counts as unknown. Only
// the first such key is reported.
bool ParamList::CheckAllUsed(std::string_view what, std::string* error) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!used_[i]) {
            *error = "unknown key '" + items_[i].key + "' on " + std::string(what);
            return false;
        }
    }
    return true;
}

// ---- Device kinds --------------------------------------------------------------------------

DeviceKinds::DeviceKinds() {
    factories_["register"] = MakeRegisterDevice;
    factories_["boundary"] = MakeBoundaryScanDevice;
}

void DeviceKinds::Add(const std::string& kind, DeviceFactory factory) { factories_[kind] = std::move(factory); }

// Returns a copy of the factory. Callers test it as a bool, as an empty std::function is false.
DeviceFactory DeviceKinds::Find(const std::string& kind) const {
    auto it = factories_.find(kind);
    return it == factories_.end() ? DeviceFactory{} : it->second;
}

std::vector<std::string> DeviceKinds::Names() const {
    std::vector<std::string> out;
    // std::map iterates in key order, which gives the sorted names.
    for (const auto& kv : factories_) out.push_back(kv.first);
    return out;
}

// ---- Board files ---------------------------------------------------------------------------

namespace {

struct PendingDevice {
    DeviceDescription desc;
};

// A TAP as read but not yet built: its chain index depends on how many TAPs follow, and its
// devices may still gain lines.
struct PendingTap {
    int line = 0;
    TapConfig config;
    std::vector<PendingDevice> devices;
};

// Only spaces and tabs separate words and there is no quoting, so a value cannot contain a blank.
std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave start at the end of the line; the test keeps that from becoming an
        // empty word.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Serves one text: the unit, the TAPs and the seen-unit flag build up over the lines and are not
// reset.
class Parser {
public:
    Parser(std::string_view text, const std::string& source, const DeviceKinds& kinds)
        : text_(text), source_(source), kinds_(kinds) {}

    std::unique_ptr<Board> Run(std::string* error) {
        if (!ReadLines()) return Fail(error);
        if (!CheckChain()) return Fail(error);
        auto board = std::make_unique<Board>();
        board->source = source_;
        board->unit = unit_;
        const size_t n = taps_.size();
        std::vector<std::unique_ptr<Tap>> byIndex(n);
        // One budget for the whole board: every device description points at this variable, so
        // what one factory takes is gone for the next.
        uint64_t memoryBytesLeft = kMaxBoardMemoryBytes;
        for (size_t pos = 0; pos < n; ++pos) {
            PendingTap& p = taps_[pos];
            // File order starts at TDI while index 0 is the TDO end. With four tap lines the first
            // gets index 3 and the last index 0.
            const size_t index = n - 1 - pos;
            auto tap = std::make_unique<Tap>(p.config, index, pos);
            for (PendingDevice& d : p.devices) {
                DeviceFactory factory = kinds_.Find(d.desc.kind);
                // Points into the Tap on the heap rather than into the pending entry, which goes
                // away with the parser. Moving the unique_ptr below does not move the Tap, so the
                // address holds.
                d.desc.tap = &tap->Config();
                d.desc.memoryBytesLeft = &memoryBytesLeft;
                BoardError be;
                std::unique_ptr<Device> dev = factory ? factory(d.desc, &be) : nullptr;
                if (!dev) {
                    // A factory may return null without filling in `be`; the device line and a
                    // general message then stand in.
                    err_ = {be.line ? be.line : d.desc.line,
                            be.message.empty() ? "device kind '" + d.desc.kind + "' failed" : be.message};
                    return Fail(error);
                }
                tap->AddDevice(std::move(dev));
            }
            byIndex[index] = std::move(tap);
        }
        board->chain.SetTaps(std::move(byIndex));
        return board;
    }

private:
    // Null as a result lets Run return it directly. A line of 0 leaves the number out, giving
    // "source: message". `error` may be null.
    std::unique_ptr<Board> Fail(std::string* error) {
        if (error) {
            *error = source_;
            if (err_.line > 0) *error += ":" + std::to_string(err_.line);
            *error += ": " + err_.message;
        }
        return nullptr;
    }

    // Always false, so that a handler can record the problem and leave in one statement.
    bool Error(int line, std::string message) {
        err_ = {line, std::move(message)};
        return false;
    }

    bool ReadLines() {
        int lineNo = 0;
        size_t pos = 0;
        // The bound is inclusive so that an empty text, or the empty piece after a final newline,
        // passes through once as a blank line.
        while (pos <= text_.size()) {
            size_t end = text_.find('\n', pos);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos, end - pos);
            pos = end + 1;
            ++lineNo;
            const size_t hash = line.find('#');
            // Cuts at the first '#' wherever it stands, so no value can contain one.
            if (hash != std::string_view::npos) line = line.substr(0, hash);
            // For files with CRLF line ends. SplitWords does not split at '\r', so "irlen=4\r"
            // would otherwise carry it into the value and fail as a number.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::vector<std::string> words = SplitWords(line);
            if (words.empty()) {
                if (end == text_.size()) break;
                continue;
            }
            std::vector<ParamList::Item> items;
            for (size_t i = 1; i < words.size(); ++i) {
                // Splits at the first '=', so a value may contain more of them. An empty key is
                // refused here; an empty value is left to the getters.
                const size_t eq = words[i].find('=');
                if (eq == std::string::npos || eq == 0)
                    return Error(lineNo, "expected key=value, found '" + words[i] + "'");
                std::string key = words[i].substr(0, eq);
                // Find stops at the first match, so a repeat would otherwise surface as an
                // "unknown key", which would mislead.
                for (auto& it : items)
                    if (it.key == key) return Error(lineNo, "key '" + key + "' given twice");
                items.push_back({std::move(key), words[i].substr(eq + 1)});
            }
            ParamList params(lineNo, std::move(items));
            if (!Statement(words[0], params)) return false;
            if (end == text_.size()) break;
        }
        return true;
    }

    // One handler per statement keyword; any other keyword is a line of the last device.
    using StatementHandler = bool (Parser::*)(const ParamList&);
    struct StatementKind {
        const char* keyword;
        StatementHandler handler;
    };
    bool Statement(const std::string& keyword, const ParamList& p) {
        static constexpr StatementKind kStatements[] = {
            {"unit", &Parser::UnitLine},
            {"tap", &Parser::TapLine},
            {"device", &Parser::DeviceLine},
        };
        for (const StatementKind& k : kStatements)
            if (keyword == k.keyword) return (this->*k.handler)(p);
        return DeviceSubLine(keyword, p);
    }

    // Reads an optional number into a field, which keeps its value when the key is absent.
    template <typename T>
    static bool OptionalField(const ParamList& p, std::string_view key, uint64_t max, T& field, std::string* e) {
        // Starting from the field's present value makes an absent key write the same value back.
        // `max` must fit T, or the cast below would cut the number.
        uint64_t v = field;
        if (!p.GetNumber(key, max, &v, false, e)) return false;
        field = static_cast<T>(v);
        return true;
    }

    bool UnitLine(const ParamList& p) {
        std::string e;
        const int line = p.Line();
        // A second line is refused rather than merged or allowed to override. The unit line may
        // stand anywhere among the other statements.
        if (sawUnit_) return Error(line, "a second unit line");
        sawUnit_ = true;
        std::vector<uint64_t> ports;
        bool rc = unit_.returnClock;
        if (!OptionalField(p, "kind", 0xFFFF, unit_.interfaceKind, &e) ||
            !OptionalField(p, "model", 0xFF, unit_.model, &e) ||
            !OptionalField(p, "fpga", 0xFF, unit_.fpgaRevision, &e) ||
            !OptionalField(p, "driver", 0xFF, unit_.driverVersion, &e) ||
            !OptionalField(p, "caps", 0xFF, unit_.portCapabilities, &e))
            return Error(line, e);
        if (!p.GetNumberList("ports", 0xFFFFFFFF, &ports, false, &e)) return Error(line, e);
        // Tells an absent key, which keeps the default ports, from a list of the wrong length.
        if (p.Has("ports")) {
            if (ports.size() != 3) return Error(line, "'ports' needs exactly three values");
            for (size_t i = 0; i < 3; ++i) unit_.ports[i] = static_cast<uint32_t>(ports[i]);
        }
        if (!p.GetBool("return_clock", &rc, false, &e)) return Error(line, e);
        unit_.returnClock = rc;
        if (!p.CheckAllUsed("a unit line", &e)) return Error(line, e);
        return true;
    }

    bool TapLine(const ParamList& p) {
        std::string e;
        const int line = p.Line();
        // Tested before adding, so the TAP after the kMaxTaps-th is the one refused.
        if (taps_.size() >= kMaxTaps) return Error(line, "more than " + std::to_string(kMaxTaps) + " TAPs");
        PendingTap t;
        t.line = line;
        uint64_t irlen = 0;
        // The limit of 63 also keeps the shift for `bypass` below the width of uint64_t.
        if (!p.GetNumber("irlen", 63, &irlen, true, &e)) return Error(line, e);
        if (irlen < 1) return Error(line, "'irlen' must be 1 to 63");
        t.config.irLength = static_cast<uint32_t>(irlen);
        // All ones over the instruction length, the BYPASS code: irlen 4 gives 15.
        const uint64_t bypass = (uint64_t{1} << irlen) - 1;
        if (!p.GetString("name", &t.config.name, false, &e)) return Error(line, e);
        // The order matters: TapScanN compares its instruction with the one TapIdcode has stored.
        // Both record their own error, so plain false is enough.
        if (!TapIdcode(p, bypass, t.config) || !TapScanN(p, bypass, t.config)) return false;
        if (!p.CheckAllUsed("a tap line", &e)) return Error(line, e);
        taps_.push_back(std::move(t));
        return true;
    }

    bool TapIdcode(const ParamList& p, uint64_t bypass, TapConfig& config) {
        std::string e;
        const int line = p.Line();
        if (!p.Has("idcode")) {
            if (p.Has("idcode_ir")) return Error(line, "'idcode_ir' needs 'idcode'");
            return true;
        }
        uint64_t id = 0;
        if (!p.GetNumber("idcode", 0xFFFFFFFF, &id, true, &e)) return Error(line, e);
        // JTAG fixes this bit at 1: BYPASS captures a 0, so the first bit out of a TAP tells
        // whether an IDCODE follows.
        if ((id & 1) == 0) return Error(line, "'idcode' must have bit 0 set");
        config.hasIdcode = true;
        config.idcode = static_cast<uint32_t>(id);
        // For irlen 4 that is 14, for irlen 5 it is 30.
        uint64_t ir = bypass - 1;  // all ones but bit 0, when not given
        if (!p.GetNumber("idcode_ir", bypass, &ir, false, &e)) return Error(line, e);
        // The range check above lets the all-ones value through, so it is refused here with its
        // own message.
        if (ir == bypass) return Error(line, "'idcode_ir' must not be the BYPASS instruction");
        config.idcodeInstruction = ir;
        return true;
    }

    bool TapScanN(const ParamList& p, uint64_t bypass, TapConfig& config) {
        std::string e;
        const int line = p.Line();
        if (!p.Has("scan_n")) {
            if (p.Has("scsr")) return Error(line, "'scsr' needs 'scan_n'");
            return true;
        }
        uint64_t ir = 0, len = 4;
        if (!p.GetNumber("scan_n", bypass, &ir, true, &e)) return Error(line, e);
        if (ir == bypass) return Error(line, "'scan_n' must not be the BYPASS instruction");
        // Also catches a clash with the default IDCODE instruction. Without an idcode the stored
        // instruction has no meaning, hence the first test.
        if (config.hasIdcode && ir == config.idcodeInstruction)
            return Error(line, "'scan_n' and 'idcode_ir' are the same instruction");
        // Required as soon as scan_n is given.
        if (!p.GetNumber("scsr", 32, &len, true, &e)) return Error(line, e);
        if (len < 1) return Error(line, "'scsr' must be 1 to 32");
        config.hasScanN = true;
        config.scanNInstruction = ir;
        config.scanChainSelectLength = static_cast<uint32_t>(len);
        return true;
    }

    bool DeviceLine(const ParamList& p) {
        std::string e;
        const int line = p.Line();
        if (taps_.empty()) return Error(line, "a device line before any tap line");
        PendingDevice d;
        d.desc.line = line;
        if (!p.GetString("kind", &d.desc.kind, true, &e)) return Error(line, e);
        // Checked while reading, so that an unknown kind is reported before anything is built. The
        // other keys are not checked here; that is left to the factory.
        if (!kinds_.Find(d.desc.kind)) {
            std::string known;
            for (auto& k : kinds_.Names()) known += (known.empty() ? "" : ", ") + k;
            return Error(line, "unknown device kind '" + d.desc.kind + "' (known: " + known + ")");
        }
        // The factory reads the other keys; 'kind' is already consumed.
        d.desc.params = p;
        taps_.back().devices.push_back(std::move(d));
        return true;
    }

    // Any other keyword: a line for the device declared last.
    bool DeviceSubLine(const std::string& keyword, const ParamList& p) {
        if (taps_.empty() || taps_.back().devices.empty())
            return Error(p.Line(), "unknown statement '" + keyword + "' (expected unit, tap or device)");
        // Stored unchecked for the factory. After a device line, a misspelt "tap" or "unit"
        // therefore lands here too.
        taps_.back().devices.back().desc.lines.push_back({keyword, p});
        return true;
    }

    // A board without tap lines is allowed: TDI is then wired straight to TDO.
    bool CheckChain() { return true; }

    // A view, not a copy: the caller's text must stay alive until Run returns.
    std::string_view text_;
    std::string source_;
    const DeviceKinds& kinds_;
    BoardError err_;
    bool sawUnit_ = false;
    UnitConfig unit_;
    std::vector<PendingTap> taps_;
};

}  // namespace

// Uses a fresh Parser for each call, so nothing carries over between boards. `error` may be null.
std::unique_ptr<Board> ParseBoard(std::string_view text, const std::string& sourceName, const DeviceKinds& kinds,
                                  std::string* error) {
    Parser parser(text, sourceName, kinds);
    return parser.Run(error);
}

// The path doubles as the source name, so parse errors read "path:line: message".
std::unique_ptr<Board> LoadBoardFile(const std::string& path, const DeviceKinds& kinds, std::string* error) {
    // Read through the bounded reader: a device such as /dev/zero or a FIFO given as the board
    // file is refused at once, and so is a file far larger than any board description.
    pp::BoundedFile in;
    std::string text;
    // ReadAll runs only if Open succeeded; either failure is then described through `in`.
    if (!in.Open(path, pp::FileLimits{kMaxBoardFileBytes, kMaxBoardLineBytes}) || !in.ReadAll(&text)) {
        if (error)
            *error = in.Error() == pp::FileError::kCannotOpen ? path + ": cannot open the board file" : in.Message();
        return nullptr;
    }
    return ParseBoard(text, path, kinds, error);
}

// The unit line repeats the defaults of UnitConfig, so a change to one needs the other. Two
// registers share ir=12 and differ by their chain number.
std::string RegisterBoardText() {
    return "# Built-in default board: one TAP with a register device.\n"
           "unit kind=5 model=0x85 fpga=9 driver=25 caps=0x10 ports=0x378,0,0\n"
           "tap name=vtarget irlen=4 idcode=0x1A5E0F1F idcode_ir=14 scan_n=2 scsr=4\n"
           "device kind=register\n"
           "reg ir=12 chain=1 length=33 name=chain1\n"
           "reg ir=12 chain=2 length=38 name=chain2\n"
           "reg ir=5 length=8 name=data8\n";
}

}  // namespace vtarget
