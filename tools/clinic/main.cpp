/* talvo_clinic: command line. Reads the declaration blocks of module
   sources and writes, for dir/name.cpp, the generated file
   dir/clinic/name.cpp.h; only files whose contents change are written.

     talvo_clinic [--check] <file or folder>...

   A folder stands for every .c and .cpp file below it that holds a
   declaration block. With --check nothing is written: the names of the
   generated files that are missing or differ are printed, and the exit
   status is 1 when there is any. Errors in declarations print
   "file:line: error: text" and give exit status 2. Built by
   tools/clinic/CMakeLists.txt. */
#include "clinic.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char *const kMarker = "/*[parser declaration]";

bool read_file(const fs::path &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

bool is_source(const fs::path &p) { return p.extension() == ".cpp" || p.extension() == ".c"; }

/* Expands folders into their sources with declarations, in a fixed order. */
std::vector<fs::path> collect(const std::vector<std::string> &names, bool &ok) {
    std::vector<fs::path> files;
    for (const std::string &name : names) {
        fs::path p(name);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> found;
            for (auto it = fs::recursive_directory_iterator(p, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_directory() && it->path().filename() == "clinic") {
                    it.disable_recursion_pending();
                    continue;
                }
                std::string text;
                if (it->is_regular_file() && is_source(it->path()) && read_file(it->path(), text) &&
                    text.find(kMarker) != std::string::npos) {
                    found.push_back(it->path());
                }
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(p, ec)) {
            files.push_back(p);
        } else {
            std::cerr << "talvo_clinic: " << name << ": no such file or folder\n";
            ok = false;
        }
    }
    return files;
}

fs::path output_for(const fs::path &source) {
    return source.parent_path() / "clinic" / (source.filename().string() + ".h");
}

/* 0: current, 1: stale (check) or written, 2: error. */
int process(const fs::path &source, bool check) {
    std::string text;
    if (!read_file(source, text)) {
        std::cerr << "talvo_clinic: cannot read " << source.string() << "\n";
        return 2;
    }
    std::string generated;
    try {
        clinic::FileModel model = clinic::parse_source(text);
        if (model.functions.empty()) return 0;
        generated = clinic::generate(model, source.filename().string());
    } catch (const clinic::DeclError &e) {
        std::cerr << source.string() << ":" << e.line << ": error: " << e.what() << "\n";
        return 2;
    }
    fs::path out = output_for(source);
    std::string existing;
    bool present = read_file(out, existing);
    if (present && existing == generated) return 0;
    if (check) {
        std::cout << out.string() << "\n";
        return 1;
    }
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    fs::path tmp = out;
    tmp += ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << generated;
        if (!o) {
            std::cerr << "talvo_clinic: cannot write " << tmp.string() << "\n";
            return 2;
        }
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        std::cerr << "talvo_clinic: cannot write " << out.string() << ": " << ec.message() << "\n";
        return 2;
    }
    std::cout << "talvo_clinic: wrote " << out.string() << "\n";
    return 1;
}

int run(int argc, char **argv) {
    bool check = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--check") {
            check = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << "usage: talvo_clinic [--check] <file or folder>...\n";
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "talvo_clinic: unknown option " << a << "\n";
            return 2;
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) {
        std::cerr << "usage: talvo_clinic [--check] <file or folder>...\n";
        return 2;
    }
    bool ok = true;
    std::vector<fs::path> files = collect(names, ok);
    bool stale = false, failed = !ok;
    for (const fs::path &f : files) {
        int rc = process(f, check);
        if (rc == 2) failed = true;
        if (rc == 1 && check) stale = true;
    }
    if (failed) return 2;
    if (stale) {
        std::cerr << "talvo_clinic: the files above are not current; run talvo_clinic on their sources\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "talvo_clinic: " << e.what() << "\n";
        return 2;
    }
}
