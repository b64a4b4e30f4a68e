// UPO reading: the flat record, the plain text and the KSeF number.
#include "app/documents/reporting.hpp"

#include "common/unicode.hpp"
#include "common/xml.hpp"

#include <system_error>

namespace velk::reporting {

namespace {

namespace stdfs = std::filesystem;

// UTF-8 with every invalid sequence replaced by U+FFFD (or dropped), "\r\n" and "\r" read as "\n".
std::string decode_text(std::string_view bytes, bool replace) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Broken sequences are stepped over by d.length too, so the loop depends on that length
        // being at least one byte.
        const auto d = unicode::next_code_point(bytes, pos);
        if (d.valid) {
            if (bytes[pos] == '\r') {
                out += '\n';
                // The line feed of a "\r\n" pair is passed here and the "\r" itself by the step at
                // the end of the loop, so "a\r\nb" gives "a\nb" with a single break.
                if (pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ++pos;
            } else {
                out.append(bytes.substr(pos, d.length));
            }
        } else if (replace) {
            unicode::append_utf8(out, 0xFFFD);
        }
        pos += d.length;
    }
    return out;
}

// The error_code form does not throw on a file system error; such a path simply counts as absent.
bool file_exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
}

// The place of a value becomes its key: with no prefix, {"a":{"b":[{"c":1}]}} gives "a.b[0].c" =
// 1. Empty objects and lists leave no trace, and two values that arrive at the same path keep the
// later one.
void flatten_into(Record& out, const Record& data, const std::string& prefix, int depth) {
    // Deeper levels are dropped without an error, which bounds the recursion on hostile nesting.
    if (depth > MAX_XML_DEPTH) return;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
            if (it->is_object() || it->is_array()) flatten_into(out, *it, path, depth + 1);
            else out[path] = *it;
        }
    } else if (data.is_array()) {
        for (std::size_t i = 0; i < data.size(); ++i)
            flatten_into(out, data[i], prefix + "[" + std::to_string(i) + "]", depth + 1);
    } else {
        // Items of a list and a bare top-level value end up here. A top-level value has no path,
        // so it needs a key of its own.
        out[prefix.empty() ? "wartość" : prefix] = data;
    }
}

// Dashes and underscores go and ASCII capitals are lowered, so "KSeF-Number" and "ksef_number"
// both become "ksefnumber".
std::string normalized_key(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '-' || c == '_') continue;
        out += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    return out;
}

bool wanted_key(const std::string& key) {
    // These names are compared with a normalized key, so a new entry must be in lower case without
    // dashes or underscores or it can never match.
    static const char* names[] = {"ksefnumber", "invoicenumberksef", "ksefid",
                                  "ksefidentifier", "numerksef", "ksefdocumentnumber"};
    const std::string n = normalized_key(key);
    for (const char* name : names)
        if (n == name) return true;
    return false;
}

// An object's own keys are tried before its children, so {"a":{"ksefNumber":"X"},"ksefNumber":"Y"}
// gives "Y". Among the children the first branch with a match wins, however deep the match lies in
// it.
std::optional<std::string> find_value_recursive(const Record& data, int depth) {
    if (depth > MAX_XML_DEPTH) return std::nullopt;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            // A number, null or container under a wanted key is not taken as the value, but the
            // second loop still searches inside a container.
            if (!wanted_key(it.key()) || !it->is_string()) continue;
            const std::string t = unicode::trim(it->get<std::string>());
            if (!t.empty()) return t;
        }
        for (auto it = data.begin(); it != data.end(); ++it)
            if (auto found = find_value_recursive(*it, depth + 1)) return found;
    } else if (data.is_array()) {
        for (const auto& item : data)
            if (auto found = find_value_recursive(item, depth + 1)) return found;
    }
    return std::nullopt;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_icase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(hay[i + j]) == lower(needle[j])) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// The text of the first tag naming a KSeF number: "<...name...>text</".
std::optional<std::string> tag_pattern(std::string_view text) {
    static const char* names[] = {"NumerKSeF", "KsefNumber", "KSeFNumber", "KsefIdentifier", "KsefId"};
    // Each "<" is tried as the start of a tag. The name is searched for anywhere up to the ">", so
    // a namespace prefix or attributes do not hide it.
    for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
        const std::size_t close = text.find('>', open + 1);
        // With no ">" left, no later tag can be complete either, so the search ends.
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = text.substr(open + 1, close - open - 1);
        // A stray "<" spoils this candidate but not the next: in "<a <NumerKSeF>" the second "<"
        // is tried on its own.
        if (tag.find('<') != std::string_view::npos) continue;
        bool named = false;
        for (const char* n : names) named = named || contains_icase(tag, n);
        if (!named) continue;
        const std::size_t next = text.find('<', close + 1);
        if (next == std::string_view::npos || next == close + 1) continue;
        // The text must run straight into a closing tag. An element whose text is followed by a
        // child element is passed over.
        if (next + 1 < text.size() && text[next + 1] == '/')
            return unicode::trim(text.substr(close + 1, next - close - 1));
    }
    return std::nullopt;
}

// The value of a JSON-style pair "ksefNumber": "value" (any letter case).
std::optional<std::string> pair_pattern(std::string_view text) {
    static const char* names[] = {"ksefNumber", "numerKSeF", "ksefId"};
    for (std::size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
        for (const char* name : names) {
            const std::string_view n(name);
            // This bound makes the read of the character after the name valid.
            if (q + 1 + n.size() >= text.size()) continue;
            // Both sides have the same length, so contains_icase acts as an equality test that
            // ignores case. With the closing quote required as well, a longer key such as
            // "ksefIdentifier" does not match "ksefId".
            if (!contains_icase(text.substr(q + 1, n.size()), n) || text[q + 1 + n.size()] != '"') continue;
            // p is the index just past the key's closing quote: with q = 0 and the six letters of
            // ksefId the quote is at 7 and p is 8.
            std::size_t p = q + 2 + n.size();
            auto skip_blank = [&] {
                while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r' ||
                                           text[p] == '\f' || text[p] == '\v'))
                    ++p;
            };
            skip_blank();
            if (p >= text.size() || text[p] != ':') continue;
            ++p;
            skip_blank();
            if (p >= text.size() || text[p] != '"') continue;
            const std::size_t end = text.find('"', p + 1);
            if (end == std::string_view::npos || end == p + 1) continue;
            return unicode::trim(text.substr(p + 1, end - p - 1));
        }
    }
    return std::nullopt;
}

// Strings are shown without JSON quotes and booleans as words; numbers and the rest take their
// JSON form.
std::string value_text(const Record& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

}  // namespace

Record flatten_json(const Record& data, const std::string& prefix) {
    Record out = Record::object();
    flatten_into(out, data, prefix, 0);
    return out;
}

// A missing file gives an empty record. JSON comes back flattened, without the "plik" entry; all
// other text is read as XML and carries its path under "plik".
Record parse_upo(const std::filesystem::path& path) {
    Record out = Record::object();
    if (!file_exists(path)) return out;
    const std::string text = decode_text(xml::read_regular_file(path), true);
    // Text that starts with a byte order mark skips the JSON attempt and goes straight to the XML
    // parser.
    if (!(text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)) {
        const Record parsed = try_parse_json(text);
        if (!parsed.is_discarded()) return flatten_json(parsed);
    }
    // Set before parsing, so the path is there even when the XML cannot be read. An element with
    // the same name cannot replace it, because the loop below keeps the first value of a name.
    out["plik"] = path.string();
    try {
        const xml::Document doc = xml::parse_memory(text, path.string());
        // An explicit stack of nodes and depths replaces recursion, so a deep document does not
        // use up the call stack.
        std::vector<std::pair<const xmlNode*, int>> stack{{doc.root(), 0}};
        while (!stack.empty()) {
            auto [node, depth] = stack.back();
            stack.pop_back();
            const std::string name(xml::local_name(node));
            const std::string own = unicode::trim(xml::own_text_raw(node));
            // The record is flat, so elements with the same local name compete and the first in
            // document order stays: <A>1</A><A>2</A> leaves "1".
            if (!own.empty() && !out.contains(name)) out[name] = own;
            // An element at the limit is still recorded, but its children are not visited.
            if (depth >= MAX_XML_DEPTH) continue;
            std::vector<xmlNode*> children = xml::child_elements(node);
            // The stack hands out the last item first, so children go in backwards to come out in
            // document order. The first-value rule above depends on that order.
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, depth + 1});
        }
    } catch (const xml::ParseError&) {
        // Text that is neither JSON nor XML is kept as an excerpt, so the reader still sees what
        // the file holds.
        out["treść"] = unicode::slice(text, 0, 2000);
    }
    return out;
}

std::string upo_to_plain_text(const std::filesystem::path& path, const Record& invoice) {
    const Record record = parse_upo(path);
    const bool has_invoice = invoice.is_object() && !invoice.empty();
    std::vector<std::string> lines;
    // Without an invoice number the title would end in a blank, which the trim removes.
    lines.push_back(unicode::trim("UPO dla faktury " + (has_invoice ? text_of(invoice, "invoice_number") : "")));
    lines.push_back(std::string(86, '='));
    if (has_invoice) {
        auto field = [&](const char* key) {
            const std::string t = text_of(invoice, key);
            return t.empty() ? std::string("-") : t;
        };
        lines.push_back("Status lokalny: " + field("status"));
        lines.push_back("Sesja KSeF: " + field("ksef_session_reference"));
        lines.push_back("Referencja faktury: " + field("ksef_reference"));
        lines.push_back("Numer KSeF: " + field("ksef_number"));
        lines.push_back("Plik UPO: " + field("upo_path"));
        lines.push_back("");
    }
    for (auto it = record.begin(); it != record.end(); ++it) {
        // Values with nothing to show get no line, unlike the invoice fields above, which print
        // "-".
        if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
        lines.push_back(it.key() + ": " + value_text(*it));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

// A file that cannot be found or read gives no number and no exception, so ksef_qr_label can fall
// back to its offline caption.
std::optional<std::string> extract_ksef_number_from_upo(const std::string& upo_path) {
    if (upo_path.empty()) return std::nullopt;
    std::string text;
    try {
        if (!file_exists(upo_path)) return std::nullopt;
        // Invalid bytes are dropped here and not replaced, so a stray byte does not leave U+FFFD
        // inside the number.
        text = decode_text(xml::read_regular_file(upo_path), false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // JSON without a wanted key is not the end: the patterns below then search the same text, and
    // can find a tag held inside a JSON string.
    const Record parsed = try_parse_json(text);
    if (!parsed.is_discarded()) {
        if (auto found = find_value_recursive(parsed, 0); found && !found->empty()) return found;
    }
    if (auto found = tag_pattern(text)) return found;
    if (auto found = pair_pattern(text)) return found;
    return std::nullopt;
}

}  // namespace velk::reporting
