// Stand-in for libtalvo3.14 used by the launcher tests (built by
// tests/launcher/CMakeLists.txt into its own folder, under the real
// library's file name). Tal_BytesMain writes what it received to the file
// named by TALVO_FAKERT_RECORD and returns the integer in
// TALVO_FAKERT_RESULT (0 when unset).
//
// Record format, every number a native-order std::uint64_t:
//   argc, then for each argv entry its length and its bytes,
//   then 1 if argv[argc] is a null pointer, else 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fakert_put(std::FILE *out, const void *data, std::size_t size) {
    return size == 0 || std::fwrite(data, size, 1, out) == 1;
}

bool fakert_put_u64(std::FILE *out, std::uint64_t value) { return fakert_put(out, &value, sizeof value); }

bool fakert_record(const char *path, int argc, char **argv) {
    std::FILE *out = std::fopen(path, "wb");
    if (!out) return false;
    bool ok = fakert_put_u64(out, static_cast<std::uint64_t>(argc));
    for (int i = 0; ok && i < argc; i++) {
        std::size_t len = std::strlen(argv[i]);
        ok = fakert_put_u64(out, len) && fakert_put(out, argv[i], len);
    }
    ok = ok && fakert_put_u64(out, argv[argc] == nullptr ? 1 : 0);
    return std::fclose(out) == 0 && ok;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Tal_BytesMain(int argc, char **argv) {
    const char *path = std::getenv("TALVO_FAKERT_RECORD");
    if (path && !fakert_record(path, argc, argv)) {
        std::fprintf(stderr, "fake runtime: cannot write %s\n", path);
        return 125;
    }
    const char *result = std::getenv("TALVO_FAKERT_RESULT");
    return result ? static_cast<int>(std::strtol(result, nullptr, 10)) : 0;
}
