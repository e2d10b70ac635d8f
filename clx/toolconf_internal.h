// Block-level helpers of the toolconf module, shared with other clx modules only.
#ifndef CLX_TOOLCONF_INTERNAL_H
#define CLX_TOOLCONF_INTERNAL_H

#include "clx/toolconf.h"

// The slot of `tag` in `blk`: its entry, or the empty slot where it would be stored.
// Can grow the block; null when growth fails.
hashentry* hash_find_entry(hashblk* blk, const char* tag);

// Stores one entry into a slot (see toolconf.cpp); 1 on success, 0 on failure.
int entry_update(hashentry* slot, const char* tag, const char* value, hashblk* child, int update);

// Stores a path ("A:B=v") into blk and returns the slot of its last segment. With
// haveValue the given value (or none) beats an "=value" in the path. The block that holds
// the slot goes to *holder when holder is not null. Null on failure.
hashentry* hash_in(hashblk* blk, const char* path, const char* value, bool haveValue, int update, hashblk** holder);

inline bool hash_slot_live(const hashentry* e) { return e->tag != nullptr && !ToolConf_IsDeletedTag(e->tag); }

#endif
