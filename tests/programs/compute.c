/* A compute loop: sieve primes, sum them, and a checksum of a table built in memory. */
#include "runtime.h"

enum { kLimit = 2000, kTable = 256 };

static unsigned char composite[kLimit];
static unsigned table[kTable];

static unsigned count_primes(unsigned* sum) {
    unsigned count = 0;
    *sum = 0;
    for (unsigned i = 2; i < kLimit; ++i) {
        if (composite[i]) continue;
        ++count;
        *sum += i;
        /* Starting at twice i leaves i itself unmarked; for i = 3 this marks 6, 9, 12 and so on. */
        for (unsigned j = i + i; j < kLimit; j += i) composite[j] = 1;
    }
    return count;
}

static unsigned checksum(void) {
    /* The seed must not be zero: the three shift steps would keep it at zero and fill the table
       with zeros. */
    unsigned x = 0x12345678u;
    for (unsigned i = 0; i < kTable; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        table[i] = x;
    }
    unsigned crc = 0xFFFFFFFFu;
    for (unsigned i = 0; i < kTable; ++i)
        for (int bit = 0; bit < 32; ++bit) {
            /* Bits enter lowest first, to suit the reflected polynomial, and come from the word's
               value, so the target's byte order does not change the result. */
            unsigned in = (table[i] >> bit) & 1u;
            crc = ((crc ^ in) & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    return ~crc;
}

int main(void) {
    unsigned sum = 0;
    unsigned count = count_primes(&sum);
    put_str("primes below 2000: ");
    put_dec(count);
    put_str(", sum ");
    put_dec(sum);
    put_str("\nchecksum ");
    put_hex(checksum());
    put_str("\n");
    return 0;
}
