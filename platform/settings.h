// Settings store standing in for the registry: INI files with [Section] and
// key=value lines. Section and key names are case-insensitive.
//
// A value is looked up, in this order, in
//   1. the environment variable POLYPROBE_<SECTION>_<KEY> (upper case, every
//      character other than a letter or digit becomes '_');
//   2. the per-user file <dir>/polyprobe.ini, where dir is $POLYPROBE_CONFIG_DIR,
//      or $XDG_CONFIG_HOME/Polyprobe, or $HOME/.config/Polyprobe;
//   3. the machine file: $POLYPROBE_MACHINE_CONFIG, or <dir of the installed
//      program or library>/../etc/polyprobe.ini (read only);
//   4. the caller's default.
// Set* writes the per-user file at once (re-read, merged and replaced
// atomically), so several processes may share it. Values keep inner '=' and
// spaces; a value with leading or trailing blanks is stored in double quotes.
// Lines starting with ';' or '#' are comments and survive a save.
// One object is not meant for concurrent use by several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

class Settings {
public:
    // Uses the default file locations described above.
    Settings();
    // Uses the given files (empty machine path: no machine file). For tests and tools.
    Settings(std::string userFile, std::string machineFile);

    // Re-reads both files (the constructor already did).
    void Reload();

    std::string GetString(std::string_view section, std::string_view key, std::string_view def = {}) const;
    // Decimal, or hexadecimal with 0x; a value that is not a number in range
    // gives def.
    int GetInt(std::string_view section, std::string_view key, int def = 0) const;
    int64_t GetInt64(std::string_view section, std::string_view key, int64_t def = 0) const;
    bool Has(std::string_view section, std::string_view key) const;

    // Store a value in the per-user file. False when the names or the value
    // contain line breaks or other control characters (a tab is allowed in a
    // value), a name contains '[', ']'
    // or '=', or the file cannot be written.
    bool SetString(std::string_view section, std::string_view key, std::string_view value);
    bool SetInt(std::string_view section, std::string_view key, int64_t value);
    // Removes a key from the per-user file.
    bool Remove(std::string_view section, std::string_view key);
    // Keys of a section in the per-user and machine files (user file first, no duplicates).
    std::vector<std::string> Keys(std::string_view section) const;

    const std::string& UserFile() const { return userFile_; }
    const std::string& MachineFile() const { return machineFile_; }

    static std::string DefaultUserFile();
    static std::string DefaultMachineFile();
    // "POLYPROBE_<SECTION>_<KEY>" for a section and key.
    static std::string EnvName(std::string_view section, std::string_view key);

    // One parsed file (kept line by line so that saving keeps comments and order).
    struct Line {
        enum Kind { Other, Section, Entry } kind = Other;
        std::string text;     // the line as read (Other, Section)
        std::string section;  // owning section
        std::string key;
        std::string value;
    };
    using Lines = std::vector<Line>;

private:
    bool Modify(std::string_view section, std::string_view key, const std::string* value);
    const std::string* Find(const Lines& lines, std::string_view section, std::string_view key) const;

    std::string userFile_;
    std::string machineFile_;
    Lines user_;
    Lines machine_;
};

}  // namespace pp
