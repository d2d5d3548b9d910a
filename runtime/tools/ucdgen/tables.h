/* Compression and C++ output of per-code-point tables for the character
   database generator. Part of the optional `ucdgen` tool.

   A table of one small number per code point is stored as a two-level
   index: the code points are cut into blocks of 2^shift; identical blocks
   are kept once, and index1 gives each block's number:
       value(ch) = index2[(index1[ch >> shift] << shift) | (ch & mask)]
   split_table() tries every shift and keeps the smallest result. */
#ifndef UCDGEN_TABLES_H
#define UCDGEN_TABLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace ucdgen {

struct SplitTable {
    int shift = 0;
    std::vector<uint32_t> index1;
    std::vector<uint32_t> index2;
    size_t bytes() const;
};

SplitTable split_table(const std::vector<uint32_t> &values);
/* The same with a given block size 2^shift. */
SplitTable split_table_with_shift(const std::vector<uint32_t> &values, int shift);

/* The narrowest unsigned C type that holds max. */
const char *unsigned_type_for(uint32_t max);
size_t unsigned_size_for(uint32_t max);

/* Builds the text of a generated header. */
class CodeWriter {
public:
    void line(const std::string &text = "");
    void raw(const std::string &text) { out_ += text; }
    /* `inline constexpr TYPE NAME[] = {...};` with items wrapped at 100
       columns; items are already C++ expressions. */
    void array(const std::string &type, const std::string &name, const std::vector<std::string> &items);
    void array(const std::string &type, const std::string &name, const std::vector<uint32_t> &values);
    /* index1/index2 arrays named PREFIX_index1/PREFIX_index2 and the
       constant PREFIX_SHIFT (upper-case). */
    void split(const std::string &prefix, const SplitTable &table);
    const std::string &text() const { return out_; }

private:
    std::string out_;
};

std::string c_string_literal(const std::string &s);
std::string c_double(double v);

}  // namespace ucdgen

#endif
