/*
 * Builds and frees singly linked driver lists in which each entry owns its name and a nested
 * devices list.
 */
#include "agent/config/driver_list.h"

#include <cstdlib>
#include <cstring>
#include <new>

int Driver_Add(DriverListEntry** list, const char* name, uint8_t tap, uint8_t type, uint32_t flags,
               uint8_t versionRequired) {
    if (list == nullptr) return 1;
    auto* entry = new (std::nothrow) DriverListEntry{};
    if (entry == nullptr) return 1;
    entry->name = strdup(name != nullptr ? name : "");
    if (entry->name == nullptr) {
        delete entry;
        return 1;
    }
    entry->tap = tap;
    entry->type = type;
    entry->flags = flags;
    entry->versionRequired = versionRequired;
    // Walks the links rather than the entries, so an empty list needs no case of its own: at is
    // then still list itself.
    DriverListEntry** at = list;
    while (*at != nullptr) at = &(*at)->next;
    *at = entry;
    return 0;
}

void Driver_Free(DriverListEntry* head) {
    while (head != nullptr) {
        DriverListEntry* next = head->next;
        // Recursion follows only devices; the loop handles next.
        Driver_Free(head->devices);
        std::free(head->name);
        delete head;
        head = next;
    }
}
