// toolconf typed layer: boolean and number lookups, formatted stores, child pairs, size
// suffixes and flag words. Values stay texts in the tree.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "clx/toolconf.h"
#include "clx/toolconf_internal.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Words are compared through ToolConf_Cmp, so case is ignored and a line feed ends the text.
// Anything unrecognised gives def, including the empty text that ToolConf_Lookup returns for a tag
// without a value.
int parse_boolean(const char* text, int def) {
    if (!text) return def;
    static const char* const kTrue[] = {"TRUE", "YES", "ON", "HIGH", "HI", "1"};
    static const char* const kFalse[] = {"FALSE", "NO", "OFF", "LOW", "LO", "0"};
    for (const char* w : kTrue)
        if (ToolConf_Cmp(text, w)) return 1;
    for (const char* w : kFalse)
        if (ToolConf_Cmp(text, w)) return 0;
    // The single-letter forms must be the whole text.
    if ((text[0] == 't' || text[0] == 'T') && text[1] == '\0') return 1;
    if ((text[0] == 'f' || text[0] == 'F') && text[1] == '\0') return 0;
    return def;
}

// Turns the variadic argument into text and lets hash_in store it, creating missing blocks along
// the path. The caller starts and ends ap; this function only consumes it.
toolconf add_typed(toolconf tc, const char* path, uint32_t type, va_list ap) {
    char buf[32];
    const char* value = buf;
    buf[0] = '\0';
    switch (type & ~static_cast<uint32_t>(tc_replace)) {
        case tc_text:
        case tc_text2:
            value = va_arg(ap, const char*);
            break;
        case tc_unsigned:
        case tc_unsigned2:
        case tc_unsigned3:
            std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(va_arg(ap, unsigned int)));
            break;
        case tc_signed:
            std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(va_arg(ap, int)));
            break;
        case tc_bool:
            value = va_arg(ap, int) ? "TRUE" : "FALSE";
            break;
        case tc_hex:
            std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(va_arg(ap, unsigned int)));
            break;
        default:
            break;  // the argument is not used; the value is the empty text
    }
    // Without the flag an existing value is kept and the call still succeeds. With it, a null text
    // and no "=value" in the path removes the value.
    int update = (type & tc_replace) ? 1 : 0;
    // A none text stores no explicit value, so an "=value" in the path still counts.
    if (!hash_in(tc, path, value, value != nullptr, update, nullptr)) return nullptr;
    return tc;
}

// tag1's child block in tc (no parent fallback), created empty when tag1 is absent or
// has none.
hashblk* child_pair_block(toolconf tc, const char* tag1) {
    if (!tc || !tag1) return nullptr;
    hashentry* e = hash_find_entry(tc, tag1);
    if (!e) return nullptr;
    // For an absent tag1 the lookup yields an empty slot, which must be tagged before a child
    // hangs on it: walks and clean-ups treat an untagged slot as unused.
    if (!e->tag && !entry_update(e, tag1, nullptr, nullptr, 0)) return nullptr;
    if (!e->child) {
        toolconf child = ToolConf_New(-1);
        if (!child) return nullptr;
        // ToolConf_New makes a root block, so the link is set by hand; parent fallback in lookups
        // and ToolConf_Path2str depend on it.
        child->parent = tc;
        e->child = child;
    }
    return e->child;
}

// Even a read goes through child_pair_block, so it can add tag1 and an empty child to the tree;
// tag2 is never added. The result is the slot's own text, or null when tag2 is absent or has no
// value.
const char* child_pair_value(toolconf tc, const char* tag1, const char* tag2) {
    hashblk* child = child_pair_block(tc, tag1);
    if (!child || !tag2) return nullptr;
    hashentry* e = hash_find_entry(child, tag2);
    if (!e || !e->tag) return nullptr;
    return e->value;
}

// Always replaces: a null text removes the value but leaves tag2 in place.
int child_pair_store(toolconf tc, const char* tag1, const char* tag2, const char* text) {
    hashblk* child = child_pair_block(tc, tag1);
    if (!child || !tag2) return 0;
    hashentry* e = hash_find_entry(child, tag2);
    if (!e) return 0;
    return entry_update(e, tag2, text, nullptr, 1);
}

}  // namespace

int ToolConf_DLookupBool(toolconf tc, const char* tag, int def) { return parse_boolean(ToolConf_Lookup(tc, tag), def); }

// Base 0 takes the radix from the prefix: "0x10" is 16 and "010" is 8. def serves only when
// neither tc nor a parent has the tag; an empty or non-numeric value gives 0.
long ToolConf_DLookupInt(toolconf tc, const char* tag, long def) {
    const char* v = ToolConf_Lookup(tc, tag);
    return v ? std::strtol(v, nullptr, 0) : def;
}

unsigned long ToolConf_DLookupUInt(toolconf tc, const char* tag, unsigned long def) {
    const char* v = ToolConf_Lookup(tc, tag);
    return v ? std::strtoul(v, nullptr, 0) : def;
}

long ToolConf_DLookupPtr(toolconf tc, const char* tag, long def) {
    const char* v = ToolConf_Lookup(tc, tag);
    if (!v) return def;
    // The value is a 32-bit quantity whatever the width of long: saturate explicitly.
    long long n = std::strtoll(v, nullptr, 16);
    // For example, "FFFFFFFF" becomes 0x7FFFFFFF, not -1.
    if (n > 0x7FFFFFFFLL) n = 0x7FFFFFFFLL;
    if (n < -0x80000000LL) n = -0x80000000LL;
    return static_cast<long>(n);
}

toolconf ToolConf_AddTyped(toolconf tc, const char* path, uint32_t type, ...) {
    va_list ap;
    va_start(ap, type);
    toolconf r = add_typed(tc, path, type, ap);
    va_end(ap);
    return r;
}

toolconf ToolConf_UpdateTyped(toolconf tc, const char* path, uint32_t type, ...) {
    va_list ap;
    va_start(ap, type);
    toolconf r = add_typed(tc, path, type | tc_replace, ap);
    va_end(ap);
    return r;
}

// Keeps a value that is already there; ToolConf_UpdateTagged replaces it.
toolconf ToolConf_AddTagged(toolconf tc, const char* path, const char* text) {
    return ToolConf_AddTyped(tc, path, tc_text, text);
}

toolconf ToolConf_UpdateTagged(toolconf tc, const char* path, const char* text) {
    return ToolConf_AddTyped(tc, path, tc_text | tc_replace, text);
}

const char* ToolConf_LookupChild(toolconf tc, const char* tag1, const char* tag2) {
    const char* v = child_pair_value(tc, tag1, tag2);
    return v ? v : "";
}

// Unlike ToolConf_DLookupInt, a tag2 that exists without a value gives def here, not 0.
long ToolConf_DLookupChildInt(toolconf tc, const char* tag1, const char* tag2, long def) {
    const char* v = child_pair_value(tc, tag1, tag2);
    return v ? std::strtol(v, nullptr, 0) : def;
}

int ToolConf_UpdateChild(toolconf tc, const char* tag1, const char* tag2, const char* text) {
    return child_pair_store(tc, tag1, tag2, text) ? 1 : 0;
}

int ToolConf_UpdateChildInt(toolconf tc, const char* tag1, const char* tag2, int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    return child_pair_store(tc, tag1, tag2, buf) ? 1 : 0;
}

// Reads a number with an optional k, m or g suffix, in powers of 1024 when pow2 is set, else of
// 1000: "4k" is 4096 or 4000. An unknown suffix multiplies by 1.
uint32_t ToolConf_Power(const char* text, int pow2) {
    if (!text) return 0;
    char* e = nullptr;
    uint32_t n = static_cast<uint32_t>(std::strtoul(text, &e, 0));
    if (*e == '\0') return n;
    const char* s = e;
    // Here s looks for the suffix past a fraction or spaces, while e stays where the whole number
    // ended, because the digit loop below starts from it.
    if (*e == '.') {
        s = e + 1;
        while (is_digit(*s)) ++s;
    } else if (is_space(*e)) {
        while (is_space(*s)) ++s;
    }
    uint32_t m;
    switch (*s) {
        case 'k':
        case 'K':
            m = pow2 ? 1024u : 1000u;
            break;
        case 'm':
        case 'M':
            m = pow2 ? 0x100000u : 1000000u;
            break;
        case 'g':
        case 'G':
            m = pow2 ? 0x40000000u : 1000000000u;
            break;
        default:
            m = 1;
            break;
    }
    n *= m;
    // Each digit is worth a tenth of the previous unit. For "1.5k", n is 1000 and m drops to 100,
    // adding 500 to give 1500; "1k5" gives the same. With pow2 the fraction is ignored, so "1.5k"
    // is 1024.
    if (!pow2) {
        // Fraction digits after a point, or digits after a suffix letter ("1k5").
        for (const char* d = e + 1; is_digit(*d) && m != 0; ++d) {
            m /= 10;
            n += m * static_cast<uint32_t>(*d - '0');
        }
    }
    return n;
}

// Sets the mask bits when the text agrees with sense and clears them when it doesn't, so with
// sense 0 "FALSE" sets them. Unrecognised text parses as sense itself and therefore sets them; a
// null text changes nothing.
uint32_t ToolConf_AddFlag(const char* text, uint32_t flags, uint32_t mask, int sense) {
    if (!text) return flags;
    int b = parse_boolean(text, sense);
    if ((b != 0) == (sense != 0)) return flags | mask;
    return flags & ~mask;
}
