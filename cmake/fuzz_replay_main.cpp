// Replays a fuzz entry without libFuzzer: every file of the corpus directory given on the
// command line, then a fixed number of pseudo-random inputs from a fixed seed, so that a
// plain (or sanitizer) build runs the same decoder paths deterministically.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    }
    std::mt19937 rng(12345);
    for (int n = 0; n < 20000; ++n) {
        std::vector<uint8_t> bytes(rng() % 2048);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        // Every fourth input starts with small big-endian words so length fields look plausible.
        if (n % 4 == 0)
            for (size_t k = 0; k + 3 < bytes.size() && k < 64; k += 4) {
                bytes[k] = bytes[k + 1] = 0;
                bytes[k + 2] = 0;
                bytes[k + 3] %= 16;
            }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++runs;
    }
    std::printf("replayed %zu inputs\n", runs);
    return 0;
}
