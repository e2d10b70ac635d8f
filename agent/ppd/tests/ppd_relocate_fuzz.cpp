// Fuzz entry: ReverseAndRelocate over arbitrary bytes, then every accessor over what it
// accepted. Nothing may be read or written outside the buffer.
#include <cstddef>
#include <cstdint>

#include "agent/ppd/ppd_byteorder.h"
#include "agent/ppd/ppd_image.h"
#include "agent/ppd/ppd_relocate.h"

namespace {

// Takes the sum of what the accessors return, so that the walk has a use for the values; the total
// itself is never examined.
uint64_t gSink = 0;

void Field(const ppd::FieldNode& f) {
    if (!f) return;
    gSink += f.Flags() + f.Width() + f.Kind() + f.Name().size() + f.Bit() + f.BitPairFlags();
    int n = 0;
    // Conversion accepts ranges that link back on themselves, so the null test alone may not end
    // this loop; the count of 64 does.
    for (ppd::BitRange r = f.FirstRange(); r && n < 64; r = r.Next(), ++n)
        gSink += r.First() + r.Last() + r.Start() + static_cast<uint32_t>(r.Step()) + r.Flags();
}

void Chain(const ppd::ChainRecord& c) {
    if (!c) return;
    gSink += c.Bits() + c.Name().size();
    for (uint32_t i = 0; i < c.FieldCount() && i < 64; ++i) Field(c.Field(i));
}

void Masked(const ppd::MaskedEntry& e) {
    if (!e) return;
    gSink += e.Name().size();
    for (uint32_t i = 0; i < e.MaskWordCount() && i < 4; ++i) gSink += e.MaskWord(i);
}

// Expects an image that conversion has accepted, and follows its records from the description
// down. The caps of 64, 32, 16 and 4 keep one input quick even where a count word is huge.
void WalkAll(const ppd::PpdImage& img) {
    const ppd::Header h = img.Header();
    gSink += h.Length() + h.FormatVersion() + h.FeatureBits() + h.Name().size();
    const ppd::ProcDesc d = img.Desc();
    if (!d) return;
    // Twenty-five words, at bytes 0 to 96: the 100 bytes of a description.
    for (uint32_t at = 0; at < 100; at += 4) gSink += d.Word(at);
    const ppd::AttributeTable a = d.Attributes();
    for (uint32_t i = 0; i < a.Count() && i < 64; ++i) {
        const ppd::AttributeRecord r = a.Entry(i);
        for (uint32_t k = 0; k < r.PairCount() && k < 16; ++k) gSink += r.PairValue(k) + r.PairMask(k);
    }
    const ppd::BankTable b = d.Banks();
    for (uint32_t i = 0; i < b.Count() && i < 32; ++i) {
        const ppd::BankRecord r = b.Bank(i);
        for (uint32_t k = 0; k < r.Count() && k < 32; ++k) gSink += r.Entry(k).size;
    }
    const ppd::ScanChainSet s = d.ScanChains();
    for (uint32_t i = 0; i < s.InstructionCount() && i < 64; ++i) Masked(s.Instruction(i));
    for (uint32_t i = 0; i < s.ChainCount() && i < 64; ++i) {
        gSink += s.ChainNumber(i);
        Chain(s.Chain(i));
    }
    const ppd::CoreMap m = d.Map();
    if (m) {
        for (int k = 0; k < 12; ++k) {
            const ppd::TaggedList l = m.List(k);
            for (uint32_t i = 0; i < l.Count() && i < 64; ++i) {
                const ppd::TaggedEntry e = l.Entry(i);
                Masked(e.Instruction());
                const ppd::CountedMask c = e.Mask();
                for (uint32_t w = 0; w < c.MaskWordCount() && w < 4; ++w) gSink += c.MaskWord(w);
                gSink += e.Word();
            }
            for (uint32_t w = 0; w < m.ChainMaskWordCount() && w < 4; ++w) gSink += m.ChainMaskWord(k, w);
        }
        Chain(m.DataBusChain());
        for (int k = 0; k < 4; ++k) Field(m.Field(k));
        Masked(m.Intest());
        Masked(m.ScanSelect());
        const ppd::RegisterDecoder dec = m.Decoder();
        Chain(dec.Chain());
        for (uint32_t g = 0; g < dec.GroupCount() && g < 64; ++g) {
            const ppd::DecodeGroup grp = dec.Group(g);
            for (uint32_t r = 0; r < grp.RegisterCount() && r < 64; ++r) gSink += grp.Register(r).Bits();
        }
        for (const ppd::NodeArray& n : {d.NodeArrayA(), d.NodeArrayB()})
            for (uint32_t i = 0; i < n.Count() && i < 64; ++i) Field(n.Node(i));
    }
    // x is not tested for null, so an absent extension table is put through these accessors as
    // well.
    const ppd::ExtensionTable x = d.Extension();
    const ppd::VariantTable v = x.Cp15Variants();
    for (uint32_t r = 0; r < v.Count(); ++r) {
        const ppd::VariantRecord rec = v.Variant(r);
        for (uint32_t k = 0; k < rec.VariantCount(); ++k) gSink += rec.OpcodeA(k) + rec.OpcodeB(k);
    }
    gSink += x.SecondWord() + x.EntryByte(2, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Also keeps the casts of size to 32 bits lossless.
    if (size > 20000) return 0;
    auto img = ppd::PpdImage::FromBytes(data, static_cast<uint32_t>(size));
    if (!img) return 0;
    // Has to come before conversion, which rewrites img in place; the header takes 64 bytes, hence
    // the test of size.
    if (size >= 64) gSink += ppd::DecodeRawHeader(img->data()).length;
    if (ReverseAndRelocate(*img) == 0) WalkAll(*img);
    // The same bytes behind a valid magic and length, so that arbitrary input reaches the
    // record walk and not only the header checks.
    if (size >= 64 + 100) {
        // Starts from the input again, because the attempt above may have left img partly
        // converted. The size test leaves room for a 64-byte header and a 100-byte description.
        auto forced = ppd::PpdImage::FromBytes(data, static_cast<uint32_t>(size));
        if (!forced) return 0;
        // The first input byte picks the byte order; its place in the image is then taken by the
        // magic.
        const bool reversed = data[0] & 1;
        const uint32_t length = static_cast<uint32_t>(size > ppd::kMaxImageLength ? ppd::kMaxImageLength : size);
        ppd::StoreNative32(forced->data(), reversed ? ppd::kMagicReversed : ppd::kMagic);
        // In the reversed case the words are stored as a host of the other order would have
        // written them: a length of 164 (0xA4) goes in as 0xA4000000.
        ppd::StoreNative32(forced->data() + 4, reversed ? ppd::Swap32(length) : length);
        if (ReverseAndRelocate(forced->data(), forced->length()) == 0) {
            auto view = ppd::PpdImage::FromBytes(forced->data(), length);
            if (view) {
                // The overload for plain bytes has no image object in which to note the
                // conversion, and view is made from bytes already converted, so it has to be told
                // by hand.
                view->MarkRelocated();
                WalkAll(*view);
            }
        }
    }
    return 0;
}
