// Reading a file whose content comes from outside the program (board, settings, configuration,
// description and run-control files) under limits: only a regular file is read (a device such
// as /dev/zero could give bytes for ever, a FIFO could block for ever), its size is checked
// before reading and its bytes and lines while reading, so a file that grows meanwhile is cut
// at the bound too. Every reader of such a file goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pp {

enum class FileError {
    kNone,
    kCannotOpen,    // missing, no permission, ...
    kNotRegular,    // a directory, device, FIFO or socket
    kTooLarge,      // more bytes than FileLimits::maxBytes
    kLineTooLong,   // a line of more than FileLimits::maxLineBytes
    kTooManyLines,  // more lines than FileLimits::maxLines
    kReadFailed,
};

struct FileLimits {
    size_t maxBytes = 1u << 20;
    size_t maxLineBytes = SIZE_MAX;  // without the line's newline
    size_t maxLines = SIZE_MAX;
};

class BoundedFile {
public:
    BoundedFile() = default;
    ~BoundedFile();
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;

    // Opens path for reading without waiting on it; false when it cannot be read, is not a
    // regular file or is larger than the limit (Error() and Message() tell which).
    bool Open(const std::string& path, const FileLimits& limits);
    // The next line without its newline (and a carriage return before it). False at the end of
    // the file, and when a limit is passed or reading fails (Error() is then set). A last line
    // without a newline is a line.
    bool NextLine(std::string* line);
    // The rest of the file; false when a limit is passed or reading fails.
    bool ReadAll(std::string* text);

    FileError Error() const { return error_; }
    // What went wrong, with the path: "PATH: not a regular file", ...; empty when nothing did.
    std::string Message() const;
    // The number of the line last returned or refused (1 for the first).
    size_t LineNumber() const { return lines_; }

private:
    int Get();  // one byte, -1 at the end or on an error
    bool Fail(FileError e);

    int fd_ = -1;
    std::string path_;
    FileLimits limits_;
    FileError error_ = FileError::kNone;
    int errno_ = 0;
    char buffer_[16384];
    size_t have_ = 0, at_ = 0;
    size_t total_ = 0, lines_ = 0;
    bool end_ = false;
};

// The whole file in one call: true with *text, or false with *message (PATH: why).
bool ReadBoundedFile(const std::string& path, const FileLimits& limits, std::string* text, std::string* message);

}  // namespace pp
