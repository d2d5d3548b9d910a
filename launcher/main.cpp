// The `talvo` executable (built by launcher/CMakeLists.txt). All the work,
// options and environment included, happens in the runtime library: the
// launcher hands it the process arguments exactly as the kernel gave them
// and exits with its result.

// Declared here rather than taken from the runtime headers so the launcher
// builds against any library that provides this one entry point.
extern "C" int Tal_BytesMain(int argc, char **argv);

int main(int argc, char **argv) { return Tal_BytesMain(argc, argv); }
