// An integer-keyed chained hash table (module prefix hash_). Keys are 32-bit; values are
// pointer-wide, so a thread handle or a pointer fits. New entries go to the head of their bucket,
// so among equal keys the newest is found first. The table is not thread-safe: callers that
// share one hold a lock around every operation.
#pragma once

#include <cstdint>

struct HashEntry;

struct HashTable {
    uint16_t bucketCount;
    uint32_t entryCount;
    HashEntry** buckets;  // bucketCount heads, allocated with the table
};

// Filled by hash_FirstPosition, advanced by hash_Iter.
struct HashIterator {
    const HashTable* table;
    uint32_t bucket;     // index of the current entry's bucket
    uint32_t delivered;  // entries delivered so far
    const HashEntry* current;
};

// The bucket-independent hash of a key: (key >> 16) XOR (key AND 0xFFFF).
uint32_t hash_Key(uint32_t key);

// A table of bucketCount buckets (at least 1), or null when out of memory or for 0 buckets.
HashTable* hash_Create(uint16_t bucketCount);
// Frees the table with every entry; null is allowed.
void hash_Destroy(HashTable* table);

// Adds an entry: 1, or 0 when out of memory.
int hash_Add(HashTable* table, uint32_t key, uintptr_t value);
// The value of the newest entry with the key, 0 when there is none.
uintptr_t hash_Get(const HashTable* table, uint32_t key);
// Replaces the newest entry's value: 1, or 0 when there is none.
int hash_Set(HashTable* table, uint32_t key, uintptr_t value);
// Removes the newest entry with the key: 1, or 0 when there is none.
int hash_Delete(HashTable* table, uint32_t key);

// Starts an iteration: 1 when the table has an entry, else 0 (and hash_Iter then delivers nothing).
int hash_FirstPosition(const HashTable* table, HashIterator* iterator);
// Delivers the current entry through key and value (either may be null) and moves on: 1 when
// another entry follows, 0 when the entry delivered was the last or nothing was left to deliver
// (then nothing is written).
int hash_Iter(HashIterator* iterator, uint32_t* key, uintptr_t* value);
