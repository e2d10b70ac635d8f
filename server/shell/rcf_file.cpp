/*
 * Saves and loads run-control settings as a text file of keyword lines, with a header followed by
 * one block per device. Loading pulls lines through RcfReader, checks the header against the
 * document, takes a snapshot and then writes each block straight into the device settings as it is
 * parsed. A failure in a block therefore relies on the snapshot to put the old settings back. On
 * success the snapshot is dropped, the dependants are derived from the loaded lists, and the mode
 * is set last. The helpers share one error string, which has to be empty at the start because they
 * use it to tell a plain end of file from a failed read.
 */
#include "server/shell/rcf_file.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/bounded_file.h"

namespace shell {
namespace {

// Outside every accepted range, so a keyword without a value fails the range checks on the device
// number, the type and the mode. For the two flags it counts as non-zero and sets them.
constexpr int32_t kMissingValue = -1;

// The pattern must take the path first and then at most two %ld values; printf ignores arguments
// the pattern does not use. Text beyond 1023 characters is cut off.
std::string Format(const char* pattern, const std::string& path, long a = 0, long b = 0) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, pattern, path.c_str(), a, b);
    return buf;
}

// No run-control file comes near this: 64 devices of a few short lines each.
constexpr size_t kMaxRcfFileBytes = 1u << 20;

// Reads lines, counting every one; comments from ";" and blank lines are skipped. The file is
// read through the bounded reader: a line is refused by its length while it is read.
class RcfReader {
public:
    // Holds the file by reference, so the file must outlive the reader.
    RcfReader(pp::BoundedFile& f, std::string path) : f_(f), path_(std::move(path)) {}

    long Line() const { return line_; }
    // Characters after the last thing read (a keyword's value, or the keyword when it had none),
    // named by it.
    std::string Extraneous() const {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "Extraneous characters after %s in file %s at line %ld\n", lastRead_.c_str(),
                      path_.c_str(), line_);
        return buf;
    }

    // The next line that holds something; false at the end (or with *error set).
    bool Next(std::string* text, std::string* error) {
        for (;;) {
            std::string raw;
            // At a plain end of file *error stays untouched, and callers take an empty *error to
            // mean just that. For an overlong line the number comes from the file, since line_ has
            // not yet counted the refused line.
            if (!f_.NextLine(&raw)) {
                if (f_.Error() == pp::FileError::kLineTooLong)
                    *error = Format("Parsing error in file %s at line %ld. The line is longer than 254 characters.",
                                    path_, static_cast<long>(f_.LineNumber()));
                else if (f_.Error() != pp::FileError::kNone)
                    *error = Format("There was a file i/o error reading file %s.", path_) + " (" + f_.Message() + ")";
                return false;
            }
            ++line_;
            const size_t comment = raw.find(';');
            // A comment may follow a value: "DEVICE 3 ; left" is read as "DEVICE 3 ".
            if (comment != std::string::npos) raw.resize(comment);
            if (raw.find_first_not_of(" \t") == std::string::npos) continue;
            *text = raw;
            return true;
        }
    }

    // The end of the file came where a line was expected (an empty file has no line to name).
    std::string UnexpectedEnd() const {
        if (line_ == 0) return Format("Parsing error found in file %s. The file is empty.", path_);
        return Format("Parsing error found in file %s at line %ld. Unexpected file end reached.", path_, line_);
    }

    // Expects the keyword line K; its value (-1 when missing).
    bool Expect(const char* keyword, int32_t* value, std::string* error) {
        std::string text;
        if (!Next(&text, error)) {
            if (error->empty()) *error = UnexpectedEnd();
            return false;
        }
        // The word is upper-cased before the comparison, so "device 3" matches while the keyword
        // passed in has to be in capitals. Letters, digits, "_" and "-" all belong to the word, so
        // "DEVICE3" is a different word and is refused.
        size_t i = text.find_first_not_of(" \t");
        std::string word;
        if (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
            while (i < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
                word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++]))));
        }
        if (word != keyword) {
            char buf[1024];
            std::snprintf(buf, sizeof buf, "Parsing error in file %s at line %ld. Did not find expected %s token",
                          path_.c_str(), line_, keyword);
            *error = buf;
            return false;
        }
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        // Only digits make a value. In "DEVICE -1" the value stays missing and the "-1" is then
        // refused as extraneous text. Large numbers stop at INT32_MAX, which keeps the
        // multiplication within 64 bits and the final cast exact.
        int64_t v = kMissingValue;
        lastRead_ = keyword;
        if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            const size_t first = i;
            v = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
                v = std::min<int64_t>(v * 10 + (text[i++] - '0'), INT32_MAX);
            lastRead_ = text.substr(first, i - first);
        }
        if (text.find_first_not_of(" \t", i) != std::string::npos) {
            *error = Extraneous();
            return false;
        }
        *value = static_cast<int32_t>(v);
        return true;
    }

    // A list line of a device: its count, then that many indices below n.
    bool List(int32_t n, std::vector<int32_t>* indices, std::string* error) {
        std::string text;
        if (!Next(&text, error)) {
            if (error->empty()) *error = UnexpectedEnd();
            return false;
        }
        size_t i = 0;
        // Reads one number and requires a blank or the end of the line after it, so "2x" fails.
        // With n = 4, the line "2 0 3" gives the indices 0 and 3, "0" gives an empty list, and "1
        // 4" fails because 4 is not below n.
        auto number = [&](int64_t* v) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            *v = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
                *v = std::min<int64_t>(*v * 10 + (text[i++] - '0'), INT32_MAX);
            return i >= text.size() || text[i] == ' ' || text[i] == '\t';
        };
        int64_t count = 0;
        // Limiting the count to n also limits how many indices one line can add.
        bool ok = number(&count) && count <= n;
        for (int64_t k = 0; ok && k < count; ++k) {
            int64_t v = 0;
            ok = number(&v) && v < n;
            indices->push_back(static_cast<int32_t>(v));
        }
        if (!ok)
            *error = Format(
                "Parsing error in file %s at line %ld. Expected a list of devices but this was absent or "
                "malformed.",
                path_, line_);
        return ok;
    }

private:
    pp::BoundedFile& f_;
    std::string path_;
    long line_ = 0;
    std::string lastRead_;
};

// One device block; d is its index.
bool ReadDevice(RcfReader& r, ServerDocument& doc, int32_t n, std::vector<bool>* seen, const std::string& path,
                std::string* error) {
    // The keywords have to come in exactly this order within a block, but the blocks themselves
    // may name the devices in any order. Settings change as each line is accepted, so a false
    // return can leave this device half updated; the caller must hold a snapshot.
    int32_t d = 0, all = 0, lists = 0, type = 0, sync = 0;
    if (!r.Expect("DEVICE", &d, error)) return false;
    if (d < 0 || d >= n) {
        *error = Format("Parsing error in file %s at line %ld. Expected device number was invalid.", path, r.Line());
        return false;
    }
    if ((*seen)[static_cast<size_t>(d)]) {
        *error = Format("Parsing error in file %s at line %ld. Duplicate definition found for device %ld.", path,
                        r.Line(), d);
        return false;
    }
    RunControlDeviceList& s = doc.runControl.GetRunControlDevice(static_cast<size_t>(d))->settings;
    if (!r.Expect("ALL_DEVICES", &all, error)) return false;
    s.SetAllDevices(all != 0 ? 1 : 0);
    if (!r.Expect("LIST_COUNT", &lists, error)) return false;
    // The old lists go first, so that afterwards the device remembers only lists from the file.
    // AppendList keeps them in file order, which matters because the first one later supplies the
    // dependants. A missing LIST_COUNT value is -1 and reads no lists.
    s.RemoveAllLists();
    for (int32_t k = 0; k < lists; ++k) {
        std::vector<int32_t> indices;
        if (!r.List(n, &indices, error)) return false;
        s.AppendList(indices);
    }
    if (!r.Expect("RUN_CONTROL_TYPE", &type, error)) return false;
    // Checked while still signed: a missing value, -1, would become a huge stop mode after the
    // cast.
    if (type < 0 || type > 2) {
        *error =
            Format("Format error in file %s at line %ld. Invalid run control type (%ld) found.", path, r.Line(), type);
        return false;
    }
    s.SetStopMode(static_cast<uint32_t>(type));
    if (!r.Expect("SYNC_START", &sync, error)) return false;
    s.SetSyncStart(sync != 0 ? 1 : 0);
    (*seen)[static_cast<size_t>(d)] = true;
    return true;
}

bool ReadBody(RcfReader& r, ServerDocument& doc, int32_t n, const std::string& path, std::string* error) {
    std::vector<bool> seen(static_cast<size_t>(n), false);
    // Reads exactly as many blocks as there are devices. Since ReadDevice refuses an index outside
    // the range or one seen before, n good blocks cover each device once.
    for (int32_t k = 0; k < n; ++k)
        if (!ReadDevice(r, doc, n, &seen, path, error)) return false;
    for (int32_t k = 0; k < n; ++k) {
        if (!seen[static_cast<size_t>(k)]) {
            *error = Format("File %s does not contain device details for device %ld.", path, k);
            return false;
        }
    }
    std::string extra;
    // Anything but comments and blank lines after the last block is an error. The message names
    // the last value read, but the line of the extra text.
    if (r.Next(&extra, error)) {
        *error = r.Extraneous();
        return false;
    }
    // Next also returns false when reading fails, and then *error is set and the load must not
    // succeed.
    return error->empty();
}

// The dependants a device's settings give: all other devices, else its first list, else none.
void DeriveDependants(ServerDocument& doc) {
    const size_t n = doc.runControl.GetRunControlDeviceCount();
    for (size_t k = 0; k < n; ++k) {
        RunControlDeviceList& s = doc.runControl.GetRunControlDevice(k)->settings;
        if (s.GetAllDevices()) {
            s.UseAllDevices(static_cast<uint32_t>(n), static_cast<uint32_t>(k));
        } else if (const DeviceList* first = s.GetList(0)) {
            // Lists hold signed indices and SetDependants takes unsigned ones, hence the copy.
            // List has already kept every index between 0 and n - 1.
            std::vector<uint32_t> indices(first->indices.begin(), first->indices.end());
            s.SetDependants(static_cast<uint32_t>(indices.size()), indices.data());
        } else {
            s.SetDependants(0, nullptr);
        }
    }
}

}  // namespace

bool WriteRunControlFile(const std::string& path, const ServerDocument& doc, const std::string& productName,
                         std::string* error) {
    // Opening with "w" empties an existing file at once, before any setting is written.
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = Format("Failed to open %s.", path);
        return false;
    }
    const std::time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char when[32];
    std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tmv);
    // Both heading lines start with ";" so that the reader skips them.
    std::fprintf(f, ";RCF File automatically generated by %s server on %s\n", productName.c_str(), when);
    std::fprintf(f, ";This file is not intended to be manually edited !\n\n");
    auto& table = const_cast<RunControlDeviceTable&>(doc.runControl);
    const size_t n = table.GetRunControlDeviceCount();
    std::fprintf(f, "DEVICE_COUNT %zu\n", n);
    std::fprintf(f, "RUN_CONTROL_SET %u\n", doc.config.runControlMode);
    for (size_t d = 0; d < n; ++d) {
        const RunControlDeviceList& s = table.GetRunControlDevice(d)->settings;
        std::fprintf(f, "DEVICE %zu\n", d);
        std::fprintf(f, "ALL_DEVICES %d\n", s.GetAllDevices() ? 1 : 0);
        std::fprintf(f, "LIST_COUNT %zu\n", s.GetListCount());
        // Lists are written in their stored order, which loading keeps, so the list that supplies
        // the dependants is still the first one after a save and a load.
        for (size_t k = 0; k < s.GetListCount(); ++k) {
            const DeviceList* list = s.GetList(k);
            std::fprintf(f, "%zu", list->indices.size());
            for (int32_t i : list->indices) std::fprintf(f, " %d", i);
            std::fprintf(f, "\n");
        }
        std::fprintf(f, "RUN_CONTROL_TYPE %u\n", s.GetStopMode());
        std::fprintf(f, "SYNC_START %u\n", s.GetSyncStart());
    }
    const bool ok = std::fclose(f) == 0;
    if (!ok) *error = Format("Failed to open %s.", path);
    return ok;
}

bool ReadRunControlFile(const std::string& path, ServerDocument& doc, std::string* error) {
    // Needed before the first read: text left by an earlier call would hide the "unexpected file
    // end" message and make ReadBody report failure.
    error->clear();
    pp::BoundedFile f;
    if (!f.Open(path, pp::FileLimits{kMaxRcfFileBytes, kRcfLineChars, SIZE_MAX})) {
        // A device, a FIFO or a directory is never read or waited on.
        *error = Format("Failed to open %s.", path);
        if (f.Error() != pp::FileError::kCannotOpen) *error += " (" + f.Message() + ")";
        return false;
    }
    RcfReader r(f, path);
    const auto n = static_cast<int32_t>(doc.runControl.GetRunControlDeviceCount());
    int32_t count = 0, mode = 0;
    bool ok = r.Expect("DEVICE_COUNT", &count, error);
    // The header is checked before the snapshot is taken, so a file for another number of devices
    // is turned away with no setting touched.
    if (ok && count != n) {
        *error = Format(
            "The file %s requires a configuration containing %ld devices. It is not compatible with the "
            "currently loaded configuration.",
            path, count);
        ok = false;
    }
    ok = ok && r.Expect("RUN_CONTROL_SET", &mode, error);
    if (ok && (mode < 0 || mode > 3)) {
        *error =
            Format("In file %s at line %ld the run control method type  (%ld )  is invalid.", path, r.Line(), mode);
        ok = false;
    }
    if (ok) {
        // Has to come before ReadBody, which overwrites the settings in place.
        doc.SnapshotRunControlLists();
        ok = ReadBody(r, doc, n, path, error);
        if (ok) {
            // Dependants are derived before the mode is set, because the custom mode, 3, takes
            // each device's dependants from its settings.
            doc.EndRunControlSnapshot(0);
            DeriveDependants(doc);
            doc.SetRunControlMode(static_cast<uint32_t>(mode));
        } else {
            doc.EndRunControlSnapshot(1);
        }
    }
    return ok;
}

}  // namespace shell
