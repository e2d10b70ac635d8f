/*
 * Provides the text comparisons, matching and copying used by the rest of the library. One
 * comparison template, with switches for case folding and for line ends, stands behind the six
 * public comparisons, and the substring search builds on the bounded one.
 */
#include "clx/stringx.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Narrowing to signed char makes bytes from 0x80 up compare as negative, as in the branch without
// folding.
inline int up(char c) { return static_cast<signed char>(std::toupper(static_cast<unsigned char>(c))); }
inline int low(char c) { return std::tolower(static_cast<unsigned char>(c)); }
inline char eol(char c) { return (c == '\r' || c == '\n') ? '\0' : c; }

template <bool kFold, bool kEol>
int compare(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char ca = a[i], cb = b[i];
        if (kEol) {
            ca = eol(ca);
            cb = eol(cb);
        }
        int x = kFold ? up(ca) : static_cast<signed char>(ca);
        int y = kFold ? up(cb) : static_cast<signed char>(cb);
        if (x != y) return x - y;
        if (ca == '\0') return 0;
    }
    return 0;
}

// The largest length, so that a difference or the terminator ends the comparison.
constexpr size_t kAll = static_cast<size_t>(-1);

}  // namespace

int CIStrCmp(const char* a, const char* b) { return compare<true, false>(a, b, kAll); }
int CIStrnCmp(const char* a, const char* b, size_t n) { return compare<true, false>(a, b, n); }
int EOLCIStrCmp(const char* a, const char* b) { return compare<true, true>(a, b, kAll); }
int EOLCIStrnCmp(const char* a, const char* b, size_t n) { return compare<true, true>(a, b, n); }
int EOLStrCmp(const char* a, const char* b) { return compare<false, true>(a, b, kAll); }
int EOLStrnCmp(const char* a, const char* b, size_t n) { return compare<false, true>(a, b, n); }

// After a '*' the rest of the pattern is tried at each remaining position by recursion. If none
// fits, t has reached the terminator and only an exhausted pattern matches, which is how "*"
// accepts "".
int match_string_to_pattern(const char* p, const char* t) {
    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            for (; *t; ++t)
                if (match_string_to_pattern(p, t)) return 1;
        }
        if (*t == '\0') return *p == '\0';
        if (*p != '?' && low(*p) != low(*t)) return 0;
        ++p;
        ++t;
    }
}

char* CIStrStr(const char* text, const char* part) {
    if (!text || !part || !*part) return nullptr;
    size_t n = std::strlen(part);
    for (const char* s = text; *s; ++s)
        if (CIStrnCmp(s, part, n) == 0) return const_cast<char*>(s);
    return nullptr;
}

char* LimitedStrCpy(char* dest, char* end, const char* src) {
    // With dest equal to end there is no room even for the terminator, so nothing is written.
    if (!(dest < end)) return dest;
    while (dest < end - 1 && *src) *dest++ = *src++;
    *dest = '\0';
    return dest;
}

char* StrDup(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char* d = static_cast<char*>(std::malloc(n));
    if (d) std::memcpy(d, text, n);
    return d;
}
