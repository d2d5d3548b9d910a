// Native peer of the East Asian codec benchmark: converts a UTF-8 file to a
// charset and an encoded file back to UTF-8 with iconv(3), best of three
// runs each. Prints "<encode seconds> <decode seconds>".
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One whole conversion; returns the output size, or -1 on failure.
long convert(const char *to, const char *from, const std::string &input, std::string &output) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return -1;
    }
    output.resize(input.size() * 4 + 64);
    char *in = const_cast<char *>(input.data());
    size_t inleft = input.size();
    char *out = output.data();
    size_t outleft = output.size();
    size_t r = iconv(cd, &in, &inleft, &out, &outleft);
    if (r != static_cast<size_t>(-1)) {
        r = iconv(cd, nullptr, nullptr, &out, &outleft);
    }
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) {
        return -1;
    }
    output.resize(output.size() - outleft);
    return static_cast<long>(output.size());
}

double best_of_seven(const char *to, const char *from, const std::string &input, std::string &output) {
    double best = 1e30;
    for (int i = 0; i < 7; i++) {
        auto t = std::chrono::steady_clock::now();
        if (convert(to, from, input, output) < 0) {
            std::perror("iconv");
            return -1;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        best = s < best ? s : best;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_cjk_peer <charset> <utf-8 file> <encoded file>\n");
        return 2;
    }
    std::string text = read_file(argv[2]);
    std::string encoded = read_file(argv[3]);
    std::string out;
    double enc = best_of_seven(argv[1], "UTF-8", text, out);
    if (out != encoded) {
        std::fprintf(stderr, "bench_cjk_peer: %s output differs from talvo's\n", argv[1]);
    }
    double dec = best_of_seven("UTF-8", argv[1], encoded, out);
    std::printf("%.6f %.6f\n", enc, dec);
    return enc < 0 || dec < 0 ? 1 : 0;
}
