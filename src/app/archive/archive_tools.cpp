// Archive store basics, document bundles, batch archiving and bundle export.
#include "app/archive/archive_tools.hpp"
#include "app/register/invoice_register.hpp"

#include "app/archive/archive_detail.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "platform/system_error.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/zip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::archive_tools {

namespace detail {

// Invalid UTF-8 in a value is written as a replacement character instead of making `dump` throw. A
// line break inside a string value is already escaped by `dump`, so the loop below rewrites only
// the breaks of the layout.
std::string json_file_text(const Record& value, bool ascii, std::string_view line_end) {
    std::string text = value.dump(2, ' ', ascii, Record::error_handler_t::replace);
    if (line_end == "\n") return text;
    std::string out;
    // A capacity hint only: 1600 bytes of text reserve 1700, and the string still grows if there
    // are more breaks.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += line_end;
        else out += c;
    }
    return out;
}

void write_new_file(const stdfs::path& path, std::string_view content) {
    if (!fs::create_exclusive(path, content))
        platform::throw_system_error("Nie można utworzyć pliku", path, EEXIST);
}

stdfs::path private_temp_folder(const stdfs::path& parent, const std::string& prefix) {
    // `mkdtemp` overwrites the six X's in place, so it needs a writable string, which holds the
    // real folder name afterwards.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        platform::throw_system_error("Nie można utworzyć folderu tymczasowego w", parent, errno);
    return pattern;
}

// `absolute` comes first because `weakly_canonical` can leave a relative path relative when its
// first part does not exist.
stdfs::path resolved(const stdfs::path& path) { return stdfs::weakly_canonical(stdfs::absolute(path)); }

// `symlink_status` looks at the link and not its target. A missing path or a failed query gives
// false and does not throw.
bool is_regular_no_link(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(stdfs::symlink_status(path, ec));
}

}  // namespace detail

using detail::json_file_text;

// Recursive, so a thread that already holds the lock can still call `archive_invoice`, which takes
// it again.
std::recursive_mutex& archive_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// One hook for the whole process, set by assigning through the reference. It starts empty, and
// calling an empty `std::function` throws.
std::function<void()>& archive_lock_wait_hook() {
    static std::function<void()> hook;
    return hook;
}

std::string digest(const stdfs::path& path) { return crypto::sha256_file_hex(path); }

// Makes one path component out of any value: "A/B c" gives "A_B_c", and a non-ASCII code point
// gives a single underscore, so "Łódź" becomes "__d_". Each pass adds one byte, which caps the
// result at 120. The mapping cannot be reversed.
std::string safe(const Record& value) {
    if (!truthy(value)) return "unknown";
    std::string text = value.is_string() ? value.get<std::string>() : to_text_form(value);
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < 120;) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
            out += keep ? static_cast<char>(c) : '_';
            ++i;
        } else {
            out += '_';
            // The minimum of one keeps the loop moving even if the decoder reports a length of
            // zero.
            i += std::max<std::size_t>(1, unicode::next_code_point(text, i).length);
        }
    }
    // Dots are kept above, so these two names would otherwise survive and point at the current or
    // parent folder.
    if (out == "." || out == "..") return "unknown";
    return out;
}

// Harmless to repeat, so callers run it before using the table. The primary key allows one row per
// invoice, which the INSERT OR REPLACE in `archive_invoice` relies on.
void init_archive(Connection& conn) {
    conn.execute(
        "CREATE TABLE IF NOT EXISTS document_archives(invoice_id INTEGER PRIMARY KEY,path TEXT NOT NULL,"
        "archived_at TEXT NOT NULL)");
}

// Swaps the final Z for an explicit offset and drops an all-zero fraction: "T03:04:05.000000Z"
// becomes "T03:04:05+00:00", while "T03:04:05.123456Z" keeps its digits.
std::string archive_time_stamp() {
    std::string text = time::utc_iso_micro(time::now());  // ...T03:04:05.123456Z
    text.pop_back();
    if (text.size() > 7 && text.compare(text.size() - 7, 7, ".000000") == 0) text.resize(text.size() - 7);
    return text + "+00:00";
}

namespace {

// Year and month of the archive date, from `issue_date`, else `created_at`.
std::optional<date::year_month_day> archive_date(const Record& inv) {
    std::string issue = text_of(inv, "issue_date");
    std::string source = issue.empty() ? text_of(inv, "created_at") : issue;
    // The first ten characters are the date part, as in "2024-05-17" from "2024-05-17T10:00:00".
    // An `issue_date` that is present but unreadable gives no date; `created_at` is used only when
    // it is empty.
    auto day = time::read_iso_date(std::string_view(source).substr(0, 10));
    if (!day) return std::nullopt;
    return date::year_month_day(*day);
}

// The folder is company, seller, branch, year, two-digit month and KSeF number, so May 2024 ends
// in "2024/05/" plus the number. The same invoice data must lead to the same folder, since
// `archive_invoice` finds an earlier bundle by this path alone.
stdfs::path bundle_folder(const Record& inv, const stdfs::path& root, const date::year_month_day& ymd) {
    char month[3];
    std::snprintf(month, sizeof month, "%02u", static_cast<unsigned>(ymd.month()));
    stdfs::path relative = stdfs::path(safe(inv.value("company_id", Record()))) / safe(inv.value("seller_nip", Record())) /
                           safe(inv.value("branch", Record())) / std::to_string(static_cast<int>(ymd.year())) / month /
                           safe(inv.value("ksef_number", Record()));
    auto folder = fs::join_inside(root, relative);
    if (!folder) throw ValueError("Niebezpieczna nazwa pliku");
    return *folder;
}

Record metadata_of(const Record& inv) {
    Record meta = Record::object();
    // A field the invoice lacks is written as null, so the set of keys is the same in every
    // bundle.
    for (const char* key : {"id", "company_id", "seller_nip", "branch", "invoice_number", "ksef_number", "ksef_reference",
                            "ksef_session_reference", "issue_date", "xml_generated_at", "first_seen_at",
                            "ksef_submitted_at", "status"})
        meta[key] = inv.value(key, Record());
    meta["archived_at"] = archive_time_stamp();
    return meta;
}

Record history_of(const Record& inv) {
    Record history = Record::array();
    const Record id = inv.value("id", Record());
    // Without an integer id there are no logs to look up, and the history file is still written,
    // as an empty array.
    if (!id.is_number_integer()) return history;
    for (const Record& row : InvoiceService::list_logs(id.get<long long>())) {
        Record item = Record::object();
        item["action"] = row.value("action", Record());
        item["status"] = row.value("status", Record());
        item["created_at"] = row.value("created_at", Record());
        history.push_back(std::move(item));
    }
    return history;
}

// Copies one of the invoice's documents into the bundle being built; `what` names it for the user.
void copy_document(std::string_view what, const stdfs::path& source, const stdfs::path& target) {
    std::error_code ec;
    stdfs::copy_file(source, target, ec);
    if (ec) platform::throw_system_error("Nie można skopiować do archiwum " + std::string(what), source, ec);
}

// Builds the bundle in a temporary sibling and renames it into place, so `folder` appears complete
// or not at all. Sharing the parent keeps the rename within one directory.
void build_bundle(const Record& inv, const stdfs::path& folder) {
    platform::make_folders(folder.parent_path());
    // `mkdtemp` gives access to the owner alone. The mode is widened right after because the
    // folder keeps it when renamed into the archive.
    stdfs::path temp = detail::private_temp_folder(folder.parent_path(), ".archive-");
    ::chmod(temp.c_str(), 0755);
    try {
        copy_document("pliku XML faktury", text_of(inv, "xml_path"), temp / "faktura.xml");
        copy_document("pliku UPO", text_of(inv, "upo_path"), temp / "upo.xml");
        auto line_end = fs::platform_line_end();
        detail::write_new_file(temp / "metryka.json", json_file_text(metadata_of(inv), false, line_end));
        detail::write_new_file(temp / "historia.json", json_file_text(history_of(inv), false, line_end));
        // Listed by name, so a bundle reads the same whatever the file system's own order.
        std::vector<std::string> names;
        for (const auto& item : stdfs::directory_iterator(temp)) names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        Record sums = Record::object();
        // Runs after the four files are written and before the list itself, so sha256.json has no
        // entry of its own.
        for (const auto& name : names) sums[name] = digest(temp / name);
        detail::write_new_file(temp / "sha256.json", json_file_text(sums, true, line_end));
        // Reads the copies back and checks them against the list while a failure can still be
        // undone by deleting the temporary folder.
        verify(temp);
        if (!fs::rename_no_replace(temp, folder))
            platform::throw_system_error("Nie można utworzyć folderu", folder, EEXIST);
    } catch (...) {
        // Cleanup errors go into `ec`, so they cannot replace the exception being rethrown.
        std::error_code ec;
        if (stdfs::exists(stdfs::symlink_status(temp, ec))) stdfs::remove_all(temp, ec);
        throw;
    }
}

}  // namespace

// Can be repeated for the same invoice: an existing bundle is verified and kept, and only its
// database row is written again. That renews `archived_at` in the table, while metryka.json keeps
// the time of the build.
stdfs::path archive_invoice(const Record& inv, const stdfs::path& root) {
    std::lock_guard guard(archive_lock());
    if (text_of(inv, "ksef_number").empty() || text_of(inv, "upo_path").empty())
        throw ValueError("Archiwum wymaga numeru KSeF i UPO");
    auto ymd = archive_date(inv);
    if (!ymd) throw ValueError("Brak daty do uporządkowania archiwum");
    stdfs::path folder = bundle_folder(inv, root, *ymd);

    std::error_code ec;
    // Checked without following links, so even a dangling link counts as occupying the name and
    // goes to `verify`.
    if (stdfs::exists(stdfs::symlink_status(folder, ec))) {
        Record sums = verify(folder);
        stdfs::path xml = text_of(inv, "xml_path");
        // A source XML that is gone is accepted, as the bundle holds its own copy. One that is
        // still there must match that copy.
        if (!xml.empty() && stdfs::is_regular_file(xml, ec) && digest(xml) != digest(folder / "faktura.xml"))
            throw ValueError("Konflikt XML dla tego samego numeru KSeF — archiwum zachowano");
    } else {
        build_bundle(inv, folder);
    }

    // Registered only once the bundle is on disk. If this step fails, the next call finds the
    // folder, verifies it and registers it then.
    auto db = get_connection();
    init_archive(db);
    // The path is stored resolved because `archive_pending` compares it with a resolved root.
    db.execute("INSERT OR REPLACE INTO document_archives(invoice_id, path, archived_at) VALUES (?, ?, ?)",
               {inv.value("id", Record()), detail::resolved(folder).string(), archive_time_stamp()});
    return folder;
}

// Checks each listed file and returns the list, which `export_bundle` uses to choose what to pack.
// Files in the folder that are not listed are ignored.
Record verify(const stdfs::path& folder) {
    Record sums = parse_json(fs::read_file(folder / "sha256.json"));
    if (!sums.is_object()) throw ValueError("Lista sum kontrolnych sha256.json nie jest obiektem JSON");
    for (auto it = sums.begin(); it != sums.end(); ++it) {
        const std::string& name = it.key();
        if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos || name == "." || name == "..")
            throw ValueError("Niebezpieczna nazwa pliku");
        // A link is refused like a missing file: export and backup would copy its target.
        bool sound = !name.empty() && name.find('/') == std::string::npos && detail::is_regular_no_link(folder / name) &&
                     it.value().is_string() && digest(folder / name) == it.value().get<std::string>();
        if (!sound) throw ValueError("Brak lub uszkodzenie pliku: " + name);
    }
    // The loop above proves only what is listed, so a list lacking a core document is rejected
    // here.
    for (const char* required : {"faktura.xml", "metryka.json", "upo.xml"})
        if (!sums.contains(required)) throw ValueError("Niekompletne archiwum");
    return sums;
}

// Archives up to `limit` waiting invoices, oldest id first, and goes on after a failure. The lock
// is taken per invoice inside `archive_invoice`, not for the whole batch.
Record archive_pending(const stdfs::path& root, long long limit) {
    stdfs::path resolved_root = detail::resolved(root);
    std::vector<Record> candidates;
    {
        auto db = get_connection();
        init_archive(db);
        db.execute("CREATE TABLE IF NOT EXISTS archive_attempts(invoice_id INTEGER PRIMARY KEY,retry_after TEXT NOT NULL)");
        // Invoices registered inside this root are left out here, before the limit, so a batch
        // never stalls behind them.
        db.for_each_row(
            "SELECT i.*, d.path AS velk_archive_path FROM invoices i "
            "LEFT JOIN document_archives d ON d.invoice_id = i.id "
            "LEFT JOIN archive_attempts a ON a.invoice_id = i.id "
            "WHERE COALESCE(i.ksef_number, '') <> '' AND COALESCE(i.upo_path, '') <> '' "
            "AND (a.invoice_id IS NULL OR a.retry_after <= datetime('now')) ORDER BY i.id ASC",
            {}, [&](const Record& row) {
                // Returning skips just this row; the query still runs to its end. A limit of zero
                // or less selects nothing.
                if (static_cast<long long>(candidates.size()) >= limit) return;
                std::string registered = text_of(row, "velk_archive_path");
                // An invoice registered under a different root stays a candidate, so it is
                // archived again under this one.
                if (!registered.empty() && fs::lies_inside(resolved_root, registered)) return;
                Record inv = row;
                inv.erase("velk_archive_path");
                candidates.push_back(std::move(inv));
            });
    }
    Record result = {{"ok", 0}, {"errors", Record::array()}};
    long long ok = 0;
    for (const auto& inv : candidates) {
        Record id = inv.value("id", Record());
        try {
            archive_invoice(inv, root);
            ++ok;
            auto db = get_connection();
            // Success clears the earlier failure, if there was one.
            db.execute("DELETE FROM archive_attempts WHERE invoice_id = ?", {id});
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            // `Cancelled` has been rethrown before this point, so stopping the batch neither
            // counts as an error nor delays the invoice.
            result["errors"].push_back("ID " + text_of(inv, "id") + ": " + user_error_text(e));
            auto db = get_connection();
            // A failure at 10:00 keeps the invoice out of batches until 11:00, so later ones get
            // their turn. Each new failure restarts the hour.
            db.execute("INSERT OR REPLACE INTO archive_attempts(invoice_id, retry_after) VALUES (?, datetime('now', '+1 hour'))",
                       {id});
        }
    }
    result["ok"] = ok;
    return result;
}

void export_bundle(const stdfs::path& folder, const stdfs::path& destination) {
    // Nothing is written unless the bundle passes; the checksum list is packed separately below
    // because it does not list itself.
    Record sums = verify(folder);
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(destination, ec)))
        platform::throw_system_error("Nie można utworzyć pliku", destination, EEXIST);
    // Written and tested under a temporary sibling, then moved onto the destination without
    // replacing anything: a failed export leaves nothing under the user's name.
    stdfs::path temp = destination;
    // Six random bytes give twelve hex digits, so "a.zip" is written as "a.zip.tmp-" plus those
    // digits.
    temp += ".tmp-" + crypto::hex_lower(crypto::random_bytes(6));
    try {
        {
            zip::Writer writer(temp);
            for (auto it = sums.begin(); it != sums.end(); ++it) writer.add_file(it.key(), folder / it.key());
            writer.add_file("sha256.json", folder / "sha256.json");
            writer.close();
        }
        try {
            zip::Reader reader(temp);
            // The data is discarded: reading each entry through serves only to bring out a
            // `ZipError`.
            for (const auto& entry : reader.entries()) reader.read(entry, [](const char*, std::size_t) {});
        } catch (const zip::ZipError&) {
            throw ValueError("Uszkodzony ZIP");
        }
        // Refuses a destination that appeared after the check at the top.
        if (!fs::rename_no_replace(temp, destination))
            platform::throw_system_error("Nie można utworzyć pliku", destination, EEXIST);
        // Made absolute first, since a bare "a.zip" has an empty parent path.
        fs::flush_to_disk(stdfs::absolute(destination).parent_path());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace velk::archive_tools
