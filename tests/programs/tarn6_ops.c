/* Operations the Tarn6 generation has instructions for, written in plain C so that a compiler
 * for that generation uses them and the build machine computes the same results: byte reversal,
 * sign and zero extension (with an addend), exclusive load and store (an atomic counter and a
 * compare-and-swap) and saturating arithmetic. Each line of output depends on the results. */
#include "runtime.h"

static volatile unsigned words[8] = {0x12345678u, 0x80FF7F01u, 0xCAFEF00Du, 0x00008001u,
                                     0xFFFF0080u, 0x7FFF8000u, 0x01020304u, 0xA5A55A5Au};

/* Reversal: words, halfwords, a signed halfword. */
static unsigned reversal(void) {
    unsigned h = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned w = words[i];
        unsigned r = __builtin_bswap32(w);
        unsigned short s = __builtin_bswap16((unsigned short)w);
        int sh = (short)__builtin_bswap16((unsigned short)(w >> 8));
        h = h * 31u + r + s + (unsigned)sh;
    }
    return h;
}

/* Extension of bytes and halfwords, alone and added to a register. */
static unsigned extension(void) {
    unsigned h = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned w = words[i];
        int sb = (signed char)w;
        int shw = (short)(w >> 16);
        unsigned ub = (unsigned char)(w >> 8);
        unsigned uh = (unsigned short)w;
        h = h * 33u + (unsigned)sb + (unsigned)shw + ub + uh;
        h += (unsigned)(signed char)(w >> 24) + (unsigned short)(w >> 8);
    }
    return h;
}

/* Saturation to 8 and 16 bits, signed and unsigned. */
static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

static unsigned saturation(void) {
    unsigned h = 0;
    for (int i = 0; i < 8; ++i) {
        int v = (int)words[i] >> 12;
        int s8 = clamp(v, -128, 127);
        int s16 = clamp(v, -32768, 32767);
        int u8 = clamp(v, 0, 255);
        int sum = clamp((short)words[i] * 3, -32768, 32767);
        h = h * 37u + (unsigned)s8 + (unsigned)s16 + (unsigned)u8 + (unsigned)sum;
    }
    return h;
}

/* Exclusive load and store: an atomic counter and a compare-and-swap that fails once. Code for a
 * state without exclusive instructions (no lock-free atomics) does the same steps plainly. */
static unsigned counter;

#if __GCC_ATOMIC_INT_LOCK_FREE == 2
static void fetch_add(unsigned* p, unsigned v) { __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
static int compare_swap(unsigned* p, unsigned* expected, unsigned v) {
    return __atomic_compare_exchange_n(p, expected, v, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}
static unsigned swap(unsigned* p, unsigned v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
#else
static void fetch_add(unsigned* p, unsigned v) { *p += v; }
static int compare_swap(unsigned* p, unsigned* expected, unsigned v) {
    if (*p != *expected) {
        *expected = *p;
        return 0;
    }
    *p = v;
    return 1;
}
static unsigned swap(unsigned* p, unsigned v) {
    unsigned old = *p;
    *p = v;
    return old;
}
#endif

static unsigned exclusives(void) {
    for (unsigned i = 1; i <= 100; ++i) fetch_add(&counter, i);
    unsigned expected = 1234;
    int first = compare_swap(&counter, &expected, 7u);
    int second = compare_swap(&counter, &expected, 7u);
    unsigned old = swap(&counter, 99u);
    return (expected << 8) | ((unsigned)first << 4) | ((unsigned)second << 2) | (old == 7u ? 1u : 0u) |
           (counter == 99u ? 2u : 0u);
}

int main(void) {
    put_str("reversal ");
    put_hex(reversal());
    put_str("\nextension ");
    put_hex(extension());
    put_str("\nsaturation ");
    put_hex(saturation());
    put_str("\nexclusive ");
    put_hex(exclusives());
    put_str("\n");
    return 0;
}
