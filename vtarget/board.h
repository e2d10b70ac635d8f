// Board descriptions: what the virtual interface unit reports and which TAPs and devices sit on
// its JTAG chain. A board comes from a board file (format in vtarget/README.md) or from a default
// text. The device kinds a board may name are a value handed to the parse (DeviceKinds): this
// folder's own kinds, and those that modules outside it (the virtual cores) add for whoever builds
// the system.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vtarget/jtag.h"

namespace vtarget {

// The key=value pairs of one board-file line. Every getter marks its key used; CheckAllUsed then
// reports any key nobody asked for, so a misspelt key is an error and not silently ignored.
class ParamList {
public:
    struct Item {
        std::string key;
        std::string value;
    };

    ParamList() = default;
    ParamList(int line, std::vector<Item> items);

    int Line() const { return line_; }
    bool Has(std::string_view key) const;

    // Numbers are decimal, 0x hexadecimal or 0b binary. A missing optional key leaves *out alone.
    bool GetNumber(std::string_view key, uint64_t max, uint64_t* out, bool required, std::string* error) const;
    bool GetNumberList(std::string_view key, uint64_t max, std::vector<uint64_t>* out, bool required,
                       std::string* error) const;
    bool GetString(std::string_view key, std::string* out, bool required, std::string* error) const;
    // yes/no, on/off, true/false, 1/0.
    bool GetBool(std::string_view key, bool* out, bool required, std::string* error) const;
    // `what` names the line in the message ("unknown key 'x' on a tap line").
    bool CheckAllUsed(std::string_view what, std::string* error) const;

    static bool ParseNumber(std::string_view text, uint64_t* out);

private:
    const Item* Find(std::string_view key) const;

    int line_ = 0;
    std::vector<Item> items_;
    mutable std::vector<bool> used_;
};

// A kind-specific line that follows a device line (its first word is the keyword).
struct DeviceLine {
    std::string keyword;
    ParamList params;
};

struct DeviceDescription {
    std::string kind;
    int line = 0;                    // the device line
    ParamList params;                // the device line's keys other than kind
    std::vector<DeviceLine> lines;   // the kind-specific lines below it
    const TapConfig* tap = nullptr;  // the TAP it sits behind
    // What is left of the board's target memory (RAM and ROM of all its devices, at most
    // kMaxBoardMemoryBytes): a factory that gives its device memory takes it from here, and
    // refuses the device when it would go below 0. Null: no bound (a device built on its own).
    uint64_t* memoryBytesLeft = nullptr;
};

// A problem found while building a board: the line it concerns (0 = the whole board) and why.
struct BoardError {
    int line = 0;
    std::string message;
};

// Builds a device from its desc, or returns nullptr with *error filled in.
using DeviceFactory = std::function<std::unique_ptr<Device>(const DeviceDescription& desc, BoardError* error)>;

// The device kinds a board may name, each with the factory that builds its devices. It starts with
// this folder's kinds (register, boundary); whoever builds a system adds the others before handing
// it over, and nothing changes it while boards are parsed from it.
class DeviceKinds {
public:
    DeviceKinds();
    // Adds a kind, or replaces the factory of one already there.
    void Add(const std::string& kind, DeviceFactory factory);
    // The kind's factory; an empty one when the kind is unknown.
    DeviceFactory Find(const std::string& kind) const;
    // The kinds' names in alphabetical order.
    std::vector<std::string> Names() const;

private:
    std::map<std::string, DeviceFactory> factories_;
};

// What the interface unit and its driver report.
struct UnitConfig {
    uint16_t interfaceKind = 5;
    uint8_t model = 0x85;  // bit 7 set: a Polyprobe unit
    uint8_t fpgaRevision = 9;
    uint8_t driverVersion = 25;
    uint8_t portCapabilities = 0x10;  // bits 4-6 = 001: the port can run in ECP mode
    std::array<uint32_t, 3> ports{0x378, 0, 0};
    bool returnClock = false;  // the target answers the adaptive return clock
};

struct Board {
    std::string source;  // file name, or "built-in default board"
    UnitConfig unit;
    Chain chain;
};

inline constexpr size_t kMaxTaps = 64;
// A board file is a few lines per TAP: one far larger, or with a line far longer, is refused.
inline constexpr size_t kMaxBoardFileBytes = 1u << 20;
inline constexpr size_t kMaxBoardLineBytes = 4096;
// The target memory (RAM and ROM) of one board, all devices together: 512 MB.
inline constexpr uint64_t kMaxBoardMemoryBytes = uint64_t{512} << 20;

// Parses a board text whose devices are of `kinds`; `sourceName` prefixes every message
// ("board.txt:12: ...").
std::unique_ptr<Board> ParseBoard(std::string_view text, const std::string& sourceName, const DeviceKinds& kinds,
                                  std::string* error);
std::unique_ptr<Board> LoadBoardFile(const std::string& path, const DeviceKinds& kinds, std::string* error);

// The board of this folder's own kinds: one TAP with a register device.
std::string RegisterBoardText();

// What a system builds its boards from: the device kinds a board may name, and the board it uses
// when none is named (a text of those kinds).
struct BoardKit {
    DeviceKinds kinds;
    std::string defaultBoard = RegisterBoardText();
};

}  // namespace vtarget
