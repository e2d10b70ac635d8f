/*
 * Keeps entries in singly linked chains, one chain per bucket, chosen by the folded key modulo the
 * bucket count. Lookup, replacement and removal share one search, which yields the link that
 * points at the entry instead of the entry itself. An iterator holds a bare pointer to its next
 * entry and counts deliveries against entryCount, so the table must not gain or lose entries while
 * one is in use.
 */
#include "platform/hash_table.h"

#include <cstdlib>
#include <new>

struct HashEntry {
    HashEntry* next;
    uint32_t key;
    uintptr_t value;
};

namespace {

// Key 0x00010003 folds to 1 ^ 3 = 2 and, with 16 buckets, lands in bucket 2. Key 0x00030001 folds
// to 2 as well, which is why the searches compare the whole key.
HashEntry** BucketOf(const HashTable* table, uint32_t key) {
    return &table->buckets[hash_Key(key) % table->bucketCount];
}

// The link (a bucket head or an entry's next field) that points at the newest entry with the key,
// or null when there is none.
HashEntry** FindLink(const HashTable* table, uint32_t key) {
    for (HashEntry** link = BucketOf(table, key); *link != nullptr; link = &(*link)->next)
        if ((*link)->key == key) return link;
    return nullptr;
}

// The head of the first non-empty bucket from index on; its index goes to *found.
const HashEntry* FirstFrom(const HashTable* table, uint32_t index, uint32_t* found) {
    for (; index < table->bucketCount; ++index) {
        if (table->buckets[index] != nullptr) {
            *found = index;
            return table->buckets[index];
        }
    }
    return nullptr;
}

}  // namespace

uint32_t hash_Key(uint32_t key) { return (key >> 16) ^ (key & 0xFFFFu); }

HashTable* hash_Create(uint16_t bucketCount) {
    if (bucketCount == 0) return nullptr;
    auto* table = new (std::nothrow) HashTable{bucketCount, 0, nullptr};
    if (table == nullptr) return nullptr;
    // The empty braces set every head to null, which the other functions take as an empty chain.
    table->buckets = new (std::nothrow) HashEntry* [bucketCount] {};
    if (table->buckets == nullptr) {
        delete table;
        return nullptr;
    }
    return table;
}

void hash_Destroy(HashTable* table) {
    if (table == nullptr) return;
    for (uint32_t i = 0; i < table->bucketCount; ++i) {
        HashEntry* e = table->buckets[i];
        while (e != nullptr) {
            HashEntry* next = e->next;
            delete e;
            e = next;
        }
    }
    delete[] table->buckets;
    delete table;
}

int hash_Add(HashTable* table, uint32_t key, uintptr_t value) {
    HashEntry** head = BucketOf(table, key);
    // The entry is linked in only after the allocation succeeded, so a failure leaves the table as
    // it was.
    auto* e = new (std::nothrow) HashEntry{*head, key, value};
    if (e == nullptr) return 0;
    *head = e;
    ++table->entryCount;
    return 1;
}

uintptr_t hash_Get(const HashTable* table, uint32_t key) {
    HashEntry** link = FindLink(table, key);
    return link != nullptr ? (*link)->value : 0;
}

int hash_Set(HashTable* table, uint32_t key, uintptr_t value) {
    HashEntry** link = FindLink(table, key);
    if (link == nullptr) return 0;
    (*link)->value = value;
    return 1;
}

int hash_Delete(HashTable* table, uint32_t key) {
    HashEntry** link = FindLink(table, key);
    if (link == nullptr) return 0;
    // Overwriting the link unhooks a bucket head and a later entry alike. An older entry with the
    // same key then becomes the one hash_Get finds.
    HashEntry* e = *link;
    *link = e->next;
    delete e;
    --table->entryCount;
    return 1;
}

int hash_FirstPosition(const HashTable* table, HashIterator* iterator) {
    *iterator = HashIterator{table, 0, 0, nullptr};
    if (table == nullptr || table->entryCount == 0) return 0;
    iterator->current = FirstFrom(table, 0, &iterator->bucket);
    return iterator->current != nullptr ? 1 : 0;
}

int hash_Iter(HashIterator* iterator, uint32_t* key, uintptr_t* value) {
    const HashEntry* e = iterator->current;
    if (e == nullptr) return 0;
    if (key != nullptr) *key = e->key;
    if (value != nullptr) *value = e->value;
    ++iterator->delivered;
    // Ending by count spares a scan of the empty buckets behind the last entry. With 3 entries the
    // calls return 1, 1 and 0, and the third still delivers, so a caller must use the entry before
    // it tests the result.
    if (iterator->delivered >= iterator->table->entryCount) {
        iterator->current = nullptr;
        return 0;
    }
    iterator->current =
        e->next != nullptr ? e->next : FirstFrom(iterator->table, iterator->bucket + 1, &iterator->bucket);
    return iterator->current != nullptr ? 1 : 0;
}
