/* The character-database module's tables: what chardb_tables.h (properties,
   decompositions, compositions, the 3.2.0 changes) and chardb_names.h (the
   name graph and its indexes) hold, and the test data written beside
   them. Part of the optional `ucdgen` tool. */
#ifndef UCDGEN_CHARDB_H
#define UCDGEN_CHARDB_H

#include <string>
#include <vector>

#include "old_view.h"
#include "ucd_model.h"

namespace ucdgen {

struct ChardbOutput {
    std::string tables_header;     /* chardb_tables.h */
    std::string names_header;      /* chardb_names.h */
    std::string name_index_header; /* chardb_name_index.h */
    std::string samples;           /* test data: records, names, ages */
    std::string normalization_cases;
    std::string summary; /* a few lines for the log */
};

/* Builds everything; throws std::runtime_error when the data breaks an
   assumption of the module (bounds, code ranges, the 3.2.0 cross-checks). */
ChardbOutput build_chardb(const UcdModel &model, const std::vector<OldCharInfo> &old,
                          const std::vector<NormalizationCase> &cases, const std::string &version,
                          const std::string &package_version, const std::string &old_package_version);

}  // namespace ucdgen

#endif
