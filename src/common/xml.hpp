#pragma once
// XML over libxml2: safe parsing (no entity expansion, no DTD loading, no network, the library's
// size limits on), RAII documents, local-name look-ups, XPath helpers, the "own text" of an
// element, structured error entries, and a per-thread resolver that serves external resources
// (schema imports and includes) from local files.
#include "platform/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

namespace velk::xml {

// Initialises libxml2 once per process (thread-safe). Every function below calls it.
void init();

// One problem reported by libxml2, kept with its position and classification.
struct ErrorEntry {
    std::string file;
    int line = 0;
    int column = 0;
    int level = 0;   // xmlErrorLevel
    int domain = 0;  // xmlErrorDomain
    int code = 0;    // xmlParserErrors
    std::string message;  // without the trailing line end

    // "file:line:column:LEVEL:DOMAIN:CODE_NAME: message", the library's full rendering of a problem.
    std::string render() const;
    // "message, line L, column C" (column left out when unknown, line too).
    std::string describe(bool with_column = true) const;
};

std::string level_name(int level);
std::string domain_name(int domain);
std::string code_name(int code);

// A document that is not well-formed (or cannot be parsed). The message says so in Polish with
// the first error's line and the library's text ("Plik XML jest uszkodzony lub niepełny
// (wiersz L: message)"); description() is the library's own description of that error
// ("message, line L, column C"); `entries` holds them all.
class ParseError : public Error {
public:
    ParseError(const std::string& message, std::string description, std::vector<ErrorEntry> entries)
        : Error(message), description_(std::move(description)), entries_(std::move(entries)) {}
    const std::string& description() const { return description_; }
    const std::vector<ErrorEntry>& entries() const { return entries_; }

private:
    std::string description_;
    std::vector<ErrorEntry> entries_;
};

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Owning handle of a parsed document.
class Document {
public:
    Document() = default;
    explicit Document(xmlDoc* doc) : doc_(doc) {}
    xmlDoc* get() const { return doc_.get(); }
    explicit operator bool() const { return static_cast<bool>(doc_); }
    // The root element (never null for a parsed document).
    xmlNode* root() const { return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }

private:
    std::unique_ptr<xmlDoc, DocFree> doc_;
};

struct ParseOptions {
    // Drop white-space-only text between elements (an element whose only content is white space keeps it).
    bool remove_blank_text = false;
};

// Parses bytes. `url` names the document in error entries and is the base of relative references.
// Entities are never expanded, no DTD is loaded, nothing goes to the network, no recovery.
// Throws ParseError.
Document parse_memory(std::string_view content, const std::string& url = {}, ParseOptions options = {});

// Reads and parses a file. A path that cannot be read as a file (missing, a folder, no access)
// throws velk::OSError with the system's text; a file that is not well-formed throws ParseError.
Document parse_file(const std::filesystem::path& path, ParseOptions options = {});

// How many documents parse_memory (and parse_file) have parsed in this process so far.
long long parse_count();

// Reads a whole regular file; a folder or an unreadable path throws velk::OSError.
std::string read_regular_file(const std::filesystem::path& path);

// ---------------------------------------------------------------- tree helpers
// Local name of an element (its name without namespace).
std::string_view local_name(const xmlNode* node);
// Namespace URI of an element, empty when none.
std::string_view namespace_uri(const xmlNode* node);
bool is_element(const xmlNode* node);

// Direct child elements in document order.
std::vector<xmlNode*> child_elements(const xmlNode* node);
// First direct child element with this local name, or null.
xmlNode* first_child(const xmlNode* node, std::string_view name);
// First direct child element with this local name in exactly this namespace (empty: none), or null.
xmlNode* first_child_ns(const xmlNode* node, std::string_view ns, std::string_view name);
// The node itself and its descendants in document order that are elements with this local name.
std::vector<xmlNode*> find_all(const xmlNode* node, std::string_view name);
// The first of find_all, or null.
xmlNode* find_first(const xmlNode* node, std::string_view name);

// Character data of an element before its first child element (text and CDATA, comments and
// processing instructions skipped), exactly as written.
std::string own_text_raw(const xmlNode* node);
// own_text_raw trimmed of surrounding ASCII white space.
std::string own_text(const xmlNode* node);

// Content of a text or CDATA node.
std::string node_content(const xmlNode* node);

// Nodes selected by an XPath expression evaluated on the document (document order).
std::vector<xmlNode*> xpath_nodes(const Document& doc, const std::string& expression);

// ---------------------------------------------------------------- local resolution
// While a ResolverScope lives on a thread, every external resource that libxml2 loads on that
// thread (schema imports and includes, external entities, DTDs) is first offered to `resolve`:
// a returned path is loaded in place of the address; a declined request is loaded from the local
// file system only (never from the network). Scopes nest; the previous one comes back at the end.
class ResolverScope {
public:
    using Resolve = std::function<std::optional<std::filesystem::path>(const std::string& url)>;
    explicit ResolverScope(Resolve resolve);
    ~ResolverScope();
    ResolverScope(const ResolverScope&) = delete;
    ResolverScope& operator=(const ResolverScope&) = delete;

    Resolve resolve;
    ResolverScope* previous = nullptr;
};

// Collects libxml2's structured errors raised on this thread while it lives (parsers' own
// errors, including those of documents loaded internally by other libxml2 modules), and keeps
// them off the standard error stream.
class ErrorCollector {
public:
    ErrorCollector();
    ~ErrorCollector();
    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;

    std::vector<ErrorEntry> entries;
    // Handler usable with the schema APIs' structured error setters (ctx = this).
    static void handle(void* ctx, const xmlError* error);

private:
    void* previous_context_ = nullptr;
    void* previous_handler_ = nullptr;
    void* previous_generic_context_ = nullptr;
    void* previous_generic_handler_ = nullptr;
};

}  // namespace velk::xml
