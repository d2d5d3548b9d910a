/* A small JSON reader for the character-database generator: parses a whole
   document into a tree of values. Part of the optional `ucdgen` tool
   (runtime/tools/ucdgen/CMakeLists.txt); not linked into the runtime.

   It accepts standard JSON (RFC 8259): objects, arrays, strings with every
   escape including surrogate pairs, numbers, true, false and null. Errors
   throw JsonError with the file name, line and column. */
#ifndef UCDGEN_JSON_H
#define UCDGEN_JSON_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ucdgen {

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;                                       /* String; Number keeps its source text */
    std::vector<JsonValue> items;                           /* Array */
    std::vector<std::pair<std::string, JsonValue>> members; /* Object, in document order */

    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    /* The member named key of an object, or nullptr (also for non-objects). */
    const JsonValue *find(std::string_view key) const;
    /* Like find, but a missing member or a wrong kind throws JsonError. */
    const JsonValue &at(std::string_view key) const;
    const std::string &string_at(std::string_view key) const;
    const std::vector<JsonValue> &array_at(std::string_view key) const;
};

/* Parses text; source names the document in error messages. */
JsonValue json_parse(std::string_view text, const std::string &source);

/* Reads and parses a file. */
JsonValue json_read_file(const std::string &path);

}  // namespace ucdgen

#endif
