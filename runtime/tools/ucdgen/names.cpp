/* Building and walking the name graph (see names.h): a trie of the names,
   merged bottom-up into a graph of distinct nodes, chains of single-edge
   nodes folded into multi-byte labels, then laid out parents first, so
   that every edge points forward. Part of the optional `ucdgen` tool. */
#include "names.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

namespace ucdgen {

namespace {

// A varint carries seven bits a byte, so the size grows by one for each further group that v
// fills: 127 takes one byte, 128 takes two. Zero still takes one byte, which is why n starts at 1.
size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

/* Writes v in exactly size bytes (a short value is padded with empty high
   groups, which read back the same). */
void put_varint(std::vector<uint8_t> &out, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; i++) {
        uint8_t group = (uint8_t)(v & 0x7F);
        v >>= 7;
        // The continuation bit depends on the position, not on what is left of v, so 5 written in
        // two bytes becomes 0x85 0x00 and get_varint reads 5 again.
        out.push_back(i + 1 < size ? (uint8_t)(group | 0x80) : group);
    }
    if (v != 0) throw std::logic_error("varint does not fit its size");
}

// Leaves pos just past the number, which is how callers step through a node. Nine bytes are the
// limit (shifts 0 to 56, 63 bits), so a damaged graph ends in an exception and not in an undefined
// shift.
uint64_t get_varint(const std::vector<uint8_t> &g, size_t &pos) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        if (pos >= g.size() || shift > 56) throw std::runtime_error("name graph: varint runs off the end");
        uint8_t b = g[pos++];
        v |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

uint64_t names_below(const std::vector<uint8_t> &g, size_t node) { return get_varint(g, node) >> 1; }

// One decoded edge. target is an absolute offset into the graph bytes, and label points straight
// into them, so an Edge is usable only while that vector is alive and unchanged.
struct Edge {
    size_t target;
    const uint8_t *label;
    size_t length;
    bool last;
};

/* Reads the edge at pos; previous is the target of the edge before (or the
   end of the node's varint for the first one). */
Edge read_edge(const std::vector<uint8_t> &g, size_t &pos, size_t previous) {
    uint64_t e = get_varint(g, pos);
    Edge edge{previous + (size_t)(e >> 2), nullptr, 1, (e & 1) != 0};
    if (!(e & 2)) {
        if (pos >= g.size()) throw std::runtime_error("name graph: label runs off the end");
        edge.length = g[pos++];
    }
    if (pos + edge.length > g.size()) throw std::runtime_error("name graph: label runs off the end");
    edge.label = &g[pos];
    pos += edge.length;
    return edge;
}

// The walk applies this to the name asked for and not to the labels, so stored names need
// upper-case letters: an entry with a lower-case ASCII letter fails the final check in
// build_name_graph.
uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? (uint8_t)(c - 'a' + 'A') : c; }

/* ---- construction ------------------------------------------------------ */

struct TrieNode {
    bool final = false;
    uint32_t value = 0;
    std::map<uint8_t, int> next;
};

struct DagNode {
    bool final = false;
    std::vector<std::pair<uint8_t, int>> edges;
};

struct OutNode {
    bool final = false;
    uint64_t count = 0;
    std::vector<std::pair<std::string, int>> edges; /* label, target */
};

// Each stage of the constructor needs the finished result of the one before: merge fixes the size
// of dag_ that indegree_ and out_index_ take, fold needs all the edge counts to know which nodes
// are shared, and order needs every output node.
class GraphBuilder {
public:
    explicit GraphBuilder(const std::vector<NameEntry> &entries) {
        trie_.emplace_back();
        for (const NameEntry &e : entries) insert(e);
        int root = merge(0);
        indegree_.assign(dag_.size(), 0);
        count_indegrees(root);
        out_index_.assign(dag_.size(), -1);
        fold(root);
        order();
    }

    std::vector<uint8_t> layout();

private:
    void insert(const NameEntry &e) {
        if (e.name.empty()) throw std::runtime_error("an empty name");
        int node = 0;
        for (char c : e.name) {
            auto it = trie_[node].next.find((uint8_t)c);
            if (it == trie_[node].next.end()) {
                // Adding a node can move the whole vector, so trie_[node] is looked up afresh
                // afterwards and no reference to it is kept.
                trie_.emplace_back();
                it = trie_[node].next.emplace((uint8_t)c, (int)trie_.size() - 1).first;
            }
            node = it->second;
        }
        if (trie_[node].final) throw std::runtime_error("the name \"" + e.name + "\" is given twice");
        trie_[node].final = true;
    }

    /* The distinct node equal to trie node t. */
    int merge(int t) {
        DagNode n;
        n.final = trie_[t].final;
        // Children are merged first, so their dag indexes already stand for whole subtrees, and
        // comparing one level of edges compares everything below. With CAT and BAT, the nodes
        // after C and after B become one.
        for (auto [byte, child] : trie_[t].next) n.edges.emplace_back(byte, merge(child));
        auto key = std::make_pair(n.final, n.edges);
        auto [it, inserted] = distinct_.emplace(key, (int)dag_.size());
        if (inserted) dag_.push_back(std::move(n));
        return it->second;
    }

    // Counts edges, not parent nodes: with CAT and BAT the root has two edges to the shared node,
    // so its count is 2. The seen test keeps a node's own edges from being counted again on a
    // second path.
    void count_indegrees(int root) {
        std::vector<bool> seen(dag_.size(), false);
        std::function<void(int)> visit = [&](int n) {
            if (seen[n]) return;
            seen[n] = true;
            for (auto [byte, child] : dag_[n].edges) {
                indegree_[child]++;
                visit(child);
            }
        };
        visit(root);
    }

    /* The output node of dag node n: chains of non-final single-edge nodes
       that only one edge reaches become part of a label. */
    int fold(int n) {
        if (out_index_[n] >= 0) return out_index_[n];
        OutNode node;
        node.final = dag_[n].final;
        for (auto [byte, child] : dag_[n].edges) {
            std::string label(1, (char)byte);
            // A final node has to stay because a name ends there, a branching one because the
            // paths part, and a shared one because it would otherwise be copied into several
            // labels. The limit of 255 comes from the single length byte; a longer chain goes on
            // in a further node. With CAT and BAT the shared node stays, and its own edge gets the
            // label AT.
            while (!dag_[child].final && dag_[child].edges.size() == 1 && indegree_[child] == 1 &&
                   label.size() < 255) {
                label += (char)dag_[child].edges[0].first;
                child = dag_[child].edges[0].second;
            }
            node.edges.emplace_back(label, fold(child));
        }
        node.count = node.final ? 1 : 0;
        // A shared child counts once for every edge that leads to it, since each such edge spells
        // different names.
        for (const auto &edge : node.edges) node.count += out_[edge.second].count;
        out_.push_back(std::move(node));
        out_index_[n] = (int)out_.size() - 1;
        return out_index_[n];
    }

    /* Parents before children (reverse post-order from the root, which is
       the last node folded), each node's edges by their targets' places. */
    void order() {
        int root = (int)out_.size() - 1;
        std::vector<bool> seen(out_.size(), false);
        std::vector<int> post;
        std::function<void(int)> visit = [&](int n) {
            seen[n] = true;
            for (const auto &edge : out_[n].edges) {
                if (!seen[edge.second]) visit(edge.second);
            }
            post.push_back(n);
        };
        visit(root);
        order_.assign(post.rbegin(), post.rend());
        place_.assign(out_.size(), 0);
        for (size_t i = 0; i < order_.size(); i++) place_[order_[i]] = i;
        for (OutNode &node : out_) {
            // An edge stores the distance from the previous target, which cannot be negative, so
            // targets have to ascend. Edges to the same node tie and keep their byte order, the
            // second with distance 0. This order also fixes the positions of the names, which are
            // therefore not alphabetical in general.
            std::stable_sort(node.edges.begin(), node.edges.end(),
                             [&](const auto &a, const auto &b) { return place_[a.second] < place_[b.second]; });
        }
    }

    std::vector<TrieNode> trie_;
    std::vector<DagNode> dag_;
    std::map<std::pair<bool, std::vector<std::pair<uint8_t, int>>>, int> distinct_;
    std::vector<int> indegree_;
    std::vector<int> out_index_;
    std::vector<OutNode> out_;
    std::vector<int> order_;
    std::vector<size_t> place_;
};

/* Offsets depend on the sizes of the edge varints and those on the
   offsets: sizes only ever grow, so the loop ends. */
std::vector<uint8_t> GraphBuilder::layout() {
    std::vector<std::vector<size_t>> sizes(out_.size());
    for (size_t n = 0; n < out_.size(); n++) sizes[n].assign(out_[n].edges.size(), 1);
    std::vector<size_t> offset(out_.size());
    auto node_head = [&](const OutNode &node) { return node.count << 1 | (node.final ? 1 : 0); };
    for (;;) {
        size_t at = 0;
        for (int n : order_) {
            offset[n] = at;
            const OutNode &node = out_[n];
            at += varint_size(node_head(node));
            if (node.edges.empty()) at += 1;
            for (size_t k = 0; k < node.edges.size(); k++) {
                size_t length = node.edges[k].first.size();
                at += sizes[n][k] + (length == 1 ? 1 : 1 + length);
            }
        }
        bool grown = false;
        for (int n : order_) {
            const OutNode &node = out_[n];
            size_t previous = offset[n] + varint_size(node_head(node));
            for (size_t k = 0; k < node.edges.size(); k++) {
                size_t target = offset[node.edges[k].second];
                if (target < previous) throw std::logic_error("name graph: an edge points backwards");
                // The two low bits are placeholders: whichever flags are written later, they do
                // not change how many bytes the number takes.
                uint64_t e = (uint64_t)(target - previous) << 2 | 3;
                size_t need = varint_size(e);
                if (need > sizes[n][k]) {
                    sizes[n][k] = need;
                    grown = true;
                }
                previous = target;
            }
        }
        // A wider varint shifts every node after it, so all offsets are computed again before
        // anything is written.
        if (grown) continue;
        std::vector<uint8_t> bytes;
        for (int n : order_) {
            const OutNode &node = out_[n];
            if (bytes.size() != offset[n]) throw std::logic_error("name graph: layout mismatch");
            put_varint(bytes, node_head(node), varint_size(node_head(node)));
            if (node.edges.empty()) bytes.push_back(0);
            size_t previous = bytes.size();
            for (size_t k = 0; k < node.edges.size(); k++) {
                const std::string &label = node.edges[k].first;
                size_t target = offset[node.edges[k].second];
                // The names A and AB give the bytes 04 0B 41 05 0B 42 03 00. The root's edge is
                // measured from offset 1, the end of its head, to offset 3, so e is 2 << 2 | 2 | 1
                // = 11, or 0B.
                uint64_t e = (uint64_t)(target - previous) << 2 | (label.size() == 1 ? 2 : 0) |
                             (k + 1 == node.edges.size() ? 1 : 0);
                put_varint(bytes, e, sizes[n][k]);
                if (label.size() != 1) bytes.push_back((uint8_t)label.size());
                bytes.insert(bytes.end(), label.begin(), label.end());
                previous = target;
            }
        }
        return bytes;
    }
}

}  // namespace

bool name_graph_position(const std::vector<uint8_t> &g, const std::string &name, uint32_t &position) {
    size_t node = 0, consumed = 0;
    uint64_t pos_sum = 0;
    if (name.empty()) return false;
    for (;;) {
        size_t p = node;
        bool final = (get_varint(g, p) & 1) != 0;
        size_t previous = p;
        bool first = true;
        for (;;) {
            size_t at = p;
            // A 0 here marks a node without edges. No real first edge can be 0, because its target
            // lies beyond the edge's own bytes, which makes the distance at least 1.
            if (first && get_varint(g, at) == 0) return false;
            Edge edge = read_edge(g, p, previous);
            previous = edge.target;
            first = false;
            bool matches = !(edge.length > 1 && consumed + edge.length > name.size());
            if (matches && upper((uint8_t)name[consumed]) != edge.label[0]) matches = false;
            if (!matches) {
                if (edge.last) return false;
                pos_sum += names_below(g, edge.target);
                continue;
            }
            for (size_t k = 1; k < edge.length; k++) {
                // No other edge of the node starts with the same byte, so a mismatch inside the
                // label settles the search.
                if (upper((uint8_t)name[consumed + k]) != edge.label[k]) return false;
            }
            // In the graph of A and AB, looking up AB adds 0 at the root and 1 at the node of A,
            // which itself ends a name, and so gives position 1.
            pos_sum += final ? 1 : 0;
            consumed += edge.length;
            node = edge.target;
            if (consumed >= name.size()) {
                size_t t = node;
                if (!(get_varint(g, t) & 1)) return false;
                position = (uint32_t)pos_sum;
                return true;
            }
            break;
        }
    }
}

bool name_graph_name_at(const std::vector<uint8_t> &g, uint32_t position, std::string &name) {
    size_t node = 0;
    uint64_t left = position;
    name.clear();
    for (;;) {
        size_t p = node;
        if (get_varint(g, p) & 1) {
            if (left == 0) return true;
            left--;
        }
        size_t previous = p;
        bool first = true;
        for (;;) {
            size_t at = p;
            if (first && get_varint(g, at) == 0) return false;
            Edge edge = read_edge(g, p, previous);
            previous = edge.target;
            first = false;
            uint64_t below = names_below(g, edge.target);
            // Position 1 in the graph of A and AB: the root's edge leads to 2 names, more than 1,
            // so A is taken; the node of A uses up the remaining 1 for itself, and the edge B,
            // with 1 name against 0 left, completes AB.
            if (below > left) {
                name.append((const char *)edge.label, edge.length);
                node = edge.target;
                break;
            }
            if (edge.last) return false;
            left -= below;
        }
    }
}

NameGraph build_name_graph(const std::vector<NameEntry> &entries) {
    NameGraph graph;
    GraphBuilder builder(entries);
    graph.bytes = builder.layout();
    std::map<std::string, uint32_t> value_of;
    for (const NameEntry &e : entries) value_of[e.name] = e.value;
    // The finished bytes are tested by walking them: every position must give a known name, the
    // one past the end none, and every name must lead to its own value. The value table is filled
    // on the way, in position order.
    for (uint32_t pos = 0; pos < entries.size(); pos++) {
        std::string name;
        if (!name_graph_name_at(graph.bytes, pos, name))
            throw std::runtime_error("name graph: no name at a position");
        auto it = value_of.find(name);
        if (it == value_of.end()) throw std::runtime_error("name graph: \"" + name + "\" is not a name");
        graph.position_to_value.push_back(it->second);
    }
    std::string extra;
    if (name_graph_name_at(graph.bytes, (uint32_t)entries.size(), extra)) {
        throw std::runtime_error("name graph: more positions than names");
    }
    for (const NameEntry &e : entries) {
        uint32_t pos = 0;
        if (!name_graph_position(graph.bytes, e.name, pos) || graph.position_to_value[pos] != e.value) {
            throw std::runtime_error("name graph: \"" + e.name + "\" does not walk back to its value");
        }
    }
    return graph;
}

}  // namespace ucdgen
