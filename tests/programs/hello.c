/* Prints a greeting and ends. */
#include "runtime.h"

int main(void) {
    put_str("hello from the target\n");
    return 0;
}
