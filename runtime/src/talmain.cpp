// Placeholder interpreter entry point of libtalvo3.14 (built by
// runtime/CMakeLists.txt). It stands in until the interpreter exists: it
// answers -h with a usage line and refuses everything else.
#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int Tal_BytesMain(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "-h") == 0) {
        std::printf("usage: talvo [-h] [file] [arg ...]\n");
        return 0;
    }
    std::fprintf(stderr, "talvo: no interpreter yet\n");
    return 2;
}
