#pragma once
// The invoice register: invoice files taken in, their rows in `invoices` and the action log
// `ksef_logs`, always limited to the active company.
#include "common/json_text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk {

class InvoiceService {
public:
    // Status filters of the invoice list: name → SQL condition on a row of `invoices`.
    static const std::vector<std::pair<std::string, std::string>>& STATUS_FILTERS();

    // SQL expression of a row's document key, by which the page summary groups rows:
    // "k:" + KSeF number, else "n:" + branch + ":" + invoice number, else "id:" + id
    // (numbers without surrounding blanks and upper-cased, branch lower-cased).
    static const std::string& document_key_sql();

    // Stores a copy of the file under invoices/<32 hex>/<name>, reads its number, branch and
    // seller NIP, checks the seller NIP against the active company and (when `validate`) the
    // FA(3) schema, and inserts the row with its "upload_xml" log row in one transaction.
    Record save_uploaded_xml(const std::string& filename, const std::string& content, bool validate = true,
                             const std::string& branch = "nierozpoznany");

    // The active company's invoice (after reconciliation); ValueError "Nie znaleziono faktury".
    Record get_invoice(long long invoice_id);
    std::vector<Record> list_invoices();

    struct PageQuery {
        std::optional<std::string> branch;
        std::string search;
        std::string status_filter = "all";
        Record limit = 200;   // a whole number (or its text); clamped to 20..5000
        Record offset = 0;    // a whole number (or its text); at least 0
        std::optional<long long> company_id;
        std::string date_from;  // YYYY-MM-DD (UTC creation date)
        std::string date_to;
    };
    // {"summary": {"documents", "sent", "upo"}, "items", "total", "limit", "offset"}.
    Record list_invoice_page(const PageQuery& query);
    Record list_invoice_page() { return list_invoice_page(PageQuery{}); }

    std::vector<Record> list_processable_invoices();
    // "Faktury przyjęte przez KSeF, które nie mają potwierdzonego zapisu QS."
    std::vector<Record> list_invoices_missing_qs(const std::string& branch = "", const Record& limit = 25);

    // Writes only the allowed columns of `fields` (an object, in its order) to the active
    // company's invoice; another company's or a missing invoice is left unchanged and
    // ValueError "Nie znaleziono faktury" is raised.
    Record update_invoice(long long invoice_id, const Record& fields);

    // One action-log row. Payload: null, a text kept as it is, or JSON with non-ASCII kept.
    void log(std::optional<long long> invoice_id, const std::string& action,
             const std::optional<std::string>& status = std::nullopt, const Record& payload = nullptr);
};

// Whole number from a value as a dynamic language's int() reads it; ValueError otherwise.
long long whole_number(const Record& value, const std::string& what);

}  // namespace velk
