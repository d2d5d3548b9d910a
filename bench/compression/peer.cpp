// Peer of the compression benchmark: makes the test data, times zlib,
// libbz2 and liblzma called directly on it, and reports the best times
// of both sides (bench.tv measures talvo) with their ratio
// (module time over library time). Built by bench/compression/CMakeLists.txt
// in the release preset; driven by bench/compression/run.
//
//   compression_peer generate FILE [MiB]     write the mixed test data
//   compression_peer time FILE LIB LEVEL     one timed run of one library
//   compression_peer report TIMES [MiB]      best times of both sides, ratios
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/* Deterministic mixed data: text lines from a small vocabulary, then
   binary records with some pseudo-random fields, in alternating runs. */
Bytes make_data(size_t size) {
    static const char *const words[] = {"alpha",  "beta",  "gamma", "delta",  "stream", "block",  "window",
                                        "record", "value", "index", "buffer", "table",  "output", "input"};
    Bytes out;
    out.reserve(size);
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    char line[160];
    while (out.size() < size) {
        for (int i = 0; i < 600 && out.size() < size; i++) {
            int n = std::snprintf(line, sizeof line, "%08u %s %s %s %u\n", (unsigned)out.size(),
                                  words[(next() >> 16) % 14], words[(next() >> 16) % 14],
                                  words[(next() >> 16) % 14], (unsigned)(next() >> 20));
            out.insert(out.end(), line, line + n);
        }
        for (int i = 0; i < 2000 && out.size() < size; i++) {
            uint32_t r = next();
            unsigned char rec[8] = {
                (unsigned char)i,         (unsigned char)(i >> 8),  0,    0,
                (unsigned char)(r >> 24), (unsigned char)(r >> 16), 0xFF, (unsigned char)(i % 5)};
            out.insert(out.end(), rec, rec + 8);
        }
    }
    out.resize(size);
    return out;
}

bool read_file(const char *path, Bytes &data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

/* CPU time of the process (user and system, page faults included): on a
   shared machine it is far steadier than wall time, and both sides of the
   benchmark do all their work on the calling thread. */
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

template <typename Fn> double seconds(Fn fn) {
    double start = cpu_now();
    fn();
    return cpu_now() - start;
}

struct Timing {
    double compress;
    double decompress;
    bool ok;
};

/* Output memory as the modules get it: allocated inside the timed region
   and not touched before the library writes it. */
struct Output {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
    void allocate(size_t n) {
        data.reset(new unsigned char[n]);
        size = n;
    }
    bool equals(const Bytes &other, size_t used) const {
        return used == other.size() && std::memcmp(data.get(), other.data(), used) == 0;
    }
};

Timing time_zlib(const Bytes &in, int level) {
    Output packed, back;
    size_t packed_size = 0, back_size = 0;
    Timing t{};
    t.compress = seconds([&] {
        z_stream zs{};
        deflateInit2(&zs, level, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        packed.allocate(deflateBound(&zs, in.size()));
        zs.next_in = const_cast<Bytef *>(in.data());
        zs.avail_in = (uInt)in.size();
        zs.next_out = packed.data.get();
        zs.avail_out = (uInt)packed.size;
        deflate(&zs, Z_FINISH);
        packed_size = zs.total_out;
        deflateEnd(&zs);
    });
    t.decompress = seconds([&] {
        z_stream zs{};
        inflateInit2(&zs, MAX_WBITS);
        back.allocate(in.size());
        zs.next_in = packed.data.get();
        zs.avail_in = (uInt)packed_size;
        zs.next_out = back.data.get();
        zs.avail_out = (uInt)back.size;
        t.ok = inflate(&zs, Z_FINISH) == Z_STREAM_END;
        back_size = zs.total_out;
        inflateEnd(&zs);
    });
    t.ok = t.ok && back.equals(in, back_size);
    return t;
}

Timing time_bz2(const Bytes &in, int level) {
    Output packed, back;
    unsigned int packed_size = 0, back_size = 0;
    Timing t{};
    t.compress = seconds([&] {
        packed.allocate(in.size() + in.size() / 100 + 600);
        packed_size = (unsigned int)packed.size;
        BZ2_bzBuffToBuffCompress((char *)packed.data.get(), &packed_size, (char *)in.data(),
                                 (unsigned int)in.size(), level, 0, 0);
    });
    t.decompress = seconds([&] {
        back.allocate(in.size());
        back_size = (unsigned int)back.size;
        t.ok = BZ2_bzBuffToBuffDecompress((char *)back.data.get(), &back_size, (char *)packed.data.get(),
                                          packed_size, 0, 0) == BZ_OK;
    });
    t.ok = t.ok && back.equals(in, back_size);
    return t;
}

Timing time_lzma(const Bytes &in, int level) {
    Output packed, back;
    size_t packed_size = 0, back_size = 0;
    Timing t{};
    t.compress = seconds([&] {
        packed.allocate(lzma_stream_buffer_bound(in.size()));
        lzma_easy_buffer_encode((uint32_t)level, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(),
                                packed.data.get(), &packed_size, packed.size);
    });
    t.decompress = seconds([&] {
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0;
        back.allocate(in.size());
        t.ok = lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data.get(), &in_pos, packed_size,
                                         back.data.get(), &back_size, back.size) == LZMA_OK;
    });
    t.ok = t.ok && back.equals(in, back_size);
    return t;
}

struct Library {
    const char *name;
    Timing (*run)(const Bytes &, int);
};

const Library kLibraries[] = {{"zlib", time_zlib}, {"bz2", time_bz2}, {"lzma", time_lzma}};

/* One run of one library at one level: "compress S" and "decompress S". */
int time_one(const char *data_path, const std::string &name, int level) {
    Bytes data;
    if (!read_file(data_path, data)) {
        std::fprintf(stderr, "cannot read %s\n", data_path);
        return 1;
    }
    for (const Library &lib : kLibraries) {
        if (name != lib.name) continue;
        Timing t = lib.run(data, level);
        if (!t.ok) {
            std::fprintf(stderr, "%s level %d: round trip failed\n", lib.name, level);
            return 1;
        }
        std::printf("compress %.6f\ndecompress %.6f\n", t.compress, t.decompress);
        return 0;
    }
    std::fprintf(stderr, "unknown library %s\n", name.c_str());
    return 2;
}

/* Reads "<talvo|library> <lib> <level> <operation> <seconds>" lines and
   prints the best time of each side and their ratio. */
int report(const char *times_path, const char *mib) {
    std::map<std::string, double> best;
    std::ifstream times(times_path);
    std::string side, library, op;
    int level;
    double secs;
    while (times >> side >> library >> level >> op >> secs) {
        std::string key = side + " " + library + " " + std::to_string(level) + " " + op;
        auto found = best.find(key);
        if (found == best.end() || secs < found->second) best[key] = secs;
    }
    std::printf("%s MiB of mixed text and binary; best times in seconds; ratio = talvo / library\n", mib);
    std::printf("%-6s %5s %-10s %9s %9s %7s\n", "lib", "level", "operation", "talvo", "library", "ratio");
    int status = 0;
    for (const Library &lib : kLibraries) {
        for (int lvl : {1, 6, 9}) {
            for (const char *name : {"compress", "decompress"}) {
                std::string key = std::string(lib.name) + " " + std::to_string(lvl) + " " + name;
                auto ours = best.find("talvo " + key), theirs = best.find("library " + key);
                if (ours == best.end() || theirs == best.end()) {
                    std::printf("%-6s %5d %-10s   (missing)\n", lib.name, lvl, name);
                    status = 1;
                    continue;
                }
                std::printf("%-6s %5d %-10s %9.3f %9.3f %7.3f\n", lib.name, lvl, name, ours->second,
                            theirs->second, ours->second / theirs->second);
            }
        }
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) {
        size_t mib = argc >= 4 ? (size_t)std::stoul(argv[3]) : 64;
        Bytes data = make_data(mib << 20);
        std::ofstream out(argv[2], std::ios::binary);
        out.write((const char *)data.data(), (std::streamsize)data.size());
        return out ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "time") == 0) return time_one(argv[2], argv[3], std::stoi(argv[4]));
    if (argc >= 3 && std::strcmp(argv[1], "report") == 0) return report(argv[2], argc >= 4 ? argv[3] : "?");
    std::fprintf(stderr,
                 "usage: compression_peer generate FILE [MiB] | time FILE LIB LEVEL | report TIMES [MiB]\n");
    return 2;
}
