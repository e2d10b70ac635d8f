// XDR filters of the TAPOp records, the packed Tarn-TAP words and the buffer helpers.
#include <cstdlib>
#include <cstring>

#include "protocol/record_fields.h"
#include "protocol/tapop_records.h"

namespace pp::tapop {
namespace {

// Walks a record's fields with the libtirpc primitives, in whatever direction the stream has.
class XdrVisitor {
public:
    // Freeing visits only the counted arrays: the other fields own nothing.
    explicit XdrVisitor(XDR* xdrs) : x_(xdrs), fields_(xdrs->x_op != XDR_FREE) {}
    // Stays false after the first failure: each later visit sees it and does nothing, so the
    // fields behind a failed one are not touched by the stream.
    bool ok = true;

    // The unnamed first argument goes unused in this visitor: an XDR stream places fields by the
    // order of the visits alone.
    void U32(uint32_t, uint32_t& v) {
        if (ok && fields_) ok = xdr_u_int(x_, &v);
    }
    void U8(uint32_t, uint8_t& v) {
        if (ok && fields_) ok = xdr_u_char(x_, &v);
    }
    void Err(uint32_t, TAPOp_Error& v) {
        if (ok && fields_) ok = xdr_TAPOp_Error(x_, &v);
    }
    // The length n is fixed by the record and is not sent. Every byte takes a four-byte XDR unit,
    // so 3 bytes occupy 12 on the wire.
    void U8Vec(uint32_t, uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; ok && fields_ && i < n; ++i) ok = xdr_u_char(x_, &p[i]);
    }
    void U32Vec(uint32_t, uint32_t* p, uint32_t n) {
        for (uint32_t i = 0; ok && fields_ && i < n; ++i) ok = xdr_u_int(x_, &p[i]);
    }
    // All n characters travel, whatever follows the terminator included. Decoding gives up the
    // last one for the terminator, so n must be at least 1 and at most n - 1 characters arrive.
    void Text(uint32_t, char* p, uint32_t n) {
        if (!fields_) return;
        for (uint32_t i = 0; ok && i < n; ++i) ok = xdr_char(x_, &p[i]);
        // A peer's text is always terminated within its field.
        if (x_->x_op == XDR_DECODE) p[n - 1] = '\0';
    }
    // The wire form is the count and then one four-byte unit for each element, so 5 bytes take 4 +
    // 20 = 24. xdr_array refuses a count above max. When decoding it allocates only if val is
    // null, which XdrDecode ensures by zeroing the record.
    void Bytes(uint32_t, CountedArray<uint8_t>& a, uint32_t max) {
        if (!ok) return;
        if (x_->x_op == XDR_FREE) {
            Release(a);
            return;
        }
        char* p = reinterpret_cast<char*>(a.val);
        u_int len = a.len;
        ok = xdr_array(x_, &p, &len, max, sizeof(uint8_t), reinterpret_cast<xdrproc_t>(xdr_u_char));
        // Copied back even when xdr_array failed: it may have allocated before an element failed,
        // and FreeRecord can release only what the record points at.
        a.val = reinterpret_cast<uint8_t*>(p);
        a.len = len;
    }
    // Works as Bytes does; max counts elements here, not bytes.
    void Words(uint32_t, CountedArray<uint32_t>& a, uint32_t max) {
        if (!ok) return;
        if (x_->x_op == XDR_FREE) {
            Release(a);
            return;
        }
        char* p = reinterpret_cast<char*>(a.val);
        u_int len = a.len;
        ok = xdr_array(x_, &p, &len, max, sizeof(uint32_t), reinterpret_cast<xdrproc_t>(xdr_u_int));
        a.val = reinterpret_cast<uint32_t*>(p);
        a.len = len;
    }

private:
    // Freeing an array of plain numbers needs no walk over its elements (the library's array
    // filter visits every one of them before it frees the allocation, which it made with malloc).
    template <class E>
    static void Release(CountedArray<E>& a) {
        // Clearing both members afterwards makes a second release of the same record do nothing,
        // since free accepts null.
        std::free(a.val);
        a.val = nullptr;
        a.len = 0;
    }
    XDR* x_;
    bool fields_;
};

// fields::Visit calls the visitor field by field, so one field list serves encoding, decoding and
// freeing; the stream's operation decides which of them happens.
template <class T>
bool_t PlainFilter(XDR* xdrs, T* rec) {
    XdrVisitor v(xdrs);
    fields::Visit(v, *rec);
    return v.ok ? TRUE : FALSE;
}

template <class T>
bool_t PackedFilter(XDR* xdrs, T* rec) {
    constexpr uint32_t n = fields::PackedWords<T>::value;
    // The words are packed before the loop when encoding and unpacked after it when decoding, so a
    // decode that fails halfway leaves rec as it was. When freeing, xdr_u_int does nothing and
    // succeeds, and rec is not touched.
    uint32_t w[n] = {};
    if (xdrs->x_op == XDR_ENCODE) fields::PackWords(*rec, w);
    for (uint32_t i = 0; i < n; ++i)
        if (!xdr_u_int(xdrs, &w[i])) return FALSE;
    if (xdrs->x_op == XDR_DECODE) fields::UnpackWords(w, *rec);
    return TRUE;
}

template <class T>
bool_t RecordFilter(XDR* xdrs, T* rec) {
    if constexpr (fields::PackedWords<T>::value != 0)
        return PackedFilter(xdrs, rec);
    else
        return PlainFilter(xdrs, rec);
}

}  // namespace

// ---- packed Tarn-TAP words ----

void Pack(const TarnTAP_AccessDR_RWIn& r, uint32_t w[4]) {
    // Word 2 holds, from the top, TDI.high, WRmask.high and nclks as bytes, then TDIrev in bit 7,
    // TDOrev in bit 6 and deselect in bits 3 to 0. With 0x12, 0xFF, 3, 1, 0 and 1 it becomes
    // 0x12FF0381. The masks keep an oversized flag from spilling into its neighbours.
    w[0] = r.TDI.low;
    w[1] = r.WRmask.low;
    w[2] = uint32_t(r.TDI.high) << 24 | uint32_t(r.WRmask.high) << 16 | uint32_t(r.nclks) << 8 |
           uint32_t(r.TDIrev & 1) << 7 | uint32_t(r.TDOrev & 1) << 6 | uint32_t(r.deselect & 0xF);
    w[3] = uint32_t(r.connectId) << 24 | uint32_t(r.len) << 16 | uint32_t(r.WRoffset) << 8 | r.RDoffset;
}

void Unpack(const uint32_t w[4], TarnTAP_AccessDR_RWIn& r) {
    r.TDI = {w[0], uint8_t(w[2] >> 24)};
    r.WRmask = {w[1], uint8_t(w[2] >> 16)};
    r.nclks = uint8_t(w[2] >> 8);
    r.TDIrev = (w[2] >> 7) & 1;
    r.TDOrev = (w[2] >> 6) & 1;
    r.deselect = w[2] & 0xF;
    r.connectId = uint8_t(w[3] >> 24);
    r.len = uint8_t(w[3] >> 16);
    r.WRoffset = uint8_t(w[3] >> 8);
    r.RDoffset = uint8_t(w[3]);
}

// Only the low eight bits of the error code travel, below the upper eight bits of TDO. Unpack
// therefore yields a code from 0 to 255.
void Pack(const TarnTAP_AccessDR_RWOut& r, uint32_t w[2]) {
    w[0] = r.TDO.low;
    w[1] = uint32_t(r.TDO.high) << 8 | (uint32_t(Code(r.err)) & 0xFF);
}

void Unpack(const uint32_t w[2], TarnTAP_AccessDR_RWOut& r) {
    r.TDO = {w[0], uint8_t(w[1] >> 8)};
    r.err = pp::tapop::FromCode(static_cast<int32_t>(w[1] & 0xFF));
}

void Pack(const TarnTAP_AccessDR_WIn& r, uint32_t w[4]) {
    w[0] = r.TDI.low;
    w[1] = r.WRmask.low;
    // Unlike in the RWIn layout, TDIrev and deselect each fill a whole byte here, and nclks sits
    // in the low byte of word 3, where RWIn has RDoffset.
    w[2] = uint32_t(r.TDI.high) << 24 | uint32_t(r.WRmask.high) << 16 | uint32_t(r.TDIrev) << 8 | r.deselect;
    w[3] = uint32_t(r.connectId) << 24 | uint32_t(r.len) << 16 | uint32_t(r.WRoffset) << 8 | r.nclks;
}

void Unpack(const uint32_t w[4], TarnTAP_AccessDR_WIn& r) {
    r.TDI = {w[0], uint8_t(w[2] >> 24)};
    r.WRmask = {w[1], uint8_t(w[2] >> 16)};
    r.TDIrev = uint8_t(w[2] >> 8);
    r.deselect = uint8_t(w[2]);
    r.connectId = uint8_t(w[3] >> 24);
    r.len = uint8_t(w[3] >> 16);
    r.WRoffset = uint8_t(w[3] >> 8);
    r.nclks = uint8_t(w[3]);
}

// Uses the WIn layout with nclks set to 0. The initializer is positional, so it depends on the
// member order of TarnTAP_AccessDR_WIn.
void Pack(const TarnTAP_AccessDR_NoClk_WIn& r, uint32_t w[4]) {
    TarnTAP_AccessDR_WIn full{r.TDI, r.WRmask, r.TDIrev, r.deselect, r.connectId, r.len, r.WRoffset, 0};
    Pack(full, w);
}

void Unpack(const uint32_t w[4], TarnTAP_AccessDR_NoClk_WIn& r) {
    TarnTAP_AccessDR_WIn full{};
    Unpack(w, full);
    r = {full.TDI, full.WRmask, full.TDIrev, full.deselect, full.connectId, full.len, full.WRoffset};
}

// TDI fills bits 15 to 0, connectId bits 23 to 16, TDIrev bit 24 and deselect bit 25. TDI 0x000C
// on connection 2 with both flags set gives 0x0302000C.
uint32_t Pack(const TarnTAP_AccessIRIn& r) {
    return uint32_t(r.TDI) | uint32_t(r.connectId) << 16 | uint32_t(r.TDIrev & 1) << 24 |
           uint32_t(r.deselect & 1) << 25;
}

void Unpack(uint32_t w, TarnTAP_AccessIRIn& r) {
    r.TDI = uint16_t(w);
    r.connectId = uint8_t(w >> 16);
    r.TDIrev = (w >> 24) & 1;
    r.deselect = (w >> 25) & 1;
}

// ---- DrvDetails images ----

void CopyText(char* dst, size_t n, const char* src) {
    if (n == 0) return;
    size_t i = 0;
    if (src)
        for (; i + 1 < n && src[i]; ++i) dst[i] = src[i];
    // Clears the whole rest of the field, not just one terminator, because WriteDrvDetailsImage
    // sends all 255 bytes of a field. With n = 4, "abcdef" becomes "abc" and a zero; a null src
    // gives an all-zero field.
    std::memset(dst + i, 0, n - i);
}

// Three single bytes, then the name at 3 and the options at 3 + 255 = 258, 513 bytes in total.
void WriteDrvDetailsImage(const DrvDetails& d, uint8_t out[513]) {
    out[0] = d.TAPPos;
    out[1] = d.VersionReqd;
    out[2] = d.IsConnected;
    std::memcpy(out + 3, d.name, 255);
    std::memcpy(out + 258, d.options, 255);
}

void ReadDrvDetailsImage(const uint8_t in[513], DrvDetails& d) {
    d.TAPPos = in[0];
    d.VersionReqd = in[1];
    d.IsConnected = in[2];
    std::memcpy(d.name, in + 3, 255);
    std::memcpy(d.options, in + 258, 255);
    // The sender may have filled all 255 bytes, so the last one is given up for a terminator.
    d.name[254] = '\0';
    d.options[254] = '\0';
}

bool ReadDriverRecords(const TAPOp_GetDriverDetailsOut& out, DrvDetails* records, uint32_t capacity, uint32_t* count) {
    if (count) *count = 0;
    // This bound has to come before the length test below: it keeps the product there small, and
    // records has room for no more than capacity entries.
    if (out.numDrivers > kMaxDriverRecords || out.numDrivers > capacity) return false;
    if (out.driverData.len != out.numDrivers * kDrvDetailsSize) return false;
    if (out.numDrivers != 0 && out.driverData.val == nullptr) return false;
    for (uint32_t i = 0; i < out.numDrivers; ++i)
        ReadDrvDetailsImage(out.driverData.val + size_t(i) * kDrvDetailsSize, records[i]);
    // Set only after all records are filled in; every failure above leaves the count at 0.
    if (count) *count = out.numDrivers;
    return true;
}

// ---- buffer helpers ----

bool XdrEncode(const RecordCodec& c, const void* rec, std::vector<uint8_t>& out) {
    // The filters take a non-const pointer; encoding only reads through it.
    void* p = const_cast<void*>(rec);
    // A first pass through the filter only measures, so the buffer can be allocated at its exact
    // size before the real pass.
    u_long size = xdr_sizeof(c.xdrproc, p);
    out.clear();
    if (size == 0) return false;  // a field failed (for example an array above its maximum)
    out.assign(size, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
    bool ok = c.filter(&x, p);
    size_t used = xdr_getpos(&x);
    xdr_destroy(&x);
    // A position short of the end would mean that the two passes disagreed; out is then emptied so
    // that no partial record gets sent.
    if (!ok || used != out.size()) {
        out.clear();
        return false;
    }
    return true;
}

bool XdrDecode(const RecordCodec& c, const uint8_t* data, size_t size, void* rec, size_t* used) {
    // Null array pointers make the filters allocate for themselves, and a failed decode then frees
    // only its own allocations. Whatever rec pointed at before is overwritten, so it must not own
    // arrays on entry.
    std::memset(rec, 0, c.size);
    if (used) *used = 0;
    // The limit keeps the cast to u_int below from cutting the size.
    if (size > (size_t(1) << 30)) return false;
    XDR x;
    xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
    bool ok = c.filter(&x, rec);
    // May be less than size: bytes after the record are not an error here, and the caller decides
    // about them.
    if (ok && used) *used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) FreeRecord(c, rec);
    return ok;
}

void FreeRecord(const RecordCodec& c, void* rec) {
    XDR x;
    // A stream with nothing but its operation set is enough, because the filters do no stream
    // access when freeing. A new filter has to keep to that.
    std::memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    c.filter(&x, rec);
}

}  // namespace pp::tapop

// ---- the filters, one per record ----

bool_t xdr_TAPOp_Error(XDR* xdrs, TAPOp_Error* err) {
    // When decoding, *err may not hold a value yet, so it is not read.
    int32_t code = xdrs->x_op == XDR_DECODE ? 0 : pp::tapop::Code(*err);
    if (!xdr_int(xdrs, &code)) return FALSE;
    *err = pp::tapop::FromCode(code);
    return TRUE;
}

// Every record of the list: the packed ones as their words, the others field by field.
// The macro arguments are a name and a type name; neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PP_TAPOP_FILTER(name, type) \
    bool_t xdr_##name(XDR* xdrs, type* rec) { return pp::tapop::RecordFilter(xdrs, rec); }
#define PP_TAPOP_ALIAS_FILTER(name, type) \
    bool_t xdr_##name(XDR* xdrs, type* rec) { return xdr_##type(xdrs, rec); }
// NOLINTEND(bugprone-macro-parentheses)

PP_TAPOP_RECORDS(PP_TAPOP_FILTER)
PP_TAPOP_ALIASES(PP_TAPOP_ALIAS_FILTER)
