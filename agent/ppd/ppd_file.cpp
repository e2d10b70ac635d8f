/*
 * Finds driver files by name, reads and checks them, and keeps up to two in slots. A read turns
 * the name into a path under the driver directory, checks the header, loads the rest and compares
 * the CRC; an image comes out only when all of that succeeds. The file readers give kFile results,
 * while the slot methods and the family read give kStore results, with MapFileResultToStore
 * between them. The directory and the slots have separate locks, and since a slot read takes the
 * directory's lock inside the slots' lock, the opposite nesting would risk a deadlock.
 */
#include "agent/ppd/ppd_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "agent/ppd/ppd_byteorder.h"
#include "agent/ppd/ppd_crc.h"
#include "platform/debuglog.h"

namespace ppd {

namespace {

// Reads exactly n bytes unless the file ends first; gives the count read, -1 on error.
ssize_t ReadFully(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    // A read may return fewer bytes than asked before the end of the file, so the loop continues
    // from the count reached.
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The request is not read past its terminator: a zero there either meets a zero in the header and
// gives true, or differs and gives false.
bool SameNameIgnoringCase(const char* requested, const uint8_t* headerName) {
    size_t i = 0;
    for (; i < hdr::kNameSize; ++i) {
        const unsigned char a = static_cast<unsigned char>(requested[i]);
        const unsigned char b = headerName[i];
        if (std::toupper(a) != std::toupper(b)) return false;
        if (a == '\0') return true;
    }
    // The header's 28 bytes hold no terminator: the name matches only if the request ends here.
    return requested[i] == '\0';
}

// Closing in the destructor lets each early return of ReadImage leave without a close of its own.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads and checks the driver file at path, whose header must name `name`.
int ReadImage(const std::string& path, const char* name, std::unique_ptr<PpdImage>* out) {
    // Opened without waiting (a FIFO of the driver's name must not block the open), and read
    // only when it is a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return kFileMissing;
    struct stat st {};
    // The check uses the open descriptor, so it describes the very file read below even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kFileMissing;

    uint8_t header[hdr::kSize];
    if (ReadFully(fd.get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) return kFileBad;
    // The magic is compared as loaded: 0x01234567 means the file has the host's order, 0x67452301
    // that its fields need swapping.
    const uint32_t magic = LoadNative32(header + hdr::kMagic);
    if (magic != kMagic && magic != kMagicReversed) return kFileBad;
    const bool reversed = magic == kMagicReversed;

    int result = kFileOk;
    if (!SameNameIgnoringCase(name, header + hdr::kName)) result = kFileBad;
    const uint32_t length = PpdHostVal(LoadNative32(header + hdr::kLength), reversed);
    // The length must be checked before it is used: with 60, length - hdr::kSize would wrap to
    // 4294967292 instead of going negative.
    if (length < kMinImageLength || length > kMaxImageLength) return kFileBad;
    if (result != kFileOk) return result;

    auto image = PpdImage::Allocate(length);
    if (!image) return kFileNoMemory;
    // The checksum covers the whole image with its own two bytes as zero, so the stored value is
    // taken out first and the field cleared. The image in memory keeps those zeros.
    const uint16_t stored = static_cast<uint16_t>(PpdHostVal16(LoadNative16(header + hdr::kCrc), reversed));
    header[hdr::kCrc] = 0;
    header[hdr::kCrc + 1] = 0;
    std::memcpy(image->data(), header, sizeof header);
    const size_t rest = length - hdr::kSize;
    // Only the stated length is read; a shorter file is bad, and bytes after that length are
    // ignored.
    if (ReadFully(fd.get(), image->data() + hdr::kSize, rest) != static_cast<ssize_t>(rest)) return kFileBad;
    // The CRC runs over the bytes in file order, so it must come before any conversion of the
    // image's fields.
    if (crc16(image->data(), length, 0) != stored) return kFileBad;
    *out = std::move(image);
    return kFileOk;
}

int MapFileResultToStore(int r) {
    switch (r) {
        case kFileOk:
            return kStoreOk;
        case kFileMissing:
            return kStoreMissing;
        case kFileNoMemory:
            return kStoreNoMemory;
        default:
            return kStoreBad;
    }
}

}  // namespace

// Neither '/' nor '.' is accepted, so a name cannot lead out of the driver directory.
bool IsPlainDriverName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        // std::isalnum is undefined for negative values, which a plain char above 127 could give.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

// The name serves twice, for the path and for the comparison with the header, so a driver file
// renamed on disk is refused as bad.
int DriverFileStore::ReadFile(const char* name, std::unique_ptr<PpdImage>* out) const {
    std::string path;
    if (!GetPathToConfigFile(name, &path)) return kFileMissing;
    return ReadImage(path, name, out);
}

// Checks the array bounds only, not count_, so a slot not yet read can be reached and reports
// kStoreEmpty from its default status.
const DriverFileStore::Slot* DriverFileStore::SlotAt(int slot) const {
    return (slot >= 0 && slot < 2) ? &slots_[slot] : nullptr;
}

bool DriverFileStore::InUse(int slot, const char* caller) const {
    if (slot >= 0 && slot < count_) return true;
    pp::DebugLog("%s: Invalid config ID passed\n", caller);
    return false;
}

void DriverFileStore::InitialisePpdPathDetails() {
    std::lock_guard<std::mutex> lock(pathLock_);
    directory_.clear();
    directoryKnown_ = false;
}

// The old directory is dropped before the new one is checked, so a refused call does not leave the
// earlier one in force.
bool DriverFileStore::SetPpdFilePath(const char* directory) {
    std::lock_guard<std::mutex> lock(pathLock_);
    directory_.clear();
    directoryKnown_ = false;
    if (directory == nullptr || *directory == '\0' || std::strlen(directory) > kMaxDirectoryLength) return false;
    directory_ = directory;
    directoryKnown_ = true;
    return true;
}

bool DriverFileStore::IsPpdPathKnown() const {
    std::lock_guard<std::mutex> lock(pathLock_);
    return directoryKnown_;
}

// Directory and flag are read under one lock, so they belong together; a null pointer asks for the
// flag alone.
bool DriverFileStore::ReturnPpdFilePath(std::string* directory) const {
    std::lock_guard<std::mutex> lock(pathLock_);
    if (directory) *directory = directoryKnown_ ? directory_ : std::string();
    return directoryKnown_;
}

bool DriverFileStore::GetPathToConfigFile(const char* name, std::string* path) const {
    path->clear();
    // The 4 stands for ".ppd": a name of 95 characters gives 99 and passes, one of 96 does not.
    if (!IsPlainDriverName(name) || std::strlen(name) + 4 > kMaxFileNameLength) return false;
    std::string directory;
    if (!ReturnPpdFilePath(&directory)) {
        *path = std::string("/") + name + ".ppd";
        return false;
    }
    std::string full = directory + "/" + name + ".ppd";
    if (full.size() > kMaxPathLength) return false;
    *path = std::move(full);
    return true;
}

int DriverFileStore::GetConfigAndReturnEntireFile(const char* name, std::unique_ptr<PpdImage>* image) const {
    image->reset();
    return ReadFile(name, image);
}

// The whole file is read and checked just to copy its header. The copy is still in the file's byte
// order, and on failure the caller's buffer is left untouched.
int DriverFileStore::GetConfigAndReturnHeader(const char* name, uint8_t header[64]) const {
    std::unique_ptr<PpdImage> image;
    const int r = ReadFile(name, &image);
    if (r == kFileOk) std::memcpy(header, image->data(), hdr::kSize);
    return r;
}

int DriverFileStore::GetConfigAndReadFamily(const char* name, char* family) const {
    *family = ' ';
    uint8_t header[hdr::kSize];
    const int r = GetConfigAndReturnHeader(name, header);
    if (r != kFileOk) return MapFileResultToStore(r);
    *family = static_cast<char>(header[hdr::kFamily]);
    return kStoreOk;
}

void DriverFileStore::InitialiseConfigurationData() {
    std::lock_guard<std::mutex> lock(storeLock_);
    // A fresh Slot also puts the status back to kStoreEmpty and clears the connection flag.
    for (Slot& s : slots_) s = Slot{};
    count_ = 0;
}

// The slots' lock is held across the file read, so other slot methods wait and cannot see a
// half-filled slot. With count_ at 0 and then 1, reads fill slots 0 and 1; with count_ at 2 the
// index falls back to 1 and the count stays.
int DriverFileStore::ReadInConfigurationFile(const char* name, int* slot) {
    std::lock_guard<std::mutex> lock(storeLock_);
    int index = count_;
    if (index >= 2) {
        pp::DebugLog("Attempt to read in more than two drivers\n");
        index = 1;
    }
    // The slot's previous image is only released here; a processor that still holds it
    // keeps its own reference.
    Slot& s = slots_[index];
    // Clearing first means a failed read leaves no image and length 0 beside its error status.
    s.image.reset();
    s.length = 0;
    std::unique_ptr<PpdImage> image;
    s.status = MapFileResultToStore(ReadFile(name, &image));
    if (image) {
        s.length = image->length();
        s.image = std::move(image);
    }
    if (count_ < 2) ++count_;
    if (slot) *slot = index;
    return s.status;
}

// Both outputs are optional and are cleared first, so an invalid slot leaves no stale values with
// the caller.
int DriverFileStore::GetConfigData(int slot, std::shared_ptr<PpdImage>* image, uint32_t* length) const {
    std::lock_guard<std::mutex> lock(storeLock_);
    if (image) image->reset();
    if (length) *length = 0;
    const Slot* s = SlotAt(slot);
    if (!s) return kStoreEmpty;
    if (length) *length = s->length;
    if (image && s->status == kStoreOk) *image = s->image;
    return s->status;
}

int DriverFileStore::GetConfigFamily(int slot, char* family) const {
    std::lock_guard<std::mutex> lock(storeLock_);
    *family = ' ';
    const Slot* s = SlotAt(slot);
    if (!s) return kStoreEmpty;
    if (s->status == kStoreOk && s->image) *family = s->image->Family();
    return s->status;
}

int DriverFileStore::GetConfigVersion(int slot, uint16_t* version) const {
    std::lock_guard<std::mutex> lock(storeLock_);
    const Slot* s = SlotAt(slot);
    if (!s) return kStoreEmpty;
    // The version is written only when the slot holds a usable image; otherwise the caller's value
    // stays, so the result must be checked first.
    if (s->status == kStoreOk && s->image) *version = s->image->FormatVersion();
    return s->status;
}

void DriverFileStore::CleanUpConfigMemory() { InitialiseConfigurationData(); }

int DriverFileStore::GetDeviceCount() const {
    std::lock_guard<std::mutex> lock(storeLock_);
    return count_;
}

void DriverFileStore::NoteConnectionOpen(int slot) {
    std::lock_guard<std::mutex> lock(storeLock_);
    if (InUse(slot, "NoteConnectionOpen")) slots_[slot].connectionOpen = true;
}

void DriverFileStore::NoteConnectionClosed(int slot) {
    std::lock_guard<std::mutex> lock(storeLock_);
    if (InUse(slot, "NoteConnectionClosed")) slots_[slot].connectionOpen = false;
}

int DriverFileStore::IsConnectionOpen(int slot) const {
    std::lock_guard<std::mutex> lock(storeLock_);
    // The && binds tighter than ?:, so 1 needs both a slot in use and an open connection.
    return InUse(slot, "IsConnectionOpen") && slots_[slot].connectionOpen ? 1 : 0;
}

}  // namespace ppd
