// An FA(3) invoice file: the safe parse, number and seller look-ups, the flat view, the amounts
// and the labels the desktop shows.
#include "app/register/document_display.hpp"
#include "app/documents/reporting.hpp"
#include "app/register/xml_tools.hpp"
#include "common/xml.hpp"
#include "fuzz_support.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto path = fuzz::scratch_file("invoice.xml", fuzz::as_text(data, size));
    try {
        // Not well-formed: XmlValidationError, which the callers catch.
        (void)try_extract_invoice_number(path.string());
        (void)try_extract_seller_nip(path.string());
    } catch (const Error&) {
    }
    try {
        xml::Document doc = parse_xml(path.string());
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        if (root) {
            Record info = document_display::metadata(root);
            (void)document_display::correction_lines(info);
            (void)document_display::settlement_lines(root);
            reporting::InvoiceView view = reporting::parse_invoice_document(root);
            for (const auto* amount : {&view.net_total, &view.vat_total, &view.gross_total})
                (void)reporting::money(*amount);
        }
    } catch (const Error&) {
    }
    try {
        (void)reporting::parse_invoice_xml(path);
    } catch (const Error&) {
    }
    document_display::clear_cache();
    (void)document_display::from_file(path);
    return 0;
}
