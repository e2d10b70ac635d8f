/* Host side of the test programs' runtime: the same calls on the build machine's C library,
 * so that build.sh can write each program's expected output by running it natively. */
#include <stdio.h>
#include <stdlib.h>

#include "runtime.h"

void put_str(const char* s) { fputs(s, stdout); }

void put_char(char c) { putchar(c); }

void put_dec(unsigned value) { printf("%u", value); }

void put_hex(unsigned value) { printf("0x%08x", value); }

void program_exit(int status) { exit(status); }
