/* A reader of the C library's character maps (/usr/share/i18n/charmaps,
   the `locales` package): the byte sequence of each character between
   CHARMAP and END CHARMAP, the code set name and the "% alias" names.
   Shared by the generators of codec tables; reads plain or gzip files. */
#ifndef TALVO_TOOLS_CHARMAP_READER_H
#define TALVO_TOOLS_CHARMAP_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace charmaps {

struct Entry {
    std::vector<uint8_t> bytes;  /* the encoded form */
    std::vector<uint32_t> chars; /* one code point, or a sequence */
};

struct Charmap {
    std::string code_set_name;
    std::vector<std::string> aliases;
    int mb_cur_max = 1;
    std::vector<Entry> entries; /* in file order; ranges expanded */
};

/* Reads the map at path. On failure returns false with a message in
   error ("path:line: text"). */
bool read_charmap(const std::string &path, Charmap &out, std::string &error);

/* The file of a map by code set name in dir: "<dir>/<name>.gz", else
   "<dir>/<name>". Empty when neither exists. */
std::string find_charmap(const std::string &dir, const std::string &name);

}  // namespace charmaps

#endif
