#include "common/json_text.hpp"

#include "platform/error.hpp"
#include "common/unicode.hpp"

#include <cstdio>
#include <vector>

namespace velk {
namespace {

void append_escaped(std::string& out, const std::string& s, bool ascii, char quote) {
    // Walk UTF-8 code points so that ascii mode can emit \uXXXX (with surrogate pairs).
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c == static_cast<unsigned char>(quote)) {
                        out += '\\';
                        out += static_cast<char>(c);
                    } else if (c < 0x20 || c == 0x7f) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, quote == '"' ? "\\u%04x" : "\\x%02x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const unicode::DecodedChar ch = unicode::next_code_point(s, i);
        if (!ascii) {
            // Bytes that do not form a character pass through one by one, as they are.
            out.append(s, i, ch.length);
            i += ch.length;
            continue;
        }
        const uint32_t cp = ch.code_point;
        char buf[16];
        if (cp >= 0x10000) {
            uint32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        }
        out += buf;
        i += ch.length;
    }
}

// Writes an object or an array, items apart by ", ", member names by `name` and values by
// `value`; false (nothing written) for any other value.
template <typename WriteName, typename WriteValue>
bool dump_container(std::string& out, const Record& v, WriteName name, WriteValue value) {
    if (!v.is_object() && !v.is_array()) return false;
    out += v.is_object() ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        if (v.is_object()) {
            name(it.key());
            out += ": ";
        }
        value(it.value());
    }
    out += v.is_object() ? '}' : ']';
    return true;
}

// The writers below call themselves once per level: a value built deeper than any parsed one can
// be (parsing stops at kMaxJsonDepth) is refused instead of running out of stack.
constexpr int kMaxWriteDepth = 4 * kMaxJsonDepth;

void check_write_depth(int depth) {
    if (depth > kMaxWriteDepth)
        throw ValueError("Wartość JSON jest zagnieżdżona głębiej niż " + std::to_string(kMaxWriteDepth) + " poziomów");
}

void dump_compact(std::string& out, const Record& v, bool ascii, int depth = 0) {
    check_write_depth(depth);
    const auto name = [&](const std::string& key) {
        out += '"';
        append_escaped(out, key, ascii, '"');
        out += '"';
    };
    if (dump_container(out, v, name, [&](const Record& item) { dump_compact(out, item, ascii, depth + 1); })) return;
    if (v.is_string()) {
        name(v.get_ref<const std::string&>());
        return;
    }
    out += v.dump(-1, ' ', ascii);
}

std::string float_text(double d) {
    // Shortest text that reads back the same, always with a fraction or exponent.
    std::string s = Record(d).dump();
    return s;
}

void dump_text_form(std::string& out, const Record& v, int depth = 0) {
    check_write_depth(depth);
    const auto value = [&](const Record& item) { dump_text_form(out, item, depth + 1); };
    if (dump_container(out, v, [&](const std::string& key) { value(Record(key)); }, value)) return;
    switch (v.type()) {
        case Record::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // Single quotes unless the text holds a single quote and no double quote.
            char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
            out += q;
            append_escaped(out, s, false, q);
            out += q;
            break;
        }
        case Record::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case Record::value_t::null: out += "None"; break;
        case Record::value_t::number_float: out += float_text(v.get<double>()); break;
        default: out += v.dump();
    }
}

}  // namespace

std::string to_compact(const Record& value) {
    std::string out;
    dump_compact(out, value, false);
    return out;
}

std::string to_compact_ascii(const Record& value) {
    std::string out;
    dump_compact(out, value, true);
    return out;
}

// Text that is not UTF-8 (a file name from an old system, say) is written with U+FFFD in place
// of the broken bytes rather than failing the whole write.
std::string to_indented(const Record& value) {
    // The same depth check before the library's own recursive writer, walked without recursion.
    std::vector<std::pair<const Record*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        check_write_depth(depth);
        if (v->is_structured())
            for (const auto& item : *v) pending.push_back({&item, depth + 1});
    }
    return value.dump(2, ' ', false, Record::error_handler_t::replace);
}

std::string to_text_form(const Record& value) {
    std::string out;
    dump_text_form(out, value);
    return out;
}

namespace {

// The writers and walks of the program recurse into nested values: outside text may nest only so
// deep, so that none of them can run out of stack.
bool within_depth(int depth, Record::parse_event_t, Record&) {
    if (depth > kMaxJsonDepth)
        throw ValueError("Niepoprawny JSON: zagnieżdżenie głębsze niż " + std::to_string(kMaxJsonDepth) + " poziomów");
    return true;
}

}  // namespace

Record parse_json(std::string_view text) {
    try {
        return Record::parse(text.begin(), text.end(), within_depth);
    } catch (const nlohmann::json::exception& e) {  // bad text, or a number beyond the double range
        throw ValueError(std::string("Niepoprawny JSON: ") + e.what());
    }
}

Record try_parse_json(std::string_view text) {
    try {
        return Record::parse(text.begin(), text.end(), within_depth, /*allow_exceptions=*/false);
    } catch (const ValueError&) {
        return Record(Record::value_t::discarded);
    }
}

bool truthy(const Record& value) {
    switch (value.type()) {
        case Record::value_t::null: return false;
        case Record::value_t::boolean: return value.get<bool>();
        case Record::value_t::number_integer: return value.get<int64_t>() != 0;
        case Record::value_t::number_unsigned: return value.get<uint64_t>() != 0;
        case Record::value_t::number_float: return value.get<double>() != 0.0;
        case Record::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Record::value_t::array:
        case Record::value_t::object: return !value.empty();
        default: return false;
    }
}

std::string text_of(const Record& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Broken UTF-8 inside a nested value is written with U+FFFD rather than failing the read.
    return it->dump(-1, ' ', false, Record::error_handler_t::replace);
}

Record json_object(std::initializer_list<std::pair<const char*, Record>> members) {
    Record r = Record::object();
    for (const auto& [name, value] : members) r[name] = value;
    return r;
}

bool walk_json(const Record& root, const std::function<bool(const Record& value, const std::string* name)>& visit,
               std::size_t max_depth) {
    struct Pending {
        const Record* value;
        const std::string* name;
        std::size_t depth;
    };
    std::vector<Pending> stack{{&root, nullptr, 0}};
    std::vector<Pending> children;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        if (visit(*p.value, p.name)) return true;
        if (p.depth >= max_depth) continue;
        children.clear();
        if (p.value->is_object()) {
            for (auto it = p.value->begin(); it != p.value->end(); ++it)
                children.push_back({&it.value(), &it.key(), p.depth + 1});
        } else if (p.value->is_array()) {
            for (const auto& item : *p.value) children.push_back({&item, nullptr, p.depth + 1});
        }
        // Last child first onto the stack, so the first comes off first.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return false;
}

}  // namespace velk
