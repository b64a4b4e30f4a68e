/*
 * Takes invoice files into the register and reads, filters and updates their rows, with the active
 * company deciding which rows a call may touch. A new file goes to its own folder first, then is
 * examined, and its outcome becomes the status of a new row in `invoices` with a matching row in
 * `ksef_logs`. Single invoices and pages are read after `reconcile` has run, and both saving and
 * updating end by reading the row back through `get_invoice`. The list queries share a small
 * builder that keeps the SQL conditions and their bound values in the same order. No state is held
 * between calls: each method opens its own connection and asks for the active company again,
 * except where a page query names the company itself.
 */
#include "app/services.hpp"

#include "app/branch_tools.hpp"
#include "app/company_profiles.hpp"
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/duplicate_safety.hpp"
#include "app/invoice_deadlines.hpp"
#include "app/xml_tools.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velk {
namespace stdfs = std::filesystem;

namespace {

// The columns `update_invoice` may write. The names are pasted into the SQL text, so each entry
// must be an existing column of `invoices`. `company_id` is absent, so an update cannot move an
// invoice to another company.
const char* const kAllowedUpdateColumns[] = {"branch",     "status",         "sent_at",         "upo_path",
                                              "ksef_session_reference", "ksef_number", "seller_nip",
                                              "ksef_reference", "error_message"};

// Builds a random version 4 UUID as 32 hex digits without dashes. Byte 6 gets the version in its
// high half (0xAB becomes 0x4B) and byte 8 gets the variant in its top two bits (0xFF becomes
// 0xBF); the other bits stay random.
std::string uuid4_hex() {
    crypto::Bytes b = crypto::random_bytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return text::to_hex(b.data(), b.size());
}

// Last component of a name, slash and backslash both separating.
std::string last_component(std::string name) {
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    // Trailing separators are already gone here, so "a/b/" gives "b" and "C:\in\fv.xml" gives
    // "fv.xml". A name made only of separators comes out empty, which `save_uploaded_xml` refuses.
    size_t sep = name.find_last_of("/\\");
    return sep == std::string::npos ? name : name.substr(sep + 1);
}

long long company_id_of(const Record& company) { return company.at("id").get<long long>(); }

// A company without an environment counts as "test"; `company_environment` is asked only when the
// field holds something.
std::string environment_of(const Record& company) {
    std::string env = text_of(company, "environment");
    return env.empty() ? std::string("test") : company_environment(company);
}

// Collects conditions into a clause that can be appended right after the table name; with no
// condition it stays empty. Values are bound by position, so each condition must be added together
// with its own values, in the order of its question marks.
struct Where {
    std::string sql;
    std::vector<Record> params;
    void add(const std::string& condition, std::vector<Record> values = {}) {
        sql += sql.empty() ? " WHERE " : " AND ";
        // The parentheses keep an OR inside one condition from escaping the ANDs around it.
        // Without them the "accepted" filter, which is "a OR b", would let rows of other companies
        // through.
        sql += "(" + condition + ")";
        for (auto& v : values) params.push_back(std::move(v));
    }
};

// The date bounds are compared as text with the first ten characters of `created_at`, which gives
// date order only for the year-month-day form, so anything else is refused before it reaches the
// query.
void check_date(const std::string& value) {
    if (!read_iso_date(value)) throw ValueError("Nieprawidłowa data (oczekiwano RRRR-MM-DD): " + value);
}

}  // namespace

// Accepts integers, booleans, finite floats (cut towards zero, so -3.7 gives -3) and text holding
// a whole number. NaN, infinity, null, objects and text such as "12a" end in ValueError, with
// `what` naming the value in the message.
long long whole_number(const Record& value, const std::string& what) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Values beyond the range of long long are still whole numbers: they are held at its bounds
    // (every caller clamps them further), never converted out of range.
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d)) {
            d = std::trunc(d);
            // The literal rounds to 2^63 as a double, one more than the largest long long, so the
            // test must be >=: converting that double itself would be undefined behaviour.
            if (d >= 9223372036854775807.0) return kMax;
            if (d <= -9223372036854775808.0) return kMin;
            return static_cast<long long>(d);
        }
    }
    if (value.is_string()) {
        const std::string s = unicode::trim(value.get<std::string>());
        if (auto whole = text::parse_whole(s)) return *whole;
        // Reached when the text did not parse. If it is just an optional sign and digits, it is
        // taken as a number too large to hold: "99999999999999999999" gives the upper bound and
        // the same with a minus the lower one.
        std::string_view digits = s;
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        if (!digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return negative ? kMin : kMax;
    }
    throw ValueError("Nieprawidłowa wartość " + what + ": " + (value.is_string() ? value.get<std::string>() : value.dump()));
}

// The key of idx_invoices_document (db).
const std::string& InvoiceService::document_key_sql() { return velk::document_key_sql(); }

const std::vector<std::pair<std::string, std::string>>& InvoiceService::STATUS_FILTERS() {
    // The filters overlap: a row with status 'rejected' matches both "errors" and "rejected".
    // "qs_errors" looks only at the newest qs_ log row of an invoice, so a later successful entry
    // takes the invoice out of that filter.
    static const std::vector<std::pair<std::string, std::string>> filters = {
        {"accepted", "ksef_number IS NOT NULL OR status IN ('accepted', 'upo_downloaded')"},
        {"in_progress",
         "status IN ('validated', 'auth_ok', 'session_opened', 'sent', 'processing', 'pending') AND ksef_number IS NULL"},
        {"errors",
         "status IN ('validation_error', 'rejected', 'error') OR (error_message IS NOT NULL AND error_message <> '')"},
        {"qs_errors",
         "(SELECT l.status FROM ksef_logs l WHERE l.invoice_id = invoices.id AND l.action LIKE 'qs_%' "
         "ORDER BY l.id DESC LIMIT 1) IN ('error', 'warning', 'waiting_lock')"},
        {"rejected", "status = 'rejected'"},
        {"without_upo", "ksef_number IS NOT NULL AND (upo_path IS NULL OR upo_path = '')"},
    };
    return filters;
}

Record InvoiceService::save_uploaded_xml(const std::string& filename, const std::string& content, bool validate,
                                         const std::string& branch) {
    Record company = *get_active_company(true);
    Record paths = company_paths(company);
    const std::string name = last_component(filename);
    if (name.empty() || name == "." || name == "..") throw ValueError("Nieprawidłowa nazwa pliku XML: " + filename);

    const stdfs::path invoices_dir = paths.at("invoices").get<std::string>();
    stdfs::create_directories(invoices_dir);
    // Every upload gets a folder of its own, so two files with the same name do not overwrite each
    // other and the original name can be kept.
    const stdfs::path folder = invoices_dir / uuid4_hex();
    if (!stdfs::create_directory(folder)) throw OSError("Katalog już istnieje: " + folder.string());
    const stdfs::path target = folder / name;
    // The file is written before any row names it, and the checks below read it from this path.
    velk::fs::write_file_atomic(target, content);
    const std::string xml_path = target.string();

    std::string status = "uploaded";
    std::optional<std::string> error_message;
    std::optional<std::string> invoice_number;
    std::optional<std::string> seller_nip;
    std::string row_branch = branch;
    // Only XmlValidationError is turned into a stored result; any other exception leaves the
    // method before a row is inserted. Whatever was read before the failure is kept, so a file
    // with a foreign seller NIP is still registered with its number, branch and NIP.
    try {
        invoice_number = try_extract_invoice_number(xml_path);
        std::string detected = detect_branch(invoice_number.value_or(""));
        // A branch recognised from the invoice number replaces the one passed by the caller;
        // otherwise the caller's branch stays.
        if (detected != kUnrecognisedBranch) row_branch = detected;
        seller_nip = try_extract_seller_nip(xml_path);
        const std::string active_nip = normalize_nip(text_of(company, "nip"));
        if (active_nip != normalize_nip(seller_nip.value_or(""))) {
            throw XmlValidationError("NIP sprzedawcy w XML (" + seller_nip.value_or("brak") +
                                     ") nie zgadza się z aktywną firmą (" + active_nip + ").");
        }
        // The schema is checked only once the NIP matches. Without validation the status remains
        // "uploaded", which `list_processable_invoices` does not select.
        if (validate) {
            validate_against_xsd(xml_path, settings().text("fa3_xsd_path"));
            status = "validated";
        }
    } catch (const XmlValidationError& e) {
        status = "validation_error";
        error_message = e.what();
    }

    // Turns a missing value into JSON null, so that the column receives NULL and not an empty
    // text.
    auto opt = [](const std::optional<std::string>& v) { return v ? Record(*v) : Record(); };
    auto [issue_date, generated_at] = xml_dates(content);
    long long id = 0;
    {
        Connection conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, error_message) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {opt(invoice_number), opt(seller_nip), company_id_of(company), row_branch, xml_path, status,
             opt(error_message)});
        // The id has to be taken before the `ksef_logs` insert below, which produces a new last id
        // of its own.
        id = conn.last_insert_id();
        conn.execute(
            "UPDATE invoices SET issue_date = ?, xml_generated_at = ?, send_environment = ?, "
            "first_seen_at = CURRENT_TIMESTAMP WHERE id = ?",
            {opt(issue_date), opt(generated_at), environment_of(company), id});
        conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
                     {id, "upload_xml", status, opt(error_message)});
    }
    return get_invoice(id);
}

// The company is part of the condition, so an id belonging to another company gives the same error
// as an id that does not exist.
Record InvoiceService::get_invoice(long long invoice_id) {
    Record company = *get_active_company(true);
    Connection conn = get_connection();
    reconcile(conn);
    auto row = conn.query_one("SELECT * FROM invoices WHERE id = ? AND company_id = ?",
                              {invoice_id, company_id_of(company)});
    if (!row) throw ValueError("Nie znaleziono faktury");
    return *row;
}

std::vector<Record> InvoiceService::list_invoices() {
    Record company = *get_active_company(true);
    Connection conn = get_connection();
    return conn.query("SELECT * FROM invoices WHERE company_id = ? ORDER BY id DESC", {company_id_of(company)});
}

Record InvoiceService::list_invoice_page(const PageQuery& q) {
    {
        // Reconciliation gets its own connection and is committed before the query arguments are
        // checked, so a bad date or limit reported later does not undo it.
        Connection conn = get_connection();
        reconcile(conn);
        conn.commit();
    }
    long long company_id = q.company_id ? *q.company_id : company_id_of(*get_active_company(true));

    Where where;
    where.add("company_id = ?", {company_id});
    // A row without a branch is treated as having the unrecognised one, so filtering by that name
    // finds it too.
    if (q.branch && !q.branch->empty()) {
        where.add("LOWER(COALESCE(branch, '" + std::string(kUnrecognisedBranch) + "')) = LOWER(?)", {*q.branch});
    }
    if (!q.date_from.empty()) {
        check_date(q.date_from);
        where.add("substr(created_at, 1, 10) >= ?", {q.date_from});
    }
    if (!q.date_to.empty()) {
        check_date(q.date_to);
        where.add("substr(created_at, 1, 10) <= ?", {q.date_to});
    }
    const std::string term = unicode::trim(q.search);
    if (!term.empty()) {
        const std::string like = "%" + term + "%";
        where.add("COALESCE(invoice_number, '') LIKE ? OR COALESCE(ksef_number, '') LIKE ? OR "
                  "COALESCE(ksef_reference, '') LIKE ? OR COALESCE(error_message, '') LIKE ?",
                  {like, like, like, like});
    }
    // A name that is not in the list, such as the default "all", adds no condition.
    for (const auto& [name, condition] : STATUS_FILTERS()) {
        if (name == q.status_filter) where.add(condition);
    }

    // Out-of-range values are pulled to the nearest bound: a limit of 5 becomes 20 and 9000
    // becomes 5000, while a negative offset becomes 0. The page reports the values actually used.
    long long limit = std::clamp(whole_number(q.limit, "limitu"), 20LL, 5000LL);
    long long offset = std::max(whole_number(q.offset, "przesunięcia"), 0LL);

    Connection conn = get_connection();
    // One pass over the matching rows gives the row count and the document counts; with the
    // document index the rows arrive already ordered by the key.
    auto counts = conn.query_one(
        "SELECT COUNT(*) AS documents, COALESCE(SUM(n), 0) AS total, COALESCE(SUM(sent), 0) AS sent, "
        "COALESCE(SUM(upo), 0) AS upo FROM ("
        " SELECT COUNT(*) AS n,"
        "  MAX(CASE WHEN COALESCE(ksef_number, '') <> '' OR status IN ('sent', 'accepted', 'upo_downloaded')"
        "      THEN 1 ELSE 0 END) AS sent,"
        "  MAX(CASE WHEN COALESCE(upo_path, '') <> '' THEN 1 ELSE 0 END) AS upo"
        " FROM invoices" + where.sql + " GROUP BY " + document_key_sql() + ")",
        where.params);
    // The limit and offset placeholders stand at the end of the statement, so their values must
    // follow those of the conditions. The list is copied because the limit and offset belong to
    // this query alone.
    std::vector<Record> params = where.params;
    params.push_back(limit);
    params.push_back(offset);
    auto items = conn.query("SELECT * FROM invoices" + where.sql + " ORDER BY id DESC LIMIT ? OFFSET ?", params);

    // "total" counts rows and "documents" counts distinct keys, both over all matching rows and
    // not just this page. Two rows of one invoice, one of them with a UPO path, give total 2,
    // documents 1 and upo 1.
    Record page = Record::object();
    page["summary"] = Record{{"documents", counts->at("documents")}, {"sent", counts->at("sent")},
                             {"upo", counts->at("upo")}};
    page["items"] = Record(items);
    page["total"] = counts->at("total");
    page["limit"] = limit;
    page["offset"] = offset;
    return page;
}

// Returns the oldest rows first. Unlike `get_invoice`, it reads the table as it stands, without
// reconciling.
std::vector<Record> InvoiceService::list_processable_invoices() {
    Record company = *get_active_company(true);
    Connection conn = get_connection();
    return conn.query(
        "SELECT * FROM invoices WHERE company_id = ? AND status IN "
        "('validated', 'auth_ok', 'session_opened', 'sent', 'accepted') ORDER BY id ASC",
        {company_id_of(company)});
}

// An invoice is left out as soon as either queue action has one 'ok' log row, whatever was logged
// after it. The limit is held between 1 and 100.
std::vector<Record> InvoiceService::list_invoices_missing_qs(const std::string& branch, const Record& limit) {
    Record company = *get_active_company(true);
    long long n = std::clamp(whole_number(limit, "limitu"), 1LL, 100LL);
    Where where;
    where.add("company_id = ?", {company_id_of(company)});
    where.add("COALESCE(ksef_number, '') <> ''");
    where.add(
        "NOT EXISTS (SELECT 1 FROM ksef_logs l WHERE l.invoice_id = invoices.id "
        "AND l.action IN ('qs_dbf_queue', 'qs_dbf_queue_retry') AND l.status = 'ok')");
    // A row with no branch counts as empty text here, so it appears only when no branch is asked
    // for.
    if (!branch.empty()) where.add("LOWER(COALESCE(branch, '')) = ?", {unicode::to_lower(branch)});
    std::vector<Record> params = where.params;
    params.push_back(n);
    Connection conn = get_connection();
    return conn.query("SELECT * FROM invoices" + where.sql + " ORDER BY id ASC LIMIT ?", params);
}

Record InvoiceService::update_invoice(long long invoice_id, const Record& fields) {
    std::vector<std::pair<std::string, Record>> kept;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            for (const char* allowed : kAllowedUpdateColumns) {
                if (it.key() == allowed) kept.emplace_back(it.key(), it.value());
            }
        }
    }
    // With no allowed column left there is nothing to write: the current row is returned and
    // `updated_at` keeps its value.
    if (kept.empty()) return get_invoice(invoice_id);
    Record company = *get_active_company(true);
    {
        Connection conn = get_connection();
        // Only the active company's invoice may change; nothing is written otherwise.
        if (!conn.query_one("SELECT id FROM invoices WHERE id = ? AND company_id = ?",
                            {invoice_id, company_id_of(company)})) {
            throw ValueError("Nie znaleziono faktury");
        }
        std::string sql = "UPDATE invoices SET ";
        std::vector<Record> params;
        for (const auto& [column, value] : kept) {
            sql += column + " = ?, ";  // column names come only from the fixed list above
            params.push_back(value);
        }
        // This last assignment closes the list, so the comma after each column is valid. Passing
        // status and an unknown key gives "SET status = ?, updated_at = CURRENT_TIMESTAMP".
        sql += "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND company_id = ?";
        params.push_back(invoice_id);
        params.push_back(company_id_of(company));
        conn.execute(sql, params);
    }
    return get_invoice(invoice_id);
}

// A missing invoice id or status is stored as NULL, so events not tied to an invoice can be logged
// too. The active company is not consulted.
void InvoiceService::log(std::optional<long long> invoice_id, const std::string& action,
                         const std::optional<std::string>& status, const Record& payload) {
    Record payload_text;
    if (payload.is_string()) payload_text = payload;
    else if (!payload.is_null()) payload_text = to_compact(payload);
    Connection conn = get_connection();
    conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
                 {invoice_id ? Record(*invoice_id) : Record(), action, status ? Record(*status) : Record(),
                  payload_text});
}

}  // namespace velk
