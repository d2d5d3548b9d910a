/* The name graph of the character-database generator: every stored
   character name, formal alias and named sequence as one word graph with
   shared prefixes and suffixes, in which a name's position (its rank in
   walk order) indexes a table of values. Part of the optional `ucdgen`
   tool.

   Format (all numbers unsigned varints, 7 bits a byte, low group first,
   0x80 on every byte but the last):
   - a node is v = names below and including it << 1 | ends-a-name, then
     its edges, or a single 0 when it has none;
   - an edge is e = offset << 2 | one-byte label << 1 | last edge, then the
     label (one byte, or a length byte and that many bytes). The first
     edge's target lies offset bytes after the end of the node's varint,
     each later edge's target offset bytes after the previous target.
   The edges of one node start with different bytes. Walking a name adds,
   at each node passed, its final bit and the name counts of the edges
   skipped before the one taken: that sum at the name's final node is the
   name's position. */
#ifndef UCDGEN_NAMES_H
#define UCDGEN_NAMES_H

#include <cstdint>
#include <string>
#include <vector>

namespace ucdgen {

struct NameEntry {
    std::string name;
    uint32_t value = 0;
};

struct NameGraph {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> position_to_value;
};

/* Builds the graph of the entries; names must be unique and non-empty.
   Throws std::runtime_error when they are not or a walk does not lead back
   to its entry. */
NameGraph build_name_graph(const std::vector<NameEntry> &entries);

/* The two walks over a built graph, as the character-database module does
   them: the position of a name (ASCII case ignored), and the name at a
   position. */
bool name_graph_position(const std::vector<uint8_t> &graph, const std::string &name, uint32_t &position);
bool name_graph_name_at(const std::vector<uint8_t> &graph, uint32_t position, std::string &name);

}  // namespace ucdgen

#endif
