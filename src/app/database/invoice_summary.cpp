#include "app/database/invoice_summary.hpp"


#include <algorithm>
#include <string_view>
#include <vector>

namespace velk::invoice_summary {
namespace {

// Expressions over one row of `invoices`; "$" stands for the row ("NEW.", "OLD." or "").
// They must say exactly what the page query's filters and document rule say. Lists of values are
// spelled as comparisons joined by OR: inside a trigger's UPDATE, SQLite builds a temporary table
// for each IN list on every run, which made one change of an invoice cost about half a millisecond.
const char* const kKey =
    "(CASE WHEN COALESCE($ksef_number, '') <> '' THEN 'k:' || UPPER(TRIM($ksef_number, char(32, 9, 10, 11, 12, 13)))"
    " WHEN COALESCE($invoice_number, '') <> '' THEN 'n:' || LOWER(COALESCE($branch, '')) || ':' ||"
    " UPPER(TRIM($invoice_number, char(32, 9, 10, 11, 12, 13))) ELSE 'id:' || $id END)";
const char* const kSent =
    "(CASE WHEN COALESCE($ksef_number, '') <> '' OR $status = 'sent' OR $status = 'accepted' OR $status = 'upo_downloaded'"
    " THEN 1 ELSE 0 END)";
const char* const kUpo = "(CASE WHEN COALESCE($upo_path, '') <> '' THEN 1 ELSE 0 END)";
const char* const kBranch = "LOWER(COALESCE($branch, 'nierozpoznany'))";

struct Filter {
    const char* name;
    const char* condition;
};
const Filter kFilters[] = {
    {"all", "1"},
    {"accepted", "$ksef_number IS NOT NULL OR $status = 'accepted' OR $status = 'upo_downloaded'"},
    {"in_progress",
     "($status = 'validated' OR $status = 'auth_ok' OR $status = 'session_opened' OR $status = 'sent'"
     " OR $status = 'processing' OR $status = 'pending') AND $ksef_number IS NULL"},
    {"errors",
     "$status = 'validation_error' OR $status = 'rejected' OR $status = 'error'"
     " OR ($error_message IS NOT NULL AND $error_message <> '')"},
    {"rejected", "$status = 'rejected'"},
    {"without_upo", "$ksef_number IS NOT NULL AND ($upo_path IS NULL OR $upo_path = '')"},
};

// Names carry a version: a change of the rules above or of the way the triggers keep the tables
// gets new names, and the old objects are dropped and the summary rebuilt.
const char* const kCounts = "invoice_doc_counts_v1";
const char* const kTotals = "invoice_doc_totals_v1";
const char* const kTriggers[] = {"invoice_doc_ai_v2", "invoice_doc_ad_v2", "invoice_doc_au_v2"};

std::string on_row(std::string_view tpl, std::string_view row) {
    std::string out;
    for (char c : tpl) {
        if (c == '$') {
            out += row;
        } else {
            out += c;
        }
    }
    return out;
}

// The status filters a row matches, as a one-column list of their keys.
std::string matched_filters(std::string_view r) {
    std::string sql = "(SELECT 'all' AS k";
    for (const auto& f : kFilters) {
        if (std::string_view(f.name) == "all") continue;
        sql += std::string(" UNION ALL SELECT '") + f.name + "' WHERE " + on_row(f.condition, r);
    }
    return sql + ")";
}

// The same as a list of values for IN: a key, or NULL for a filter the row does not match.
std::string matched_keys(std::string_view r) {
    std::string sql = "('all'";
    for (const auto& f : kFilters) {
        if (std::string_view(f.name) == "all") continue;
        sql += std::string(", CASE WHEN ") + on_row(f.condition, r) + " THEN '" + f.name + "' END";
    }
    return sql + ")";
}

// The two views a row counts in: all branches (branch '') and its own branch.
struct View {
    int all;
    std::string branch;
};
std::vector<View> views_of(std::string_view r) { return {{1, "''"}, {0, on_row(kBranch, r)}}; }

// Every statement below finds its rows by the whole key of the view (company, view, branch,
// document), so a change of one invoice touches a handful of rows however large the register,
// and none needs a temporary table.
std::string view_key(std::string_view r, const View& v, std::string_view table) {
    return std::string(table) + "company_id = " + on_row("$company_id", r) + " AND " + std::string(table) +
           "all_branches = " + std::to_string(v.all) + " AND " + std::string(table) + "branch = " + v.branch;
}

// The row's counts row of one status filter, for a lookup from a statement on the totals.
std::string count_row(std::string_view r, const View& v, std::string_view status_key) {
    return std::string(" FROM ") + kCounts + " AS c WHERE " + view_key(r, v, "c.") + " AND c.doc_key = " +
           on_row(kKey, r) + " AND c.status_key = " + std::string(status_key);
}

// A row comes into the summary: first the totals (a document whose count goes from none to one
// is one more document, and likewise for sent and UPO), then the counts.
std::string add_row(std::string_view r) {
    std::string s;
    const std::string sent = on_row(kSent, r), upo = on_row(kUpo, r);
    for (const View& v : views_of(r)) {
        s += std::string("INSERT INTO ") + kTotals +
             " (company_id, all_branches, branch, status_key, documents, sent, upo, total) SELECT " +
             on_row("$company_id", r) + ", " + std::to_string(v.all) + ", " + v.branch + ", f.k, " +
             "COALESCE((SELECT c.n > 0" + count_row(r, v, "f.k") + "), 0) = 0, " +
             "COALESCE((SELECT c.sent_n > 0" + count_row(r, v, "f.k") + "), 0) = 0 AND " + sent + " > 0, " +
             "COALESCE((SELECT c.upo_n > 0" + count_row(r, v, "f.k") + "), 0) = 0 AND " + upo + " > 0, 1 FROM " +
             matched_filters(r) + " AS f WHERE " + on_row("$company_id", r) +
             " IS NOT NULL ON CONFLICT (company_id, all_branches, branch, status_key) DO UPDATE SET documents = "
             "documents + excluded.documents, sent = sent + excluded.sent, upo = upo + excluded.upo, "
             "total = total + excluded.total;\n";
        s += std::string("INSERT INTO ") + kCounts +
             " (company_id, all_branches, branch, doc_key, status_key, n, sent_n, upo_n) SELECT " +
             on_row("$company_id", r) + ", " + std::to_string(v.all) + ", " + v.branch + ", " + on_row(kKey, r) +
             ", f.k, 1, " + sent + ", " + upo + " FROM " + matched_filters(r) + " AS f WHERE " +
             on_row("$company_id", r) +
             " IS NOT NULL ON CONFLICT (company_id, all_branches, branch, doc_key, status_key) DO UPDATE SET "
             "n = n + 1, sent_n = sent_n + excluded.sent_n, upo_n = upo_n + excluded.upo_n;\n";
    }
    return s;
}

// A row leaves the summary: the totals lose what its counts rows are about to lose, the counts go
// down, and counts rows left at nothing are deleted.
std::string remove_row(std::string_view r) {
    std::string s;
    const std::string sent = on_row(kSent, r), upo = on_row(kUpo, r);
    for (const View& v : views_of(r)) {
        const std::string key = std::string(kTotals) + ".status_key";
        s += std::string("UPDATE ") + kTotals + " SET documents = documents - COALESCE((SELECT c.n > 0 AND c.n - 1 <= 0" +
             count_row(r, v, key) + "), 0), sent = sent - COALESCE((SELECT c.sent_n > 0 AND c.sent_n - " + sent +
             " <= 0" + count_row(r, v, key) + "), 0), upo = upo - COALESCE((SELECT c.upo_n > 0 AND c.upo_n - " + upo +
             " <= 0" + count_row(r, v, key) + "), 0), total = total - COALESCE((SELECT 1" + count_row(r, v, key) +
             "), 0) WHERE " + view_key(r, v, "") + " AND +status_key IN " + matched_keys(r) + ";\n";
        s += std::string("UPDATE ") + kCounts + " SET n = n - 1, sent_n = sent_n - " + sent + ", upo_n = upo_n - " +
             upo + " WHERE " + view_key(r, v, "") + " AND doc_key = " + on_row(kKey, r) + " AND +status_key IN " +
             matched_keys(r) + ";\n";
        s += std::string("DELETE FROM ") + kCounts + " WHERE " + view_key(r, v, "") + " AND doc_key = " +
             on_row(kKey, r) + " AND n <= 0;\n";
    }
    return s;
}

// Whether an update changes what the row counts in: its company, view branch, document, sent
// and UPO marks, or the filters it matches. A status moving within one filter (a send going
// from authenticated to session opened) changes nothing here and leaves the summary alone.
std::string summary_changed() {
    std::string s = "OLD.company_id IS NOT NEW.company_id";
    for (const char* e : {kBranch, kKey, kSent, kUpo}) s += " OR " + on_row(e, "OLD.") + " IS NOT " + on_row(e, "NEW.");
    for (const auto& f : kFilters) {
        if (std::string_view(f.name) == "all") continue;
        s += std::string(" OR (CASE WHEN ") + on_row(f.condition, "OLD.") + " THEN 1 ELSE 0 END) <> (CASE WHEN " +
             on_row(f.condition, "NEW.") + " THEN 1 ELSE 0 END)";
    }
    return s;
}

std::string schema() {
    std::string s;
    s += std::string("CREATE TABLE ") + kCounts +
         " (company_id INTEGER NOT NULL, all_branches INTEGER NOT NULL, branch TEXT NOT NULL, doc_key TEXT NOT NULL,"
         " status_key TEXT NOT NULL, n INTEGER NOT NULL, sent_n INTEGER NOT NULL, upo_n INTEGER NOT NULL,"
         " PRIMARY KEY (company_id, all_branches, branch, doc_key, status_key)) WITHOUT ROWID;\n";
    s += std::string("CREATE TABLE ") + kTotals +
         " (company_id INTEGER NOT NULL, all_branches INTEGER NOT NULL, branch TEXT NOT NULL, status_key TEXT NOT NULL,"
         " documents INTEGER NOT NULL, sent INTEGER NOT NULL, upo INTEGER NOT NULL, total INTEGER NOT NULL,"
         " PRIMARY KEY (company_id, all_branches, branch, status_key)) WITHOUT ROWID;\n";
    // The counts from the register as it stands.
    for (const auto& f : kFilters) {
        for (int all : {1, 0}) {
            s += std::string("INSERT INTO ") + kCounts + " SELECT company_id, " + std::to_string(all) + ", " +
                 (all ? std::string("''") : on_row(kBranch, "")) + ", " + on_row(kKey, "") + ", '" + f.name + "', COUNT(*), SUM(" +
                 on_row(kSent, "") + "), SUM(" + on_row(kUpo, "") + ") FROM invoices WHERE company_id IS NOT NULL AND (" +
                 on_row(f.condition, "") + ") GROUP BY 1, 2, 3, 4, 5;\n";
        }
    }
    s += std::string("INSERT INTO ") + kTotals +
         " SELECT company_id, all_branches, branch, status_key, SUM(n > 0), SUM(sent_n > 0), SUM(upo_n > 0), SUM(n) FROM " +
         kCounts + " GROUP BY 1, 2, 3, 4;\n";
    // Counts and totals follow the register.
    s += std::string("CREATE TRIGGER ") + kTriggers[0] + " AFTER INSERT ON invoices BEGIN\n" + add_row("NEW.") + "END;\n";
    s += std::string("CREATE TRIGGER ") + kTriggers[1] + " AFTER DELETE ON invoices BEGIN\n" + remove_row("OLD.") + "END;\n";
    s += std::string("CREATE TRIGGER ") + kTriggers[2] +
         " AFTER UPDATE OF id, company_id, branch, ksef_number, invoice_number, status, upo_path, error_message ON invoices"
         " WHEN " + summary_changed() + " BEGIN\n" + remove_row("OLD.") + add_row("NEW.") + "END;\n";
    return s;
}

}  // namespace

void ensure(Connection& db, const std::function<void()>& before_rebuild) {
    // A register from before some of these columns were kept has no summary; its pages are counted
    // from the rows.
    const auto columns = db.column_names("invoices");
    for (const char* needed : {"company_id", "branch", "ksef_number", "invoice_number", "status", "upo_path",
                               "error_message"}) {
        if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return;
    }
    std::vector<std::string> wanted{kCounts, kTotals};
    for (const char* t : kTriggers) wanted.emplace_back(t);
    ensure_derived_objects(db, "invoice_doc_", wanted, schema, before_rebuild);
}

bool kept_filter(const std::string& status_filter) { return status_filter != "qs_errors"; }

std::optional<Record> read(Connection& db, long long company_id, const std::optional<std::string>& branch,
                           const std::string& status_filter) {
    std::string filter = "all";
    for (const auto& f : kFilters)
        if (status_filter == f.name) filter = f.name;
    if (!kept_filter(status_filter)) return std::nullopt;
    auto exists = db.query_one(std::string("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = '") + kTotals + "'");
    if (!exists) return std::nullopt;
    const bool all = !branch || branch->empty();
    auto row = db.query_one(std::string("SELECT documents, sent, upo, total FROM ") + kTotals +
                                " WHERE company_id = ? AND all_branches = ? AND branch = LOWER(?) AND status_key = ?",
                            {company_id, all ? 1 : 0, all ? std::string() : *branch, filter});
    if (!row) return Record{{"documents", 0}, {"sent", 0}, {"upo", 0}, {"total", 0}};
    return *row;
}

}  // namespace velk::invoice_summary
