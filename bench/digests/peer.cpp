// Peer of the digest benchmark: makes the test data, times OpenSSL's EVP
// digests on it and PKCS5_PBKDF2_HMAC, and reports the best times of the
// kit and of _mdbridge (bench.tv through talvo), of OpenSSL as installed and
// of OpenSSL with its processor-specific code masked off
// (OPENSSL_ia32cap=0), with the ratios kit time over OpenSSL time and
// _mdbridge time over OpenSSL time. Built by bench/digests/CMakeLists.txt
// in the release preset; driven by bench/digests/run.
//
//   digests_peer generate FILE [MiB]   write the test data
//   digests_peer time FILE             one timed pass of every algorithm
//   digests_peer report TIMES [MiB]    best times and ratios
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* Kit name and OpenSSL name of every algorithm, in report order. */
const std::pair<const char *, const char *> kAlgorithms[] = {
    {"md5", "MD5"},
    {"sha1", "SHA1"},
    {"sha224", "SHA224"},
    {"sha256", "SHA256"},
    {"sha384", "SHA384"},
    {"sha512", "SHA512"},
    {"sha3_224", "SHA3-224"},
    {"sha3_256", "SHA3-256"},
    {"sha3_384", "SHA3-384"},
    {"sha3_512", "SHA3-512"},
    {"shake_128", "SHAKE128"},
    {"shake_256", "SHAKE256"},
    {"blake2b", "BLAKE2B-512"},
    {"blake2s", "BLAKE2S-256"},
};

/* The PBKDF2 case, as bench.tv derives it. */
const char kPbkdf2Password[] = "correct horse battery staple";
const char kPbkdf2Salt[] = "digest benchmark salt";
constexpr int kPbkdf2Iterations = 200000;
const char kPbkdf2Name[] = "pbkdf2_sha256";

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int generate(const char *path, size_t mib) {
    std::vector<unsigned char> data(mib << 20);
    uint32_t x = 2463534242u;
    for (auto &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (unsigned char)x;
    }
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    return 0;
}

int time_all(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto &[name, openssl_name] : kAlgorithms) {
        EVP_MD *md = EVP_MD_fetch(nullptr, openssl_name, nullptr);
        if (md == nullptr) {
            std::fprintf(stderr, "OpenSSL lacks %s\n", openssl_name);
            return 1;
        }
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        unsigned char out[64];
        unsigned int len = 0;
        double start = cpu_seconds();
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
            EVP_DigestFinalXOF(ctx, out, 32);
        } else {
            EVP_DigestFinal_ex(ctx, out, &len);
        }
        double seconds = cpu_seconds() - start;
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        std::printf("%s %.6f\n", name, seconds);
    }
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr); /* as _mdbridge does */
    unsigned char key[32];
    double start = cpu_seconds();
    int ok =
        PKCS5_PBKDF2_HMAC(kPbkdf2Password, (int)sizeof kPbkdf2Password - 1, (const unsigned char *)kPbkdf2Salt,
                          (int)sizeof kPbkdf2Salt - 1, kPbkdf2Iterations, sha256, (int)sizeof key, key);
    double seconds = cpu_seconds() - start;
    EVP_MD_free(sha256);
    if (!ok) {
        std::fprintf(stderr, "PKCS5_PBKDF2_HMAC failed\n");
        return 1;
    }
    std::printf("%s %.6f\n", kPbkdf2Name, seconds);
    return 0;
}

/* Lines "side algorithm seconds"; sides kit, bridge, openssl, masked. */
int report(const char *path, size_t mib) {
    std::map<std::string, std::map<std::string, double>> best;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string side, name;
        double seconds;
        if (!(fields >> side >> name >> seconds)) continue;
        auto &slot = best[side];
        if (!slot.count(name) || seconds < slot[name]) slot[name] = seconds;
    }
    std::printf("%-10s %9s %9s %9s %8s %8s\n", "digest", "kit MB/s", "ossl MB/s", "mask MB/s", "/ossl", "/masked");
    for (const auto &[name, openssl_name] : kAlgorithms) {
        (void)openssl_name;
        double kit = best["kit"][name], ossl = best["openssl"][name], masked = best["masked"][name];
        if (kit <= 0 || ossl <= 0 || masked <= 0) continue;
        double mb = (double)mib * 1.048576;
        std::printf("%-10s %9.0f %9.0f %9.0f %8.2f %8.2f\n", name, mb / kit, mb / ossl, mb / masked, kit / ossl,
                    kit / masked);
    }
    /* _mdbridge adds only its buffer handling to OpenSSL's work. */
    std::printf("\n%-14s %11s %9s %8s\n", "_mdbridge", "bridge MB/s", "ossl MB/s", "/ossl");
    for (const auto &[name, openssl_name] : kAlgorithms) {
        (void)openssl_name;
        double bridge = best["bridge"][name], ossl = best["openssl"][name];
        if (bridge <= 0 || ossl <= 0) continue;
        double mb = (double)mib * 1.048576;
        std::printf("%-14s %11.0f %9.0f %8.2f\n", name, mb / bridge, mb / ossl, bridge / ossl);
    }
    double bridge = best["bridge"][kPbkdf2Name], ossl = best["openssl"][kPbkdf2Name];
    if (bridge > 0 && ossl > 0)
        std::printf("%-14s %10.3fs %8.3fs %8.2f   (%d iterations)\n", kPbkdf2Name, bridge, ossl, bridge / ossl,
                    kPbkdf2Iterations);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc >= 3) return generate(argv[2], argc > 3 ? std::stoul(argv[3]) : 256);
    if (mode == "time" && argc >= 3) return time_all(argv[2]);
    if (mode == "report" && argc >= 3) return report(argv[2], argc > 3 ? std::stoul(argv[3]) : 256);
    std::fprintf(stderr, "usage: digests_peer generate FILE [MiB] | time FILE | report TIMES [MiB]\n");
    return 2;
}
