// FA(3) reading for the documents: local-name look-ups, the flat invoice view and amounts.
#include "app/documents/reporting.hpp"

#include "app/register/document_display.hpp"
#include "common/decimal.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"

#include <algorithm>
#include <cmath>

namespace velk::reporting {

namespace {

// Visits `node` and its descendant elements in document order, up to MAX_XML_DEPTH levels;
// stops when `visit` returns true.
template <class Visit>
bool walk(const xmlNode* node, Visit&& visit, int depth = 0) {
    // The root counts as depth 0, so elements down to depth 256 are visited and anything nested
    // deeper is skipped without an error. The limit keeps the recursion from exhausting the stack.
    // A null or non-element node gives false, which lets the look-ups accept null.
    if (!node || node->type != XML_ELEMENT_NODE || depth > MAX_XML_DEPTH) return false;
    if (visit(node)) return true;
    // A true result travels up through every level of the recursion, so one match ends the whole
    // walk and not just the current branch.
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && walk(c, visit, depth + 1)) return true;
    return false;
}

// The own text: nullopt when there is no character at all, else the trimmed text.
std::optional<std::string> text_if_any(const xmlNode* node) {
    const std::string raw = xml::own_text_raw(node);
    // The test comes before trimming: no text at all gives nullopt and the caller searches on,
    // while "  " gives an engaged empty string, which counts as an answer.
    if (raw.empty()) return std::nullopt;
    return unicode::trim(raw);
}

}  // namespace

xmlNode* find_first(const xmlNode* root, std::string_view name) {
    const xmlNode* found = nullptr;
    walk(root, [&](const xmlNode* n) {
        if (xml::local_name(n) != name) return false;
        found = n;
        return true;
    });
    // The tree is only read here; the cast merely gives back the non-const pointer type. The node
    // still belongs to the document, so the pointer is good only as long as the document lives.
    return const_cast<xmlNode*>(found);
}

std::vector<xmlNode*> find_all(const xmlNode* root, std::string_view name) {
    std::vector<xmlNode*> out;
    walk(root, [&](const xmlNode* n) {
        if (xml::local_name(n) == name) out.push_back(const_cast<xmlNode*>(n));
        // Returning false after a match keeps the walk going, so matches nested inside other
        // matches are collected too.
        return false;
    });
    return out;
}

std::string child_text(const xmlNode* elem, std::string_view name) {
    if (!elem) return {};
    // Only direct children are looked at, so a field of the same name deeper in the row is not
    // picked up.
    for (const xmlNode* c = elem->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || xml::local_name(c) != name) continue;
        if (auto t = text_if_any(c)) return *t;
    }
    return {};
}

std::string deep_text(const xmlNode* elem, std::string_view name) {
    std::string result;
    walk(elem, [&](const xmlNode* n) {
        if (xml::local_name(n) != name) return false;
        auto t = text_if_any(n);
        // An element without text does not stop the walk, so a later one of the same name can
        // still supply the value.
        if (!t) return false;
        result = *t;
        return true;
    });
    return result;
}

Party parse_party(const xmlNode* node) {
    Party p;
    if (!node) return p;
    // The deep look-up finds a field whichever sub-element of the party holds it; when a name
    // occurs more than once, the first in document order wins.
    p.name = deep_text(node, "Nazwa");
    p.nip = deep_text(node, "NIP");
    p.address1 = deep_text(node, "AdresL1");
    p.address2 = deep_text(node, "AdresL2");
    p.email = deep_text(node, "Email");
    p.phone = deep_text(node, "Telefon");
    return p;
}

namespace {

// The sum of the buckets present; the first bucket's own text when one of them is no number.
std::string bucket_sum(const xmlNode* section, const std::vector<std::string>& names) {
    // The optional tells "no bucket present" from a sum of zero: the first gives "", the second
    // "0.00".
    std::optional<decimal::Decimal> sum;
    std::string first_text;
    for (const auto& name : names) {
        const std::string text = deep_text(section, name);
        if (text.empty()) continue;
        if (first_text.empty()) first_text = text;
        const auto value = decimal::parse(text);
        // One unreadable bucket drops the whole sum: with "100.00" followed by "abc" the result is
        // "100.00", the first text found, and not a partial total.
        if (!value) return first_text;
        sum = sum ? decimal::add(*sum, *value) : *value;
    }
    if (!sum) return {};
    // Keep the written precision (at least two places) so nothing is rounded before display.
    const int places = std::max(2, -sum->exponent);
    return decimal::to_fixed(*sum, places);
}

const std::vector<std::string>& net_buckets() {
    // Each name is written out because the look-up compares whole local names: "P_13_6" would not
    // find P_13_6_1.
    static const std::vector<std::string> names = {"P_13_1",   "P_13_2",   "P_13_3", "P_13_4", "P_13_5",
                                                   "P_13_6_1", "P_13_6_2", "P_13_6_3", "P_13_7", "P_13_8",
                                                   "P_13_9",   "P_13_10",  "P_13_11"};
    return names;
}

const std::vector<std::string>& vat_buckets() {
    static const std::vector<std::string> names = {"P_14_1", "P_14_2", "P_14_3", "P_14_4", "P_14_5"};
    return names;
}

const std::vector<std::string>& vat_pln_buckets() {
    // Kept apart from the plain P_14 names, so amounts in złoty are never added to amounts in the
    // invoice currency.
    static const std::vector<std::string> names = {"P_14_1W", "P_14_2W", "P_14_3W", "P_14_4W"};
    return names;
}

}  // namespace

InvoiceView parse_invoice_document(const xmlNode* root) {
    InvoiceView v;
    const xmlNode* section = find_first(root, "Fa");
    // With no Fa element, or one without child elements, the fields are looked up in the whole
    // document, so a file of another shape still yields what it has.
    if (!section || xml::child_elements(section).empty()) section = root;
    v.number = deep_text(section, "P_2");
    v.issue_date = deep_text(section, "P_1");
    v.sale_date = deep_text(section, "P_6");
    v.place = deep_text(section, "P_1M");
    v.currency = deep_text(section, "KodWaluty");
    // The assignment above overwrote the "PLN" default of the struct, so it has to be set again
    // when the file names no currency.
    if (v.currency.empty()) v.currency = "PLN";
    v.net_total = bucket_sum(section, net_buckets());
    v.vat_total = bucket_sum(section, vat_buckets());
    v.gross_total = deep_text(section, "P_15");
    v.payment_due = deep_text(section, "Termin");
    v.payment_method = deep_text(section, "FormaPlatnosci");
    v.bank_account = deep_text(section, "NrRB");
    v.vat_total_pln = bucket_sum(section, vat_pln_buckets());
    v.split_payment = deep_text(section, "P_18A") == "1";
    v.document = document_display::metadata(root);
    v.seller = parse_party(find_first(root, "Podmiot1"));
    v.buyer = parse_party(find_first(root, "Podmiot2"));
    std::vector<std::string> line_rates;
    // Rows are gathered from the whole document, not just the section, and keep document order,
    // which is the order the PDF prints them in.
    for (const xmlNode* row : find_all(root, "FaWiersz")) {
        InvoiceLine l;
        l.nr = child_text(row, "NrWierszaFa");
        l.name = child_text(row, "P_7");
        l.code = child_text(row, "UU_ID");
        l.unit = child_text(row, "P_8A");
        l.qty = child_text(row, "P_8B");
        l.price = child_text(row, "P_9A");
        l.net = child_text(row, "P_11");
        l.vat = child_text(row, "P_11Vat");
        l.rate = child_text(row, "P_12");
        l.exchange_rate = child_text(row, "KursWaluty");
        l.before_correction = child_text(row, "StanPrzed") == "1";
        // Rates are compared as text and kept in the order first seen, so "4.3" and "4.30" count
        // as two different rates.
        if (!l.exchange_rate.empty() &&
            std::find(line_rates.begin(), line_rates.end(), l.exchange_rate) == line_rates.end())
            line_rates.push_back(l.exchange_rate);
        v.lines.push_back(std::move(l));
    }
    v.exchange_rate = deep_text(section, "KursWalutyZ");
    // The rate of the whole invoice takes precedence; the rates of the lines are used only without
    // it. Lines with 4.30, 4.35 and 4.30 give "4.30, 4.35".
    if (v.exchange_rate.empty()) {
        for (const auto& rate : line_rates) v.exchange_rate += (v.exchange_rate.empty() ? "" : ", ") + rate;
    }
    return v;
}

// The object test guards the key look-up: a view whose record was never filled counts as an
// ordinary invoice.
bool InvoiceView::is_correction() const { return document.is_object() && document.value("correction", false); }

std::vector<std::string> correction_lines(const InvoiceView& view) {
    return document_display::correction_lines(view.document.is_object() ? view.document
                                                                         : document_display::default_metadata());
}

InvoiceView parse_invoice_xml(const std::filesystem::path& xml_path) {
    // The document owns the tree and is freed on return; the view holds its own strings, so
    // nothing in it points back into the tree.
    const xml::Document doc = xml::parse_file(xml_path);
    return parse_invoice_document(doc.root());
}

std::string money(std::string_view value) {
    if (value.empty()) return "-";
    std::string text(value);
    for (char& c : text)
        if (c == ',') c = '.';
    // Parsing works on the copy with points, so the caller's text can be returned untouched when
    // it is no number: "1,5" becomes "1,50", but "1,234.50" has two marks after the swap and comes
    // back as written.
    const auto number = decimal::parse(text);
    if (!number) return std::string(value);
    const std::string fixed = decimal::to_fixed(*number, 2);  // "-1234567.50"
    // The sign is taken off before grouping; counted as a digit place it would turn "-123,00" into
    // "- 123,00".
    const bool negative = fixed[0] == '-';
    const std::string body = negative ? fixed.substr(1) : fixed;
    const auto dot = body.find('.');
    const std::string whole = body.substr(0, dot);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A space goes in wherever the digits left are a multiple of three: "1234567" has six left
        // at index 1 and three at index 4, giving "1 234 567".
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ' ';
        grouped += whole[i];
    }
    return (negative ? "-" : "") + grouped + "," + body.substr(dot + 1);
}

std::string money(const Record& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return money(value.get<std::string>());
    // Integers go through their own text and not through a double, so large values keep all their
    // digits.
    if (value.is_number_integer() || value.is_number_unsigned()) return money(value.dump());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A value that is not finite has no decimal form, so its JSON text is returned without
        // formatting.
        if (!std::isfinite(d)) return value.dump();
        return money(value.dump());  // the shortest text that reads back to the same number
    }
    // Booleans, arrays and objects are no amounts and are shown as their JSON text.
    return value.dump();
}

}  // namespace velk::reporting
