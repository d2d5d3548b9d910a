/* Two-level table compression and the header writer (see tables.h). Part of
   the optional `ucdgen` tool. */
#include "tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace ucdgen {

// Decides both the element type and the estimate in bytes(), so split_table compares the sizes of
// the arrays that CodeWriter::split writes.
size_t unsigned_size_for(uint32_t max) {
    if (max <= 0xFF) return 1;
    if (max <= 0xFFFF) return 2;
    return 4;
}

const char *unsigned_type_for(uint32_t max) {
    switch (unsigned_size_for(max)) {
    case 1:
        return "uint8_t";
    case 2:
        return "uint16_t";
    default:
        return "uint32_t";
    }
}

size_t SplitTable::bytes() const {
    // On an empty vector max_element returns the end, which must not be read.
    uint32_t max1 = index1.empty() ? 0 : *std::max_element(index1.begin(), index1.end());
    uint32_t max2 = index2.empty() ? 0 : *std::max_element(index2.begin(), index2.end());
    return index1.size() * unsigned_size_for(max1) + index2.size() * unsigned_size_for(max2);
}

// With shift 2, eight 1s and then a 5 fall into the blocks 1111, 1111 and 5000, so index1 is 0, 0,
// 1 and index2 holds two blocks. Value i is found at index2[(index1[i >> shift] << shift) + (i &
// (block - 1))].
SplitTable split_table_with_shift(const std::vector<uint32_t> &values, int shift) {
    SplitTable t;
    t.shift = shift;
    size_t block = size_t(1) << shift;
    std::map<std::vector<uint32_t>, uint32_t> seen;
    for (size_t start = 0; start < values.size(); start += block) {
        size_t end = std::min(values.size(), start + block);
        std::vector<uint32_t> key(values.begin() + (long)start, values.begin() + (long)end);
        // Padding the last block keeps all blocks in index2 the same length, on which the block
        // number size >> shift relies.
        key.resize(block, 0);
        auto [it, inserted] = seen.emplace(key, (uint32_t)(t.index2.size() >> shift));
        if (inserted) t.index2.insert(t.index2.end(), key.begin(), key.end());
        t.index1.push_back(it->second);
    }
    return t;
}

SplitTable split_table(const std::vector<uint32_t> &values) {
    SplitTable best;
    bool have = false;
    for (int shift = 1; shift <= 12; shift++) {
        SplitTable t = split_table_with_shift(values, shift);
        // The comparison is strict, so on a tie the smaller shift stays.
        if (!have || t.bytes() < best.bytes()) {
            best = std::move(t);
            have = true;
        }
    }
    return best;
}

void CodeWriter::line(const std::string &text) {
    out_ += text;
    out_ += '\n';
}

void CodeWriter::array(const std::string &type, const std::string &name, const std::vector<std::string> &items) {
    out_ += "inline constexpr " + type + " " + name + "[" + std::to_string(items.size()) + "] = {\n";
    std::string row = "   ";
    for (const std::string &item : items) {
        // The 2 stands for the space before the item and the comma after it; a row may be exactly
        // 100 wide.
        if (row.size() + item.size() + 2 > 100) {
            out_ += row + "\n";
            row = "   ";
        }
        row += " " + item + ",";
    }
    if (row.size() > 3) out_ += row + "\n";
    out_ += "};\n";
}

void CodeWriter::array(const std::string &type, const std::string &name, const std::vector<uint32_t> &values) {
    std::vector<std::string> items;
    items.reserve(values.size());
    for (uint32_t v : values) items.push_back(std::to_string(v));
    array(type, name, items);
}

void CodeWriter::split(const std::string &prefix, const SplitTable &table) {
    std::string upper = prefix;
    for (char &c : upper) c = (char)std::toupper((unsigned char)c);
    // The table must come from at least one value, since both maxima are read directly.
    uint32_t max1 = *std::max_element(table.index1.begin(), table.index1.end());
    uint32_t max2 = *std::max_element(table.index2.begin(), table.index2.end());
    line("inline constexpr int " + upper + "_SHIFT = " + std::to_string(table.shift) + ";");
    array(unsigned_type_for(max1), prefix + "_index1", table.index1);
    array(unsigned_type_for(max2), prefix + "_index2", table.index2);
}

std::string c_string_literal(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

/* Whole numbers as "10.0"; others in the shortest decimal text that reads
   back as the same double. */
std::string c_double(double v) {
    char buf[48];
    // The bound keeps the text within buf. Larger whole numbers go through the loop and come out
    // with an exponent, 1e18 as 1e+18, which is a double literal too.
    if (v == std::floor(v) && std::fabs(v) < 1e18) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
        return buf;
    }
    // Seventeen significant digits are enough to restore any finite double, so the last round
    // gives an exact text at the latest; 0.1 already stops at one digit.
    for (int precision = 1; precision <= 17; precision++) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

}  // namespace ucdgen
