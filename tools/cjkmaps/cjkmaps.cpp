/* cjkmaps: writes the mapping tables of the East Asian codec modules
   (Modules/cjk/maps/, one header per table) from the C library's charmaps.

   Each charmap is read from <charmap dir>/<NAME>.gz; the entries between
   CHARMAP and END CHARMAP give byte sequences and code points, lines
   "%IRREVERSIBLE%<U....> /x../x.." give codes that decode to a code point
   encoded elsewhere (decode maps only), and the comment lines
   "%<U....><U....> /x../x.." give the codes of a base and a combining mark.
   Every map is written as a 256-entry index over one array of cells, the
   lookup form the codec modules read (maps/cjk_maps.h).

     cjkmaps <charmap dir> <output dir>           write the changed files
     cjkmaps --check <charmap dir> <output dir>   report stale files, exit 1 */
#include <gnu/libc-version.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Entry {
    uint32_t code; /* the bytes, big-endian, as one number */
    int nbytes;
    uint32_t point;  /* first code point */
    uint32_t second; /* second code point of a combining pair, else 0 */
    bool reversible;
};

struct Charmap {
    std::string name;
    std::vector<Entry> entries;
};

std::string g_charmap_dir;
std::map<std::string, Charmap> g_charmaps;

bool read_gz(const std::string &path, std::string &out) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    gzclose(f);
    return n == 0;
}

/* Parses "<Uxxxx>" at p; returns the position after it or nullptr. */
const char *parse_point(const char *p, uint32_t &value) {
    if (p[0] != '<' || p[1] != 'U') {
        return nullptr;
    }
    char *end;
    value = static_cast<uint32_t>(strtoul(p + 2, &end, 16));
    return *end == '>' ? end + 1 : nullptr;
}

/* Parses "/xHH/xHH..." at p. */
const char *parse_bytes(const char *p, uint32_t &code, int &nbytes) {
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    code = 0;
    nbytes = 0;
    while (p[0] == '/' && p[1] == 'x') {
        char hex[3] = {p[2], p[3], 0};
        code = code << 8 | static_cast<uint32_t>(strtoul(hex, nullptr, 16));
        nbytes++;
        p += 4;
    }
    return nbytes > 0 ? p : nullptr;
}

/* Adds n to a byte sequence of four GB 18030 bytes (the last byte fastest). */
uint32_t gb4_advance(uint32_t code, uint32_t n) {
    uint32_t b[4] = {code >> 24, (code >> 16) & 0xFF, (code >> 8) & 0xFF, code & 0xFF};
    uint32_t idx = (((b[0] - 0x81) * 10 + (b[1] - 0x30)) * 126 + (b[2] - 0x81)) * 10 + (b[3] - 0x30) + n;
    b[3] = idx % 10 + 0x30;
    idx /= 10;
    b[2] = idx % 126 + 0x81;
    idx /= 126;
    b[1] = idx % 10 + 0x30;
    b[0] = idx / 10 + 0x81;
    return b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

const Charmap &charmap(const std::string &name) {
    auto it = g_charmaps.find(name);
    if (it != g_charmaps.end()) {
        return it->second;
    }
    std::string text;
    if (!read_gz(g_charmap_dir + "/" + name + ".gz", text)) {
        fprintf(stderr, "cjkmaps: cannot read charmap %s\n", name.c_str());
        exit(2);
    }
    Charmap cm;
    cm.name = name;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "CHARMAP") {
            inside = true;
            continue;
        }
        if (line == "END CHARMAP") {
            break;
        }
        if (!inside) {
            continue;
        }
        const char *p = line.c_str();
        Entry e{0, 0, 0, 0, true};
        if (strncmp(p, "%IRREVERSIBLE%", 14) == 0) {
            p += 14;
            e.reversible = false;
        } else if (p[0] == '%' && p[1] == '<') {
            /* a combining pair */
            const char *q = parse_point(p + 1, e.point);
            if (q == nullptr || (q = parse_point(q, e.second)) == nullptr ||
                parse_bytes(q, e.code, e.nbytes) == nullptr) {
                continue;
            }
            cm.entries.push_back(e);
            continue;
        }
        const char *q = parse_point(p, e.point);
        if (q == nullptr) {
            continue;
        }
        uint32_t last = e.point;
        if (q[0] == '.' && q[1] == '.') {
            q = parse_point(q + 2, last);
            if (q == nullptr) {
                continue;
            }
        }
        if (parse_bytes(q, e.code, e.nbytes) == nullptr) {
            continue;
        }
        for (uint32_t u = e.point; u <= last; u++) {
            Entry r = e;
            r.point = u;
            r.code = e.nbytes == 4 ? gb4_advance(e.code, u - e.point) : e.code + (u - e.point);
            cm.entries.push_back(r);
        }
    }
    return g_charmaps[name] = std::move(cm);
}

/* A map under construction: key (16 bits) -> cell. */
struct Map {
    std::string name;
    bool wide = false; /* 32-bit cells */
    explicit Map(std::string n) : name(std::move(n)) {}
    std::map<uint32_t, uint32_t> cells;
    void set_first(uint32_t key, uint32_t value) { cells.emplace(key, value); }
    bool has(uint32_t key) const { return cells.count(key) != 0; }
    uint32_t get(uint32_t key) const {
        auto it = cells.find(key);
        return it == cells.end() ? 0xFFFFFFFFu : it->second;
    }
};

bool is_euc2(const Entry &e) {
    return e.nbytes == 2 && (e.code >> 8) >= 0xA1 && (e.code >> 8) <= 0xFE && (e.code & 0xFF) >= 0xA1 &&
           (e.code & 0xFF) <= 0xFE;
}

bool is_euc3(const Entry &e) {
    return e.nbytes == 3 && (e.code >> 16) == 0x8F && ((e.code >> 8) & 0xFF) >= 0xA1 && (e.code & 0xFF) >= 0xA1;
}

/* ---- output ---- */

struct OutFile {
    std::string name;
    std::ostringstream text;
};

std::vector<OutFile> g_files;
std::string g_sources; /* the charmaps a file was built from */

void write_map(OutFile &f, const Map &m, bool encode) {
    const char *cell_type = m.wide ? "uint32_t" : "uint16_t";
    const char *row_type = m.wide ? "wide_map_row" : "map_row";
    uint32_t absent = encode ? 0xFFFF : 0xFFFE;
    std::vector<uint32_t> flat;
    struct Row {
        size_t offset;
        int bottom, top;
        bool used;
    } rows[256] = {};
    for (int h = 0; h < 256; h++) {
        auto lo = m.cells.lower_bound(static_cast<uint32_t>(h) << 8);
        auto hi = m.cells.lower_bound(static_cast<uint32_t>(h + 1) << 8);
        if (lo == hi) {
            continue;
        }
        int bottom = lo->first & 0xFF;
        int top = std::prev(hi)->first & 0xFF;
        rows[h] = {flat.size(), bottom, top, true};
        for (int l = bottom; l <= top; l++) {
            uint32_t v = m.get(static_cast<uint32_t>(h << 8 | l));
            flat.push_back(v == 0xFFFFFFFFu ? absent : v);
        }
    }
    std::string var = m.name + (encode ? "_encmap" : "_decmap");
    f.text << "static const " << cell_type << " " << var << "_cells[" << flat.size() << "] = {\n";
    char buf[32];
    for (size_t i = 0; i < flat.size(); i++) {
        snprintf(buf, sizeof buf, m.wide ? "0x%08x," : "0x%04x,", flat[i]);
        f.text << buf << ((i % 12 == 11 || i + 1 == flat.size()) ? "\n" : "");
    }
    f.text << "};\n\nstatic const " << row_type << " " << var << "[256] = {\n";
    for (int h = 0; h < 256; h++) {
        if (!rows[h].used) {
            f.text << "{nullptr, 0, 0},";
        } else {
            snprintf(buf, sizeof buf, "0x%02x, 0x%02x},", rows[h].bottom, rows[h].top);
            f.text << "{" << var << "_cells + " << rows[h].offset << ", " << buf;
        }
        f.text << ((h % 4 == 3) ? "\n" : " ");
    }
    f.text << "};\n\n";
}

OutFile &open_file(const std::string &name, const std::vector<std::string> &sources) {
    g_files.push_back(OutFile{name, {}});
    OutFile &f = g_files.back();
    f.text << "/* " << name << ": mapping tables of the East Asian codecs. Generated by tools/cjkmaps\n"
           << "   from the charmaps ";
    for (size_t i = 0; i < sources.size(); i++) {
        f.text << (i ? ", " : "") << sources[i];
    }
    f.text << "\n   of the C library " << gnu_get_libc_version() << " (package locales). Do not edit. */\n\n";
    return f;
}

void emit(const std::string &file, const std::vector<std::string> &sources, const std::vector<const Map *> &dec,
          const std::vector<const Map *> &enc) {
    OutFile &f = open_file(file, sources);
    for (const Map *m : dec) {
        write_map(f, *m, false);
    }
    for (const Map *m : enc) {
        write_map(f, *m, true);
    }
}

/* ---- Japanese ---- */

void build_japan() {
    const Charmap &eucjp = charmap("EUC-JP");
    Map jisx0208{"jisx0208"}, jisx0212{"jisx0212"}, jisxcommon{"jisxcommon"};
    for (const Entry &e : eucjp.entries) {
        if (is_euc2(e) && e.point < 0x10000) {
            jisx0208.set_first(e.code & 0x7F7F, e.point);
        } else if (is_euc3(e) && e.point < 0x10000) {
            jisx0212.set_first(e.code & 0x7F7F, e.point);
        }
    }
    for (const Entry &e : eucjp.entries) {
        if (e.reversible && is_euc2(e) && e.point < 0x10000) {
            jisxcommon.set_first(e.point, e.code & 0x7F7F);
        }
    }
    for (const Entry &e : eucjp.entries) {
        if (e.reversible && is_euc3(e) && e.point < 0x10000) {
            jisxcommon.set_first(e.point, 0x8000 | (e.code & 0x7F7F));
        }
    }
    emit("jisx0208.h", {"EUC-JP"}, {&jisx0208}, {});
    emit("jisx0212.h", {"EUC-JP"}, {&jisx0212}, {});
    emit("jisxcommon.h", {"EUC-JP"}, {}, {&jisxcommon});

    /* cp932ext: the Windows codes that Shift_JIS over JIS X 0208 does not give */
    auto sjis_of = [](uint32_t rowcell) {
        uint32_t c1 = (rowcell >> 8) - 0x21, c2 = (rowcell & 0xFF) - 0x21;
        if (c1 & 1) {
            c2 += 0x5E;
        }
        c1 >>= 1;
        return (c1 + (c1 < 0x1F ? 0x81 : 0xC1)) << 8 | (c2 + (c2 < 0x3F ? 0x40 : 0x41));
    };
    std::map<uint32_t, uint32_t> sjis_decode;
    for (const auto &kv : jisx0208.cells) {
        sjis_decode[sjis_of(kv.first)] = kv.second;
    }
    const Charmap &cp932 = charmap("WINDOWS-31J");
    Map cp932ext{"cp932ext"}, cp932ext_enc{"cp932ext"};
    auto user_area = [](const Entry &e) { return (e.code >> 8) >= 0xF0 && (e.code >> 8) <= 0xF9; };
    for (const Entry &e : cp932.entries) {
        if (e.nbytes != 2 || user_area(e) || e.point >= 0x10000) {
            continue;
        }
        auto it = sjis_decode.find(e.code);
        if (it == sjis_decode.end() || it->second != e.point) {
            cp932ext.set_first(e.code, e.point);
        }
    }
    for (const Entry &e : cp932.entries) {
        if (e.nbytes != 2 || !e.reversible || user_area(e) || e.point >= 0x10000) {
            continue;
        }
        uint32_t jis = jisxcommon.get(e.point);
        bool via_jis = jis != 0xFFFFFFFFu && !(jis & 0x8000) && sjis_of(jis) == e.code;
        if (!via_jis) {
            cp932ext_enc.set_first(e.point, e.code);
        }
    }
    emit("cp932ext.h", {"WINDOWS-31J", "EUC-JP"}, {&cp932ext}, {&cp932ext_enc});

    /* JIS X 0213, 2004 edition */
    const Charmap &x0213 = charmap("EUC-JISX0213");
    Map p1bmp{"jisx0213_1_bmp"}, p2bmp{"jisx0213_2_bmp"}, p1emp{"jisx0213_1_emp"}, p2emp{"jisx0213_2_emp"};
    Map bmp{"jisx0213_bmp"}, emp{"jisx0213_emp"}, pairdec{"jisx0213_pair"};
    pairdec.wide = true;
    std::set<uint32_t> pair_firsts;
    std::map<uint32_t, uint32_t> pair_codes; /* first << 16 | second -> code */
    for (const Entry &e : x0213.entries) {
        if (e.second != 0) {
            if (is_euc2(e)) {
                pairdec.set_first(e.code & 0x7F7F, e.point << 16 | e.second);
                pair_firsts.insert(e.point);
                pair_codes[e.point << 16 | e.second] = e.code & 0x7F7F;
            }
            continue;
        }
        bool plane1 = is_euc2(e), plane2 = is_euc3(e);
        if (!plane1 && !plane2) {
            continue;
        }
        uint32_t key = e.code & 0x7F7F;
        if (plane1) {
            if (jisx0208.get(key) == e.point) {
                continue;
            }
            (e.point < 0x10000 ? p1bmp : p1emp).set_first(key, e.point & 0xFFFF);
        } else {
            (e.point < 0x10000 ? p2bmp : p2emp).set_first(key, e.point & 0xFFFF);
        }
    }
    for (const Entry &e : x0213.entries) {
        if (e.second != 0 || !e.reversible || !(is_euc2(e) || is_euc3(e))) {
            continue;
        }
        uint32_t code = is_euc2(e) ? (e.code & 0x7F7F) : (0x8000 | (e.code & 0x7F7F));
        if (e.point >= 0x20000 && e.point < 0x30000) {
            emp.set_first(e.point & 0xFFFF, code);
        } else if (e.point < 0x10000) {
            /* a plane-1 code that JIS X 0208 reads as another character is
               left out: the decoder looks JIS X 0208 up first */
            uint32_t jis = jisx0208.get(code);
            if (is_euc2(e) && jis != 0xFFFFFFFFu && jis != e.point) {
                continue;
            }
            if (pair_firsts.count(e.point)) {
                pair_codes[e.point << 16] = code;
                bmp.set_first(e.point, 0xFFFE);
            } else {
                bmp.set_first(e.point, code);
            }
        }
    }
    emit("jisx0213.h", {"EUC-JISX0213", "EUC-JP"}, {&p1bmp, &p2bmp, &p1emp, &p2emp}, {&bmp, &emp});
    OutFile &f = open_file("jisx0213_pair.h", {"EUC-JISX0213"});
    write_map(f, pairdec, false);
    f.text << "static const pair_encode_entry jisx0213_pair_encmap[" << pair_codes.size() << "] = {\n";
    char buf[64];
    for (const auto &kv : pair_codes) {
        snprintf(buf, sizeof buf, "{0x%08x, 0x%04x},\n", kv.first, kv.second);
        f.text << buf;
    }
    f.text << "};\n";
}

/* ---- Chinese ---- */

/* The comment lines "% <UE78D>  /xa6/xd9  <Private Use>" of the GB 18030
   charmap: the private-use code points its two-byte codes had before they
   were moved to standard ones. */
std::map<uint32_t, uint32_t> gb18030_private_use() {
    std::string text;
    read_gz(g_charmap_dir + "/GB18030.gz", text);
    std::istringstream in(text);
    std::string line;
    std::map<uint32_t, uint32_t> moved; /* code -> private-use point */
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "% ") != 0 || line.find("<Private Use>") == std::string::npos) {
            continue;
        }
        uint32_t point, code;
        int nbytes;
        const char *q = parse_point(line.c_str() + 2, point);
        if (q != nullptr && parse_bytes(q, code, nbytes) != nullptr && nbytes == 2) {
            moved[code] = point;
        }
    }
    return moved;
}

void build_china() {
    const Charmap &gb2312cm = charmap("GB2312");
    Map gb2312{"gb2312"}, gbkext{"gbkext"}, gbcommon{"gbcommon"};
    for (const Entry &e : gb2312cm.entries) {
        if (is_euc2(e)) {
            gb2312.set_first(e.code & 0x7F7F, e.point);
        }
    }
    auto gbk_special = [](uint32_t code) { return code == 0xA1AA || code == 0xA844 || code == 0xA1A4; };
    const Charmap &gbk = charmap("GBK");
    for (const Entry &e : gbk.entries) {
        if (e.nbytes != 2 || gbk_special(e.code) || e.point >= 0x10000) {
            continue;
        }
        if (is_euc2(e) && gb2312.has(e.code & 0x7F7F)) {
            continue;
        }
        gbkext.set_first(e.code, e.point);
    }
    for (const Entry &e : gb2312cm.entries) {
        if (is_euc2(e) && e.reversible) {
            gbcommon.set_first(e.point, e.code & 0x7F7F);
        }
    }
    for (const Entry &e : gbk.entries) {
        if (e.nbytes == 2 && e.reversible && gbkext.get(e.code) == e.point) {
            gbcommon.set_first(e.point, e.code);
        }
    }
    emit("gb2312.h", {"GB2312"}, {&gb2312}, {});
    emit("gbk.h", {"GBK", "GB2312"}, {&gbkext}, {&gbcommon});

    /* GB 18030: the two-byte codes beyond GBK, and the four-byte ranges */
    std::map<uint32_t, uint32_t> moved = gb18030_private_use();
    moved[0xA8BC] = 0xE7C7;
    std::map<uint32_t, uint32_t> two_byte;  /* code -> point */
    std::map<uint32_t, uint32_t> four_byte; /* BMP point -> code, to check the ranges */
    for (const Entry &e : charmap("GB18030").entries) {
        if (e.nbytes == 2) {
            auto it = moved.find(e.code);
            two_byte.emplace(e.code, it != moved.end() ? it->second : e.point);
        } else if (e.nbytes == 4 && e.point < 0x10000) {
            four_byte.emplace(e.point, e.code);
        }
    }
    auto gbk_decode = [&](uint32_t code) -> uint32_t {
        if (code == 0xA1AA) return 0x2014;
        if (code == 0xA844) return 0x2015;
        if (code == 0xA1A4) return 0x00B7;
        if (is_euc2(Entry{code, 2, 0, 0, true})) {
            uint32_t v = gb2312.get(code & 0x7F7F);
            if (v != 0xFFFFFFFFu) return v;
        }
        return gbkext.get(code);
    };
    auto gbk_encodes = [&](uint32_t u) {
        if (u == 0x2014 || u == 0x2015 || u == 0x00B7) return true;
        return u != 0x30FB && gbcommon.has(u);
    };
    Map ext{"gb18030ext"}, ext_enc{"gb18030ext"};
    for (const auto &kv : two_byte) {
        if (kv.second < 0x10000 && gbk_decode(kv.first) != kv.second) {
            ext.set_first(kv.first, kv.second);
        }
    }
    for (const auto &kv : ext.cells) {
        if (!gbk_encodes(kv.second)) {
            ext_enc.set_first(kv.second, kv.first);
        }
    }
    emit("gb18030ext.h", {"GB18030", "GBK", "GB2312"}, {&ext}, {&ext_enc});

    /* runs of BMP code points without a one- or two-byte code */
    OutFile &f = open_file("gb18030_ranges.h", {"GB18030", "GBK", "GB2312"});
    std::vector<std::array<uint32_t, 3>> ranges;
    uint32_t base = 0;
    for (uint32_t u = 0x80; u < 0x10000; u++) {
        if ((u >= 0xD800 && u <= 0xDFFF) || gbk_encodes(u) || ext_enc.has(u)) {
            continue;
        }
        if (!ranges.empty() && ranges.back()[1] == u - 1) {
            ranges.back()[1] = u;
        } else {
            ranges.push_back({u, u, base});
        }
        base++;
    }
    int disagree = 0;
    for (const auto &r : ranges) {
        for (uint32_t u = r[0]; u <= r[1]; u++) {
            auto it = four_byte.find(u);
            if (it == four_byte.end() || it->second != gb4_advance(0x81308130, r[2] + (u - r[0]))) {
                disagree++;
            }
        }
    }
    f.text << "/* " << ranges.size() << " ranges; " << disagree
           << " of their code points have another code in the charmap. */\n";
    f.text << "static const gb18030_range gb18030_ranges[" << ranges.size() + 1 << "] = {\n";
    char buf[64];
    for (const auto &r : ranges) {
        snprintf(buf, sizeof buf, "{0x%04x, 0x%04x, %u},\n", r[0], r[1], r[2]);
        f.text << buf;
    }
    f.text << "{0, 0, " << base << "},\n};\n";
}

/* ---- Korean ---- */

void build_korea() {
    Map ksx1001{"ksx1001"}, cp949{"cp949"}, cp949ext{"cp949ext"};
    const Charmap &euckr = charmap("EUC-KR");
    for (const Entry &e : euckr.entries) {
        if (is_euc2(e)) {
            ksx1001.set_first(e.code & 0x7F7F, e.point);
        }
    }
    for (const Entry &e : euckr.entries) {
        if (is_euc2(e) && e.reversible) {
            cp949.set_first(e.point, e.code & 0x7F7F);
        }
    }
    for (const Entry &e : charmap("CP949").entries) {
        if (e.nbytes != 2 || (is_euc2(e) && ksx1001.has(e.code & 0x7F7F))) {
            continue;
        }
        cp949ext.set_first(e.code, e.point);
        if (e.reversible) {
            cp949.set_first(e.point, e.code);
        }
    }
    emit("ksx1001.h", {"EUC-KR"}, {&ksx1001}, {});
    emit("cp949.h", {"CP949", "EUC-KR"}, {&cp949ext}, {&cp949});
}

/* ---- Big5 and HKSCS ---- */

bool in_big5_ranges(uint32_t code) {
    return (code >= 0xA140 && code <= 0xA3BF) || (code >= 0xA440 && code <= 0xC67E) ||
           (code >= 0xC940 && code <= 0xF9D5);
}

void build_big5() {
    const Charmap &hkscs = charmap("BIG5-HKSCS");
    Map big5{"big5"}, big5_enc{"big5"};
    for (const Entry &e : hkscs.entries) {
        if (e.nbytes == 2 && e.second == 0 && in_big5_ranges(e.code) && e.point < 0x10000) {
            big5.set_first(e.code, e.point);
            if (e.reversible) {
                big5_enc.set_first(e.point, e.code);
            }
        }
    }
    Map cp950ext{"cp950ext"}, cp950ext_enc{"cp950ext"};
    for (const Entry &e : charmap("BIG5").entries) {
        if (e.nbytes != 2 || e.point >= 0x10000) {
            continue;
        }
        if (big5.get(e.code) != e.point) {
            cp950ext.set_first(e.code, e.point);
        }
        if (e.reversible && big5_enc.get(e.point) != e.code) {
            cp950ext_enc.set_first(e.point, e.code);
        }
    }
    emit("big5.h", {"BIG5-HKSCS"}, {&big5}, {&big5_enc});
    emit("cp950ext.h", {"BIG5", "BIG5-HKSCS"}, {&cp950ext}, {&cp950ext_enc});

    /* HKSCS beyond Big5 */
    struct Span {
        uint32_t first, last;
    };
    const Span spans[3] = {{0x8740, 0xA0FE}, {0xC6A1, 0xC8FE}, {0xF9D6, 0xFEFE}};
    auto index_of = [](uint32_t code) { return ((code >> 8) - 0x87) * 191 + ((code & 0xFF) - 0x40); };
    Map dec{"big5hkscs"}, bmp{"big5hkscs_bmp"}, nonbmp{"big5hkscs_nonbmp"};
    std::vector<uint8_t> bits[3];
    for (int s = 0; s < 3; s++) {
        bits[s].assign((index_of(spans[s].last) - index_of(spans[s].first)) / 8 + 1, 0);
    }
    for (const Entry &e : hkscs.entries) {
        if (e.nbytes != 2 || e.second != 0) {
            continue;
        }
        bool c6_c8 =
            (e.code >> 8) >= 0xC6 && (e.code >> 8) <= 0xC8 && !((e.code >> 8) == 0xC6 && (e.code & 0xFF) < 0xA1);
        if (!c6_c8 && big5.get(e.code) == e.point) {
            continue;
        }
        int span = -1;
        for (int s = 0; s < 3; s++) {
            if (e.code >= spans[s].first && e.code <= spans[s].last) {
                span = s;
            }
        }
        if (span < 0) {
            continue;
        }
        dec.set_first(e.code, e.point & 0xFFFF);
        if (e.point >= 0x10000) {
            uint32_t k = index_of(e.code) - index_of(spans[span].first);
            bits[span][k >> 3] |= static_cast<uint8_t>(1 << (k & 7));
        }
    }
    for (const Entry &e : hkscs.entries) {
        if (e.nbytes != 2 || e.second != 0 || !e.reversible) {
            continue;
        }
        if (e.point == 0xCA || e.point == 0xEA) {
            bmp.set_first(e.point, 0xFFFE);
        } else if (e.point >= 0x20000 && e.point < 0x30000) {
            nonbmp.set_first(e.point & 0xFFFF, e.code);
        } else if (e.point < 0x10000 && big5_enc.get(e.point) != e.code) {
            bmp.set_first(e.point, e.code);
        }
    }
    emit("big5hkscs.h", {"BIG5-HKSCS"}, {&dec}, {&bmp, &nonbmp});
    OutFile &f = open_file("big5hkscs_planes.h", {"BIG5-HKSCS"});
    const char *names[3] = {"big5hkscs_plane_8740", "big5hkscs_plane_c6a1", "big5hkscs_plane_f9d6"};
    char buf[16];
    for (int s = 0; s < 3; s++) {
        f.text << "static const unsigned char " << names[s] << "[" << bits[s].size() << "] = {\n";
        for (size_t i = 0; i < bits[s].size(); i++) {
            snprintf(buf, sizeof buf, "0x%02x,", bits[s][i]);
            f.text << buf << ((i % 16 == 15 || i + 1 == bits[s].size()) ? "\n" : "");
        }
        f.text << "};\n\n";
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool check = false;
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--check") == 0) {
        check = true;
        arg++;
    }
    if (argc - arg != 2) {
        fprintf(stderr, "usage: cjkmaps [--check] <charmap dir> <output dir>\n");
        return 2;
    }
    g_charmap_dir = argv[arg];
    std::string out_dir = argv[arg + 1];
    build_japan();
    build_china();
    build_korea();
    build_big5();
    int stale = 0;
    for (const OutFile &f : g_files) {
        std::string path = out_dir + "/" + f.name;
        std::string want = f.text.str();
        std::ifstream in(path, std::ios::binary);
        std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (have == want) {
            continue;
        }
        if (check) {
            fprintf(stderr, "cjkmaps: %s is not current\n", path.c_str());
            stale = 1;
            continue;
        }
        std::ofstream out(path, std::ios::binary);
        out << want;
        if (!out) {
            fprintf(stderr, "cjkmaps: cannot write %s\n", path.c_str());
            return 2;
        }
    }
    return stale;
}
