// Internal: byte-image writers and readers for the shared-memory block, built on the field lists.
#pragma once

#include <bit>
#include <cstdlib>
#include <cstring>

#include "protocol/record_fields.h"
#include "protocol/tapop_shm.h"

namespace pp::tapop::image {

// Writes fields at block + 4 + offset; bulk data at block + 256.
class Writer {
public:
    Writer(uint8_t* block, size_t size) : b_(block), size_(size) {}
    // Sticky flag: the first field that does not fit, or array that is refused, clears it, and
    // later calls then write nothing. A caller can therefore visit every field and test it once at
    // the end.
    bool ok = true;

    // The reference is non-const although v is only read, so that the same fields::Visit can drive
    // a Writer and a Reader through identical calls.
    void U32(uint32_t off, uint32_t& v) {
        if (Room(off, 4)) StoreLE32(Rec(off), v);
    }
    void U8(uint32_t off, uint8_t& v) {
        if (Room(off, 1)) *Rec(off) = v;
    }
    void Err(uint32_t off, TAPOp_Error& v) {
        if (Room(off, 4)) StoreLE32(Rec(off), static_cast<uint32_t>(pp::tapop::Code(v)));
    }
    void U8Vec(uint32_t off, uint8_t* p, uint32_t n) {
        if (Room(off, n)) std::memcpy(Rec(off), p, n);
    }
    // n counts words, not bytes. The check covers all 4 * n bytes before the first store, so the
    // vector is written whole or not at all.
    void U32Vec(uint32_t off, uint32_t* p, uint32_t n) {
        if (Room(off, 4 * n))
            for (uint32_t i = 0; i < n; ++i) StoreLE32(Rec(off + 4 * i), p[i]);
    }
    void Text(uint32_t off, char* p, uint32_t n) {
        if (Room(off, n)) std::memcpy(Rec(off), p, n);
    }
    // The data start at the fixed bulk offset for every array, so a record can carry only one
    // non-empty counted array: a second would overwrite the first.
    void Bytes(uint32_t off, CountedArray<uint8_t>& a, uint32_t max) {
        if (!Array(off, a.len, a.val != nullptr, max, 1)) return;
        if (a.len) std::memcpy(b_ + kShmBulkOffset, a.val, a.len);
    }
    void Words(uint32_t off, CountedArray<uint32_t>& a, uint32_t max) {
        if (!Array(off, a.len, a.val != nullptr, max, 4)) return;
        // On a little-endian host the words in memory already have the block's byte order and are
        // copied whole; otherwise each word is converted separately.
        if constexpr (std::endian::native == std::endian::little) {
            if (a.len) std::memcpy(b_ + kShmBulkOffset, a.val, size_t(a.len) * 4);
        } else {
            for (uint32_t i = 0; i < a.len; ++i) StoreLE32(b_ + kShmBulkOffset + 4 * size_t(i), a.val[i]);
        }
    }

private:
    uint8_t* Rec(uint32_t off) { return b_ + kShmRecordOffset + off; }
    bool Room(uint32_t off, size_t n) {
        // Ending exactly at size_ is accepted. With a 256-byte block, a 4-byte field at offset 248
        // ends at 4 + 248 + 4 = 256 and fits; at offset 249 it clears ok.
        if (ok && kShmRecordOffset + off + n > size_) ok = false;
        return ok;
    }
    bool Array(uint32_t off, uint32_t len, bool hasData, uint32_t max, size_t elem) {
        if (!Room(off, 8)) return false;
        // All refusals come before the two stores, so a refused array leaves no count behind. The
        // length is widened to size_t before the multiplication so that the byte size is not
        // computed in 32 bits.
        if (len > max || (len && !hasData) || kShmBulkOffset + size_t(len) * elem > size_) return ok = false;
        StoreLE32(Rec(off), len);
        // The second word holds the data's offset in the block: three words are described as 3 and
        // 256, an empty array as 0 and 0.
        StoreLE32(Rec(off + 4), len ? uint32_t(kShmBulkOffset) : 0);
        return true;
    }
    uint8_t* b_;
    size_t size_;
};

// Reads fields from block + 4 + offset; counted arrays from block + 256 into fresh allocations.
class Reader {
public:
    Reader(const uint8_t* block, size_t size) : b_(block), size_(size) {}
    // Cleared like the Writer's flag, and also by a failed allocation. Fields visited after that
    // keep the values they had.
    bool ok = true;

    void U32(uint32_t off, uint32_t& v) {
        if (Room(off, 4)) v = LoadLE32(Rec(off));
    }
    void U8(uint32_t off, uint8_t& v) {
        if (Room(off, 1)) v = *Rec(off);
    }
    void Err(uint32_t off, TAPOp_Error& v) {
        if (Room(off, 4)) v = pp::tapop::FromCode(static_cast<int32_t>(LoadLE32(Rec(off))));
    }
    void U8Vec(uint32_t off, uint8_t* p, uint32_t n) {
        if (Room(off, n)) std::memcpy(p, Rec(off), n);
    }
    void U32Vec(uint32_t off, uint32_t* p, uint32_t n) {
        if (Room(off, 4 * n))
            for (uint32_t i = 0; i < n; ++i) p[i] = LoadLE32(Rec(off + 4 * i));
    }
    void Text(uint32_t off, char* p, uint32_t n) {
        if (!Room(off, n)) return;
        std::memcpy(p, Rec(off), n);
        // The last character is replaced whatever the block holds, so the result is terminated and
        // carries at most n - 1 characters. n must be at least 1.
        p[n - 1] = '\0';
    }
    // A refused array leaves a untouched. Otherwise a.val is overwritten without being freed, and
    // the new buffer comes from malloc, so whoever owns the record releases it with free.
    void Bytes(uint32_t off, CountedArray<uint8_t>& a, uint32_t max) {
        uint32_t len = 0;
        if (!Array(off, max, 1, &len)) return;
        a.len = len;
        a.val = nullptr;
        if (!len) return;
        a.val = static_cast<uint8_t*>(std::malloc(len));
        if (!a.val) {
            // The length goes back to zero so that the record does not claim data behind a null
            // pointer.
            a.len = 0;
            ok = false;
            return;
        }
        std::memcpy(a.val, b_ + kShmBulkOffset, len);
    }
    void Words(uint32_t off, CountedArray<uint32_t>& a, uint32_t max) {
        uint32_t len = 0;
        if (!Array(off, max, 4, &len)) return;
        a.len = len;
        a.val = nullptr;
        if (!len) return;
        a.val = static_cast<uint32_t*>(std::malloc(size_t(len) * 4));
        if (!a.val) {
            a.len = 0;
            ok = false;
            return;
        }
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(a.val, b_ + kShmBulkOffset, size_t(len) * 4);
        } else {
            for (uint32_t i = 0; i < len; ++i) a.val[i] = LoadLE32(b_ + kShmBulkOffset + 4 * size_t(i));
        }
    }

private:
    const uint8_t* Rec(uint32_t off) { return b_ + kShmRecordOffset + off; }
    bool Room(uint32_t off, size_t n) {
        if (ok && kShmRecordOffset + off + n > size_) ok = false;
        return ok;
    }
    // The count is read once; the address word is ignored (the data are always at 256).
    bool Array(uint32_t off, uint32_t max, size_t elem, uint32_t* len) {
        if (!Room(off, 8)) return false;
        uint32_t n = LoadLE32(Rec(off));
        // The count is held to both the caller's maximum and the block's end before it is handed
        // out, which also bounds the allocation made from it.
        if (n > max || kShmBulkOffset + size_t(n) * elem > size_) return ok = false;
        *len = n;
        return true;
    }
    const uint8_t* b_;
    size_t size_;
};

template <class T>
bool WritePlain(uint8_t* block, size_t size, const void* rec) {
    // The whole image is defined: alignment gaps are written as zeros.
    constexpr uint32_t n = fields::ImageSize<T>::value;
    // This check must come before the memset, which does not go through the Writer's own bounds
    // checks.
    if (kShmRecordOffset + n > size) return false;
    std::memset(block + kShmRecordOffset, 0, n);
    Writer w(block, size);
    // The cast drops const only because Visit takes a mutable record; the Writer's methods read
    // the fields and do not change them.
    fields::Visit(w, *static_cast<T*>(const_cast<void*>(rec)));
    return w.ok;
}

// rec must point to a T. On false, fields visited before the failure have already been
// overwritten.
template <class T>
bool ReadPlain(const uint8_t* block, size_t size, void* rec) {
    Reader r(block, size);
    fields::Visit(r, *static_cast<T*>(rec));
    return r.ok;
}

// For records whose fields share words: PackWords fills a local array first, then each word is
// stored little-endian. A block that is too small is left unchanged.
template <class T>
bool WritePacked(uint8_t* block, size_t size, const void* rec) {
    constexpr uint32_t n = fields::PackedWords<T>::value;
    if (kShmRecordOffset + 4 * n > size) return false;
    uint32_t w[n] = {};
    fields::PackWords(*static_cast<const T*>(rec), w);
    for (uint32_t i = 0; i < n; ++i) StoreLE32(block + kShmRecordOffset + 4 * i, w[i]);
    return true;
}

// The inverse of WritePacked. All words are copied out of the block before UnpackWords sees them,
// so unpacking works on one private copy.
template <class T>
bool ReadPacked(const uint8_t* block, size_t size, void* rec) {
    constexpr uint32_t n = fields::PackedWords<T>::value;
    if (kShmRecordOffset + 4 * n > size) return false;
    uint32_t w[n];
    for (uint32_t i = 0; i < n; ++i) w[i] = LoadLE32(block + kShmRecordOffset + 4 * i);
    fields::UnpackWords(w, *static_cast<T*>(rec));
    return true;
}

}  // namespace pp::tapop::image
