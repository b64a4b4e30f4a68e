/*
 * Fetches invoices from KSeF and keeps them as files with rows in downloaded_invoices. A run logs
 * in, pages through metadata queries to collect KSeF numbers, then downloads them and passes the
 * bytes to DownloadService. The service chooses a folder from company, direction and branch,
 * writes the file, and then inserts the row and its journal entry. Requests go through _call,
 * which sets up the rate limit waits and renews a refused login once. The login is passed by
 * reference, so a renewal made in one request serves the later ones. Long periods are first cut
 * into three-month windows.
 */
#include "app/downloads/downloads.hpp"
#include "app/settings/engine_errors.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include <date/tz.h>

#include "app/companies/branch_tools.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/xml.hpp"

namespace velk {

namespace stdfs = std::filesystem;

namespace {

constexpr char kNotFound[] = "Nie znaleziono pobranej faktury";
// A relative path, so it depends on the working directory. It is used when the company's own
// folders cannot be worked out.
constexpr char kFallbackRoot[] = "data/downloaded";
// Serves both as a folder name and as the stored branch value, and _downloads_root takes it to
// mean that no branch is known.
constexpr char kUnassigned[] = "do_przypisania";

std::string lower_trim(const std::string& s) { return unicode::to_lower(unicode::trim(s)); }

// The match is exact: an empty text or "Incoming" with a capital counts as outgoing.
std::string direction_folder(const std::string& direction) {
    return direction == "incoming" ? "incoming" : "outgoing";
}

Record null_if_empty(const std::string& s) { return s.empty() ? Record() : Record(s); }

// A directory, a missing file and a file system error all count as absent, and none of them
// throws.
bool file_present(const Record& row, const char* key) {
    std::string p = text_of(row, key);
    std::error_code ec;
    return !p.empty() && stdfs::is_regular_file(p, ec);
}

// A branch value may name a folder only when it is one plain name.
bool plain_folder_name(const std::string& name) {
    // A separator or ".." would lead out of the direction folder, and a NUL would cut the path
    // short when it reaches the system.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// ==================================================================== store

bool DownloadService::_looks_like_xml(std::string_view content, const std::string& content_type) {
    // The declared type is trusted first, without a look at the bytes. Failing that, the first
    // character after ASCII blanks must be "<".
    if (unicode::to_lower(content_type).find("xml") != std::string::npos) return true;
    size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                  content[i] == '\r' || content[i] == '\v' || content[i] == '\f'))
        ++i;
    return i < content.size() && content[i] == '<';
}

// Characters other than letters, digits, "-", "_" and "." become "_", so "FV/1 2" gives "FV_1_2".
// Different inputs can give the same name; the numbering of files keeps them apart on disk.
std::string DownloadService::_safe_name(const std::string& value) {
    std::string out;
    size_t chars = 0;
    // Two limits apply together: 180 characters here and kMaxStemBytes below, which is reached
    // sooner when characters take several bytes.
    for (size_t pos = 0; pos < value.size() && chars < 180;) {
        auto c = unicode::next_code_point(value, pos);
        std::string piece;
        if (c.valid && (unicode::is_alnum(c.code_point) || c.code_point == '-' || c.code_point == '_' ||
                        c.code_point == '.'))
            piece = value.substr(pos, c.length);
        else
            piece = "_";
        // Whole characters only, and never past the byte limit of a file name.
        if (out.size() + piece.size() > kMaxStemBytes) break;
        out += piece;
        pos += c.length;
        ++chars;
    }
    return out;
}

// Returns a name that was free at the moment of the check and creates nothing. If "a.xml" is
// taken, "a_1.xml" and "a_2.xml" follow. symlink_status looks at the link itself, so a link to a
// missing target counts as taken.
stdfs::path DownloadService::_unique_path(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(path, ec))) return path;
    const std::string stem = path.stem().string();
    const std::string suffix = path.extension().string();
    for (int n = 1; n <= kMaxNumber; ++n) {
        stdfs::path candidate = path.parent_path() / (stem + "_" + std::to_string(n) + suffix);
        if (!stdfs::exists(stdfs::symlink_status(candidate, ec))) return candidate;
    }
    throw DownloadStoreError("Nie można utworzyć unikalnej nazwy dla " + path.string());
}

// Turns "{namespace}Tag" into "Tag" and leaves a name without a brace as it is.
std::string DownloadService::_strip_ns(const std::string& tag) {
    auto brace = tag.find('}');
    return brace == std::string::npos ? tag : tag.substr(brace + 1);
}

namespace {

// Elements of the subtree in document order, `root` first (iterative: no depth limit of ours).
template <typename Visit>
void walk_elements(const xmlNode* root, Visit&& visit) {
    if (!root) return;
    const xmlNode* node = root;
    while (node) {
        if (node->type == XML_ELEMENT_NODE) {
            // A true answer ends the whole walk, not just this branch; the searches below use it
            // to stop at their first hit.
            if (visit(node)) return;
            if (node->children) {
                node = node->children;
                continue;
            }
        }
        while (node && node != root && !node->next) node = node->parent;
        // Being back at root means the subtree is finished. Without this test the walk would go on
        // to the siblings of root, and a search inside the seller could return the buyer's NIP.
        if (!node || node == root) return;
        node = node->next;
    }
}

}  // namespace

// Document order decides, not the order of names: the first element that has one of them and holds
// text of its own is taken. No match gives an empty string, the same as a missing field.
std::string DownloadService::_find_text(const xmlNode* root, const std::vector<std::string>& names) {
    std::string result;
    walk_elements(root, [&](const xmlNode* el) {
        std::string_view name = xml::local_name(el);
        if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        std::string text = xml::own_text_raw(el);
        if (text.empty()) return false;
        result = unicode::trim(text);
        return true;
    });
    return result;
}

// The pointer leads into the parsed document and is valid only while that document lives.
const xmlNode* DownloadService::_first_subject(const xmlNode* root, const std::string& subject_name) {
    const xmlNode* found = nullptr;
    walk_elements(root, [&](const xmlNode* el) {
        if (xml::local_name(el) != subject_name) return false;
        found = el;
        return true;
    });
    return found;
}

// An empty object means that no summary could be made, and callers test for it with empty(). Once
// the document is accepted all the keys are present, with "" for an element that was not found.
DownloadedInvoiceSummary DownloadService::_extract_invoice_summary(std::string_view content) {
    xml::Document doc;
    try {
        doc = xml::parse_memory(content);
    } catch (const std::exception&) {
        return Record::object();
    }
    const xmlNode* root = doc.root();
    if (!root) return Record::object();
    // An undeclared prefix leaves the colon in the element's name: not a namespace-well-formed
    // document, so no summary either.
    bool undeclared_prefix = false;
    walk_elements(root, [&](const xmlNode* el) {
        undeclared_prefix = el->name && std::strchr(reinterpret_cast<const char*>(el->name), ':');
        return undeclared_prefix;
    });
    if (undeclared_prefix) return Record::object();
    const xmlNode* seller = _first_subject(root, "Podmiot1");
    const xmlNode* buyer = _first_subject(root, "Podmiot2");
    // The search is limited to one party because NIP and Nazwa occur under both; from the root it
    // would return the first one for seller and buyer alike.
    auto inside = [](const xmlNode* subject, const char* name) {
        return subject ? _find_text(subject, {name}) : std::string();
    };
    return Record{{"invoice_number", _find_text(root, {"P_2"})},
                  {"gross_amount", _find_text(root, {"P_15"})},
                  {"currency", _find_text(root, {"KodWaluty"})},
                  {"seller_nip", inside(seller, "NIP")},
                  {"seller_name", inside(seller, "Nazwa")},
                  {"buyer_nip", inside(buyer, "NIP")},
                  {"buyer_name", inside(buyer, "Nazwa")}};
}

// The general marker for an unrecognised branch is exchanged for this module's folder name.
std::string DownloadService::_detect_branch(const std::string& invoice_number) {
    std::string value = detect_branch(invoice_number);
    return value == kUnrecognisedBranch ? std::string(kUnassigned) : value;
}

// The branch in use comes first, then a branch that fits the detected value, then the company's
// common folder. A ValueError or DownloadStoreError on the way leads to the fixed fallback root,
// while other exceptions reach the caller.
stdfs::path DownloadService::_downloads_root(const std::string& detected_branch) {
    try {
        Record company = *get_active_company(true);
        // With a current branch set, the branch detected from the invoice number has no say in the
        // root.
        if (!current_branch_code().empty()) return stdfs::path(text_of(company_paths(company), "downloads"));
        std::string key = lower_trim(detected_branch);
        if (!key.empty() && key != kUnassigned) {
            for (const Record& branch : list_company_branches(company["id"].get<long long>(), true)) {
                std::string code = lower_trim(text_of(branch, "code"));
                std::string name = lower_trim(text_of(branch, "name"));
                // Part of a name is enough, so the key "wars" fits a branch named "Warszawa". The
                // first fit in the list wins, so the order of the branches matters when several
                // names share that part.
                if (key == code || key == name || name.find(key) != std::string::npos)
                    return stdfs::path(text_of(branch_data_paths(company, text_of(branch, "code")), "downloads"));
            }
        }
        return stdfs::path(text_of(company_paths(company), "downloads"));
    } catch (const ValueError&) {
    } catch (const DownloadStoreError&) {
    }
    return stdfs::path(kFallbackRoot);
}

DownloadedInvoiceRecord DownloadService::save_downloaded_content(const std::string& ksef_number,
                                                                 std::string_view content,
                                                                 const std::string& content_type,
                                                                 const std::string& direction,
                                                                 const std::string& environment) {
    // This one answer decides the suffix, whether a summary is made, which path column is filled,
    // the status and the error text. A body that is not XML is still saved, as .json or .bin.
    const bool is_xml = _looks_like_xml(content, content_type);
    const std::string suffix =
        is_xml ? ".xml" : (unicode::to_lower(content_type).find("json") != std::string::npos ? ".json" : ".bin");
    std::string stem = _safe_name(ksef_number.empty() ? std::string("bez-numeru-ksef") : ksef_number);
    if (stem.empty()) stem = "_";
    const Record summary = is_xml ? _extract_invoice_summary(content) : Record::object();
    std::string branch = _detect_branch(summary.empty() ? std::string() : text_of(summary, "invoice_number"));

    // The root is chosen from the detected branch before the folder check below. A branch name
    // refused there keeps this root, but the file and the row both go under do_przypisania.
    const stdfs::path root = _downloads_root(branch);
    // A branch value names one folder below the direction folder and nothing else.
    if (!plain_folder_name(branch) || !fs::stays_inside_root(root, root / direction_folder(direction) / branch))
        branch = kUnassigned;
    const stdfs::path folder = root / direction_folder(direction) / branch;
    platform::make_folders(folder);

    const std::string file_name = stem + suffix;
    if (!fs::stays_inside_root(folder, folder / file_name))
        throw DownloadStoreError("Nieprawidłowa nazwa pliku pobranej faktury: " + file_name);
    // The file comes before the row, so a stored path always names a file that was written. Use
    // the returned path from here on, as it can carry a number that file_name lacks. An empty path
    // means no free name was found up to kMaxNumber.
    stdfs::path written = fs::create_numbered_file(folder, file_name, content, kMaxNumber);
    if (written.empty())
        throw DownloadStoreError("Nie można utworzyć unikalnej nazwy dla " + (folder / file_name).string());

    const std::string path_text = written.string();
    const std::string status = is_xml ? "downloaded" : "downloaded_raw";
    // Stays null for XML, so error_message is NULL in the row of an ordinary invoice.
    Record error_message;
    if (!is_xml)
        error_message = "Pobrano odpowiedź typu " + (content_type.empty() ? std::string("nieznany") : content_type) +
                        "; nie wygląda jak XML faktury.";
    // Without a summary the columns get NULL; with one, an element missing from the invoice gives
    // "". The two cases can be told apart in the table.
    auto summary_value = [&](const char* key) { return summary.empty() ? Record() : Record(text_of(summary, key)); };

    // The environment the invoice came from; without a company nothing is guessed.
    Record send_environment;
    if (!unicode::trim(environment).empty()) {
        send_environment = lower_trim(environment);
    } else if (const auto company = get_active_company(false)) {
        send_environment = company_environment(*company);
    }

    long long id = 0;
    {
        // Both inserts use this one connection, and the block ends it before get(id) opens
        // another.
        auto db = get_connection();
        // Either xml_path or raw_path is filled and the other is NULL; readers try xml_path first
        // and then raw_path.
        db.execute(
            "INSERT INTO downloaded_invoices (direction, branch, ksef_number, invoice_number, seller_nip, "
            "seller_name, buyer_nip, buyer_name, gross_amount, currency, xml_path, raw_path, status, error_message, "
            "send_environment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {direction, branch, ksef_number, summary_value("invoice_number"), summary_value("seller_nip"),
             summary_value("seller_name"), summary_value("buyer_nip"), summary_value("buyer_name"),
             summary_value("gross_amount"), summary_value("currency"), is_xml ? Record(path_text) : Record(),
             is_xml ? Record() : Record(path_text), status, error_message, send_environment});
        // Must be read before the journal insert, which would replace it with the id of the log
        // row.
        id = db.last_insert_id();
        db.execute(
            "INSERT INTO download_logs (downloaded_invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
            {id, "download_invoice", status,
             to_compact(Record{{"path", path_text}, {"content_type", content_type}})});
    }
    return get(id);
}

// Returns every download, so a number fetched twice appears twice; list_latest_downloaded gives
// one row for each number.
std::vector<DownloadedInvoiceRecord> DownloadService::list_downloaded() {
    auto db = get_connection();
    return db.query("SELECT * FROM downloaded_invoices ORDER BY id DESC");
}

namespace {

// The newest row of each KSeF number with the number's decision. Both look-ups by number walk the
// (ksef_number, id) index; the outer walk goes down the primary key and stops at the limit (a
// negative one is none).
constexpr const char* kLatestDownloadedSql =
    "SELECT d.*, "
    "COALESCE(q.qualification, d.qualification) AS qualification, "
    "CASE WHEN q.id IS NULL THEN d.qualification_note ELSE q.qualification_note END AS qualification_note, "
    "CASE WHEN q.id IS NULL THEN d.qualified_by ELSE q.qualified_by END AS qualified_by, "
    "CASE WHEN q.id IS NULL THEN d.qualified_at ELSE q.qualified_at END AS qualified_at "
    "FROM downloaded_invoices d "
    "LEFT JOIN downloaded_invoices q ON d.ksef_number IS NOT NULL AND d.ksef_number <> '' AND q.id = ("
    "  SELECT s.id FROM downloaded_invoices s WHERE s.ksef_number = d.ksef_number AND s.qualified_at IS NOT NULL "
    "  ORDER BY s.qualified_at DESC, s.id DESC LIMIT 1) "
    "WHERE d.ksef_number IS NULL OR d.ksef_number = '' OR NOT EXISTS ("
    "  SELECT 1 FROM downloaded_invoices n WHERE n.ksef_number = d.ksef_number AND n.id > d.id) "
    "ORDER BY d.id DESC LIMIT ?";

}  // namespace

// If rows 5 and 9 share a number and just row 5 was qualified, the result is row 9 with the
// decision of row 5. Rows without a number are never merged with one another. No limit is passed
// on as -1.
std::vector<DownloadedInvoiceRecord> DownloadService::list_latest_downloaded(std::optional<std::size_t> limit) {
    auto db = get_connection();
    return db.query(kLatestDownloadedSql, {limit ? static_cast<long long>(*limit) : -1LL});
}

// Rows are handed over one at a time, so a long list is not held in memory. The connection stays
// open while the callback runs.
void DownloadService::for_each_latest_downloaded(const std::function<void(const DownloadedInvoiceRecord&)>& row) {
    auto db = get_connection();
    db.for_each_row(kLatestDownloadedSql, {-1LL}, row);
}

DownloadedInvoiceRecord DownloadService::get(long long downloaded_id) {
    auto db = get_connection();
    auto row = db.query_one("SELECT * FROM downloaded_invoices WHERE id = ?", {downloaded_id});
    if (!row) throw NotFoundError(kNotFound);
    return *row;
}

namespace {

// Holds values that checked_qualification has already trimmed and checked; write_qualification
// stores them without another test.
struct Qualification {
    std::string value, person, note;
};

// Runs before a connection is opened, so a wrong value touches no data. Case and outer blanks are
// forgiven: " Towarowa" becomes "towarowa".
Qualification checked_qualification(const std::string& qualification, const std::string& qualified_by,
                                    const std::string& note) {
    const std::string value = lower_trim(qualification);
    if (value != "kosztowa" && value != "towarowa" && value != "niezakwalifikowana")
        throw ValueError("Nieprawidłowa kwalifikacja faktury");
    return {value, unicode::trim(qualified_by), unicode::trim(note)};
}

// One row's qualification and its journal row; NotFoundError (and nothing written) without the row.
void write_qualification(Connection& db, const Record& downloaded_id, const Qualification& q) {
    // qualified_at is set for "niezakwalifikowana" too, so taking a decision back is itself a
    // decision, and the latest-row query can pick it as the newest. Rows written together can
    // share a timestamp, and that query then goes by the higher id.
    db.execute(
        "UPDATE downloaded_invoices SET qualification = ?, qualification_note = ?, qualified_by = ?, "
        "qualified_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {q.value, null_if_empty(q.note), null_if_empty(q.person), downloaded_id});
    // The count belongs to the latest statement, so it has to be read before the journal insert.
    if (db.changes() == 0) throw NotFoundError(kNotFound);
    // The journal keeps an empty note or person as "", while the invoice row stores NULL for it.
    db.execute("INSERT INTO download_logs (downloaded_invoice_id, action, status, payload) VALUES (?, ?, ?, ?)",
               {downloaded_id, "qualification", q.value,
                to_compact(Record{{"qualification", q.value}, {"qualified_by", q.person}, {"note", q.note}})});
}

}  // namespace

DownloadedInvoiceRecord DownloadService::set_qualification(long long downloaded_id, const std::string& qualification,
                                                           const std::string& qualified_by, const std::string& note) {
    const Qualification q = checked_qualification(qualification, qualified_by, note);
    {
        // No row: nothing was changed and no journal row is written (the unit rolls back).
        auto db = get_connection();
        write_qualification(db, downloaded_id, q);
    }
    // Read again after the block, so the returned row carries the timestamps set by the database.
    return get(downloaded_id);
}

// The decision is about the invoice and not about one copy of it, so each stored row with the same
// KSeF number gets the decision and a journal entry of its own. The returned row is the one the
// caller asked for.
DownloadedInvoiceRecord DownloadService::set_qualification_by_ksef_number(long long downloaded_id,
                                                                          const std::string& qualification,
                                                                          const std::string& qualified_by,
                                                                          const std::string& note) {
    const Qualification q = checked_qualification(qualification, qualified_by, note);
    {
        // The look-up and all the updates share this connection, so the copies are changed as one
        // unit.
        auto db = get_connection();
        const auto row = db.query_one("SELECT ksef_number FROM downloaded_invoices WHERE id = ?", {downloaded_id});
        if (!row) throw NotFoundError(kNotFound);
        const std::string number = text_of(*row, "ksef_number");
        std::vector<Record> ids;
        // Rows without a number are unrelated invoices. Selecting them by the empty number would
        // qualify them all at once, so just this row is changed.
        if (number.empty()) ids.push_back(Record{{"id", downloaded_id}});
        else ids = db.query("SELECT id FROM downloaded_invoices WHERE ksef_number = ? ORDER BY id", {number});
        for (const Record& each : ids) write_qualification(db, each["id"], q);
    }
    return get(downloaded_id);
}

// Lets a run skip a download it already has. Nothing is returned when no matching row still has
// its file on disk, and the caller then fetches the invoice again.
std::optional<DownloadedInvoiceRecord> DownloadService::find_stored(const std::string& ksef_number,
                                                                    const std::string& direction) {
    if (ksef_number.empty()) return std::nullopt;
    std::vector<Record> rows;
    {
        auto db = get_connection();
        rows = db.query("SELECT * FROM downloaded_invoices WHERE ksef_number = ? ORDER BY id DESC", {ksef_number});
    }
    // Both sides go through direction_folder, so the stored text and the wanted one are compared
    // as incoming or not incoming, whatever their spelling.
    const std::string wanted = direction_folder(direction);
    // Newest first, but a row whose file has been removed is passed over, so an older copy that
    // still has its file can be returned.
    for (const Record& row : rows) {
        if (direction_folder(text_of(row, "direction")) != wanted) continue;
        if (file_present(row, "xml_path") || file_present(row, "raw_path")) return row;
    }
    return std::nullopt;
}

// ==================================================================== readers of KSeF answers

std::string KsefDownloadAutomation::_extract_token(const Record& data, const std::string& key) {
    return automation::extract_token(data, key);
}

std::optional<long long> KsefDownloadAutomation::_status_code(const Record& data) {
    return automation::status_code(data);
}

namespace {

// Depth-first walk over records and lists; `visit(key, value)` is called for every record entry
// and returns true when the entry was taken (its value is then still walked into when it is a
// container). Descends no deeper than `max_depth`.
template <typename Visit>
void walk_entries(const Record& node, int depth, int max_depth, Visit& visit) {
    if (depth > max_depth) return;
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            // An entry that visit takes is not descended into; the walk goes on with its next
            // sibling.
            if (visit(it.key(), it.value())) continue;
            walk_entries(it.value(), depth + 1, max_depth, visit);
        }
    } else if (node.is_array()) {
        for (const auto& item : node) walk_entries(item, depth + 1, max_depth, visit);
    }
}

}  // namespace

// Numbers come out in the order of the answer, each once. That order matters, because callers with
// a limit keep the first ones.
std::vector<std::string> KsefDownloadAutomation::_extract_ksef_numbers(const Record& answer) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto visit = [&](const std::string& key, const Record& value) {
        std::string k = automation::to_lower_ascii(key);
        if ((k == "ksefnumber" || k == "ksef_number" || k == "ksefno" || k == "number") && value.is_string()) {
            std::string text = value.get<std::string>();
            // A dash is required because keys such as "number" can also hold plain counters: "12"
            // is not taken as a KSeF number.
            if (text.find('-') != std::string::npos) {
                // A repeated number is not added again but still counts as taken.
                if (seen.insert(text).second) out.push_back(text);
                return true;
            }
        }
        return false;
    };
    walk_entries(answer, 0, kMaxAnswerDepth, visit);
    return out;
}

// The first token that is not empty wins. No token gives nullopt, and _paged_run then goes by the
// hasMore field.
std::optional<std::string> KsefDownloadAutomation::_extract_continuation_token(const Record& answer) {
    std::optional<std::string> token;
    auto visit = [&](const std::string& key, const Record& value) {
        // Once a token is found every further entry is reported as taken, so the walk stops going
        // deeper.
        if (token) return true;
        std::string k = automation::to_lower_ascii(key);
        if ((k == "continuationtoken" || k == "continuation_token" || k == "nextpagetoken" || k == "nexttoken" ||
             k == "pagecontinuationtoken") &&
            value.is_string() && !value.get<std::string>().empty()) {
            token = value.get<std::string>();
            return true;
        }
        return false;
    };
    walk_entries(answer, 0, kMaxAnswerDepth, visit);
    return token;
}

// ==================================================================== dates of a period

namespace {

using Seconds = std::chrono::seconds;
using SysSeconds = std::chrono::sys_seconds;
// Looked up in the time zone database of the date library, which throws when the zone cannot be
// found.
const date::time_zone* warsaw() { return date::locate_zone("Europe/Warsaw"); }

// An offset of 7200 seconds gives "+02:00" and -5400 gives "-01:30". The sign is set aside first,
// so the division works on a positive number.
std::string offset_text(Seconds offset) {
    long long total = offset.count();
    char sign = total < 0 ? '-' : '+';
    total = std::llabs(total);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, total / 3600, (total % 3600) / 60);
    return buf;
}

// The Warsaw offset in force at that local wall time (the earlier one when it is ambiguous).
std::optional<std::string> warsaw_offset_at(date::local_seconds local) {
    // Any failure, including a missing time zone, becomes nullopt, and day_bound then uses winter
    // time.
    try {
        auto zoned = date::make_zoned(warsaw(), local, date::choose::earliest);
        return offset_text(zoned.get_info().offset);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// time_of_day chooses between two texts: zero gives the first second of the day and any other
// value the last. Callers must pass either 0 or 23:59:59, because the offset is computed from the
// value itself.
std::string day_bound(const std::string& day, Seconds time_of_day) {
    auto parsed = time::read_iso_date(day);
    std::string hhmmss = time_of_day.count() == 0 ? "T00:00:00" : "T23:59:59";
    if (!parsed) return day + hhmmss + "+01:00";  // not a date: KSeF refuses it either way
    // The offset is taken at the bound and not for the day as a whole. On 2024-03-31, when the
    // clocks change, the start gets +01:00 and the end +02:00.
    auto offset = warsaw_offset_at(date::local_seconds(parsed->time_since_epoch()) + time_of_day);
    return day + hhmmss + offset.value_or("+01:00");
}

// An instant from a KSeF date-time text; a text without offset is Warsaw time, as KSeF reads it.
std::optional<SysSeconds> read_instant(std::string text) {
    // A closing Z is rewritten as a zero offset, so the parser has one form to read.
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text = text.substr(0, text.size() - 1) + "+00:00";
    auto dt = time::read_iso_datetime(text);
    if (!dt) return std::nullopt;
    auto local = std::chrono::floor<Seconds>(dt->local);
    // UTC is local time minus the offset: 2024-07-01T00:00:00+02:00 is 22:00 on 30 June.
    if (dt->offset) return SysSeconds((local - std::chrono::floor<Seconds>(*dt->offset)).time_since_epoch());
    try {
        return date::make_zoned(warsaw(), local, date::choose::earliest).get_sys_time();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Three calendar months later on the Warsaw wall clock (the day clamped to the month's end).
SysSeconds three_months_later(SysSeconds t) {
    // The step is made in local time so that midnight stays midnight across a clock change: 15
    // January 00:00+01:00 leads to 15 April 00:00+02:00. Adding a fixed number of seconds would
    // drift by an hour.
    auto local = date::make_zoned(warsaw(), t).get_local_time();
    auto days = date::floor<date::days>(local);
    date::year_month_day ymd(days);
    // Month arithmetic carries into the next year: November 2024 plus three is February 2025. The
    // clamp below then turns 30 November into 28 February.
    auto ym = date::year_month(ymd.year(), ymd.month()) + date::months(3);
    auto last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month())).day();
    date::year_month_day target(ym.year(), ym.month(), std::min(ymd.day(), last));
    // The time of day, which is local minus its midnight, is put back onto the new date.
    date::local_seconds later = date::local_days(target) + (local - days);
    return date::make_zoned(warsaw(), later, date::choose::earliest).get_sys_time();
}

// The instant is in whole seconds, so %S prints no fraction.
std::string warsaw_iso(SysSeconds t) {
    auto zoned = date::make_zoned(warsaw(), t);
    return date::format("%Y-%m-%dT%H:%M:%S", zoned.get_local_time()) + offset_text(zoned.get_info().offset);
}

}  // namespace

// A value with a "T" already has a time and passes unchanged; a bare date gets the first second of
// that day in Warsaw.
std::string KsefDownloadAutomation::_period_start(const std::string& date_from) {
    return date_from.find('T') != std::string::npos ? date_from : day_bound(date_from, Seconds(0));
}

// The end of a bare date is its last second, so the whole of that day belongs to the period.
std::string KsefDownloadAutomation::_period_end(const std::string& date_to) {
    return date_to.find('T') != std::string::npos ? date_to : day_bound(date_to, Seconds(23 * 3600 + 59 * 60 + 59));
}

std::optional<time::TimePoint> KsefDownloadAutomation::_period_instant(const std::string& value) {
    const auto instant = read_instant(value);
    if (!instant) return std::nullopt;
    return time::TimePoint(*instant);
}

// The period 2024-01-01 to 2024-08-31 gives three windows, starting on 1 January, 1 April and 1
// July. Neighbouring windows share their boundary instant, so an invoice can turn up in both;
// _paged_run drops the repeat. The outer bounds keep the caller's own text.
std::vector<std::pair<std::string, std::string>> KsefDownloadAutomation::_period_windows(const std::string& from,
                                                                                        const std::string& to) {
    auto start = read_instant(from);
    auto end = read_instant(to);
    // A period that fits one window stays whole. So does one with an unreadable bound or an end
    // before its start, which is passed on as it stands.
    if (!start || !end || *end <= three_months_later(*start)) return {{from, to}};
    std::vector<std::pair<std::string, std::string>> windows;
    SysSeconds cur = *start;
    std::string cur_text = from;
    while (true) {
        SysSeconds next = three_months_later(cur);
        // With >= a period that ends exactly on a boundary closes here and leaves no empty window
        // after it.
        if (next >= *end) {
            windows.emplace_back(cur_text, to);
            break;
        }
        std::string next_text = warsaw_iso(next);
        windows.emplace_back(cur_text, next_text);
        cur = next;
        cur_text = next_text;
    }
    return windows;
}

// ==================================================================== runs

KsefDownloadAutomation::KsefDownloadAutomation(ProgressCallback cb)
    : client(), downloads(), progress_callback(std::move(cb)) {
    // The pauses of a run, between polls, between downloads and for rate limits, go through this
    // function, so replacing it changes them all. Zero or a negative time returns at once.
    sleeper = [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
}

void KsefDownloadAutomation::_emit(const std::string& name, const std::string& status, const Record& payload) {
    if (progress_callback) progress_callback(name, status, payload);
}

// Runs one request. fn is given the current access token, or an empty text when login is null. The
// login steps themselves pass no login: a 401 there must come out as an error, because renewing
// would start another login from inside the first.
template <typename Fn>
auto KsefDownloadAutomation::_call(Fn&& fn, DownloadLogin* login) -> decltype(fn(std::string())) {
    // The client waits out 429 answers (Retry-After) through this run's sleeper.
    client.sleeper = sleeper;
    client.rate_limit_retries = max_rate_limit_retries;
    client.default_retry_after_seconds = default_retry_after_seconds;
    client.max_rate_limit_wait_seconds = max_retry_after_seconds;
    ProgressCallback callback = progress_callback;
    // The callback is copied into the lambda because the client keeps the lambda after this call
    // has returned.
    client.on_rate_limit_wait = [callback](const std::string&, double seconds) {
        if (callback) callback("download_rate_limit", "wait", Record{{"retry_after_seconds", seconds}});
    };
    // The flag is local, so each request may renew once. A second 401 right after a renewal goes
    // to the caller and cannot cause an endless loop.
    bool renewed = false;
    while (true) {
        try {
            // The token is read again on every pass, so the repeated request uses the one that
            // _renew has just stored.
            return fn(login ? login->access_token : std::string());
        } catch (const KsefClientError& e) {
            if (e.http_status() == 401 && login && !renewed) {
                renewed = true;
                _renew(*login);
                continue;
            }
            throw;
        }
    }
}

// The configured key file is enough when it exists; otherwise a key is fetched before the login
// that needs it. With the certificate method nothing is fetched.
void KsefDownloadAutomation::_ensure_public_key() {
    if (company_auth_method() == "certificate") return;
    std::string path = settings().text("ksef_public_key_path");
    std::error_code ec;
    if (!path.empty() && stdfs::is_regular_file(path, ec)) return;
    _call([&](const std::string&) { return client.save_first_public_key_certificate(); });
}

// The order is fixed: start the authentication, poll until it is accepted, and then redeem the
// authentication token for an access token. Each step needs the result of the one before it.
DownloadLogin KsefDownloadAutomation::_login() {
    _emit("download_auth", "start");
    _ensure_public_key();
    // The company's own method: the KSeF token or the certificate.
    Record result = _call([&](const std::string&) { return client.authenticate(); });
    // The answer can be wrapped in "auth_response" or stand on its own; from here on both are read
    // the same way.
    const Record answer = (result.is_object() && result.contains("auth_response")) ? result["auth_response"] : result;
    const Record reference = answer.is_object() && answer.contains("referenceNumber") ? answer["referenceNumber"]
                                                                                      : Record();
    const std::string reference_text = reference.is_string() ? reference.get<std::string>() : text_of(answer, "referenceNumber");
    const std::string auth_token = _extract_token(answer, "authenticationToken");
    _emit("download_auth_ksef_token", "ok", Record{{"referenceNumber", reference}});

    // At least one poll is made, even when the setting is zero or negative.
    const int attempts = std::max(1, auth_poll_attempts);
    // The pause comes before the second and later polls, so three attempts mean two pauses and a
    // quick acceptance costs none.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) sleeper(auth_poll_interval_seconds);
        Record status = _call([&](const std::string&) { return client.get_auth_status(reference_text, auth_token); });
        _emit("download_auth_status", automation::code_text(_status_code(status)), status);
        auto progress = automation::auth_progress(status);
        if (progress == automation::AuthProgress::Done) break;
        // A refusal and a login still pending after the last attempt end with the same error,
        // which includes the last status.
        if (progress == automation::AuthProgress::Failed || attempt >= attempts)
            throw AutomationError("Uwierzytelnienie do pobierania faktur nie powiodło się: " + to_text_form(status));
    }
    Record redeemed = _call([&](const std::string&) { return client.redeem_access_token(auth_token); });
    DownloadLogin login;
    login.access_token = _extract_token(redeemed, "accessToken");
    // A refresh token is optional. Without it the field stays empty, and _renew goes straight to a
    // full login.
    try {
        login.refresh_token = _extract_token(redeemed, "refreshToken");
    } catch (const AutomationError&) {
    }
    _emit("download_redeem", "ok");
    return login;
}

// Changes the caller's login in place, which is how _call and the later requests of a run come to
// see the new tokens. The refresh token is tried first because a full login needs several requests
// and polling.
void KsefDownloadAutomation::_renew(DownloadLogin& login) {
    if (!login.refresh_token.empty()) {
        try {
            Record fresh = _call([&](const std::string&) { return client.refresh_access_token(login.refresh_token); });
            // The refresh token is kept as it is, so it can serve again at the next renewal.
            login.access_token = _extract_token(fresh, "accessToken");
            _emit("download_refresh", "ok");
            return;
        } catch (const Cancelled&) {
            // A cancellation must get out before the general handler below, which would answer it
            // with a new login.
            throw;
        } catch (const std::exception&) {
            // The refresh token is no good either: a new login below.
        }
    }
    login = _login();
}

// Gives away just the access token, so a caller cannot have it renewed and must call again.
std::string KsefDownloadAutomation::get_access_token() { return _login().access_token; }

// The environment stored with the invoice is that of the client that fetched it, so a later change
// of the active company does not affect it.
Record KsefDownloadAutomation::_store(const std::string& ksef_number, const Record& answer,
                                      const std::string& direction) {
    std::string content;
    // The body can be binary or text. Any other type, or no content at all, leaves content empty
    // and the invoice is saved with an empty body.
    const Record& body = answer.contains("content") ? answer["content"] : Record();
    if (body.is_binary()) {
        const auto& bytes = body.get_binary();
        content.assign(bytes.begin(), bytes.end());
    } else if (body.is_string()) {
        content = body.get<std::string>();
    }
    return downloads.save_downloaded_content(ksef_number, content, text_of(answer, "content_type"), direction,
                                             client.context().environment);
}

// An error here reaches the caller, unlike in the batch runs below, where a failed invoice becomes
// an entry in the results.
Record KsefDownloadAutomation::download_by_ksef_number(const std::string& ksef_number, const std::string& direction) {
    DownloadLogin login = _login();
    Record answer = _call(
        [&](const std::string& access) { return client.download_invoice_by_ksef_number(access, ksef_number); },
        &login);
    Record row = _store(ksef_number, answer, direction);
    _emit("download_invoice", "saved", row);
    return Record{{"downloaded", row},
                  {"content_type", answer.contains("content_type") ? answer["content_type"] : Record("")},
                  {"size", answer.contains("size") ? answer["size"] : Record(0)}};
}

Record KsefDownloadAutomation::query_metadata(const Record& payload, int limit) {
    DownloadLogin login = _login();
    _emit("query_metadata", "start", payload);
    MetadataPaging paging;
    paging.page_offset = 0;
    // The limit acts as a page size and is forced into the permitted range, so a limit of 0 still
    // asks for kMinPageSize records. Callers that need an exact count must cut the list
    // themselves.
    paging.page_size = std::clamp(limit, kMinPageSize, kMaxPageSize);
    return _call([&](const std::string& access) { return client.query_invoice_metadata(access, payload, paging); },
                 &login);
}

// Reads one page of metadata, so it cannot find more numbers than that page holds;
// download_all_from_metadata_query goes on through further pages.
Record KsefDownloadAutomation::download_from_metadata_query(const Record& payload, int limit,
                                                            const std::string& direction) {
    Record metadata = query_metadata(payload, limit);
    std::vector<std::string> numbers = _extract_ksef_numbers(metadata);
    // The page can hold more numbers than were asked for, because its size has a lower bound, so
    // the list is cut to the limit. A negative limit counts as 0, as the cast to size_t would make
    // it huge.
    if (limit < 0) limit = 0;
    if (numbers.size() > static_cast<size_t>(limit)) numbers.resize(static_cast<size_t>(limit));
    if (numbers.empty())
        return Record{{"metadata", metadata},
                      {"count", 0},
                      {"results", Record::array()},
                      {"message", "Nie znaleziono numerów KSeF w odpowiedzi metadanych."}};
    // query_metadata keeps its own login to itself, so the downloads need another. It is made
    // after the test for an empty list, which saves a login when there is nothing to fetch.
    DownloadLogin login = _login();
    Record results = Record::array();
    for (const std::string& number : numbers) {
        try {
            Record answer = _call(
                [&](const std::string& access) { return client.download_invoice_by_ksef_number(access, number); },
                &login);
            Record row = _store(number, answer, direction);
            results.push_back(Record{{"ksef_number", number}, {"ok", true}, {"downloaded", row}});
            _emit("download_from_metadata", "ok", Record{{"ksef_number", number}});
        } catch (const Cancelled&) {
            // Without this the handler below would record the cancellation as one failed invoice
            // and go on with the next.
            throw;
        } catch (const std::exception& e) {
            results.push_back(Record{{"ksef_number", number}, {"ok", false}, {"error", user_error_text(e)}});
            _emit("download_from_metadata", "error", Record{{"ksef_number", number}, {"error", user_error_text(e)}});
        }
    }
    return Record{{"metadata", metadata}, {"count", results.size()}, {"results", results}};
}

namespace {

// The answer's field that holds the date the query ranges over.
const char* date_field_of(const std::string& date_type) {
    // The names used in the query differ from those in the answer. Any other type falls back to
    // the invoicing date.
    if (date_type == "Issue") return "issueDate";
    if (date_type == "PermanentStorage") return "permanentStorageDate";
    return "invoicingDate";
}

}  // namespace

// Works in two stages: all the metadata pages are read first to collect numbers, and then the
// numbers are downloaded. A failed metadata query ends the run with an exception, while a failed
// download is noted in the results and the run goes on.
Record KsefDownloadAutomation::_paged_run(const std::vector<Record>& payloads, int max_invoices, int max_pages,
                                          const std::string& direction, double delay_seconds,
                                          const PeriodSelection* selection) {
    DownloadLogin login = _login();
    std::vector<std::string> found;
    // Shared by all the payloads, so a number found in two windows, or twice around a restarted
    // query, is counted once.
    std::unordered_set<std::string> known;
    int pages = 0;
    bool full = false;
    long long skipped = 0;
    // A selection can come without a skip function, so both are tested before the function is
    // called.
    const bool skipping = selection && selection->skip;
    // One page size for the whole run: KSeF's largest, unless fewer invoices are wanted (numbers
    // passed over do not count, so a run that skips reads the largest pages).
    const int page_size = skipping ? kMaxPageSize : std::clamp(max_invoices, kMinPageSize, kMaxPageSize);

    for (const Record& payload : payloads) {
        // Both limits hold for the whole run and not for each payload: pages used by the first
        // window are missing for the later ones.
        if (full || pages >= max_pages) break;
        Record working = parse_json(to_compact(payload));  // the caller's payload stays as it is
        long long offset = 0;
        while (pages < max_pages) {
            const int page = pages + 1;
            _emit("query_metadata_page", "start", Record{{"page", page}});
            MetadataPaging paging;
            paging.page_offset = offset;
            paging.page_size = page_size;
            // Ascending order is what makes it possible to continue a truncated query: the last
            // record has to carry the latest date read so far.
            paging.sort_order = "Asc";
            Record answer = _call(
                [&](const std::string& access) { return client.query_invoice_metadata(access, working, paging); },
                &login);
            ++pages;
            std::vector<std::string> numbers = _extract_ksef_numbers(answer);
            for (const auto& n : numbers) {
                // The number is marked as known before skip is asked, so skip is called once for
                // each number and the skipped count has no repeats.
                if (!known.insert(n).second) continue;
                if (skipping && selection->skip(n)) {
                    ++skipped;
                    continue;
                }
                found.push_back(n);
            }
            _emit("query_metadata_page", "ok",
                  Record{{"page", page}, {"found_total", found.size()}, {"found_on_page", numbers.size()}});
            // A page can overshoot: with 30 wanted, 28 found and 5 more on this page, the 33
            // numbers are cut to 30. Leaving the loop here also stops the remaining payloads.
            if (static_cast<long long>(found.size()) >= max_invoices) {
                found.resize(static_cast<size_t>(std::max(0, max_invoices)));
                full = true;
                break;
            }
            // A continuation token takes precedence over hasMore. It travels inside the payload,
            // so the page offset stays where it is.
            if (auto token = _extract_continuation_token(answer)) {
                working["continuationToken"] = *token;
                continue;
            }
            // Without a token, a missing or false hasMore ends this payload, and the next one
            // starts.
            if (!answer.is_object() || !truthy(answer.value("hasMore", Record(false)))) break;
            if (truthy(answer.value("isTruncated", Record(false)))) {
                // KSeF stops a query at its record limit: go on from the last record's date.
                const Record& invoices = answer.value("invoices", Record::array());
                // A reference into working, so setting "from" below changes the next query.
                Record& range = working["dateRange"];
                if (!range.is_object() || !invoices.is_array() || invoices.empty()) break;
                std::string last = text_of(invoices.back(), date_field_of(text_of(range, "dateType")));
                // If the last date equals the present start, the same query would be sent again
                // and again until the page limit, so the payload ends here.
                if (last.empty() || last == text_of(range, "from")) break;
                // Records that carry exactly this date are returned a second time, and the known
                // set filters them out.
                range["from"] = last;
                // The narrowed range is a new query, so its pages count from zero again.
                offset = 0;
                continue;
            }
            // The offset counts pages and not records, so it grows by one whatever the page size.
            ++offset;
        }
    }

    Record results = Record::array();
    long long reused = 0;
    const int total = static_cast<int>(found.size());
    for (int i = 0; i < total; ++i) {
        const std::string& number = found[static_cast<size_t>(i)];
        const int idx = i + 1;
        if (selection && selection->reuse_stored) {
            // A stored copy costs no request, so this branch also skips the pause at the end of
            // the loop. Its result still has ok set to true, with an added "reused" mark.
            if (auto stored = downloads.find_stored(number, direction)) {
                ++reused;
                results.push_back(Record{{"ksef_number", number}, {"ok", true}, {"downloaded", *stored}, {"reused", true}});
                std::string path = text_of(*stored, "xml_path");
                // A body that was not XML has its path in raw_path, so the progress message names
                // the file in either case.
                if (path.empty()) path = text_of(*stored, "raw_path");
                _emit("download_all_invoice", "reused", Record{{"idx", idx}, {"ksef_number", number}, {"path", path}});
                continue;
            }
        }
        try {
            _emit("download_all_invoice", "start", Record{{"idx", idx}, {"total", total}, {"ksef_number", number}});
            Record answer = _call(
                [&](const std::string& access) { return client.download_invoice_by_ksef_number(access, number); },
                &login);
            Record row = _store(number, answer, direction);
            results.push_back(Record{{"ksef_number", number}, {"ok", true}, {"downloaded", row}});
            std::string path = text_of(row, "xml_path");
            if (path.empty()) path = text_of(row, "raw_path");
            _emit("download_all_invoice", "ok", Record{{"idx", idx}, {"ksef_number", number}, {"path", path}});
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            results.push_back(Record{{"ksef_number", number}, {"ok", false}, {"error", user_error_text(e)}});
            _emit("download_all_invoice", "error",
                  Record{{"idx", idx}, {"ksef_number", number}, {"error", user_error_text(e)}});
        }
        // The pause follows failed downloads as well, which keeps the request rate down when KSeF
        // answers with errors.
        if (delay_seconds > 0) sleeper(delay_seconds);
    }
    // Reused invoices count as ok too, so downloaded_ok is not the number of files fetched in this
    // run; subtract "reused" to get that.
    long long ok = 0;
    for (const auto& r : results)
        if (r["ok"].get<bool>()) ++ok;
    Record out{{"metadata_pages", pages},
               {"found_ksef_numbers", found.size()},
               {"downloaded_ok", ok},
               {"downloaded_error", static_cast<long long>(results.size()) - ok},
               {"results", results}};
    // These counts appear just in runs with a selection; other callers must not expect the keys.
    if (selection) {
        out["skipped"] = skipped;
        out["reused"] = reused;
    }
    return out;
}

// The caller's payload is a single query and is not cut into windows, so its date range must
// already be one that KSeF accepts.
Record KsefDownloadAutomation::download_all_from_metadata_query(const Record& payload, int max_invoices,
                                                                int max_pages, const std::string& direction,
                                                                double delay_seconds) {
    return _paged_run({payload}, max_invoices, max_pages, direction, delay_seconds);
}

// The whole period shares 20 metadata pages, however many windows it has, and waits a quarter of a
// second after each download attempt.
Record KsefDownloadAutomation::download_all_from_period(const std::string& date_from, const std::string& date_to,
                                                        const std::string& direction,
                                                        const std::string& subject_type,
                                                        const std::string& date_type, int max_invoices) {
    return _paged_run(_period_payloads(date_from, date_to, subject_type, date_type), max_invoices, 20, direction,
                      0.25);
}

// Gives one query for each window, in order of time, all with the same subject and date type. Bare
// dates are widened to full days before the period is cut, so the window bounds already carry
// times and offsets.
std::vector<Record> KsefDownloadAutomation::_period_payloads(const std::string& date_from, const std::string& date_to,
                                                             const std::string& subject_type,
                                                             const std::string& date_type) {
    std::vector<Record> payloads;
    for (const auto& [from, to] : _period_windows(_period_start(date_from), _period_end(date_to)))
        payloads.push_back(Record{{"subjectType", subject_type},
                                  {"dateRange", {{"dateType", date_type}, {"from", from}, {"to", to}}}});
    return payloads;
}

// Has the same limits as download_all_from_period, but can pass over numbers and reuse stored
// files. The selection is passed by address and used during this call alone, so it need not
// outlive it.
Record KsefDownloadAutomation::download_selected_from_period(const std::string& date_from, const std::string& date_to,
                                                             const std::string& direction,
                                                             const std::string& subject_type,
                                                             const std::string& date_type, int max_invoices,
                                                             const PeriodSelection& selection) {
    return _paged_run(_period_payloads(date_from, date_to, subject_type, date_type), max_invoices, 20, direction,
                      0.25, &selection);
}

}  // namespace velk
