// Peer of bench/numeric: draws N 32-bit words from std::mt19937 into a
// buffer, as getrandbits(32 * N) does, and prints the best time of R runs.
// Usage: numeric_peer <words> <runs>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: numeric_peer <words> <runs>\n");
        return 2;
    }
    size_t words = std::strtoull(argv[1], nullptr, 10);
    int runs = std::atoi(argv[2]);
    std::mt19937 engine(12345);
    std::vector<uint32_t> buffer(words);
    double best = 1e300;
    uint64_t check = 0;
    for (int r = 0; r < runs; r++) {
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < words; i++) {
            buffer[i] = engine();
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = elapsed.count() < best ? elapsed.count() : best;
        check += buffer[words / 2];
    }
    std::printf("%.6f %llu\n", best, (unsigned long long)(check & 1));
    return 0;
}
