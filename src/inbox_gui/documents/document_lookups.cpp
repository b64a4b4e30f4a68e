/*
 * Looks up text in invoice XML by local element name and turns raw file bytes into text for a
 * window. The look-ups hand over to reporting, so the desktop reads an element just as the engine
 * does. pretty_xml parses the bytes and lets write_node walk the tree, with start_tag, qualified
 * and escaped building the markup. When a step of that throws, it falls back to utf8_text, which
 * needs no parsing.
 */
#include "inbox_gui/documents/document_lookups.hpp"

#include "app/documents/reporting.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"

namespace velk::gui::documents {

// In "{urn:x}P_2" the brace is at index 6, so the cut starts at 7 and gives "P_2".
std::string strip_ns(std::string_view tag) {
    const auto close = tag.find('}');
    return std::string(close == std::string_view::npos ? tag : tag.substr(close + 1));
}

std::string find_text(const xmlNode* root, std::string_view name) { return reporting::deep_text(root, name); }

std::string find_first_child_text(const xmlNode* parent, std::string_view name) {
    return reporting::child_text(parent, name);
}

std::string utf8_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto d = unicode::next_code_point(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.length));
        else unicode::append_utf8(out, 0xFFFD);
        // Invalid sequences are stepped over by their reported length too, so the loop relies on
        // that length being at least 1.
        pos += d.length;
    }
    return out;
}

namespace {

// One pass over the characters, so an "&" written by a replacement is not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string qualified(const xmlNode* node) {
    const std::string name = reinterpret_cast<const char*>(node->name);
    if (node->ns && node->ns->prefix) return reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
    return name;
}

// Leaves the tag open: write_node adds "/>" or ">" once it knows whether there are children.
std::string start_tag(const xmlNode* node) {
    std::string out = "<" + qualified(node);
    // Namespace declarations come first in libxml2's tree; the source writes them first as a rule.
    for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
        out += ns->prefix ? " xmlns:" + std::string(reinterpret_cast<const char*>(ns->prefix)) : std::string(" xmlns");
        out += "=\"" + escaped(ns->href ? reinterpret_cast<const char*>(ns->href) : "") + "\"";
    }
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        std::string name = reinterpret_cast<const char*>(a->name);
        if (a->ns && a->ns->prefix) name = reinterpret_cast<const char*>(a->ns->prefix) + (":" + name);
        // libxml2 allocates this string, so it has to go back through xmlFree. An attribute
        // without content gives null, written as "".
        xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
        out += " " + name + "=\"" + escaped(value ? reinterpret_cast<const char*>(value) : "") + "\"";
        if (value) xmlFree(value);
    }
    return out;
}

// CDATA counts as text and is therefore written escaped, without its CDATA marks.
bool is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

bool shown(const xmlNode* n) {
    return n->type == XML_ELEMENT_NODE || is_text(n) || n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE;
}

// The depth check bounds the recursion. Its error ends in the catch of pretty_xml, so a document
// nested too deeply is shown unindented.
void write_node(std::string& out, const xmlNode* node, int level, int depth) {
    if (depth > reporting::MAX_XML_DEPTH) throw Error("Dokument XML jest zbyt głęboko zagnieżdżony.");
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    if (is_text(node)) {
        out += indent + escaped(xml::node_content(node)) + "\n";
        return;
    }
    if (node->type == XML_COMMENT_NODE) {
        out += indent + "<!--" + xml::node_content(node) + "-->\n";
        return;
    }
    if (node->type == XML_PI_NODE) {
        out += indent + "<?" + reinterpret_cast<const char*>(node->name) + " " + xml::node_content(node) + "?>\n";
        return;
    }
    std::vector<const xmlNode*> children;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (shown(c)) children.push_back(c);
    if (children.empty()) {
        out += indent + start_tag(node) + "/>\n";
    } else if (children.size() == 1 && is_text(children[0])) {
        // A lone text child stays on the line of its tags; mixed content gets a line for each
        // child.
        out += indent + start_tag(node) + ">" + escaped(xml::node_content(children[0])) + "</" + qualified(node) + ">\n";
    } else {
        out += indent + start_tag(node) + ">\n";
        for (const xmlNode* c : children) write_node(out, c, level + 1, depth + 1);
        out += indent + "</" + qualified(node) + ">\n";
    }
}

}  // namespace

std::string pretty_xml(std::string_view content) {
    try {
        const xml::Document doc = xml::parse_memory(content);
        std::string out = "<?xml version=\"1.0\" ?>\n";
        // Comments and processing instructions beside the root are written too. The XML
        // declaration is no node in the tree, hence the fixed first line.
        for (const xmlNode* n = doc.get()->children; n; n = n->next)
            if (shown(n) && !is_text(n)) write_node(out, n, 0, 0);
        return out;
    } catch (...) {
        return utf8_text(content);
    }
}

}  // namespace velk::gui::documents
