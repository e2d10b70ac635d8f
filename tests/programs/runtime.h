/* The test programs' runtime: console output and exit through the debugger's semihosting. */
#ifndef POLYPROBE_TEST_PROGRAM_RUNTIME_H
#define POLYPROBE_TEST_PROGRAM_RUNTIME_H

void put_str(const char* s);
void put_char(char c);
void put_dec(unsigned value);
void put_hex(unsigned value);
void program_exit(int status);

#endif
