// toolconf: the configuration tree shared by the debugger host, the debug agent and the
// module server. A tree is made of blocks (open-addressed hash tables of tag/value
// entries); every entry can own a child block and every block knows its parent.
// A `toolconf` handle is a pointer to any block of a tree.
//
// Tags are stored upper-cased and compared without case. Paths are tags separated by
// ':' with an optional "=value" after the last one ("A:B:C=v").
//
// The tree has no lock; lookups can grow a block, so every access to one tree must be
// serialised by the caller.
#ifndef CLX_TOOLCONF_H
#define CLX_TOOLCONF_H

#include <cstdint>

struct hashblk;
struct hashentry;
typedef struct hashblk* toolconf;

// One slot of a block. `tag` is null for an empty slot, or ToolConf_DeletedTag for a
// deleted slot; otherwise the block's own upper-cased copy.
struct hashentry {
    char* tag;
    char* value;
    hashblk* child;
};

struct hashblk {
    int32_t size;  // number of slots, a power of two
    hashentry* slots;
    hashblk* parent;
};

// The shared marker text of deleted slots (three 0xFF bytes). A slot holds it by a plain
// pointer; its bytes are never written.
extern const char ToolConf_DeletedTag[4];

// True for a deleted slot's tag. Tested by content, not by address: a tree built by the host
// (with its own copy of this library) may be edited by the agent's copy, and each copy has its
// own marker array.
inline bool ToolConf_IsDeletedTag(const char* tag) {
    return tag != nullptr && tag[0] == '\xFF' && tag[1] == '\xFF' && tag[2] == '\xFF' && tag[3] == '\0';
}

typedef int (*ToolConf_TagProc)(toolconf tc, const char* tag, const char* value, toolconf child, void* arg);

// Value types of ToolConf_AddTyped / ToolConf_UpdateTyped. Numbers are passed as 32-bit
// int/unsigned int arguments.
enum {
    tc_text = 0,      // const char* (or null: no value)
    tc_unsigned = 1,  // uint32_t, decimal
    tc_signed = 2,    // int32_t, decimal
    tc_bool = 3,      // int: "TRUE" / "FALSE"
    tc_hex = 4,       // uint32_t, lower-case hexadecimal without prefix
    tc_text2 = 5,
    tc_unsigned2 = 6,
    tc_unsigned3 = 7,
    tc_replace = 0x100  // flag: replace an existing value
};

// --- tree ---
toolconf ToolConf_New(int32_t size);  // -1: 16 slots; otherwise a power of two
toolconf ToolConf_Add(toolconf tc, const char* path);
toolconf ToolConf_Update(toolconf tc, const char* path);
toolconf ToolConf_Delete(toolconf tc, const char* tag);
toolconf ToolConf_AddChild(toolconf tc, const char* path);
toolconf ToolConf_Tidy(toolconf tc);
const char* ToolConf_Lookup(toolconf tc, const char* tag);
const char* ToolConf_FlatLookup(toolconf tc, const char* tag);
toolconf ToolConf_Child(toolconf tc, const char* tag);
toolconf ToolConf_FlatChild(toolconf tc, const char* tag);
toolconf ToolConf_Parent(toolconf tc);
toolconf ToolConf_Root(toolconf tc);
int ToolConf_IterateTags(toolconf tc, ToolConf_TagProc proc, void* arg);
int ToolConf_EnumerateTags(toolconf tc, ToolConf_TagProc proc, void* arg);
int ToolConf_NumberOfTags(toolconf tc);
toolconf ToolConf_Clone(toolconf tc);
void ToolConf_Reset(toolconf tc);
int ToolConf_Cmp(const char* a, const char* b);
char* ToolConf_Path2str(toolconf tc, char* buffer, int size);

// --- typed values ---
int ToolConf_DLookupBool(toolconf tc, const char* tag, int def);
long ToolConf_DLookupInt(toolconf tc, const char* tag, long def);
unsigned long ToolConf_DLookupUInt(toolconf tc, const char* tag, unsigned long def);
long ToolConf_DLookupPtr(toolconf tc, const char* tag, long def);
toolconf ToolConf_AddTyped(toolconf tc, const char* path, uint32_t type, ...);
toolconf ToolConf_UpdateTyped(toolconf tc, const char* path, uint32_t type, ...);
toolconf ToolConf_AddTagged(toolconf tc, const char* path, const char* text);
toolconf ToolConf_UpdateTagged(toolconf tc, const char* path, const char* text);
const char* ToolConf_LookupChild(toolconf tc, const char* tag1, const char* tag2);
long ToolConf_DLookupChildInt(toolconf tc, const char* tag1, const char* tag2, long def);
int ToolConf_UpdateChild(toolconf tc, const char* tag1, const char* tag2, const char* text);
int ToolConf_UpdateChildInt(toolconf tc, const char* tag1, const char* tag2, int value);
uint32_t ToolConf_Power(const char* text, int pow2);
uint32_t ToolConf_AddFlag(const char* text, uint32_t flags, uint32_t mask, int sense);

#endif
