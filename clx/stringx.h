// String helpers: case-insensitive and end-of-line-terminated comparisons, substring
// search, bounded copy, duplication and pattern matching.
#ifndef CLX_STRINGX_H
#define CLX_STRINGX_H

#include <cstddef>

// Results like strcmp: 0 when equal, else the signed difference of the first pair of
// characters that differ (after the case mapping, as signed characters).
int CIStrCmp(const char* a, const char* b);
int CIStrnCmp(const char* a, const char* b, size_t n);
// A carriage return or line feed ends a text like its terminator.
int EOLCIStrCmp(const char* a, const char* b);
int EOLCIStrnCmp(const char* a, const char* b, size_t n);
int EOLStrCmp(const char* a, const char* b);
int EOLStrnCmp(const char* a, const char* b, size_t n);

// 1 when text matches pattern ('*' any run, '?' any one character, others equal
// ignoring case), else 0.
int match_string_to_pattern(const char* pattern, const char* text);

// The first place in text where part occurs ignoring case; null when text is null, part
// is null or empty, or part does not occur.
char* CIStrStr(const char* text, const char* part);

// Copies src into [dest, end) leaving room for a terminator; returns the position of the
// terminator written (so a next copy continues there), or dest unchanged when dest is not
// before end.
char* LimitedStrCpy(char* dest, char* end, const char* src);

// A malloc'ed copy (free with free()), or null for null.
char* StrDup(const char* text);

#endif
