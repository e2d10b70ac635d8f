// A channel viewer for the tests: it shows nothing, but counts how often it was started and
// stopped (read through TestViewer_Counts by a test that opens the same file). Built a second
// time without TCV_Close, as a library that is not a viewer.
#include <atomic>

namespace {
std::atomic<int> g_inits{0};
std::atomic<int> g_closes{0};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) const char* TCV_Description() { return "Test channel viewer"; }
__attribute__((visibility("default"))) int TCV_Init(void*, void*) {
    ++g_inits;
    return 1;
}
#ifndef TEST_VIEWER_WITHOUT_CLOSE
__attribute__((visibility("default"))) int TCV_Close() {
    ++g_closes;
    return 1;
}
#endif
__attribute__((visibility("default"))) void TestViewer_Counts(int* inits, int* closes) {
    *inits = g_inits.load();
    *closes = g_closes.load();
}
}
