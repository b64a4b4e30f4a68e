#include "app/database/invoice_search.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace velk::invoice_search {

// Names carry a version: a change of the columns, the tokenizer or the triggers gets new names,
// and the old objects are dropped and the index built again.
const char* const kTable = "invoice_search_v1";

namespace {

const char* const kTriggers[] = {"invoice_search_ai_v1", "invoice_search_ad_v1", "invoice_search_au_v1"};
const char* const kColumns[] = {"invoice_number", "ksef_number", "ksef_reference", "error_message"};

std::string column_list(std::string_view row) {
    std::string out;
    for (const char* c : kColumns) out += std::string(out.empty() ? "" : ", ") + std::string(row) + c;
    return out;
}

std::string schema() {
    const std::string table = kTable;
    // Case-insensitive trigrams (the tokenizer folds every letter; LIKE only ASCII ones, so the
    // index finds at least what LIKE finds). The table keeps its own copy of the four columns: a
    // row leaves the index by its id alone, so the index cannot drift from the register.
    std::string s = "CREATE VIRTUAL TABLE " + table + " USING fts5(" + column_list("") + ", tokenize = 'trigram');\n";
    s += "INSERT INTO " + table + " (rowid, " + column_list("") + ") SELECT id, " + column_list("") + " FROM invoices;\n";
    const std::string add = "INSERT OR REPLACE INTO " + table + " (rowid, " + column_list("") + ") VALUES (NEW.id, " +
                            column_list("NEW.") + ");\n";
    const std::string remove = "DELETE FROM " + table + " WHERE rowid = OLD.id;\n";
    std::string changed = "OLD.id IS NOT NEW.id";
    for (const char* c : kColumns) changed += std::string(" OR OLD.") + c + " IS NOT NEW." + c;
    s += std::string("CREATE TRIGGER ") + kTriggers[0] + " AFTER INSERT ON invoices BEGIN\n" + add + "END;\n";
    s += std::string("CREATE TRIGGER ") + kTriggers[1] + " AFTER DELETE ON invoices BEGIN\n" + remove + "END;\n";
    // Only a change of a searched column touches the index (a status change does not).
    s += std::string("CREATE TRIGGER ") + kTriggers[2] + " AFTER UPDATE OF id, " + column_list("") +
         " ON invoices WHEN " + changed + " BEGIN\n" + remove + add + "END;\n";
    return s;
}

// Characters (code points) of a UTF-8 text.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void ensure(Connection& db, const std::function<void()>& before_rebuild) {
    const auto columns = db.column_names("invoices");
    for (const char* needed : kColumns) {
        if (std::find(columns.begin(), columns.end(), needed) == columns.end()) return;
    }
    std::vector<std::string> wanted{kTable};
    for (const char* t : kTriggers) wanted.emplace_back(t);
    ensure_derived_objects(db, "invoice_search_", wanted, schema, before_rebuild);
}

bool present(Connection& db) {
    return db.query_one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = ?", {kTable}).has_value();
}

std::optional<std::string> match_query(const std::string& term) {
    // LIKE reads its pattern up to the first NUL.
    const std::string_view pattern = std::string_view(term).substr(0, term.find('\0'));
    if (!unicode::is_valid_utf8(pattern)) return std::nullopt;
    // Every run between wildcards of three characters or more must be in the row; shorter runs
    // have no trigram and are left to LIKE.
    std::string query;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find_first_of("%_", start);
        if (end == std::string_view::npos) end = pattern.size();
        const std::string_view run = pattern.substr(start, end - start);
        if (characters(run) >= 3) {
            if (!query.empty()) query += " AND ";
            query += '"';
            for (char c : run) query += c == '"' ? std::string("\"\"") : std::string(1, c);
            query += '"';
        }
        start = end + 1;
    }
    if (query.empty()) return std::nullopt;
    return query;
}

}  // namespace velk::invoice_search
