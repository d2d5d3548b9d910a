/* Peer of bench/buffers: the four layouts of bench.tv built in memory and
   copied the way memoryview.tobytes() and tolist() copy them, with plain
   loops: into one C-order byte block, and into one vector of elements per
   row. Prints "<layout> <tobytes seconds> <tolist seconds>" per layout,
   best of N runs of process CPU time. */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* A two-dimensional view: element (i, j) lives at row(i) + j * col_stride. */
struct View {
    std::vector<int64_t> store;
    std::vector<const char *> row_ptrs; /* the pointer-row layout only */
    long rows, cols, row_stride, col_stride;
    const char *row(long i) const {
        return row_ptrs.empty() ? reinterpret_cast<const char *>(store.data()) + i * row_stride : row_ptrs[i];
    }
};

View make_view(const char *layout, long rows, long cols) {
    View v{std::vector<int64_t>((size_t)(rows * cols)), {}, rows, cols, 8 * cols, 8};
    bool fortran = std::strcmp(layout, "F") == 0;
    for (long i = 0; i < rows; i++) {
        for (long j = 0; j < cols; j++) {
            v.store[(size_t)(fortran ? j * rows + i : i * cols + j)] = j;
        }
    }
    if (fortran) {
        v.row_stride = 8;
        v.col_stride = 8 * rows;
    } else if (std::strcmp(layout, "every-other") == 0) {
        v.cols = (cols + 1) / 2;
        v.col_stride = 16;
    } else if (std::strcmp(layout, "PIL") == 0) {
        for (long i = 0; i < rows; i++) {
            v.row_ptrs.push_back(reinterpret_cast<const char *>(v.store.data() + i * cols));
        }
    }
    return v;
}

void to_bytes(const View &v, char *out) {
    size_t row_bytes = (size_t)(8 * v.cols);
    for (long i = 0; i < v.rows; i++) {
        const char *src = v.row(i);
        if (v.col_stride == 8) {
            std::memcpy(out, src, row_bytes);
        } else {
            for (long j = 0; j < v.cols; j++) {
                std::memcpy(out + 8 * j, src + j * v.col_stride, 8);
            }
        }
        out += row_bytes;
    }
}

std::vector<std::vector<int64_t>> to_list(const View &v) {
    std::vector<std::vector<int64_t>> rows((size_t)v.rows);
    for (long i = 0; i < v.rows; i++) {
        const char *src = v.row(i);
        rows[(size_t)i].resize((size_t)v.cols);
        for (long j = 0; j < v.cols; j++) {
            std::memcpy(&rows[(size_t)i][(size_t)j], src + j * v.col_stride, 8);
        }
    }
    return rows;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: buffers_peer ROWS COLS [RUNS]\n");
        return 2;
    }
    long rows = std::atol(argv[1]), cols = std::atol(argv[2]);
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    for (const char *layout : {"C", "F", "every-other", "PIL"}) {
        View v = make_view(layout, rows, cols);
        size_t nbytes = (size_t)(8 * v.rows * v.cols);
        double best_bytes = 1e9, best_list = 1e9;
        long long check = 0;
        for (int r = 0; r < runs; r++) {
            double t = cpu_seconds();
            /* A fresh block each time, as tobytes() makes a new bytes object. */
            char *out = static_cast<char *>(std::malloc(nbytes));
            to_bytes(v, out);
            best_bytes = std::min(best_bytes, cpu_seconds() - t);
            check += out[nbytes - 8];
            std::free(out);
            t = cpu_seconds();
            auto nested = to_list(v);
            best_list = std::min(best_list, cpu_seconds() - t);
            check += nested.back().back();
        }
        std::printf("%s %.6f %.6f\n", layout, best_bytes, best_list);
        if (check < 0) {
            return 1;
        }
    }
    return 0;
}
