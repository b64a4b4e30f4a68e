#include "inbox_gui/invoice_list/invoice_loader.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/register/document_display.hpp"
#include "app/register/invoice_deadlines.hpp"
#include "app/writeback/qs_queue.hpp"
#include "app/register/invoice_register.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/invoice_list/invoice_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace velk::gui {
namespace {

std::string marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

Record page_from_register(const ReportRequest& r) {
    InvoiceService::PageQuery q;
    q.branch = r.branch;
    q.search = r.search;
    q.status_filter = r.status_filter;
    q.limit = r.limit;
    q.offset = r.offset;
    q.company_id = r.company_id;
    q.date_from = r.date_from;
    q.date_to = r.date_to;
    return InvoiceService().list_invoice_page(q);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// SQLite's LIKE '%needle%' and LOWER() = word over ASCII letters (the only ones they fold); LIKE
// reads text up to its first NUL. `needle` and `word` are lower case.
bool like_contains(std::string_view text, std::string_view needle) {
    text = text.substr(0, text.find('\0'));
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}
bool lower_equals(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != word[i]) return false;
    return true;
}

// A journal row (id, invoice_id, action, status, payload, created_at) that the row values can
// depend on: a sending row, a register-write row, or a payload that names KSeF.
bool worth_keeping(const Connection::RowView& row) {
    const std::string_view action = row.text(2);
    if (like_contains(action, "send") || like_contains(action, "invoice")) return true;
    if (row.type(3) != SQLITE_NULL) {
        const std::string_view status = row.text(3);
        if (lower_equals(status, "sent") || lower_equals(status, "accepted") || lower_equals(status, "upo_downloaded"))
            return true;
    }
    if (row.type(2) == SQLITE_TEXT && (action == "qs_dbf_queue" || action == "qs_dbf_queue_retry")) return true;
    return row.type(4) != SQLITE_NULL && like_contains(row.text(4), "ksef");
}

long long number_of(const Record& v) { return v.is_number_integer() ? v.get<long long>() : 0; }

// Queue states of the page's invoices: each branch's queue file named and read once.
class QueueStates {
public:
    QueueStates(const Record& company, const std::vector<Record>& branches) : company_(company), branches_(branches) {}
    std::string state_of(const Record& item) {
        const std::string branch = text_of(item, "branch");
        auto path = queue_path(branch);
        if (!path) return {};
        auto file = files_.find(*path);
        if (file == files_.end()) {
            std::unordered_map<std::string, std::string> states;
            for (const auto& row : QsUpdateQueue(*path)._read_rows()) states[text_of(row, "invoice_id")] = text_of(row, "status");
            file = files_.emplace(*path, std::move(states)).first;
        }
        auto it = file->second.find(text_of(item, "id"));
        return it == file->second.end() ? std::string() : it->second;
    }

private:
    std::optional<std::string> queue_path(const std::string& branch) {
        auto known = paths_.find(branch);
        if (known != paths_.end()) return known->second;
        std::optional<std::string> path;
        // Only an enabled branch of the company has working folders; others are known from the
        // branch list already read, without asking the database again.
        const std::string code = unicode::to_upper(unicode::trim(branch));
        bool configured = false;
        for (const auto& b : branches_)
            if (unicode::to_upper(unicode::trim(text_of(b, "code"))) == code) configured = true;
        if (!configured) {
            paths_.emplace(branch, path);
            return path;
        }
        try {
            std::string text = text_of(branch_data_paths(company_, branch), "qs_queue");
            if (text.size() < 4 || text.compare(text.size() - 4, 4, ".csv") != 0)
                text = (std::filesystem::path(text) / "pending.csv").string();
            path = text;
        } catch (const std::exception&) {
            path.reset();
        }
        paths_.emplace(branch, path);
        return path;
    }
    const Record& company_;
    const std::vector<Record>& branches_;
    std::map<std::string, std::optional<std::string>> paths_;
    std::map<std::string, std::unordered_map<std::string, std::string>> files_;
};

}  // namespace

const std::vector<std::string>& invoice_columns() {
    static const std::vector<std::string> columns{"id",          "branch",     "document_type", "invoice_number", "sent_state",
                                                  "sent_date",   "sent_time",  "status",        "ksef_ok",        "ksef_number",
                                                  "ksef_reference", "upo",     "qs_status",     "error"};
    return columns;
}

InvoicePage load_invoice_page(ReportRequest& request, const Record& company) {
    const long long page_size = request.limit;
    Record page = page_from_register(request);
    const long long total = number_of(page["total"]);
    const long long pages = std::max(1LL, (total + page_size - 1) / page_size);
    if (request.offset != 0 && request.offset >= total) {
        request.offset = (pages - 1) * page_size;
        page = page_from_register(request);
    }
    Record& items = page["items"];
    std::unordered_map<long long, Record*> by_id;
    std::vector<long long> ids;
    for (auto& item : items) {
        item["_logs"] = Record::array();
        long long id = number_of(item["id"]);
        by_id[id] = &item;
        ids.push_back(id);
    }

    std::vector<Record> branches;
    if (!ids.empty()) {
        // Journal rows, one query per run of up to 200 invoices.
        std::unordered_set<long long> beyond;  // invoices with more journal rows than the newest 50
        Connection conn = get_connection();
        for (std::size_t start = 0; start < ids.size(); start += kLogBatch) {
            const std::size_t n = std::min(kLogBatch, ids.size() - start);
            std::vector<Record> params(ids.begin() + static_cast<long>(start), ids.begin() + static_cast<long>(start + n));
            // Of each invoice's 50 newest rows only those the row values can depend on are kept: a
            // sending row, a register-write row, or a payload that names KSeF (every KSeF-number key
            // does); the newest row always. Rows come newest first per invoice, so a row's rank is
            // known as it arrives and only the kept ones are copied.
            long long current = 0;
            int rank = 0;
            Record* logs = nullptr;
            conn.for_each_row_view(
                "SELECT id, invoice_id, action, status, payload, created_at FROM ksef_logs WHERE invoice_id IN (" +
                    marks(n) + ") ORDER BY invoice_id, id DESC",
                params, [&](const Connection::RowView& row) {
                    const long long invoice = row.integer(1);
                    if (!logs || invoice != current) {
                        auto it = by_id.find(invoice);
                        current = invoice;
                        rank = 0;
                        logs = it == by_id.end() ? nullptr : &(*it->second)["_logs"];
                        if (!logs) return;
                    }
                    if (++rank > kLogsPerInvoice) {
                        if (rank == kLogsPerInvoice + 1) beyond.insert(invoice);
                        return;
                    }
                    if (rank != 1 && !worth_keeping(row)) return;
                    logs->push_back(row.record());
                });
        }

        // First sending row. An invoice with no more journal rows than the cap has every sending
        // row in `_logs`, so its first one is found there; only invoices beyond the cap are asked.
        std::vector<long long> capped;
        for (long long id : ids) {
            Record* item = by_id[id];
            const Record& logs = (*item)["_logs"];
            if (beyond.count(id)) {
                capped.push_back(id);
                continue;
            }
            const Record* first = nullptr;
            for (const auto& row : logs)
                if (is_sending_row(row)) first = &row;  // highest id first: the last one is the oldest
            if (first && text_of(*item, "sent_at").empty()) (*item)["sent_at"] = (*first)["created_at"];
        }
        for (std::size_t start = 0; start < capped.size(); start += kLogBatch) {
            const std::size_t n = std::min(kLogBatch, capped.size() - start);
            std::vector<Record> params(capped.begin() + static_cast<long>(start),
                                       capped.begin() + static_cast<long>(start + n));
            conn.for_each_row(
                "SELECT invoice_id, MIN(id) AS first_id, created_at FROM ksef_logs WHERE invoice_id IN (" + marks(n) +
                    ") AND (LOWER(action) LIKE '%send%' OR LOWER(action) LIKE '%invoice%' "
                    "OR LOWER(COALESCE(status, '')) IN ('sent', 'accepted', 'upo_downloaded')) GROUP BY invoice_id",
                params, [&](const Record& row) {
                    auto it = by_id.find(number_of(row["invoice_id"]));
                    if (it == by_id.end()) return;
                    Record& item = *it->second;
                    if (text_of(item, "sent_at").empty()) item["sent_at"] = row["created_at"];
                });
        }
        // One read of the company's branches serves every row's label.
        branches = list_company_branches(number_of(company.value("id", Record(0))), true);
    }
    QueueStates queues(company, branches);
    for (auto& item : items) {
        try {
            item["_queue_status"] = queues.state_of(item);
        } catch (const std::exception&) {
            item["_queue_status"] = "";
        }
    }
    // Every row's values, so that the Tk thread only compares and draws.
    InvoicePage out;
    out.rows.resize(items.size());
    auto derive = [&](std::size_t index) {
        Record& item = items[index];
        item["_display_ksef"] = find_ksef_number(item, nullptr);
        std::string qs;
        try {
            qs = qs_status_text(item, nullptr, nullptr);
        } catch (const std::exception&) {
            // One malformed queue-run record in the journal blanks this cell, not the page.
            qs = "—";
        }
        item["_display_qs"] = qs;
        item["_document"] = document_display::from_file(text_of(item, "xml_path"));
        auto [day, clock] = find_sent_datetime(item, nullptr);
        item["_display_date"] = Record::array({day, clock});

        PageRow r;
        const std::string ksef = text_of(item, "_display_ksef");
        r.document_key = invoice_document_key(item, ksef);
        const std::string state = sent_state(item);
        r.sent = state == "👍 TAK" || state == "📤 WYSŁANA";
        r.upo = !text_of(item, "upo_path").empty();
        r.qs_saved = qs == "✅ ZAPISANO";
        std::string number = text_of(item, "invoice_number");
        if (number.empty()) {
            std::string path = text_of(item, "xml_path");
            while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
            auto sep = path.find_last_of("/\\");
            number = sep == std::string::npos ? path : path.substr(sep + 1);
        }
        const std::string message = shorten_text(text_of(item, "error_message"), 150);
        const std::string deadline = assessment(item);
        r.row.id = text_of(item, "id");
        r.row.values = {text_of(item, "id"),
                        branch_label_from(branches, text_of(item, "branch")),
                        text_of(item["_document"], "label"),
                        number,
                        state,
                        day,
                        clock,
                        text_of(item, "status"),
                        ksef.empty() ? "—" : "👍",
                        ksef,
                        text_of(item, "ksef_reference"),
                        r.upo ? "👍 TAK" : "—",
                        qs,
                        message.empty() ? deadline : message + " | " + deadline};
        r.row.tags = {status_row_tag(item)};
        out.rows[index] = std::move(r);
    };
    for (std::size_t i = 0; i < items.size(); ++i) derive(i);
    // The journal rows served the derivations above; the page goes to the Tk thread without them,
    // so that letting go of it there stays cheap.
    for (auto& item : items) item.erase("_logs");
    out.page = std::move(page);
    return out;
}

std::string summary_text(const Record& page, const std::vector<PageRow>& rows) {
    std::unordered_set<std::string> documents, sent, upo, qs;
    for (const auto& r : rows) {
        documents.insert(r.document_key);
        if (r.sent) sent.insert(r.document_key);
        if (r.upo) upo.insert(r.document_key);
        if (r.qs_saved) qs.insert(r.document_key);
    }
    const Record empty = Record::object();
    const Record& summary = page.contains("summary") ? page["summary"] : empty;
    const long long unique = static_cast<long long>(documents.size());
    const long long sent_here = static_cast<long long>(sent.size());
    return "CAŁY WYNIK: rekordów " + text_of(page, "total") + ", faktur " + text_of(summary, "documents") + ", wysłane " +
           text_of(summary, "sent") + ", UPO " + text_of(summary, "upo") + "\nNa stronie: " +
           std::to_string(rows.size()) + " | NA STRONIE — unikalne faktury: " + std::to_string(unique) +
           " | wysłane/przyjęte: " + std::to_string(sent_here) +
           " | niewysłane/błędy: " + std::to_string(std::max(0LL, unique - sent_here)) +
           " | UPO: " + std::to_string(upo.size()) + " | QS zapisane: " + std::to_string(qs.size());
}

}  // namespace velk::gui
