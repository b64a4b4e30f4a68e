/*
 * Parses XML through libxml2 and reads the resulting trees. init() prepares the library once and
 * installs a process-wide loader, which asks the innermost ResolverScope of the calling thread
 * where an external resource lives. parse_memory runs with an ErrorCollector in place, then either
 * returns an owning Document or turns the collected entries into a ParseError; parse_file only
 * adds reading the bytes. The tree helpers hand out pointers and string views into the tree, so
 * these are usable only while the document lives. ResolverScope and ErrorCollector both save what
 * was active before them and put it back, so they must end in reverse order of creation, on the
 * thread that made them.
 */
#include "common/xml.hpp"
#include "platform/system_error.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xpath.h>

#include "common/fs.hpp"
#include "platform/fs.hpp"

namespace velk::xml {
namespace {

#include "common/xml_error_names.inc"

// The innermost live scope of this thread, or null. libxml2 has one loader for the whole process,
// so this pointer is what lets each thread resolve differently.
thread_local ResolverScope* tl_resolver = nullptr;
xmlExternalEntityLoader g_previous_loader = nullptr;

// Runs whenever libxml2 wants an external resource. With a scope active, a path from `resolve` is
// opened directly; a null address or a declined one falls to the loader without network access.
xmlParserInputPtr local_loader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (ResolverScope* scope = tl_resolver) {
        if (url != nullptr && scope->resolve) {
            std::optional<std::filesystem::path> local = scope->resolve(url);
            if (local) return xmlNewInputFromFile(ctxt, local->string().c_str());
        }
        // Declined: local files only, never the network.
        return xmlNoNetExternalEntityLoader(url, id, ctxt);
    }
    // No scope on this thread: behave as before init(). The pointer is set before this loader is
    // installed, so it is ready at the first call.
    return g_previous_loader(url, id, ctxt);
}

// Swallows the messages libxml2 sends to its generic text channel, which would otherwise be
// printed on standard error.
void silent_generic(void*, const char*, ...) {}

// libxml2 usually ends its messages with a newline; removing it lets describe() go on with ", line
// N" on the same line. A null text becomes an empty string.
std::string trim_line_end(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Comments and processing instructions carry content as well, so this type test is what keeps them
// out of own_text_raw.
bool is_text_like(const xmlNode* n) {
    return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

// Visits the elements named `name` in the subtree of `node`, in document order, until `found`
// returns true.
template <typename Found>
void each_named(const xmlNode* node, std::string_view name, Found found) {
    // Walks without recursion, so deep documents cost no stack. For a node a with children b and
    // c, where b holds d, the order is a, b, d, c: after d the walk climbs to b and takes its
    // sibling c.
    for (const xmlNode* n = node; n != nullptr;) {
        if (n->type == XML_ELEMENT_NODE && local_name(n) == name && found(const_cast<xmlNode*>(n))) return;
        // Only elements are descended into. The children of an entity reference lead to the
        // entity's declaration, whose parent lies outside this subtree, so the climb back could
        // miss `node`.
        if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
            n = n->children;
            continue;
        }
        // Next in document order, not leaving the subtree of `node`.
        while (n != node && n->next == nullptr) n = n->parent;
        // The climb has reached the start again, so the subtree is done. Without this stop the
        // walk would go on to the siblings of `node`.
        if (n == node) break;
        n = n->next;
    }
}

void collect(const xmlNode* node, std::string_view name, std::vector<xmlNode*>& out) {
    each_named(node, name, [&](xmlNode* n) {
        out.push_back(n);
        return false;
    });
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // The built-in schema types are set up lazily by the first schema compiled, without a
        // lock; two threads compiling their first schemas at once would both build the table.
        xmlSchemaInitTypes();
        // The old loader must be saved before the new one is installed, because local_loader falls
        // back on it.
        g_previous_loader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(local_loader);
    });
}

// ---------------------------------------------------------------- errors
std::string level_name(int level) {
    switch (level) {
        case XML_ERR_NONE: return "NONE";
        case XML_ERR_WARNING: return "WARNING";
        case XML_ERR_ERROR: return "ERROR";
        case XML_ERR_FATAL: return "FATAL";
    }
    // A level without a name is shown as its number.
    return std::to_string(level);
}

std::string domain_name(int domain) {
    // The domain is an index into the table. The sign is tested first, since a negative value cast
    // to size_t would become a huge one.
    if (domain >= 0 && static_cast<size_t>(domain) < std::size(kXmlDomainNames)) return kXmlDomainNames[domain];
    return std::to_string(domain);
}

std::string code_name(int code) {
    // Lower-bound binary search, so kXmlErrorNames must stay sorted by ascending code. With codes
    // 1, 4, 9 and a search for 5, mid 1 moves lo to 2, mid 2 moves hi to 2, and entry 2 holds 9,
    // not 5, so the result is the text "5".
    size_t lo = 0, hi = std::size(kXmlErrorNames);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kXmlErrorNames[mid].code < code) lo = mid + 1;
        else hi = mid;
    }
    if (lo < std::size(kXmlErrorNames) && kXmlErrorNames[lo].code == code) return kXmlErrorNames[lo].name;
    return std::to_string(code);
}

std::string ErrorEntry::render() const {
    return (file.empty() ? std::string("<string>") : file) + ":" + std::to_string(line) + ":" +
           std::to_string(column) + ":" + level_name(level) + ":" + domain_name(domain) + ":" + code_name(code) +
           ": " + message;
}

std::string ErrorEntry::describe(bool with_column) const {
    std::string text = message;
    if (line > 0) {
        text += ", line " + std::to_string(line);
        if (with_column) text += ", column " + std::to_string(column);
    }
    return text;
}

void ErrorCollector::handle(void* ctx, const xmlError* error) {
    if (ctx == nullptr || error == nullptr) return;
    auto* self = static_cast<ErrorCollector*>(ctx);
    ErrorEntry e;
    e.file = error->file ? error->file : "";
    e.line = error->line;
    // libxml2 keeps the column of a parser error in int2.
    e.column = error->int2;
    e.level = error->level;
    e.domain = error->domain;
    e.code = error->code;
    e.message = trim_line_end(error->message);
    // The strings were copied, because the xmlError belongs to libxml2 and is overwritten by the
    // next error.
    self->entries.push_back(std::move(e));
}

namespace {
void structured_trampoline(void* ctx, xmlErrorPtr error) { ErrorCollector::handle(ctx, error); }
}  // namespace

// Saves both handler pairs before replacing them, which is what makes nested collectors work.
// libxml2 keeps `this` as the context, so the object must stay at its address until the destructor
// runs; copying is disabled for that reason too.
ErrorCollector::ErrorCollector() {
    init();
    previous_context_ = xmlStructuredErrorContext;
    previous_handler_ = reinterpret_cast<void*>(xmlStructuredError);
    previous_generic_context_ = xmlGenericErrorContext;
    previous_generic_handler_ = reinterpret_cast<void*>(xmlGenericError);
    xmlSetStructuredErrorFunc(this, structured_trampoline);
    xmlSetGenericErrorFunc(nullptr, silent_generic);
}

ErrorCollector::~ErrorCollector() {
    // The handlers were stored as void* and must be cast back to exactly the types they had in the
    // constructor.
    xmlSetStructuredErrorFunc(previous_context_, reinterpret_cast<xmlStructuredErrorFunc>(previous_handler_));
    xmlSetGenericErrorFunc(previous_generic_context_, reinterpret_cast<xmlGenericErrorFunc>(previous_generic_handler_));
}

// ---------------------------------------------------------------- parsing
namespace {
std::atomic<long long> parses{0};
}  // namespace

long long parse_count() { return parses.load(std::memory_order_relaxed); }

Document parse_memory(std::string_view content, const std::string& url, ParseOptions options) {
    init();
    // Counted before parsing, so rejected documents count as well. Relaxed order is enough for a
    // number that guards no other data.
    parses.fetch_add(1, std::memory_order_relaxed);
    // Must exist before the parse starts: it gathers the entries from which the exception below is
    // built.
    ErrorCollector errors;
    // CDATA sections become ordinary text; no NOENT, no DTDLOAD, no HUGE, no RECOVER.
    int flags = XML_PARSE_NONET | XML_PARSE_NOCDATA;
    // Applies while the tree is built, so the dropped blank nodes never exist in it.
    if (options.remove_blank_text) flags |= XML_PARSE_NOBLANKS;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) throw Error("libxml2: brak pamięci");
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, content.data(), static_cast<int>(content.size()),
                                      url.empty() ? nullptr : url.c_str(), nullptr, flags);
    // The flag lives in the context and must be read before the context is freed. The document is
    // separate from the context and survives it.
    bool well_formed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    if (doc != nullptr && well_formed) return Document(doc);
    if (doc != nullptr) xmlFreeDoc(doc);
    const ErrorEntry* first = nullptr;
    // Warnings may come before the real cause, so the first entry of level ERROR or higher is
    // chosen.
    for (const ErrorEntry& e : errors.entries) {
        if (e.level >= XML_ERR_ERROR) {
            first = &e;
            break;
        }
    }
    // A parse can fail without any entry of that level; the fixed text then stands in for the
    // missing description.
    std::string description = first ? first->describe(true) : std::string("Document is empty");
    std::string said = first ? first->message : description;
    if (first && first->line > 0) said = "wiersz " + std::to_string(first->line) + ": " + said;
    throw ParseError("Plik XML jest uszkodzony lub niepełny (" + said + ")", std::move(description), errors.entries);
}

std::string read_regular_file(const std::filesystem::path& path) {
    // Checking first gives a folder its own EISDIR error and a missing path the system's reason,
    // before any reading starts.
    const platform::FileStamp stamp = platform::file_stamp(path);
    if (!stamp.exists) platform::throw_system_error("Nie można odczytać pliku", path, stamp.error);
    if (stamp.directory) platform::throw_system_error("Nie można odczytać pliku", path, EISDIR);
    return velk::fs::read_file(path);
}

Document parse_file(const std::filesystem::path& path, ParseOptions options) {
    std::string content = read_regular_file(path);
    // The path serves as the document's address, so it appears in error entries and relative
    // references start from it.
    return parse_memory(content, path.string(), options);
}

// ---------------------------------------------------------------- tree helpers
std::string_view local_name(const xmlNode* node) {
    // The view points into the node and is not a copy. Text nodes have a name too ("text"), which
    // is why the searches below test the node type before comparing names.
    if (node == nullptr || node->name == nullptr) return {};
    return reinterpret_cast<const char*>(node->name);
}

std::string_view namespace_uri(const xmlNode* node) {
    // An element without a namespace yields an empty view, so an empty `ns` in first_child_ns
    // matches just those elements.
    if (node == nullptr || node->ns == nullptr || node->ns->href == nullptr) return {};
    return reinterpret_cast<const char*>(node->ns->href);
}

bool is_element(const xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

std::vector<xmlNode*> child_elements(const xmlNode* node) {
    std::vector<xmlNode*> out;
    if (node == nullptr) return out;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    }
    return out;
}

xmlNode* first_child(const xmlNode* node, std::string_view name) {
    if (node == nullptr) return nullptr;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && local_name(c) == name) return c;
    }
    return nullptr;
}

xmlNode* first_child_ns(const xmlNode* node, std::string_view ns, std::string_view name) {
    if (node == nullptr) return nullptr;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && local_name(c) == name && namespace_uri(c) == ns) return c;
    }
    return nullptr;
}

std::vector<xmlNode*> find_all(const xmlNode* node, std::string_view name) {
    std::vector<xmlNode*> out;
    if (node != nullptr) collect(node, name, out);
    return out;
}

xmlNode* find_first(const xmlNode* node, std::string_view name) {
    if (node == nullptr) return nullptr;
    xmlNode* first = nullptr;
    each_named(node, name, [&](xmlNode* n) {
        first = n;
        // Returning true ends the walk at the first match, where find_all's callback returns false
        // to see them all.
        return true;
    });
    return first;
}

std::string node_content(const xmlNode* node) {
    if (node == nullptr || node->content == nullptr) return {};
    return reinterpret_cast<const char*>(node->content);
}

std::string own_text_raw(const xmlNode* node) {
    std::string out;
    if (node == nullptr) return out;
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        // Text after the first child element is not the element's own. Text "ab", a comment, text
        // "cd", a child element and text "ef" give "abcd".
        if (c->type == XML_ELEMENT_NODE) break;
        if (is_text_like(c)) out += node_content(c);
    }
    return out;
}

std::string own_text(const xmlNode* node) {
    std::string s = own_text_raw(node);
    // The set is spelled out so that the result does not depend on the C locale, as isspace would.
    // Text made only of blanks gives an empty string.
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::vector<xmlNode*> xpath_nodes(const Document& doc, const std::string& expression) {
    std::vector<xmlNode*> out;
    if (!doc) return out;
    // No namespace prefixes are registered in this context, so expressions have to select
    // namespaced elements through local-name().
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc.get());
    if (ctx == nullptr) throw Error("libxml2: brak pamięci");
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), ctx);
    // An expression that fails, or one that yields a number, string or boolean, gives an empty
    // result and no exception.
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) out.push_back(result->nodesetval->nodeTab[i]);
    }
    // Frees the node set but not the document's nodes it points to, which stay owned by `doc`.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    return out;
}

// ---------------------------------------------------------------- resolution
ResolverScope::ResolverScope(Resolve r) : resolve(std::move(r)) {
    init();
    // The link to the enclosing scope must be taken before this one becomes current. An inner
    // scope hides the outer one completely: a request it declines is not offered to the outer.
    previous = tl_resolver;
    tl_resolver = this;
}

ResolverScope::~ResolverScope() { tl_resolver = previous; }

}  // namespace velk::xml
