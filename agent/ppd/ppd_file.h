// Processor driver files: <driver directory>/<name>.ppd. The reader loads and checks a whole
// file (magic in either byte order, length, name, CRC-16); the two-slot store keeps the
// images of the processors that are open.
//
// Images are shared: the store hands out shared references, so replacing or freeing a slot
// never invalidates an image a processor still uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/ppd/ppd_format.h"
#include "agent/ppd/ppd_image.h"

namespace ppd {

// A driver name becomes a file name only when it is a plain identifier: letters, digits, '_' and
// '-', not empty.
bool IsPlainDriverName(const char* name);

// The driver directory and the images of the open processors. The agent library's edge holds
// one from attach to detach and hands it to the configuration and to the agent it makes. The
// debugger's thread and the configuration sheet both use it: every method takes the lock of
// what it reads (the directory's, the slots'; a read into a slot takes both, the slots' first).
class DriverFileStore {
public:
    // The directory unknown, both slots empty, the count 0.
    DriverFileStore() = default;
    DriverFileStore(const DriverFileStore&) = delete;
    DriverFileStore& operator=(const DriverFileStore&) = delete;

    // ---- the driver directory (at most 400 characters) and its "known" flag ----
    void InitialisePpdPathDetails();
    // Sets the driver directory (the agent takes it from its "ppdpath" setting). A null, empty
    // or over-long directory leaves it unknown; the result is the known flag.
    bool SetPpdFilePath(const char* directory);
    bool IsPpdPathKnown() const;
    // Copies the directory (empty when unknown) and gives the known flag.
    bool ReturnPpdFilePath(std::string* directory) const;
    // directory + "/" + name + ".ppd". False when the directory is unknown (path "/" + name +
    // ".ppd"), and false with an empty path when the name is not a plain identifier (letters,
    // digits, '_', '-') or a length limit is passed.
    bool GetPathToConfigFile(const char* name, std::string* path) const;

    // ---- files of the directory ----
    // 0 read and checked, 1 missing / directory unknown / name unusable, 2 bad, 3 out of
    // memory. The image is left empty on any failure.
    int GetConfigAndReturnEntireFile(const char* name, std::unique_ptr<PpdImage>* image) const;
    int GetConfigAndReturnHeader(const char* name, uint8_t header[64]) const;
    // The family character (' ' when the file cannot be used); 0, 21 missing, 23 bad, 1 memory.
    int GetConfigAndReadFamily(const char* name, char* family) const;

    // ---- the store (slots 0 and 1) ----
    void InitialiseConfigurationData();
    // Reads `name` into the next slot; 0, 21 missing, 23 bad or 1 out of memory. The slot is
    // used even when the read fails. A third read replaces slot 1.
    int ReadInConfigurationFile(const char* name, int* slot);
    // The slot's length always, its image when it holds one with status 0; result the status.
    int GetConfigData(int slot, std::shared_ptr<PpdImage>* image, uint32_t* length) const;
    int GetConfigFamily(int slot, char* family) const;
    int GetConfigVersion(int slot, uint16_t* version) const;
    void CleanUpConfigMemory();
    int GetDeviceCount() const;
    void NoteConnectionOpen(int slot);
    void NoteConnectionClosed(int slot);
    int IsConnectionOpen(int slot) const;

private:
    struct Slot {
        std::shared_ptr<PpdImage> image;
        uint32_t length = 0;
        int status = kStoreEmpty;
        bool connectionOpen = false;
    };

    int ReadFile(const char* name, std::unique_ptr<PpdImage>* out) const;
    // Slot 0 or 1, or null (the slots' lock held).
    const Slot* SlotAt(int slot) const;
    // Whether the count has reached the slot; when not, "<caller>: Invalid config ID passed"
    // goes to the debug output (the slots' lock held).
    bool InUse(int slot, const char* caller) const;

    mutable std::mutex pathLock_;
    std::string directory_;
    bool directoryKnown_ = false;

    mutable std::mutex storeLock_;
    Slot slots_[2];
    int count_ = 0;
};

}  // namespace ppd
