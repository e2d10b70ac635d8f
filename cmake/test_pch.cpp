// Compiles the test framework's precompiled headers (see pp_test_pch).
