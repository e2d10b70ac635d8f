/*
 * Walks pattern and text in step, and at a star tries the remaining pattern against each later
 * tail by recursion.
 */
#include "clx/wildcard.h"

#include <cctype>

int wildcard_match(const char* p, const char* t) {
    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            for (; *t; ++t)
                if (wildcard_match(p, t)) return 1;
        }
        // After a star's loop the text is used up, so a trailing star matches here.
        if (*t == '\0') return *p == '\0';
        if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*t)))
            return 0;
        ++p;
        ++t;
    }
}
