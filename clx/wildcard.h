// Pattern matcher of the directory iterator.
#ifndef CLX_WILDCARD_H
#define CLX_WILDCARD_H

// 1 when text matches pattern ('*' any run, '?' any one character, others equal
// ignoring case), else 0.
int wildcard_match(const char* pattern, const char* text);

#endif
