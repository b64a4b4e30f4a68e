#pragma once
// JSON records and their text forms.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>

namespace velk {

// Key order is part of the interface, so every record keeps insertion order.
using Record = nlohmann::ordered_json;

// Compact form with ", " and ": " separators; non-ASCII characters kept as they are.
std::string to_compact(const Record& value);
// Compact form like to_compact, with every non-ASCII character written as \uXXXX.
std::string to_compact_ascii(const Record& value);
// Indented by 2, non-ASCII kept: the form of files people read.
std::string to_indented(const Record& value);
// The way a dynamic language prints a value: single-quoted strings, True/False/None,
// {'a': 1, 'b': [1, 2]}. Used where messages quote a whole answer.
std::string to_text_form(const Record& value);

// How deep outside JSON may nest; deeper text is refused as not valid JSON.
inline constexpr int kMaxJsonDepth = 512;

// Parses JSON text; integers and floats stay apart. Throws velk::ValueError on bad text.
Record parse_json(std::string_view text);
// Parses JSON text; returns a discarded value (is_discarded()) instead of throwing.
Record try_parse_json(std::string_view text);

// Truth of a value as a dynamic language sees it: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Record& value);

// Text of a member: strings as they are, numbers and booleans in their JSON form, null or missing as "".
std::string text_of(const Record& object, std::string_view key);

// An object from name/value pairs, in the order given: json_object({{"status", "sent"}, {"id", 7}}).
Record json_object(std::initializer_list<std::pair<const char*, Record>> members);

// Visits the values of a tree depth first, in document order, the root first. `visit` gets each
// value and, for a member of an object, its name (nullptr otherwise); returning true ends the
// walk, and walk_json then returns true. Values more than `max_depth` levels below the root are
// not visited, so an outside document cannot exhaust the stack.
inline constexpr std::size_t kJsonWalkDepth = 64;
bool walk_json(const Record& root, const std::function<bool(const Record& value, const std::string* name)>& visit,
               std::size_t max_depth = kJsonWalkDepth);

}  // namespace velk
