// toolconf tree: blocks, hashing, paths, lookups, walk, clone, tidy, path text.
#include "clx/toolconf.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "clx/toolconf_internal.h"

const char ToolConf_DeletedTag[4] = {'\xFF', '\xFF', '\xFF', '\0'};

namespace {

constexpr int32_t kDefaultSize = 16;
constexpr int kMaxSegment = 256;

inline int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }
inline int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }
inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A deleted slot points at the shared marker; the slot's pointer is writable only because a live
// slot owns its text, and nothing writes through a deleted slot's.
char* DeletedSlotTag() { return const_cast<char*>(ToolConf_DeletedTag); }

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

char* dup_text(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* d = static_cast<char*>(std::malloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

char* dup_upper(const char* s) {
    size_t n = std::strlen(s);
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (!d) return nullptr;
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(upper(s[i]));
    d[n] = '\0';
    return d;
}

uint32_t tag_hash(const char* tag) {
    uint32_t h = 0;
    for (const char* p = tag; *p; ++p) h = h * 29u + (static_cast<uint32_t>(upper(*p)) & 0xFFu);
    return h;
}

hashblk* new_block(int32_t size, hashblk* parent) {
    hashblk* b = static_cast<hashblk*>(std::malloc(sizeof(hashblk)));
    if (!b) return nullptr;
    b->slots = static_cast<hashentry*>(std::calloc(static_cast<size_t>(size), sizeof(hashentry)));
    if (!b->slots) {
        std::free(b);
        return nullptr;
    }
    b->size = size;
    b->parent = parent;
    return b;
}

int hash_realloc(hashblk* blk, int32_t newSize, int force);

// Probe for `tag` in a block whose hash value is h.
hashentry* probe(hashblk* blk, const char* tag, uint32_t h) {
    for (;;) {
        uint32_t mask = static_cast<uint32_t>(blk->size) - 1u;
        uint32_t first = (h * 29u) & mask;
        uint32_t slot = first;
        do {
            hashentry* e = &blk->slots[slot];
            if (e->tag == nullptr) return e;
            if (!ToolConf_IsDeletedTag(e->tag) && ToolConf_Cmp(e->tag, tag)) return e;
            slot = (slot + 8u) & mask;
        } while (slot != first);
        if (!hash_realloc(blk, -1, 0)) return nullptr;
    }
}

// Rebuilds the slot array at newSize (-1: four times the present size). Entries move as
// they are; the block record, and so every link to it, stays.
int hash_realloc(hashblk* blk, int32_t newSize, int force) {
    if (newSize == -1) newSize = blk->size == 0 ? kDefaultSize : blk->size * 4;
    if (newSize == blk->size && !force) return 1;
    if (!is_power_of_two(newSize)) return 0;
    hashblk tmp;
    tmp.size = newSize;
    tmp.parent = blk->parent;
    tmp.slots = static_cast<hashentry*>(std::calloc(static_cast<size_t>(newSize), sizeof(hashentry)));
    if (!tmp.slots) return 0;
    for (int32_t i = 0; i < blk->size; ++i) {
        hashentry* old = &blk->slots[i];
        if (!hash_slot_live(old)) continue;
        hashentry* e = probe(&tmp, old->tag, tag_hash(old->tag));
        if (!e) {
            // The strings were only moved into tmp, never copied: dropping tmp's array
            // leaves the block exactly as it was.
            std::free(tmp.slots);
            return 0;
        }
        *e = *old;
    }
    std::free(blk->slots);
    blk->slots = tmp.slots;
    blk->size = tmp.size;
    return 1;
}

void reset_block(hashblk* blk) {
    if (!blk) return;
    for (int32_t i = 0; i < blk->size; ++i) {
        hashentry* e = &blk->slots[i];
        if (e->child) reset_block(e->child);
        if (!ToolConf_IsDeletedTag(e->tag)) std::free(e->tag);
        std::free(e->value);
    }
    std::free(blk->slots);
    std::free(blk);
}

hashblk* clone2(hashblk* src, hashblk* parent) {
    hashblk* b = new_block(src->size, parent);
    if (!b) return nullptr;
    for (int32_t i = 0; i < src->size; ++i) {
        const hashentry* s = &src->slots[i];
        hashentry* d = &b->slots[i];
        if (ToolConf_IsDeletedTag(s->tag)) {
            d->tag = DeletedSlotTag();
            continue;
        }
        if (s->tag) {
            d->tag = dup_text(s->tag);
            if (!d->tag) continue;  // partial copy: this slot stays empty
        }
        if (s->value) {
            d->value = dup_text(s->value);
            if (!d->value && d->tag) {
                std::free(d->tag);
                d->tag = nullptr;
                continue;
            }
        }
        if (s->child) d->child = clone2(s->child, b);
    }
    return b;
}

void tidy_block(hashblk* blk) {
    for (int32_t i = 0; i < blk->size; ++i) {
        hashentry* e = &blk->slots[i];
        if (hash_slot_live(e) && e->child) tidy_block(e->child);
    }
    hash_realloc(blk, blk->size, 1);
}

// Looks a tag up in blk only: its live slot, or null.
hashentry* flat_find(hashblk* blk, const char* tag) {
    hashentry* e = hash_find_entry(blk, tag);
    if (e && e->tag) return e;
    return nullptr;
}

}  // namespace

hashentry* hash_find_entry(hashblk* blk, const char* tag) {
    if (!blk || !tag) return nullptr;
    return probe(blk, tag, tag_hash(tag));
}

// An empty slot takes an upper-cased copy of the tag. With `update` the value is replaced
// (or removed when none is given); without it a value is set only where there is none.
int entry_update(hashentry* slot, const char* tag, const char* value, hashblk* child, int update) {
    if (!slot->tag) {
        if (!tag) return 0;
        slot->tag = dup_upper(tag);
        if (!slot->tag) return 0;
    }
    if (update) {
        char* nv = nullptr;
        if (value) {
            nv = dup_text(value);
            if (!nv) return 0;
        }
        std::free(slot->value);
        slot->value = nv;
    } else if (!slot->value && value) {
        slot->value = dup_text(value);
        if (!slot->value) return 0;
    }
    if (child) slot->child = child;
    return 1;
}

// Reads one path segment at p into tag: leading white space skipped, the text up to ':' or '='
// (the first kMaxSegment characters kept), trailing white space dropped. Returns where it stopped.
const char* read_segment(const char* p, char (&tag)[kMaxSegment + 1]) {
    while (*p && is_space(*p)) ++p;
    int n = 0;
    while (*p && *p != '=' && *p != ':') {
        if (n < kMaxSegment) tag[n++] = *p;
        ++p;
    }
    while (n > 0 && is_space(tag[n - 1])) --n;
    tag[n] = '\0';
    return p;
}

// The block below slot e of blk, made (and the slot tagged) when there is none yet.
hashblk* child_block(hashblk* blk, hashentry* e, const char* tag) {
    if (e->child) return e->tag ? e->child : nullptr;  // a child always hangs on a tagged slot
    if (!e->tag) {
        e->tag = dup_upper(tag);
        if (!e->tag) return nullptr;
    }
    e->child = new_block(kDefaultSize, blk);
    return e->child;
}

// The value of "tag=value" at p (on '='): the rest of the text after leading white space,
// unchanged (':', '=' and trailing white space included); nullptr when there is none.
const char* value_after_equals(const char* p) {
    if (*p != '=') return nullptr;
    const char* rest = p + 1;
    while (*rest && is_space(*rest)) ++rest;
    return *rest ? rest : nullptr;
}

// Parses a path into blk and returns the slot of its last segment (see toolconf.h).
// The block that holds the returned slot goes to *holder when holder is given.
hashentry* hash_in(hashblk* blk, const char* path, const char* value, bool haveValue, int update, hashblk** holder) {
    if (!blk || !path) return nullptr;
    const char* p = path;
    char tag[kMaxSegment + 1];
    for (;;) {
        p = read_segment(p, tag);
        hashentry* e = hash_find_entry(blk, tag);
        if (!e) return nullptr;

        if (*p != ':') {
            const char* v = haveValue ? value : value_after_equals(p);
            if (!entry_update(e, tag, v, nullptr, update)) return nullptr;
            if (holder) *holder = blk;
            return e;
        }
        hashblk* child = child_block(blk, e, tag);
        if (!child) return nullptr;
        while (*p == ':') ++p;
        if (*p == '\0') {
            if (holder) *holder = blk;
            return e;
        }
        blk = child;
    }
}

toolconf ToolConf_New(int32_t size) {
    if (size == -1) size = kDefaultSize;
    if (!is_power_of_two(size)) return nullptr;
    return new_block(size, nullptr);
}

toolconf ToolConf_Add(toolconf tc, const char* path) {
    return hash_in(tc, path, nullptr, false, 0, nullptr) ? tc : nullptr;
}

toolconf ToolConf_Update(toolconf tc, const char* path) {
    return hash_in(tc, path, nullptr, false, 1, nullptr) ? tc : nullptr;
}

toolconf ToolConf_Delete(toolconf tc, const char* tag) {
    hashentry* e = flat_find(tc, tag);
    if (e) {
        reset_block(e->child);
        std::free(e->tag);
        std::free(e->value);
        e->tag = DeletedSlotTag();
        e->value = nullptr;
        e->child = nullptr;
    }
    return tc;
}

toolconf ToolConf_AddChild(toolconf tc, const char* path) {
    hashblk* holder = nullptr;
    hashentry* e = hash_in(tc, path, nullptr, false, 0, &holder);
    if (!e) return nullptr;
    if (!e->child) {
        e->child = new_block(kDefaultSize, holder);
        if (!e->child) return nullptr;
    }
    return e->child;
}

toolconf ToolConf_Tidy(toolconf tc) {
    if (tc) tidy_block(tc);
    return tc;
}

const char* ToolConf_Lookup(toolconf tc, const char* tag) {
    for (hashblk* b = tc; b; b = b->parent) {
        hashentry* e = flat_find(b, tag);
        if (e) return e->value ? e->value : "";
    }
    return nullptr;
}

const char* ToolConf_FlatLookup(toolconf tc, const char* tag) {
    hashentry* e = flat_find(tc, tag);
    if (!e) return nullptr;
    return e->value ? e->value : "";
}

toolconf ToolConf_Child(toolconf tc, const char* tag) {
    for (hashblk* b = tc; b; b = b->parent) {
        hashentry* e = flat_find(b, tag);
        if (e) return e->child;
    }
    return nullptr;
}

toolconf ToolConf_FlatChild(toolconf tc, const char* tag) {
    hashentry* e = flat_find(tc, tag);
    return e ? e->child : nullptr;
}

toolconf ToolConf_Parent(toolconf tc) { return tc ? tc->parent : nullptr; }

toolconf ToolConf_Root(toolconf tc) {
    if (!tc) return nullptr;
    while (tc->parent) tc = tc->parent;
    return tc;
}

int ToolConf_IterateTags(toolconf tc, ToolConf_TagProc proc, void* arg) {
    if (!tc || !proc) return 0;
    // The slot array is read afresh for every slot, so a callback that stores into this
    // block (and so may grow it) never leaves the walk on a freed array; entries moved by
    // such a growth may be skipped or visited twice.
    for (int32_t i = 0; i < tc->size; ++i) {
        hashentry* e = &tc->slots[i];
        if (!hash_slot_live(e)) continue;
        int r = proc(tc, e->tag, e->value, e->child, arg);
        if (r) return r;
    }
    return 0;
}

int ToolConf_EnumerateTags(toolconf tc, ToolConf_TagProc proc, void* arg) {
    return ToolConf_IterateTags(tc, proc, arg) == 0 ? 1 : 0;
}

int ToolConf_NumberOfTags(toolconf tc) {
    int n = 0;
    if (!tc) return 0;
    for (int32_t i = 0; i < tc->size; ++i)
        if (hash_slot_live(&tc->slots[i])) ++n;
    return n;
}

toolconf ToolConf_Clone(toolconf tc) { return tc ? clone2(tc, nullptr) : nullptr; }

void ToolConf_Reset(toolconf tc) { reset_block(tc); }

int ToolConf_Cmp(const char* a, const char* b) {
    if (!a || !b) return 0;
    for (;; ++a, ++b) {
        char ca = *a == '\n' ? '\0' : *a;
        if (lower(ca) != lower(*b)) return 0;
        if (ca == '\0') return 1;
    }
}

char* ToolConf_Path2str(toolconf tc, char* buffer, int size) {
    if (!buffer || size < 1) return buffer;
    char* out = buffer;
    char* end = buffer + size - 1;
    *out = '\0';
    if (!tc) return out;
    // Collect the chain from tc up to the root, then write from the top down.
    int depth = 0;
    for (hashblk* b = tc; b->parent; b = b->parent) ++depth;
    for (int level = depth; level >= 1; --level) {
        hashblk* b = tc;
        for (int k = 1; k < level; ++k) b = b->parent;
        hashblk* parent = b->parent;
        const char* tag = "";
        for (int32_t i = 0; i < parent->size; ++i) {
            hashentry* e = &parent->slots[i];
            if (hash_slot_live(e) && e->child == b) {
                tag = e->tag;
                break;
            }
        }
        if (out != buffer && out < end) *out++ = ':';
        for (const char* t = tag; *t && out < end; ++t) *out++ = *t;
    }
    *out = '\0';
    return out;
}
