/* The native fuzz driver of the "_fuzz" module: starts the runtime once and
   calls _fuzz.run() on each input, first on every seed of the corpus
   folders it is given, then on mutations of them until its time or case
   budget is spent.

   The mutator is our own and deterministic: case k of base seed S is
   mutated from the generator seeded with (S, k) alone, so a case replays
   from its two numbers without the inputs before it, in the same sanitizer
   build as the rest of the tests. A finding ends the process (the module
   aborts after printing the exception; a sanitizer report ends it too);
   with --trace the input under way is kept in a file first, which
   scripts/fuzz turns into a reproducer.

     chaos_driver [--seed S] [--seconds N] [--cases N] [--trace FILE] DIR...
     chaos_driver --replay FILE...

   Built as tests/chaos_driver by tests/fuzz/CMakeLists.txt. */
#include "Tal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

/* xorshift*: the same sequence on every machine. */
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {
        if (state_ == 0) {
            state_ = 1;
        }
    }
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    size_t below(size_t n) { return n > 0 ? (size_t)(next() % n) : 0; }
    size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }

private:
    uint64_t state_;
};

/* Bytes that tend to sit on the edges of the targets' limits. */
const char *const kEdges[] = {"\x00",
                              "\xff",
                              "\x7f",
                              "\x80",
                              "\xff\xff\xff\xff",
                              "\x00\x00\x00\x80",
                              "\n",
                              ",",
                              "\"",
                              "<",
                              ">",
                              "{",
                              "[",
                              "9",
                              "e",
                              "-",
                              "0x",
                              "\xc3",
                              "\xed\xa0\x80"};

void flip_bit(Rng &rng, Bytes &data, const std::vector<Bytes> &) {
    if (!data.empty()) {
        data[rng.below(data.size())] ^= (char)(1 << rng.below(8));
    }
}

void set_byte(Rng &rng, Bytes &data, const std::vector<Bytes> &) {
    static const unsigned char values[] = {0, 1, 0x7f, 0x80, 0xff};
    if (!data.empty()) {
        data[rng.below(data.size())] = (char)(rng.below(2) ? values[rng.below(5)] : rng.below(256));
    }
}

void truncate_tail(Rng &rng, Bytes &data, const std::vector<Bytes> &) { data.resize(rng.below(data.size() + 1)); }

void erase_run(Rng &rng, Bytes &data, const std::vector<Bytes> &) {
    size_t at = rng.below(data.size() + 1);
    data.erase(at, rng.between(1, 16));
}

void insert_random(Rng &rng, Bytes &data, const std::vector<Bytes> &) {
    Bytes extra(rng.between(1, 8), '\0');
    for (char &c : extra) {
        c = (char)rng.below(256);
    }
    data.insert(rng.below(data.size() + 1), extra);
}

void insert_edge(Rng &rng, Bytes &data, const std::vector<Bytes> &) {
    const char *edge = kEdges[rng.below(std::size(kEdges))];
    size_t n = edge[0] == '\0' ? 1 : std::strlen(edge);
    data.insert(rng.below(data.size() + 1), edge, n);
}

void duplicate_run(Rng &rng, Bytes &data, const std::vector<Bytes> &) {
    if (data.empty()) {
        return;
    }
    size_t at = rng.below(data.size());
    size_t end = std::min(data.size(), at + rng.between(1, 32));
    Bytes run = data.substr(at, end - at);
    for (size_t k = rng.between(1, 4); k > 0 && data.size() < 65536; k--) {
        data.insert(end, run);
    }
}

void splice_seed(Rng &rng, Bytes &data, const std::vector<Bytes> &seeds) {
    const Bytes &other = seeds[rng.below(seeds.size())];
    data = data.substr(0, rng.below(data.size() + 1)) + other.substr(rng.below(other.size() + 1));
}

using Mutator = void (*)(Rng &, Bytes &, const std::vector<Bytes> &);
const Mutator kMutators[] = {flip_bit,      set_byte,    truncate_tail, erase_run,
                             insert_random, insert_edge, duplicate_run, splice_seed};

Bytes mutate(uint64_t base, uint64_t index, const std::vector<Bytes> &seeds) {
    Rng rng(base * 1000003ULL + index);
    Bytes data = seeds[rng.below(seeds.size())];
    for (size_t rounds = rng.between(1, 4); rounds > 0; rounds--) {
        kMutators[rng.below(std::size(kMutators))](rng, data, seeds);
    }
    return data;
}

bool read_file(const std::string &path, Bytes *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

/* The seeds of a corpus folder, in name order. */
bool read_corpus(const std::string &dir, std::vector<Bytes> *seeds) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "chaos_driver: cannot open %s\n", dir.c_str());
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        Bytes data;
        if (!read_file(dir + "/" + name, &data)) {
            std::fprintf(stderr, "chaos_driver: cannot read %s/%s\n", dir.c_str(), name.c_str());
            return false;
        }
        seeds->push_back(std::move(data));
    }
    return true;
}

/* Keeps the input under way in a file, so a crash leaves it behind. */
class Trace {
public:
    explicit Trace(const char *path)
        : fd_(path != nullptr ? open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1) {}
    ~Trace() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok(const char *path) const { return path == nullptr || fd_ >= 0; }
    void keep(const Bytes &data) {
        if (fd_ < 0) {
            return;
        }
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data.data(), data.size(), 0) != (ssize_t)data.size()) {
            std::perror("chaos_driver: trace");
        }
    }

private:
    int fd_;
};

/* One call of _fuzz.run(); false when it raised (a finding as well). */
bool run_one(TalObject *run, const Bytes &data) {
    TalObject *arg = TalBytes_FromStringAndSize(data.data(), (Tal_ssize_t)data.size());
    TalObject *result = arg != nullptr ? TalObject_CallOneArg(run, arg) : nullptr;
    Tal_XDECREF(arg);
    if (result == nullptr) {
        TalErr_Print();
        return false;
    }
    Tal_DECREF(result);
    return true;
}

struct Options {
    uint64_t seed = 1;
    long seconds = 0;
    long cases = 0;
    const char *trace = nullptr;
    bool replay = false;
    std::vector<std::string> paths;
};

bool parse_options(int argc, char **argv, Options *opt) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--seed" && has_value) {
            opt->seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--seconds" && has_value) {
            opt->seconds = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--cases" && has_value) {
            opt->cases = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--trace" && has_value) {
            opt->trace = argv[++i];
        } else if (arg == "--replay") {
            opt->replay = true;
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            opt->paths.push_back(arg);
        }
    }
    return !opt->paths.empty();
}

int drive(const Options &opt, TalObject *run) {
    std::vector<Bytes> seeds;
    for (const std::string &path : opt.paths) {
        if (opt.replay) {
            Bytes data;
            if (!read_file(path, &data)) {
                std::fprintf(stderr, "chaos_driver: cannot read %s\n", path.c_str());
                return 2;
            }
            seeds.push_back(std::move(data));
        } else if (!read_corpus(path, &seeds)) {
            return 2;
        }
    }
    Trace trace(opt.trace);
    if (!trace.ok(opt.trace)) {
        std::perror(opt.trace);
        return 2;
    }
    for (const Bytes &seed : seeds) {
        trace.keep(seed);
        if (!run_one(run, seed)) {
            return 1;
        }
    }
    if (opt.replay || seeds.empty()) {
        std::printf("chaos_driver: %zu inputs, no findings\n", seeds.size());
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.seconds);
    uint64_t index = 0;
    while ((opt.cases > 0 && index < (uint64_t)opt.cases) ||
           (opt.cases == 0 && opt.seconds > 0 && std::chrono::steady_clock::now() < deadline)) {
        Bytes data = mutate(opt.seed, index++, seeds);
        trace.keep(data);
        if (!run_one(run, data)) {
            std::fprintf(stderr, "chaos_driver: finding in case %llu of seed %llu\n",
                         (unsigned long long)index - 1, (unsigned long long)opt.seed);
            return 1;
        }
    }
    std::printf("chaos_driver: %zu seeds and %llu mutations from seed %llu, no findings\n", seeds.size(),
                (unsigned long long)index, (unsigned long long)opt.seed);
    return 0;
}

/* An embedding program sets sys.path itself: the folders of TALVOPATH. */
bool set_path_from_environment(void) {
    const char *env = std::getenv("TALVOPATH");
    TalObject *path = TalList_New(0);
    if (path == nullptr) {
        return false;
    }
    std::string dirs = env != nullptr ? env : "";
    size_t start = 0;
    while (start <= dirs.size() && !dirs.empty()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        TalObject *item = dir.empty() ? nullptr : TalUnicode_FromString(dir.c_str());
        if (item != nullptr) {
            TalList_Append(path, item);
            Tal_DECREF(item);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    int rc = TalSys_SetObject("path", path);
    Tal_DECREF(path);
    return rc == 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: chaos_driver [--seed S] [--seconds N] [--cases N] [--trace FILE] DIR...\n"
                             "       chaos_driver --replay FILE...\n");
        return 2;
    }
    Tal_Initialize();
    if (!set_path_from_environment()) {
        TalErr_Print();
        return 2;
    }
    TalObject *run = TalImport_ImportModuleAttrString("_chaosprobe", "run");
    if (run == nullptr) {
        TalErr_Print();
        return 2;
    }
    int rc = drive(opt, run);
    Tal_DECREF(run);
    if (Tal_FinalizeEx() < 0 && rc == 0) {
        rc = 1;
    }
    return rc;
}
