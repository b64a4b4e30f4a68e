/*
 * Turns JSON bytes into values and values back into JSON text without losing digits. Received
 * bytes first become UTF-8, then a SAX handler builds the value while nlohmann's parser reads. One
 * recursive writer serves both the sorted canonical form and the stored-order compact form, and
 * the ASCII form is a second pass over the compact text. Integers too large for 64 bits travel
 * between reader and writer as tagged binary values holding their decimal digits. Reader and
 * writer count nesting the same way, so a value read at a given limit can also be written at that
 * limit.
 */
#include "common/canonical_json.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace velk::json {
namespace {

// Tag of the binary values that carry big integers ("BIGINT" in ASCII).
constexpr std::uint64_t kBigIntegerSubtype = 0x424947494e54ULL;

// Builds the value while it reads, with a depth bound and exact numbers.
class ExactSax {
public:
    // With a limit of 64, 64 containers may be open at once and opening the 65th fails.
    explicit ExactSax(int max_depth) : max_depth_(max_depth) {}

    Record result;
    // Stays empty until a callback refuses the input. A callback that returns false stops the
    // parser, and parse_exact puts this text into its exception.
    std::string error;

    bool null() { return put(Record(nullptr)); }
    bool boolean(bool v) { return put(Record(v)); }
    bool number_integer(Record::number_integer_t v) { return put(Record(v)); }
    bool number_unsigned(Record::number_unsigned_t v) { return put(Record(v)); }
    // An integer such as 18446744073709551616 (2^64) arrives here although it has no fraction. Its
    // lexeme holds no '.', 'e' or 'E', so the digits are kept as a big integer and the rounded
    // double is ignored.
    bool number_float(Record::number_float_t v, const std::string& lexeme) {
        // The lexer hands integers that overflow 64 bits over as doubles; the lexeme still has
        // every digit.
        if (lexeme.find_first_of(".eE") == std::string::npos) return put(big_integer(lexeme));
        if (!std::isfinite(v)) {
            error = "liczba poza zakresem: " + lexeme;
            return false;
        }
        return put(Record(v));
    }
    bool string(std::string& v) { return put(Record(std::move(v))); }
    bool binary(Record::binary_t&) {
        error = "nieoczekiwane dane binarne";
        return false;
    }
    bool start_object(std::size_t) { return open(Record::object()); }
    // The name waits in the slot of the innermost open object until its value arrives and place()
    // uses it.
    bool key(std::string& k) {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Record::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The first message wins, so a more specific reason set by a callback is not overwritten.
        if (error.empty()) error = e.what();
        return false;
    }

private:
    // Places a finished value in its parent (or as the result) and returns its new address.
    Record* place(Record value) {
        // No open container means that this is the top-level value.
        if (stack_.empty()) {
            result = std::move(value);
            return &result;
        }
        Record& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // Indexing finds an existing member of the same name, so for {"a":1,"a":2} the second
        // value overwrites the first.
        Record& slot = parent[keys_.back()];
        slot = std::move(value);
        return &slot;
    }
    bool put(Record value) {
        place(std::move(value));
        return true;
    }
    bool open(Record container) {
        // Checked before the container is placed, so the stack never grows past max_depth_.
        if (static_cast<int>(stack_.size()) >= max_depth_) {
            error = "zbyt głębokie zagnieżdżenie (ponad " + std::to_string(max_depth_) + " poziomów)";
            return false;
        }
        // The empty container goes into its parent first and is then filled in place through the
        // returned address, so nothing has to be moved when it closes.
        stack_.push_back(place(std::move(container)));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    int max_depth_;
    // Addresses of the open containers, outermost first. Only the innermost one receives new
    // elements, so a parent cannot reallocate its storage while a pointer to one of its children
    // is still on the stack.
    std::vector<Record*> stack_;
    // One entry for each open container, arrays included, to stay level with stack_. The entry of
    // an array is not used.
    std::vector<std::string> keys_;
};

// Writes a quoted JSON string. The UTF-8 check covers the whole text before its first byte is
// written. Only the quote, the backslash and control characters below 0x20 are escaped; '/' and
// non-ASCII bytes pass through unchanged.
void append_string(std::string& out, const std::string& s) {
    if (!unicode::is_valid_utf8(s)) throw CanonicalJsonError("Tekst JSON nie jest poprawnym UTF-8.");
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Shortest round-trip form: plain notation for magnitudes in [1e-4, 1e16) and zero, otherwise
// exponent notation with a sign and at least two exponent digits.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) throw CanonicalJsonError("Liczba NaN lub nieskończona nie ma postaci kanonicznej.");
    char buf[64];
    // to_chars without a precision gives the fewest digits that read back as the same double,
    // independent of the locale. The code below only rearranges those digits: 1234.5 gives
    // "1.2345e+03", hence digits "12345" and exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (negative) out += '-';
    const double magnitude = std::fabs(d);
    // Zero needs its own test because it lies below 1e-4. Negative zero keeps its sign and is
    // written as -0.0.
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        const int n = static_cast<int>(digits.size());
        if (exponent >= 0) {
            // All digits lie before the decimal point, so zeros fill the gap: 1500.0 has digits
            // "15" and exponent 3, giving "15" + "00" + ".0". The ".0" keeps the number a double
            // when it is read again.
            if (n <= exponent + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: "12345" with exponent 3 splits after four
                // digits into 1234.5.
                out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
                out += '.';
                out += digits.substr(static_cast<std::size_t>(exponent + 1));
            }
        } else {
            // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow "0."
            // before the digits.
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    // Exponent form: 1e16 becomes 1e+16 and 0.00000015 becomes 1.5e-07.
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
}

// Appends the text of v to out, with depth counting the containers around it. On an exception out
// holds an unfinished text; the callers here pass a local string, which is then discarded.
void write(std::string& out, const Record& v, int depth, int max_depth, bool sorted) {
    switch (v.type()) {
        case Record::value_t::object: {
            if (depth >= max_depth) throw CanonicalJsonError("Zbyt głębokie zagnieżdżenie JSON.");
            // Pointers to names and values are sorted instead of the members themselves, so the
            // value stays untouched and nothing is copied.
            std::vector<std::pair<const std::string*, const Record*>> members;
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
            // Byte order of UTF-8 is code-point order.
            if (sorted)
                std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                append_string(out, *members[i].first);
                out += ':';
                write(out, *members[i].second, depth + 1, max_depth, sorted);
            }
            out += '}';
            break;
        }
        case Record::value_t::array: {
            if (depth >= max_depth) throw CanonicalJsonError("Zbyt głębokie zagnieżdżenie JSON.");
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                write(out, item, depth + 1, max_depth, sorted);
            }
            out += ']';
            break;
        }
        case Record::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
        case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Record::value_t::null: out += "null"; break;
        case Record::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Record::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Record::value_t::number_float: append_double(out, v.get<double>()); break;
        case Record::value_t::binary:
            // A big integer is written as bare digits without quotes, so it reads back as a
            // number. Other binary values are refused.
            if (is_big_integer(v)) {
                out += big_integer_digits(v);
                break;
            }
            throw CanonicalJsonError("Wartość binarna nie ma postaci JSON.");
        default: throw CanonicalJsonError("Wartość nie ma postaci JSON.");
    }
}

std::string from_encoding(std::string_view bytes, const char* name) {
    return unicode::decode_codepage(bytes, name);
}

}  // namespace

// The digits are stored as given, with a leading '-' where there is one, and are not checked here;
// the writer later puts them into the text unchanged.
Record big_integer(std::string digits) {
    return Record::binary(Record::binary_t::container_type(digits.begin(), digits.end()), kBigIntegerSubtype);
}

bool is_big_integer(const Record& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntegerSubtype;
}

// The caller must have checked is_big_integer first, since get_binary throws on a value that is
// not binary.
std::string big_integer_digits(const Record& value) {
    const auto& b = value.get_binary();
    return std::string(b.begin(), b.end());
}

std::string decode_json_bytes(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return std::string(b.substr(3));
    // This test must come before the UTF-16LE one, because the UTF-32LE mark FF FE 00 00 begins
    // with the UTF-16LE mark FF FE.
    if (b.size() >= 4 && at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0)
        return from_encoding(b.substr(4), "UTF-32LE");
    if (b.size() >= 4 && at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF)
        return from_encoding(b.substr(4), "UTF-32BE");
    if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return from_encoding(b.substr(2), "UTF-16LE");
    if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return from_encoding(b.substr(2), "UTF-16BE");
    // Without a mark the first characters of a JSON text are ASCII, so the zero bytes tell.
    if (b.size() >= 2 && at(0) == 0) return from_encoding(b, at(1) == 0 ? "UTF-32BE" : "UTF-16BE");
    // For a leading '{', the bytes 7B 00 00 00 mean UTF-32LE, while 7B 00 22 00 mean UTF-16LE.
    if (b.size() >= 2 && at(1) == 0)
        return from_encoding(b, b.size() >= 4 && at(2) == 0 && at(3) == 0 ? "UTF-32LE" : "UTF-16LE");
    return std::string(b);
}

Record parse_exact(std::string_view text, int max_depth) {
    ExactSax sax(max_depth);
    // Strict mode makes anything but white space after the first value an error.
    const bool ok = Record::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) throw ValueError("Niepoprawny JSON: " + (sax.error.empty() ? std::string("błąd składni") : sax.error));
    return std::move(sax.result);
}

std::string canonical_text(const Record& value, int max_depth) {
    std::string out;
    write(out, value, 0, max_depth, /*sorted=*/true);
    return out;
}

std::string compact_text(const Record& value, int max_depth) {
    std::string out;
    write(out, value, 0, max_depth, /*sorted=*/false);
    return out;
}

// Works on finished JSON text, so quotes, backslashes and control characters are already escaped
// and ASCII bytes are copied as they are.
std::string compact_ascii_text(const Record& value, int max_depth) {
    // Outside texts a JSON text is ASCII, and every text was checked to be UTF-8 on the way out.
    const std::string utf8 = compact_text(value, max_depth);
    std::string out;
    out.reserve(utf8.size());
    const auto escape = [&out](unsigned unit) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", unit);
        out += buf;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += utf8[i++];
            continue;
        }
        // The lead byte gives the sequence length. The bytes after it are read without a bounds
        // check, which relies on append_string having refused text that is not UTF-8. For C5 BC
        // the result is (5 << 6) | 0x3C = 0x17C.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        unsigned code = lead & (length == 4 ? 0x07u : length == 3 ? 0x0Fu : 0x1Fu);
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            escape(0xD800 + (code >> 10));
            escape(0xDC00 + (code & 0x3FF));
        } else {
            escape(code);
        }
    }
    return out;
}

}  // namespace velk::json
