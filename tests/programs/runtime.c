/* Target side of the test programs' runtime: semihosting calls by SWI (0x123456 in Tarn state,
 * 0xAB in Wren state). The core takes the SWI in supervisor mode, so the link register of a
 * program that runs in supervisor mode is overwritten by the call: it is declared clobbered. */
#include "runtime.h"

enum { kWriteC = 0x03, kWrite0 = 0x04, kReportException = 0x18 };
enum { kApplicationExit = 0x20026 };

static unsigned semihost(unsigned operation, const void* argument) {
    register unsigned r0 __asm__("r0") = operation;
    register const void* r1 __asm__("r1") = argument;
#if defined(__thumb__)
    __asm__ volatile("svc 0xab" : "+r"(r0) : "r"(r1) : "memory", "lr", "cc");
#else
    __asm__ volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr", "cc");
#endif
    return r0;
}

void put_str(const char* s) { semihost(kWrite0, s); }

void put_char(char c) { semihost(kWriteC, &c); }

/* No divide instruction on these cores: tens are taken off by repeated subtraction. */
void put_dec(unsigned value) {
    static const unsigned kPowers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                       10000u,      1000u,      100u,      10u,      1u};
    char text[12];
    int n = 0;
    for (int i = 0; i < 10; ++i) {
        char digit = '0';
        while (value >= kPowers[i]) {
            value -= kPowers[i];
            ++digit;
        }
        if (digit != '0' || n > 0 || i == 9) text[n++] = digit;
    }
    text[n] = '\0';
    put_str(text);
}

void put_hex(unsigned value) {
    char text[11] = "0x";
    for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    text[10] = '\0';
    put_str(text);
}

void program_exit(int status) {
    (void)status;
    for (;;) semihost(kReportException, (const void*)kApplicationExit);
}

/* The compiler may call these for copies and clears. */
void* memcpy(void* to, const void* from, unsigned n) {
    unsigned char* t = to;
    const unsigned char* f = from;
    while (n-- > 0) *t++ = *f++;
    return to;
}

void* memset(void* to, int value, unsigned n) {
    unsigned char* t = to;
    while (n-- > 0) *t++ = (unsigned char)value;
    return to;
}
