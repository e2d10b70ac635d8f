/*
 * Reads a regular file through a fixed buffer and holds it to limits on bytes, lines and line
 * length. Open resets all state and must succeed before any reading; NextLine and ReadAll then
 * draw single bytes from Get, sharing one position and one set of counters, so ReadAll continues
 * where NextLine stopped. Each failure goes through Fail, whose recorded error ends reading until
 * the next Open and is put into words by Message.
 */
#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pp {

BoundedFile::~BoundedFile() {
    if (fd_ >= 0) close(fd_);
}

// The first error wins, so a caller may report a follow-up failure without hiding the cause. The
// result is always false, which lets callers return it directly.
bool BoundedFile::Fail(FileError e) {
    if (error_ == FileError::kNone) error_ = e;
    end_ = true;
    return false;
}

bool BoundedFile::Open(const std::string& path, const FileLimits& limits) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_ = path;
    limits_ = limits;
    error_ = FileError::kNone;
    errno_ = 0;
    // Clearing the buffer positions drops bytes left over from a file opened earlier with this
    // object.
    have_ = at_ = total_ = lines_ = 0;
    end_ = false;
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        errno_ = errno;
        return Fail(FileError::kCannotOpen);
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        // Saved at once, since later library calls may change errno before Message uses it.
        errno_ = errno;
        return Fail(FileError::kCannotOpen);
    }
    if (!S_ISREG(st.st_mode)) return Fail(FileError::kNotRegular);
    if (static_cast<uint64_t>(st.st_size) > limits.maxBytes) return Fail(FileError::kTooLarge);
    return true;
}

int BoundedFile::Get() {
    if (at_ == have_) {
        if (end_ || fd_ < 0) return -1;
        ssize_t n;
        do {
            n = read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            errno_ = errno;
            Fail(FileError::kReadFailed);
            return -1;
        }
        if (n == 0) {
            end_ = true;
            return -1;
        }
        have_ = static_cast<size_t>(n);
        at_ = 0;
    }
    // Counts bytes as they are handed out, whatever size fstat gave: exactly maxBytes pass, the
    // next one fails.
    if (++total_ > limits_.maxBytes) {
        Fail(FileError::kTooLarge);
        have_ = at_ = 0;
        return -1;
    }
    // Without the unsigned cast, a 0xFF byte could come out as -1 and look like the end.
    return static_cast<unsigned char>(buffer_[at_++]);
}

bool BoundedFile::NextLine(std::string* line) {
    line->clear();
    if (error_ != FileError::kNone) return false;
    int c = Get();
    if (c < 0) return false;
    // Counted only once a first byte exists, so a final newline does not start another line.
    if (++lines_ > limits_.maxLines) return Fail(FileError::kTooManyLines);
    for (; c >= 0 && c != '\n'; c = Get()) {
        // One byte of slack for the carriage return that ends a line written on another system.
        if (line->size() > limits_.maxLineBytes) return Fail(FileError::kLineTooLong);
        line->push_back(static_cast<char>(c));
    }
    // Get returns -1 for both end and error; only a true end makes the unfinished text a last
    // line.
    if (error_ != FileError::kNone) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > limits_.maxLineBytes) return Fail(FileError::kLineTooLong);
    return true;
}

bool BoundedFile::ReadAll(std::string* text) {
    text->clear();
    if (error_ != FileError::kNone) return false;
    // The current line's length without a carriage return at its end, checked at each byte with
    // one byte of slack for that return and exactly at the line's end.
    size_t lineBytes = 0;
    // Needs lineBytes above zero: only then is the last character of text part of the current
    // line.
    auto lineFits = [&] { return lineBytes - (text->back() == '\r' ? 1 : 0) <= limits_.maxLineBytes; };
    for (int c = Get(); c >= 0; c = Get()) {
        // A line is counted at its first byte, or at its newline when empty: "a\n\nb" gives 3.
        if (lineBytes == 0 && c != '\n' && ++lines_ > limits_.maxLines) return Fail(FileError::kTooManyLines);
        if (c == '\n') {
            if (lineBytes > 0 && !lineFits()) return Fail(FileError::kLineTooLong);
            if (lineBytes == 0 && ++lines_ > limits_.maxLines) return Fail(FileError::kTooManyLines);
            lineBytes = 0;
        } else if (++lineBytes - 1 > limits_.maxLineBytes) {
            // With maxLineBytes 4, a fifth byte passes here in case it is a carriage return, and a
            // sixth fails at once; "abcde" is refused at its newline.
            return Fail(FileError::kLineTooLong);
        }
        text->push_back(static_cast<char>(c));
    }
    if (lineBytes > 0 && !lineFits()) return Fail(FileError::kLineTooLong);
    return error_ == FileError::kNone;
}

std::string BoundedFile::Message() const {
    switch (error_) {
        case FileError::kNone:
            return {};
        case FileError::kCannotOpen:
            return path_ + ": cannot be opened (" + std::strerror(errno_) + ")";
        case FileError::kNotRegular:
            return path_ + ": not a regular file";
        case FileError::kTooLarge:
            return path_ + ": larger than " + std::to_string(limits_.maxBytes) + " bytes";
        case FileError::kLineTooLong:
            return path_ + ": line " + std::to_string(lines_) + " is longer than " +
                   std::to_string(limits_.maxLineBytes) + " characters";
        case FileError::kTooManyLines:
            return path_ + ": more than " + std::to_string(limits_.maxLines) + " lines";
        case FileError::kReadFailed:
            return path_ + ": cannot be read (" + std::strerror(errno_) + ")";
    }
    return {};
}

bool ReadBoundedFile(const std::string& path, const FileLimits& limits, std::string* text, std::string* message) {
    BoundedFile file;
    if (file.Open(path, limits) && file.ReadAll(text)) return true;
    // Drops the part read before the failure, so the caller gets either the whole file or nothing.
    text->clear();
    if (message != nullptr) *message = file.Message();
    return false;
}

}  // namespace pp
