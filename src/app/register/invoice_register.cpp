/*
 * Copies uploaded invoice XML into a folder of its own, records it as a row of `invoices`, and
 * answers from that table and `ksef_logs` what remains to be done with an invoice. The class keeps
 * no data members, so the state shared between methods is in the database. The log is more than
 * history: the SQL conditions shared by the queries read its action and status texts to tell
 * whether a send is in doubt, a duplicate was reported or a register write was confirmed. A row
 * enters through save_uploaded_xml, mark_sent gives it its reference, and the list methods select
 * it by those conditions until it is finished or discard_unsent_attempt removes it.
 */
#include "app/register/invoice_register.hpp"

#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "app/register/duplicate_safety.hpp"
#include "app/register/invoice_deadlines.hpp"
#include "app/database/invoice_search.hpp"
#include "app/database/invoice_summary.hpp"
#include "app/register/xml_tools.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

namespace velk {
namespace stdfs = std::filesystem;

namespace {

// update_invoice puts these names into its SQL text as they stand, so the list decides both what a
// caller may change and what may appear in the statement. Keys outside it are dropped silently.
const char* const kAllowedUpdateColumns[] = {"branch",     "status",         "sent_at",         "upo_path",
                                              "ksef_session_reference", "ksef_number", "seller_nip",
                                              "ksef_reference", "error_message"};

// Random 16 bytes with the version and variant bits of a UUID version 4 set, written as 32 hex
// digits without dashes. For example 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
std::string uuid4_hex() {
    crypto::Bytes b = crypto::random_bytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return text::to_hex(b.data(), b.size());
}

// Last component of a name, slash and backslash both separating.
std::string last_component(std::string name) {
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    // Trailing separators are gone by now, so "a\b.xml/" gives "b.xml". A name made only of
    // separators has become empty, which save_uploaded_xml refuses.
    size_t sep = name.find_last_of("/\\");
    return sep == std::string::npos ? name : name.substr(sep + 1);
}

long long company_id_of(const Record& company) { return company.at("id").get<long long>(); }

// A company without an environment counts as "test"; company_environment is asked only when the
// field has text.
std::string environment_of(const Record& company) {
    std::string env = text_of(company, "environment");
    return env.empty() ? std::string("test") : company_environment(company);
}

// Collects conditions and their bound values side by side. Values must be given in the order of
// the question marks in their condition, because the parameters are bound by position.
struct Where {
    std::string sql;
    std::vector<Record> params;
    void add(const std::string& condition, std::vector<Record> values = {}) {
        sql += sql.empty() ? " WHERE " : " AND ";
        // The brackets keep a condition with its own OR, such as the "accepted" filter, from
        // breaking out of the AND chain and letting in rows of another company.
        sql += "(" + condition + ")";
        for (auto& v : values) params.push_back(std::move(v));
    }
};

void check_date(const std::string& value) {
    if (!read_iso_date(value)) throw ValueError("Nieprawidłowa data (oczekiwano RRRR-MM-DD): " + value);
}

// Conditions on a row `i` of `invoices`, one text per fact.
const char* const kHasDuplicateAnswer =
    "EXISTS (SELECT 1 FROM ksef_logs d WHERE d.invoice_id = i.id AND d.action = 'invoice_status' "
    "AND d.status = '440')";
// One confirming row is enough, however old: a later failed attempt in the log does not undo it.
const char* const kRegisterWriteConfirmed =
    "EXISTS (SELECT 1 FROM ksef_logs q WHERE q.invoice_id = i.id "
    "AND q.action IN ('qs_dbf_queue', 'qs_dbf_queue_retry') AND q.status = 'ok')";
const char* const kRegisterWriteImpossible =
    "EXISTS (SELECT 1 FROM ksef_logs u WHERE u.invoice_id = i.id "
    "AND u.action = 'qs_queue_recovered' AND u.status = 'unrecoverable')";
// Takes two parameters, the same branch twice: an empty one switches the condition off. Only the
// column is lower-cased here, so the bound branch must already be in lower case to match.
const char* const kInBranch = "(? = '' OR LOWER(COALESCE(i.branch, '')) = ?)";
// The invoice's newest "send_invoice" row says it is being sent: its POST may have reached KSeF
// without this program hearing the answer, and it has no KSeF reference yet.
const char* const kSendInDoubt =
    "(COALESCE(i.ksef_reference, '') = '' AND COALESCE((SELECT s.status FROM ksef_logs s WHERE s.invoice_id = i.id "
    "AND s.action = 'send_invoice' ORDER BY s.id DESC LIMIT 1), '') = 'sending')";

// Invoices with a KSeF number and no confirmed register write ("without register write").
std::vector<Record> query_without_register_write(long long company_id, const std::string& branch, long long limit,
                                                 bool skip_impossible) {
    std::string sql = std::string("SELECT i.* FROM invoices i WHERE i.company_id = ? AND COALESCE(i.ksef_number, '') <> '' "
                                  "AND NOT ") + kRegisterWriteConfirmed;
    // The optional condition has no question mark, so the parameter list below fits the statement
    // with or without it.
    if (skip_impossible) sql += std::string(" AND NOT ") + kRegisterWriteImpossible;
    sql += std::string(" AND ") + kInBranch + " ORDER BY i.id ASC LIMIT ?";
    Connection conn = get_connection();
    return conn.query(sql, {company_id, branch, branch, limit});
}

}  // namespace

// Used for page limits and offsets, which may arrive as numbers or as text. Booleans count as 1
// and 0, fractions are cut towards zero (-2.7 gives -2), and values too large are held at the
// bounds. NaN, infinity, null, objects and text that is not a whole number end in the ValueError.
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
            // As a double this literal is rounded up to 2^63, one more than long long can hold, so
            // the comparison must include equality; converting that value would be undefined
            // behaviour.
            if (d >= 9223372036854775807.0) return kMax;
            if (d <= -9223372036854775808.0) return kMin;
            return static_cast<long long>(d);
        }
    }
    if (value.is_string()) {
        const std::string s = unicode::trim(value.get<std::string>());
        if (auto whole = text::parse_whole(s)) return *whole;
        // Reached when parse_whole gave nothing. If the text is still only an optional sign and
        // digits, the number was too long: "-99999999999999999999" gives kMin, while "12x" or a
        // lone "-" goes on to the error.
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

// The conditions use bare column names and `invoices.id`, so they fit only queries that read
// `invoices` without an alias. The "qs_errors" condition looks at the newest matching log row
// alone: a later success takes the invoice out of that view.
const std::vector<std::pair<std::string, std::string>>& InvoiceService::STATUS_FILTERS() {
    static const std::vector<std::pair<std::string, std::string>> filters = {
        {"accepted", "ksef_number IS NOT NULL OR status IN ('accepted', 'upo_downloaded')"},
        {"in_progress", kInProgressViewCondition},
        {"errors", kErrorsViewCondition},
        {"qs_errors",
         "(SELECT l.status FROM ksef_logs l WHERE l.invoice_id = invoices.id AND l.action LIKE 'qs_%' "
         "ORDER BY l.id DESC LIMIT 1) IN ('error', 'warning', 'waiting_lock')"},
        {"rejected", "status = 'rejected'"},
        {"without_upo", kWithoutUpoViewCondition},
    };
    return filters;
}

// A file that fails validation is still kept and registered, with status "validation_error" and
// the reason in its row. Other failures before the commit are thrown to the caller and leave
// neither row nor folder.
Record InvoiceService::save_uploaded_xml(const std::string& filename, const std::string& content, bool validate,
                                         const std::string& branch) {
    Record company = *get_active_company(true);
    Record paths = company_paths(company);
    // Only the last part of the given name is used, so directories in it cannot lead the file out
    // of its new folder; "." and ".." would do so too and are refused.
    const std::string name = last_component(filename);
    if (name.empty() || name == "." || name == "..") throw ValueError("Nieprawidłowa nazwa pliku XML: " + filename);
    if (name.size() > kMaxUploadNameBytes)
        throw ValueError("Nazwa pliku XML jest za długa (" + std::to_string(name.size()) + " bajtów, najwyżej " +
                         std::to_string(kMaxUploadNameBytes) + ")");

    const stdfs::path invoices_dir = paths.at("invoices").get<std::string>();
    stdfs::create_directories(invoices_dir);
    const stdfs::path folder = invoices_dir / uuid4_hex();
    // create_directory returns false for a folder that exists. The throw comes before the guard
    // below is set up, so a folder that belongs to another upload is not deleted.
    if (!stdfs::create_directory(folder)) throw OSError("Katalog już istnieje: " + folder.string());
    // Until the row is in the register, a failure leaves no folder behind.
    bool stored = false;
    struct FolderGuard {
        const stdfs::path& folder;
        const bool& stored;
        ~FolderGuard() {
            // The variant of remove_all with an error code does not throw for file system errors;
            // an exception leaving this destructor while another is in flight would end the
            // program.
            std::error_code ignored;
            if (!stored) stdfs::remove_all(folder, ignored);
        }
    } guard{folder, stored};
    const stdfs::path target = folder / name;
    velk::fs::write_file_atomic(target, content);
    const std::string xml_path = target.string();

    std::string status = "uploaded";
    std::optional<std::string> error_message;
    std::optional<std::string> invoice_number;
    std::optional<std::string> seller_nip;
    // The caller's branch is the fallback, kept when the file cannot be parsed or its number
    // points to no known branch.
    std::string row_branch = branch;
    // Parsed once; the number, the NIP, the schema check and the dates all read this document.
    std::optional<xml::Document> doc;
    // Number, branch and NIP are read before the checks, so a file refused for a foreign NIP or a
    // schema error still shows them in its row. The cheap NIP comparison also comes before the
    // schema check, and its message is then the one stored.
    try {
        doc = parse_xml(xml_path);
        invoice_number = try_extract_invoice_number(*doc);
        std::string detected = detect_branch(invoice_number.value_or(""));
        if (detected != kUnrecognisedBranch) row_branch = detected;
        seller_nip = try_extract_seller_nip(*doc);
        const std::string active_nip = normalize_nip(text_of(company, "nip"));
        if (active_nip != normalize_nip(seller_nip.value_or(""))) {
            throw XmlValidationError("NIP sprzedawcy w XML (" + seller_nip.value_or("brak") +
                                     ") nie zgadza się z aktywną firmą (" + active_nip + ").");
        }
        if (validate) {
            validate_against_xsd(*doc, xml_path, settings().text("fa3_xsd_path"));
            status = "validated";
        }
    } catch (const XmlValidationError& e) {
        // Only XmlValidationError becomes a stored status; an error of another type passes through
        // and the guard removes the folder.
        status = "validation_error";
        error_message = e.what();
    }

    auto opt = [](const std::optional<std::string>& v) { return v ? Record(*v) : Record(); };
    // Without a parsed document the dates are looked for in the raw text, so a file that did not
    // parse may still get them.
    auto [issue_date, generated_at] = doc ? xml_dates(*doc) : xml_dates(content);
    long long id = 0;
    {
        // The block ends this connection before get_invoice opens its own.
        Connection conn = get_connection();
        conn.execute(
            "INSERT INTO invoices (invoice_number, seller_nip, company_id, branch, xml_path, status, error_message) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {opt(invoice_number), opt(seller_nip), company_id_of(company), row_branch, xml_path, status,
             opt(error_message)});
        // Must be read before the log row is inserted, since that insert would replace it with the
        // id of the `ksef_logs` row.
        id = conn.last_insert_id();
        conn.execute(
            "UPDATE invoices SET issue_date = ?, xml_generated_at = ?, send_environment = ?, "
            "first_seen_at = CURRENT_TIMESTAMP WHERE id = ?",
            {opt(issue_date), opt(generated_at), environment_of(company), id});
        conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
                     {id, "upload_xml", status, opt(error_message)});
        conn.commit();
        // Set only once the commit has returned: if it throws, the guard still deletes the folder.
        // From here on the row points to the file, so a failure in get_invoice must not remove it.
        stored = true;
    }
    return get_invoice(id);
}

Record InvoiceService::get_invoice(long long invoice_id) {
    Record company = *get_active_company(true);
    Connection conn = get_connection();
    // Reconciling first, on the same connection, lets the row read below show its results. An
    // invoice of another company gives the same error as a missing one.
    reconcile(conn);
    auto row = conn.query_one("SELECT * FROM invoices WHERE id = ? AND company_id = ?",
                              {invoice_id, company_id_of(company)});
    if (!row) throw ValueError("Nie znaleziono faktury");
    return *row;
}

Record InvoiceService::get_invoice(long long invoice_id, long long company_id) {
    Connection conn = get_connection();
    reconcile(conn);
    auto row = conn.query_one("SELECT * FROM invoices WHERE id = ? AND company_id = ?", {invoice_id, company_id});
    if (!row) throw ValueError("Nie znaleziono faktury");
    return *row;
}

// Reads the rows as they stand: unlike get_invoice, it does not reconcile first.
std::vector<Record> InvoiceService::list_invoices() {
    Record company = *get_active_company(true);
    Connection conn = get_connection();
    return conn.query("SELECT * FROM invoices WHERE company_id = ? ORDER BY id DESC", {company_id_of(company)});
}

// Rows are gathered in one buffer that is handed on when full and then reused. With no rows the
// single piece written is "[]".
bool InvoiceService::write_invoices(long long company_id, const std::function<bool(std::string_view)>& write) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string piece = "[";
    bool first = true, open = true;
    // Private to this function: the row callback returns nothing, so throwing is how it leaves the
    // read early once `write` has refused a piece.
    struct Stop {};
    try {
        Connection conn = get_connection();
        conn.for_each_row("SELECT * FROM invoices WHERE company_id = ? ORDER BY id DESC", {company_id},
                          [&](const Record& row) {
                              if (!first) piece += ",";
                              first = false;
                              // Invalid UTF-8 in a stored text is written as the replacement
                              // character; the default mode of dump would throw in the middle of
                              // an array already partly sent.
                              piece += row.dump(-1, ' ', false, Record::error_handler_t::replace);
                              // Checked after a whole row is added, so a piece can exceed 64 KiB
                              // by the length of its last row, and a row is never split.
                              if (piece.size() >= kPiece) {
                                  if (!write(piece)) throw Stop{};
                                  piece.clear();
                              }
                          });
    } catch (const Stop&) {
        open = false;
    }
    // After a refusal nothing more is written, not even the closing bracket.
    if (!open) return false;
    piece += "]";
    return write(piece);
}

// Reconciles and commits first, so that counts and rows both reflect it. The counts then come from
// the kept summary where it applies, or else from one pass over the matching rows.
Record InvoiceService::list_invoice_page(const PageQuery& q) {
    {
        Connection conn = get_connection();
        reconcile(conn);
        conn.commit();
    }
    // The active company is looked up only when the query names none, so a caller can page through
    // its own company while another is active.
    long long company_id = q.company_id ? *q.company_id : company_id_of(*get_active_company(true));

    Where where;
    where.add("company_id = ?", {company_id});
    if (q.branch && !q.branch->empty()) {
        static_assert(std::string_view(kUnrecognisedBranch) == "nierozpoznany");  // the name in kBranchViewKey
        where.add(std::string(kBranchViewKey) + " = LOWER(?)", {*q.branch});
    }
    if (!q.date_from.empty()) {
        check_date(q.date_from);
        where.add("substr(created_at, 1, 10) >= ?", {q.date_from});
    }
    // Comparing just the first ten characters of created_at makes the last day count in full; with
    // the time included, rows created during that day would sort after the bare date and be lost.
    if (!q.date_to.empty()) {
        check_date(q.date_to);
        where.add("substr(created_at, 1, 10) <= ?", {q.date_to});
    }
    const std::string term = unicode::trim(q.search);
    // The rows read: the register, or with a search term the search index's finds in the register.
    // The index only narrows the rows down; the LIKE conditions decide.
    std::string rows_from = " FROM invoices";
    // Kept apart from the WHERE values because the MATCH placeholder stands in the FROM part and
    // is therefore bound first.
    std::vector<Record> from_params;
    if (!term.empty()) {
        const std::string like = "%" + term + "%";
        where.add("COALESCE(invoice_number, '') LIKE ? OR COALESCE(ksef_number, '') LIKE ? OR "
                  "COALESCE(ksef_reference, '') LIKE ? OR COALESCE(error_message, '') LIKE ?",
                  {like, like, like, like});
        auto match = invoice_search::match_query(term);
        Connection conn = get_connection();
        // Without a usable match text or without the index table, the LIKE conditions run over the
        // whole register: slower, but with the same conditions deciding.
        if (match && invoice_search::present(conn)) {
            // The finds are read first (CROSS JOIN keeps that order), then their rows by id.
            rows_from = std::string(" FROM (SELECT rowid AS search_hit FROM ") + invoice_search::kTable + " WHERE " +
                        invoice_search::kTable + " MATCH ?) CROSS JOIN invoices ON invoices.id = search_hit";
            from_params.push_back(*match);
        }
    }
    // A name not in the list, such as the default "all", adds no condition.
    for (const auto& [name, condition] : STATUS_FILTERS()) {
        if (name == q.status_filter) where.add(condition);
    }

    // A limit of 5 becomes 20 and one of 9000 becomes 5000; a negative offset becomes 0. The page
    // returns these corrected values, so callers should step by them and not by what they asked
    // for.
    long long limit = std::clamp(whole_number(q.limit, "limitu"), 20LL, 5000LL);
    long long offset = std::max(whole_number(q.offset, "przesunięcia"), 0LL);

    Connection conn = get_connection();
    Record counts;
    std::vector<Record> items;
    // The summary is looked up by company, branch and status filter alone, so it cannot answer for
    // a date range or a search term.
    const bool summary_view = q.date_from.empty() && q.date_to.empty() && term.empty();
    std::optional<Record> kept;
    // May still give nothing, in which case the full pass below does the work.
    if (summary_view) kept = invoice_summary::read(conn, company_id, q.branch, q.status_filter);
    if (kept) {
        // The summary kept in step with the register answers the counts; the page itself comes
        // from the newest rows by index.
        counts = *kept;
        std::vector<Record> params = where.params;
        params.push_back(limit);
        params.push_back(offset);
        // No search term is present on this path, so the plain table is enough and `from_params`
        // has nothing to bind.
        items = conn.query("SELECT * FROM invoices" + where.sql + " ORDER BY id DESC LIMIT ? OFFSET ?", params);
    } else {
        // One pass over the matching rows, newest first, gives the row count, the document
        // counts and the ids of the page; the page's rows are then read by id.
        struct Document {
            bool sent = false;
            bool upo = false;
        };
        // Several rows can belong to one document, for example a rejected attempt and the accepted
        // one that followed. If both have the same key and the second has its UPO, they add 2 to
        // the total but 1 each to documents, sent and upo.
        std::unordered_map<std::string, Document> documents;
        long long total = 0;
        std::vector<Record> ids;
        std::vector<Record> params = from_params;
        params.insert(params.end(), where.params.begin(), where.params.end());
        conn.for_each_row(
            "SELECT id, " + document_key_sql() +
                " AS k, (CASE WHEN COALESCE(ksef_number, '') <> '' OR status IN ('sent', 'accepted', 'upo_downloaded')"
                " THEN 1 ELSE 0 END) AS s, (CASE WHEN COALESCE(upo_path, '') <> '' THEN 1 ELSE 0 END) AS u" +
                rows_from + where.sql + " ORDER BY id DESC",
            params, [&](const Record& row) {
                // A key that is not text, null for instance, is grouped under its JSON form, since
                // asking for a string would throw.
                Document& d = documents[row["k"].is_string() ? row["k"].get<std::string>() : row["k"].dump()];
                // Once true the flag stays true, so the order in which a document's rows arrive
                // does not matter.
                d.sent = d.sent || row["s"].get<long long>() != 0;
                d.upo = d.upo || row["u"].get<long long>() != 0;
                // The first test also protects the addition: with an offset near the top of long
                // long, `offset + limit` would overflow, but total never gets that far and the sum
                // is not evaluated.
                if (total >= offset && total < offset + limit) ids.push_back(row["id"]);
                ++total;
            });
        long long sent = 0, upo = 0;
        for (const auto& [key, d] : documents) {
            sent += d.sent ? 1 : 0;
            upo += d.upo ? 1 : 0;
        }
        counts = Record{{"documents", static_cast<long long>(documents.size())}, {"sent", sent}, {"upo", upo},
                        {"total", total}};
        // An offset past the end leaves no ids; the total is still reported and no query with an
        // empty IN list is built.
        if (!ids.empty()) {
            std::string marks;
            for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
            // IN does not keep the order of its list, so the sorting is repeated. Three ids give
            // "?,?,?", and the clamped limit keeps the list to 5000 marks.
            items = conn.query("SELECT * FROM invoices WHERE id IN (" + marks + ") ORDER BY id DESC", ids);
        }
    }

    // Both ways of counting must supply documents, sent, upo and total, because `at` throws for a
    // missing key.
    Record page = Record::object();
    page["summary"] = Record{{"documents", counts.at("documents")}, {"sent", counts.at("sent")},
                             {"upo", counts.at("upo")}};
    page["items"] = Record(std::move(items));
    page["total"] = counts.at("total");
    page["limit"] = limit;
    page["offset"] = offset;
    return page;
}

std::vector<Record> InvoiceService::list_processable_invoices() {
    Record company = *get_active_company(true);
    Connection conn = get_connection();
    // An invoice being sent when its send stopped (whatever status its failure left) is among
    // them: its session is asked about it before anything is sent again.
    return conn.query(
        std::string("SELECT i.* FROM invoices i WHERE i.company_id = ? AND (i.status IN "
                    "('validated', 'auth_ok', 'session_opened', 'sent', 'accepted') OR ") +
            kSendInDoubt + ") ORDER BY i.id ASC",
        {company_id_of(company)});
}

std::vector<Record> InvoiceService::list_invoices_missing_qs(const std::string& branch, const Record& limit) {
    Record company = *get_active_company(true);
    long long n = std::clamp(whole_number(limit, "limitu"), 1LL, 100LL);
    // The branch is lower-cased to suit kInBranch. Passing false keeps invoices marked as
    // unrecoverable in this list, whereas list_without_register_write leaves them out.
    return query_without_register_write(company_id_of(company), branch.empty() ? "" : unicode::to_lower(branch), n,
                                        false);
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
    // With no allowed column this is a plain read: updated_at does not move and no error is raised
    // for ignored fields.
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
        // Each column adds "name = ?, " and the updated_at part appended after the loop closes the
        // list, so no trailing comma needs removing. The id and company are bound last, matching
        // the WHERE.
        for (const auto& [column, value] : kept) {
            sql += column + " = ?, ";  // column names come only from the fixed list above
            params.push_back(value);
        }
        sql += "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND company_id = ?";
        params.push_back(invoice_id);
        params.push_back(company_id_of(company));
        conn.execute(sql, params);
    }
    return get_invoice(invoice_id);
}

// The action and status texts given here are compared literally by the queries of this class: a
// newest "send_invoice" row with "sending", for example, puts an invoice without a reference in
// doubt. Changing such a word at a call means changing the conditions too.
void InvoiceService::log(std::optional<long long> invoice_id, const std::string& action,
                         const std::optional<std::string>& status, const Record& payload) {
    // Starts as null and stays so for a null payload, which is then stored as SQL NULL rather than
    // the text "null".
    Record payload_text;
    if (payload.is_string()) payload_text = payload;
    else if (!payload.is_null()) payload_text = to_compact(payload);
    Connection conn = get_connection();
    conn.execute("INSERT INTO ksef_logs (invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
                 {invoice_id ? Record(*invoice_id) : Record(), action, status ? Record(*status) : Record(),
                  payload_text});
}

// ==================================================================== the sending automation's facts

std::vector<Record> InvoiceService::list_sent_without_final_answer(long long company_id, const std::string& branch,
                                                                   bool with_missing_upo, int limit) {
    // None is ever given up (an outage of KSeF or of the connection can last many passes); those
    // that failed least go first, so invoices that keep failing never crowd out the others.
    Connection conn = get_connection();
    // Failed recoveries are counted from the "warning" log rows. With a limit of 1, invoice 9 with
    // no failures is taken before invoice 7 with three. Invoices with a duplicate answer are left
    // to list_with_duplicate_answer.
    return conn.query(
        std::string("SELECT i.* FROM invoices i WHERE i.company_id = ? "
                    "AND ((COALESCE(i.ksef_reference, '') <> '' AND COALESCE(i.ksef_session_reference, '') <> '' "
                    "AND ((COALESCE(i.ksef_number, '') = '' AND i.status IN ('sent', 'error')) "
                    "  OR (? = 1 AND i.status = 'accepted' AND COALESCE(i.ksef_number, '') <> '' "
                    "      AND COALESCE(i.upo_path, '') = ''))) OR ") +
            kSendInDoubt + ") AND NOT " + kHasDuplicateAnswer + " AND " + kInBranch +
            " ORDER BY (SELECT COUNT(*) FROM ksef_logs w WHERE w.invoice_id = i.id "
            "AND w.action = 'sent_status_recovery' AND w.status = 'warning'), i.id LIMIT ?",
        {company_id, with_missing_upo ? 1 : 0, branch, branch, std::max(1, limit)});
}

std::vector<Record> InvoiceService::list_with_duplicate_answer(long long company_id, const std::string& branch,
                                                               int limit) {
    Connection conn = get_connection();
    // The payload comes from the newest 440 row, while the EXISTS condition guarantees that there
    // is at least one such row to take it from.
    return conn.query(
        std::string("SELECT i.*, (SELECT l.payload FROM ksef_logs l WHERE l.invoice_id = i.id "
                    "AND l.action = 'invoice_status' AND l.status = '440' ORDER BY l.id DESC LIMIT 1) "
                    "AS duplicate_payload FROM invoices i WHERE i.company_id = ? "
                    "AND (COALESCE(i.ksef_number, '') = '' OR COALESCE(i.upo_path, '') = '') AND ") +
            kHasDuplicateAnswer + " AND " + kInBranch + " ORDER BY i.id LIMIT ?",
        {company_id, branch, branch, std::max(1, limit)});
}

std::vector<Record> InvoiceService::list_without_register_write(long long company_id, const std::string& branch,
                                                                int limit) {
    // The branch goes on unchanged, so the caller must have lower-cased it. A limit below 1 is
    // raised to 1.
    return query_without_register_write(company_id, branch, std::max(1, limit), true);
}

std::vector<Record> InvoiceService::list_recent_files(long long company_id, int limit) {
    Connection conn = get_connection();
    return conn.query(
        std::string("SELECT i.id, i.xml_path, i.ksef_reference, i.branch, i.status, ") + kSendInDoubt +
            " AS send_in_doubt FROM invoices i WHERE i.company_id = ? ORDER BY i.id DESC LIMIT ?",
        {company_id, std::max(1, limit)});
}

std::optional<Record> InvoiceService::find_prior_accepted(const Record& invoice, const std::string& environment) {
    Connection conn = get_connection();
    return prior_accepted(conn, invoice, environment);
}

void InvoiceService::record_invoicing_date(long long invoice_id, const std::string& invoicing_date) {
    Connection conn = get_connection();
    // The IS NULL test makes the first recorded time final; a repeated call, or one for an unknown
    // id, changes nothing and raises no error.
    conn.execute("UPDATE invoices SET ksef_submitted_at = ? WHERE id = ? AND ksef_submitted_at IS NULL",
                 {invoicing_date, invoice_id});
}

// Storing the reference also ends the in-doubt state, even while the newest "send_invoice" log row
// still says "sending", because kSendInDoubt requires an empty reference.
void InvoiceService::mark_sent(long long company_id, long long invoice_id, const std::string& invoice_reference) {
    Connection conn = get_connection();
    conn.execute(
        "UPDATE invoices SET status = 'sent', ksef_reference = ?, error_message = NULL, "
        "sent_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND company_id = ?",
        {invoice_reference, invoice_id, company_id});
    if (conn.changes() == 0) throw ValueError("Nie znaleziono faktury");
}

std::optional<Record> InvoiceService::send_in_doubt(long long company_id, long long invoice_id) {
    Connection conn = get_connection();
    std::optional<Record> row = conn.query_one(
        std::string("SELECT (SELECT s.payload FROM ksef_logs s WHERE s.invoice_id = i.id AND s.action = 'send_invoice' "
                    "ORDER BY s.id DESC LIMIT 1) AS payload FROM invoices i WHERE i.id = ? AND i.company_id = ? AND ") +
            kSendInDoubt,
        {invoice_id, company_id});
    if (!row) return std::nullopt;
    Record payload = try_parse_json(text_of(*row, "payload"));
    // An unreadable payload becomes an empty object and not nullopt, so the caller can tell "in
    // doubt, details lost" from "not in doubt" and does not take the invoice for one free to send
    // again.
    if (payload.is_discarded() || !payload.is_object()) payload = Record::object();
    return payload;
}

bool InvoiceService::discard_unsent_attempt(long long company_id, long long invoice_id) {
    Connection conn = get_connection();
    const std::vector<Record> params = {invoice_id, company_id};
    // An invoice whose send may have reached KSeF is kept: its session is asked about it later.
    const std::string unsent = std::string("i.id = ? AND i.company_id = ? AND COALESCE(i.ksef_reference, '') = '' AND NOT ") +
                               kSendInDoubt;
    // The log rows go first because this statement finds them through the invoice row; in the
    // reverse order it would match nothing and leave them behind. Removing them does not alter the
    // second test: an invoice without log rows is not in doubt, and one that was in doubt has kept
    // its rows.
    conn.execute("DELETE FROM ksef_logs WHERE invoice_id = (SELECT i.id FROM invoices i WHERE " + unsent + ")", params);
    conn.execute("DELETE FROM invoices WHERE id = (SELECT i.id FROM invoices i WHERE " + unsent + ")", params);
    // Read right after the second DELETE, so it tells whether the invoice itself went, regardless
    // of how many log rows did.
    const bool removed = conn.changes() > 0;
    conn.commit();
    return removed;
}

std::vector<Record> InvoiceService::list_logs(long long invoice_id) {
    Connection conn = get_connection();
    // Sorted by id, so rows with the same created_at still come in a fixed order.
    return conn.query("SELECT action, status, payload, created_at FROM ksef_logs WHERE invoice_id = ? ORDER BY id ASC",
                      {invoice_id});
}

}  // namespace velk
