#pragma once
// The invoice register: invoice files taken in, their rows in `invoices` and the action log
// `ksef_logs`, always limited to the active company.
#include "app/companies/branch_tools.hpp"
#include "common/json_text.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

// The longest file name an upload keeps (bytes): room is left for the temporary sibling an
// atomic write makes beside it within the file systems' 255.
inline constexpr std::size_t kMaxUploadNameBytes = 200;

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
    // FA(3) schema, and inserts the row with its "upload_xml" log row in one transaction. A name
    // of more than kMaxUploadNameBytes is refused (ValueError) before anything is written; when
    // storing fails, the new folder is removed again.
    Record save_uploaded_xml(const std::string& filename, const std::string& content, bool validate = true,
                             const std::string& branch = kUnrecognisedBranch);

    // The active company's invoice (after reconciliation); ValueError "Nie znaleziono faktury".
    Record get_invoice(long long invoice_id);
    // The same for the company `company_id`, whichever company is active now (the desktop list
    // reads its own company's invoices while a cycle may have made another one active).
    Record get_invoice(long long invoice_id, long long company_id);
    std::vector<Record> list_invoices();
    // The invoices of company `company_id` as list_invoices gives them, written as one JSON array
    // (compact) through `write` in pieces of about 64 KiB, row by row as the database reads them,
    // so memory stays flat whatever the register's size. Stops when `write` returns false; true
    // when the whole array was written.
    static bool write_invoices(long long company_id, const std::function<bool(std::string_view)>& write);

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

    // The active company's invoices still to be finished: status "validated", "auth_ok",
    // "session_opened", "sent" or "accepted", or being sent when their send stopped
    // (send_in_doubt); oldest first.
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
    // The action log of one invoice, oldest first: action, status, payload (JSON text), created_at.
    static std::vector<Record> list_logs(long long invoice_id);

    // ---------------------------------------------------------------- the sending automation's facts
    // Each is one statement (or one transaction) on one connection, for the company whose id is
    // given; `branch` is compared as given (already normalised by the caller), "" for every
    // branch. None of the reads writes.

    // Invoices KSeF took (a reference and a session exist) without a final answer here: left
    // "sent" or "error" without a KSeF number, and (`with_missing_upo`) accepted invoices with a
    // KSeF number and no UPO; also invoices being sent when their send stopped (send_in_doubt);
    // never those with a duplicate answer. Those with the fewest failed
    // recoveries go first, then by id.
    std::vector<Record> list_sent_without_final_answer(long long company_id, const std::string& branch,
                                                       bool with_missing_upo, int limit);
    // Invoices without a KSeF number or without a UPO that hold a duplicate answer (invoice_status
    // 440), each with its latest such answer's payload as "duplicate_payload"; by id.
    std::vector<Record> list_with_duplicate_answer(long long company_id, const std::string& branch, int limit);
    // Invoices with a KSeF number whose register write is not confirmed, leaving out those marked
    // as never writable; by id.
    std::vector<Record> list_without_register_write(long long company_id, const std::string& branch, int limit);
    // The company's latest rows (id, xml_path, ksef_reference, branch, status, send_in_doubt: 1
    // when the invoice is being sent, see send_in_doubt), newest first.
    std::vector<Record> list_recent_files(long long company_id, int limit);

    // The row KSeF already accepted for the same document in `environment` (duplicate safety's
    // prior_accepted on a connection of its own); none when there is none.
    std::optional<Record> find_prior_accepted(const Record& invoice, const std::string& environment);
    // Records KSeF's invoicing time of an invoice unless one is kept already.
    void record_invoicing_date(long long invoice_id, const std::string& invoicing_date);
    // The invoice went to KSeF under `invoice_reference`: status "sent", the reference, the
    // sending time, no error. ValueError "Nie znaleziono faktury" for no such invoice.
    void mark_sent(long long company_id, long long invoice_id, const std::string& invoice_reference);
    // An invoice recorded as being sent (its newest "send_invoice" row has status "sending") that
    // has no KSeF reference: its POST may have reached KSeF unanswered. The payload of that row
    // ({"sessionReferenceNumber", "invoiceHash"}; an empty object when it does not read), none
    // otherwise.
    std::optional<Record> send_in_doubt(long long company_id, long long invoice_id);
    // Removes an attempt that never reached KSeF (no KSeF reference, not being sent) with its log
    // rows, in one transaction; an invoice KSeF holds or may hold, another company's or a missing
    // one is left. True when removed.
    bool discard_unsent_attempt(long long company_id, long long invoice_id);
};

// Whole number from a value as a dynamic language's int() reads it; ValueError otherwise.
long long whole_number(const Record& value, const std::string& what);

}  // namespace velk

