/*
 * Parses invoice XML, validates it against a schema compiled with libxml2 and reads two fields
 * from it by XPath. Validation goes through compile_schema, which hands out a cached schema while
 * the stamps of the files behind it still match, and otherwise compiles it again with a resolver
 * that serves requests from the main schema's folder. The cache is shared between calls and
 * guarded by g_cache_mutex; its schemas are held by shared pointers, so a running validation keeps
 * its own even if the cache is cleared meanwhile. Parse, compile and validation failures become
 * XmlValidationError, and the message prefix tells which stage failed.
 */
#include "app/register/xml_tools.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.hpp"
#include "platform/fs.hpp"

#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velk {
namespace stdfs = std::filesystem;

namespace {

// ---------------------------------------------------------------- Unicode helpers
template <typename Keep>
std::string filter_code_points(const std::string& s, Keep keep) {
    // U8_NEXT moves i past one code point and gives a negative c for ill-formed bytes, which are
    // dropped. Kept characters are copied as their original bytes: "PL 12-3" filtered by
    // is_unicode_digit gives "123".
    std::string out;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && keep(c)) out.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    return out;
}

std::string unicode_strip(const std::string& s) {
    const int32_t n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t begin = 0;
    // begin moves on only once the character is known to be white space, so ill-formed bytes stop
    // the trim and stay in the result.
    while (begin < n) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = n;
    // The backward walk is bounded by begin: a string of nothing but white space ends with end ==
    // begin and gives an empty string.
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// U_NT_DIGIT adds characters such as superscript two to the decimal digits; a fraction such as ½
// is numeric but not a digit, and is refused.
bool is_unicode_digit(UChar32 c) {
    int type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

// Path part of a URL (scheme, host, query and fragment dropped).
std::string url_path(const std::string& url) {
    std::string rest = url;
    // Query and fragment go first, so that a ':' or '/' inside them is not taken for a scheme or a
    // path separator.
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest.resize(cut);
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon > 1) {
        bool scheme = true;
        for (size_t i = 0; i < colon; ++i) {
            char c = rest[i];
            bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                      (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
            if (!ok) scheme = false;
        }
        if (scheme) {
            rest = rest.substr(colon + 1);
            if (rest.rfind("//", 0) == 0) {
                size_t slash = rest.find('/', 2);
                rest = slash == std::string::npos ? std::string() : rest.substr(slash);
            }
        }
    }
    return rest;
}

// ---------------------------------------------------------------- compiled-schema cache
// A schema file and its stamp when it was compiled.
struct FileStamp {
    std::string path;
    platform::FileStamp stamp;
    bool operator==(const FileStamp& other) const { return path == other.path && stamp == other.stamp; }
};

FileStamp stamp_of(const std::string& path) { return {path, platform::file_stamp(path)}; }

// The destructor body runs before the members are destroyed, so the schema is freed while the tree
// it refers to still exists. Copying is disabled because two copies would free the same pointer.
struct CompiledSchema {
    xml::Document doc;  // the main schema's tree; the compiled schema refers to it
    xmlSchemaPtr schema = nullptr;
    CompiledSchema() = default;
    CompiledSchema(const CompiledSchema&) = delete;
    CompiledSchema& operator=(const CompiledSchema&) = delete;
    ~CompiledSchema() {
        if (schema != nullptr) xmlSchemaFree(schema);
    }
};

struct CacheEntry {
    std::vector<FileStamp> stamps;
    std::shared_ptr<const CompiledSchema> compiled;
};

std::mutex g_cache_mutex;
// Callers must hold g_cache_mutex for as long as they use the returned map.
std::map<std::string, CacheEntry>& cache() {
    static std::map<std::string, CacheEntry> entries;
    return entries;
}

// Stamps are taken afresh on each lookup, so one changed, added or removed file is enough to make
// the entry stale.
bool stamps_current(const std::vector<FileStamp>& stamps) {
    for (const FileStamp& s : stamps) {
        if (!(stamp_of(s.path) == s)) return false;
    }
    return true;
}

// Prefers the first entry of error level, so that an earlier warning does not hide the real cause;
// empty when nothing was collected.
std::string first_error_text(const std::vector<xml::ErrorEntry>& entries) {
    for (const auto& e : entries) {
        if (e.level >= XML_ERR_ERROR) return e.render();
    }
    if (!entries.empty()) return entries.front().render();
    return {};
}

std::shared_ptr<const CompiledSchema> compile_schema(const std::string& xsd_path) {
    // The normalised absolute path makes "schemas/a.xsd" and "schemas/../schemas/a.xsd" share one
    // entry.
    const std::string cache_key = stdfs::absolute(xsd_path).lexically_normal().string();
    {
        // The lock covers the lookup and the later store but not the compilation. Two threads may
        // therefore compile the same schema at once, and the later store replaces the earlier one.
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        auto it = cache().find(cache_key);
        if (it != cache().end() && stamps_current(it->second.stamps)) return it->second.compiled;
    }

    std::vector<FileStamp> stamps;
    // Stamped before the file is read: a change made during compilation leaves an outdated stamp
    // here, and the next lookup compiles again.
    stamps.push_back(stamp_of(cache_key));
    LocalSchemaResolver resolver(stdfs::path(cache_key).parent_path());
    // The callback refers to stamps and resolver, so the scope is declared after them and
    // destroyed before them.
    xml::ResolverScope scope([&](const std::string& url) -> std::optional<stdfs::path> {
        std::optional<stdfs::path> local = resolver.resolve(url);
        std::string name;
        if (local) {
            stamps.push_back(stamp_of(local->string()));
        } else {
            // Record what was looked for, so that a file appearing later invalidates the result.
            std::string path = text::percent_decode(url_path(url));
            size_t sep = path.find_last_of("/\\");
            std::string last = sep == std::string::npos ? path : path.substr(sep + 1);
            if (!last.empty()) stamps.push_back(stamp_of((resolver.schema_dir() / last).string()));
            // A request without "://" can itself be a file path, so that path is watched as well.
            if (url.find("://") == std::string::npos) stamps.push_back(stamp_of(url));
        }
        return local;
    });

    auto compiled = std::make_shared<CompiledSchema>();
    std::string content;
    try {
        content = xml::read_regular_file(cache_key);
    } catch (const Error& e) {
        throw XmlValidationError(std::string("Niepoprawny plik XSD: ") + e.what());
    }
    try {
        compiled->doc = xml::parse_memory(content, cache_key);
    } catch (const xml::ParseError& e) {
        throw XmlValidationError("Niepoprawny plik XSD: " + e.description());
    }

    xml::ErrorCollector errors;
    xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(compiled->doc.get());
    if (pctxt == nullptr) throw XmlValidationError("Niepoprawny plik XSD: brak pamięci");
    xmlSchemaSetParserStructuredErrors(pctxt, [](void* ctx, xmlErrorPtr err) { xml::ErrorCollector::handle(ctx, err); },
                                       &errors);
    compiled->schema = xmlSchemaParse(pctxt);
    // Freed before the result is checked, so that the failure path releases the context too.
    xmlSchemaFreeParserCtxt(pctxt);
    if (compiled->schema == nullptr) {
        std::string text = first_error_text(errors.entries);
        if (text.empty()) text = "WXS schema " + xsd_path + " failed to compile";
        throw XmlValidationError("Niepoprawny plik XSD: " + text);
    }

    // A schema that fails to compile never gets here, so it is compiled again on the next call.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    cache()[cache_key] = CacheEntry{std::move(stamps), compiled};
    return compiled;
}

}  // namespace

// ---------------------------------------------------------------- resolver
LocalSchemaResolver::LocalSchemaResolver(const stdfs::path& schema_dir) {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(schema_dir, ec);
    if (ec) absolute = schema_dir;
    stdfs::path canonical = stdfs::weakly_canonical(absolute, ec);
    schema_dir_ = ec ? absolute : canonical;
}

std::optional<stdfs::path> LocalSchemaResolver::resolve(const std::string& url) const {
    std::string path = text::percent_decode(url_path(url));
    size_t sep = path.find_last_of("/\\");
    std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    stdfs::path candidate = schema_dir_ / name;
    std::error_code ec;
    if (!stdfs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

// ---------------------------------------------------------------- operations
namespace {
void validate_parsed(const xml::Document& doc, const std::string& xsd_path);
}  // namespace

xml::Document parse_xml(const std::string& xml_path) {
    std::string content = xml::read_regular_file(xml_path);
    try {
        return xml::parse_memory(content, xml_path, xml::ParseOptions{.remove_blank_text = true});
    } catch (const xml::ParseError& e) {
        throw XmlValidationError("Niepoprawny XML: " + e.description());
    }
}

void validate_against_xsd(const std::string& xml_path, const std::string& xsd_path) {
    std::error_code ec;
    if (!stdfs::exists(xml_path, ec)) throw XmlValidationError("Nie znaleziono XML: " + xml_path);
    if (!stdfs::exists(xsd_path, ec)) {
        throw XmlValidationError("Brak pliku XSD: " + xsd_path +
                                 ". Dodaj schemat FA(3) do katalogu schemas/ albo zmień FA3_XSD_PATH.");
    }
    xml::Document doc = parse_xml(xml_path);
    validate_parsed(doc, xsd_path);
}

// The path is used only for the existence check and its message; the content validated is that of
// doc.
void validate_against_xsd(const xml::Document& doc, const std::string& xml_path, const std::string& xsd_path) {
    std::error_code ec;
    if (!stdfs::exists(xml_path, ec)) throw XmlValidationError("Nie znaleziono XML: " + xml_path);
    if (!stdfs::exists(xsd_path, ec)) {
        throw XmlValidationError("Brak pliku XSD: " + xsd_path +
                                 ". Dodaj schemat FA(3) do katalogu schemas/ albo zmień FA3_XSD_PATH.");
    }
    validate_parsed(doc, xsd_path);
}

namespace {

void validate_parsed(const xml::Document& doc, const std::string& xsd_path) {
    std::shared_ptr<const CompiledSchema> compiled = compile_schema(xsd_path);

    xml::ErrorCollector errors;
    xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt(compiled->schema);
    if (vctxt == nullptr) throw XmlValidationError("XML niezgodny ze schematem: brak pamięci");
    xmlSchemaSetValidStructuredErrors(vctxt, [](void* ctx, xmlErrorPtr err) { xml::ErrorCollector::handle(ctx, err); },
                                      &errors);
    // Zero means valid, a positive value means the document breaks the schema, and a negative one
    // is an internal failure, which may leave no entries to report.
    int rc = xmlSchemaValidateDoc(vctxt, doc.get());
    xmlSchemaFreeValidCtxt(vctxt);
    if (rc == 0) return;
    std::string joined;
    for (size_t i = 0; i < errors.entries.size(); ++i) {
        if (i > 0) joined += "; ";
        joined += errors.entries[i].render();
    }
    if (errors.entries.empty()) joined = "internal validation error " + std::to_string(rc);
    throw XmlValidationError("XML niezgodny ze schematem: " + joined);
}

}  // namespace

std::optional<std::string> try_extract_invoice_number(const std::string& xml_path) {
    return try_extract_invoice_number(parse_xml(xml_path));
}

std::optional<std::string> try_extract_invoice_number(const xml::Document& doc) {
    // local-name() matches whatever the namespace. An element without text has no text node and
    // gives nothing, while a text node of white space gives an empty string.
    auto nodes = xml::xpath_nodes(doc, "//*[local-name()='P_2']/text()");
    if (nodes.empty()) return std::nullopt;
    return unicode_strip(xml::node_content(nodes.front()));
}

std::optional<std::string> try_extract_seller_nip(const std::string& xml_path) {
    return try_extract_seller_nip(parse_xml(xml_path));
}

std::optional<std::string> try_extract_seller_nip(const xml::Document& doc) {
    auto nodes = xml::xpath_nodes(doc, "//*[local-name()='Podmiot1']//*[local-name()='NIP']/text()");
    if (nodes.empty()) return std::nullopt;
    std::string digits = filter_code_points(xml::node_content(nodes.front()), is_unicode_digit);
    if (digits.empty()) return std::nullopt;
    return digits;
}

void clear_schema_cache() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    cache().clear();
}

}  // namespace velk
