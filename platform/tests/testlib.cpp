// A small library for the dynamic loading tests.
extern "C" int pp_testlib_answer() { return 42; }
