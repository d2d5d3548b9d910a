// The loop of _innerprobe.benchmark_locks over std::mutex: each thread takes
// the lock, runs the critical section (add the private value to the shared
// one, then copy it back) and releases it, until the stop flag is set.
// Prints "<threads> <acquisitions per second>" for each thread count given.
// Usage: bench_locks_peer <time_ms> <critical section length> <threads>...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Benchmark {
    std::atomic<int> stop{0};
    int critical_section_length = 1;
    char padding[200] = {};  // keeps the flags off the lock's cache line
    std::mutex m;
    double value = 0.0;
    std::atomic<long long> total_iters{0};
};

void worker(Benchmark *bench) {
    int length = bench->critical_section_length;
    double my_value = 1.0;
    long long iters = 0;
    while (!bench->stop.load(std::memory_order_relaxed)) {
        bench->m.lock();
        for (int i = 0; i < length; i++) {
            bench->value += my_value;
            my_value = bench->value;
        }
        bench->m.unlock();
        iters++;
    }
    bench->total_iters.fetch_add(iters, std::memory_order_relaxed);
}

double acquisitions_per_second(int threads, int time_ms, int length) {
    Benchmark bench;
    bench.critical_section_length = length;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++) {
        workers.emplace_back(worker, &bench);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(time_ms));
    bench.stop.store(1, std::memory_order_release);
    for (auto &w : workers) {
        w.join();
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(bench.total_iters.load()) / elapsed.count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s time_ms length threads...\n", argv[0]);
        return 2;
    }
    int time_ms = std::atoi(argv[1]);
    int length = std::atoi(argv[2]);
    for (int i = 3; i < argc; i++) {
        int threads = std::atoi(argv[i]);
        std::printf("%d %.1f\n", threads, acquisitions_per_second(threads, time_ms, length));
    }
    return 0;
}
