// Native peer of the CSV benchmark: writes the same rows with minimal
// quoting and reads them back with a quote-aware field splitter, timing
// each half. Prints "<write seconds> <read seconds>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Quotes a field only if it holds a comma, quote, CR or LF, and doubles inner quotes: say "hi"
// becomes "say ""hi""". An empty field is written as nothing.
void put_field(std::string &out, const std::string &field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "/tmp/talvo-bench-peer.csv";
    long rows = argc > 2 ? std::stol(argv[2]) : 1000000;
    auto t = std::chrono::steady_clock::now();
    {
        std::string out;
        char num[64];
        // Row 1 becomes 1,name 1,0.5,plain, with an empty last field, while row 0 has both quoted
        // forms.
        for (long i = 0; i < rows; i++) {
            std::snprintf(num, sizeof num, "%ld", i);
            put_field(out, num);
            out += ',';
            put_field(out, "name " + std::string(num));
            out += ',';
            std::snprintf(num, sizeof num, "%.17g", i * 0.5);
            put_field(out, num);
            out += ',';
            put_field(out, i % 3 == 0 ? "with, comma" : "plain");
            out += ',';
            put_field(out, i % 7 == 0 ? "say \"hi\"" : "");
            out += "\r\n";
        }
        // The temporary stream is flushed and closed at the end of this statement, so the write
        // time includes it and the reader sees the complete file.
        std::ofstream(path, std::ios::binary) << out;
    }
    double write = seconds_since(t);
    t = std::chrono::steady_clock::now();
    long count = 0;
    {
        std::ifstream in(path, std::ios::binary);
        std::string line, field;
        std::vector<std::string> record;
        // Splitting on LF before looking at quotes works because no generated field contains a
        // line break.
        while (std::getline(in, line)) {
            record.clear();
            field.clear();
            bool quoted = false;
            for (size_t i = 0; i < line.size(); i++) {
                char c = line[i];
                if (quoted) {
                    // Inside quotes, a doubled quote yields one character and skips its partner; a
                    // lone one ends the quoted part.
                    if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i++;
                    } else if (c == '"') {
                        quoted = false;
                    } else {
                        field += c;
                    }
                } else if (c == '"') {
                    quoted = true;
                } else if (c == ',') {
                    record.push_back(field);
                    field.clear();
                } else if (c != '\r') {
                    field += c;
                }
            }
            // No comma follows the last field, so it is added here, even when empty.
            record.push_back(field);
            count++;
        }
    }
    double read = seconds_since(t);
    // Compares row counts only; field contents are not checked.
    if (count != rows) {
        std::fprintf(stderr, "read %ld rows, wrote %ld\n", count, rows);
        return 1;
    }
    std::printf("%f %f\n", write, read);
    return 0;
}
