// The verified backup ZIP, its check, and the restore into a preview copy.
#include "app/archive/archive_detail.hpp"
#include "platform/system_error.hpp"
#include "app/archive/archive_tools.hpp"
#include "app/database/db.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "common/zip.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::archive_tools {
namespace {

using detail::json_file_text;

// A real manifest lists a few hundred bytes per document: a few MiB is far beyond any real one,
// and a larger one is refused before a byte of it is read.
constexpr std::uint64_t kManifestLimit = 8ull << 20;

// One table with file paths in its rows: `key` is the column a restore puts in its WHERE clause,
// `columns` are the path columns. write_members goes through these entries to collect files and
// rewrite_preview to put new paths back, so both directions follow the same list. The names are
// plain literals because they are joined into SQL text, where a table or column name cannot be a
// bound value.
struct DocumentColumns {
    const char* table;
    const char* key;
    std::vector<const char*> columns;
};

// The tables whose files a backup carries and a restore points back at its own copies.
const std::vector<DocumentColumns>& document_tables() {
    static const std::vector<DocumentColumns> tables = {
        {"invoices", "id", {"xml_path", "upo_path"}},
        {"downloaded_invoices", "id", {"xml_path", "raw_path"}},
        {"companies", "id", {"certificate_path", "private_key_path"}},
    };
    return tables;
}

// A name is unsafe with a backslash, a colon, a leading "/" or a ".." part.
bool unsafe_member_name(const std::string& name) {
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos) return true;
    if (!name.empty() && name.front() == '/') return true;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Only a whole part counts: "a/../b" is refused, while "a..b" is an ordinary name and
        // passes.
        if (part == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// What the restore writes: besides the rules above, no empty or "." part (no folder entries).
bool writable_member_name(const std::string& name) {
    if (name.empty() || unsafe_member_name(name)) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A double slash or a trailing one shows up here as an empty part: "docs/" splits into
        // "docs" and "", so an entry that stands for a folder is refused.
        if (part.empty() || part == ".") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The stored folder text with repeated separators, "." parts and a trailing separator dropped;
// links and ".." parts are left as they are.
std::string normalised_folder(const std::string& text) {
    // Rebuilds the path part by part, so "/a//b/./c/" becomes "/a/b/c" and a relative "a/b" stays
    // relative. write_members uses the result as a map key, which lets differently written forms
    // of one folder share a single copy.
    std::string out;
    if (!text.empty() && text.front() == '/') out = "/";
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Nothing is left of a text such as "." or "./"; it is returned as it came, so a non-empty
    // path never turns into an empty one.
    return out.empty() ? text : out;
}

// The extension of a document's copy: from the last dot of the path's last component, when that
// dot is neither its first nor its last character; only [A-Za-z0-9._-] kept, so an odd name
// cannot make a member name that the backup's own check refuses.
std::string document_extension(const std::string& stored) {
    std::string last = stdfs::path(stored).filename().string();
    std::size_t dot = last.rfind('.');
    // "scan.tar.gz" gives ".gz"; ".env", "scan" and "scan." give no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    std::string ext;
    for (char c : last.substr(dot)) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (keep) ext += c;
    }
    return ext;
}

// Members of a backup being written, with the digests recorded as each one is streamed.
class BackupWriter {
public:
    explicit BackupWriter(const stdfs::path& file) : zip_(file, /*owner_only=*/true) {}

    // Reserves the member's place in `hashes_` now and fills in the digest when its data has been
    // read to the end. The callbacks keep an index, not a reference to the element, because later
    // emplace_back calls may move the vector's elements. They share ownership of the vector, so it
    // lives as long as any callback does.
    void add_file(const std::string& member, const stdfs::path& source) {
        std::size_t index = hashes_->size();
        hashes_->emplace_back(member, std::string());
        auto hashes = hashes_;
        zip_.add(member, [hashes, index, source] {
            std::error_code ec;
            if (!stdfs::is_regular_file(source, ec))
                throw ValueError("Brak pliku " + source.string() + "; backup niekompletny");
            auto read = zip::file_reader(source);
            auto hash = std::make_shared<crypto::Sha256>();
            auto done = std::make_shared<bool>(false);
            return zip::ChunkReader([hashes, index, read, hash, done](char* buffer, std::size_t capacity) {
                // Once the end has been reported, further calls return 0 again without touching
                // the hash, which is finished a single time.
                if (*done) return std::size_t{0};
                std::size_t n = read(buffer, capacity);
                // A read of 0 bytes means the end of the source. Only then is the digest complete,
                // so the slot holds an empty string until the member has been read through.
                if (n) {
                    hash->update(buffer, n);
                } else {
                    (*hashes)[index].second = hash->finish_hex();
                    *done = true;
                }
                return n;
            });
        });
    }

    // Adds "manifest.json" last; it is made when written, after every other member's digest.
    void finish(Record files, Record configuration) {
        // The manifest cannot be built here, since digests may still be pending; the callback
        // builds it from the shared vector. The two records sit behind a shared_ptr because the
        // callback moves them out, which captured values of a non-mutable lambda would not allow.
        // After that move they are gone, so the callback can give the full manifest only once.
        auto hashes = hashes_;
        auto shared = std::make_shared<std::pair<Record, Record>>(std::move(files), std::move(configuration));
        zip_.add("manifest.json", [hashes, shared] {
            Record manifest = Record::object();
            manifest["format"] = 1;
            Record listed = Record::object();
            for (const auto& [member, hex] : *hashes) listed[member] = hex;
            manifest["hashes"] = std::move(listed);
            manifest["files"] = std::move(shared->first);
            manifest["configuration"] = std::move(shared->second);
            return zip::text_reader(json_file_text(manifest, false, "\n"));
        });
        zip_.close();
    }

private:
    zip::Writer zip_;
    std::shared_ptr<std::vector<std::pair<std::string, std::string>>> hashes_ =
        std::make_shared<std::vector<std::pair<std::string, std::string>>>();
};

// Tells backup() whether the key file is needed: true as soon as one company row has a non-empty
// value in one of the three columns. A column the snapshot does not have is skipped, because
// naming it in the query would be an SQL error. COALESCE makes NULL count as empty.
bool any_secret(Connection& snapshot) {
    auto present = snapshot.column_names("companies");
    for (const char* column : {"token_ciphertext", "certificate_password_ciphertext", "license_api_key_ciphertext"}) {
        if (std::find(present.begin(), present.end(), column) == present.end()) continue;
        // The column name is one of the three fixed names above.
        if (snapshot.query_one(std::string("SELECT 1 AS hit FROM companies WHERE COALESCE(") + column + ",'')<>'' LIMIT 1"))
            return true;
    }
    return false;
}

// Adds the database, the documents, the archive folders and the configuration files, and builds
// the two manifest lists alongside. Each `files` entry ties a table, id and field to a member,
// which is what rewrite_preview needs to point that row at the restored copy. Rows are read from
// the snapshot, not the live database, so the list matches the database file in the same ZIP.
void write_members(BackupWriter& out, Connection& snapshot, const std::set<std::string>& tables,
                   const stdfs::path& snapshot_file, const std::vector<stdfs::path>& config_files) {
    out.add_file("database.sqlite3", snapshot_file);
    Record files = Record::array();
    for (const auto& doc : document_tables()) {
        if (!tables.count(doc.table)) continue;
        // The table name is one of this program's fixed names.
        snapshot.for_each_row(std::string("SELECT * FROM ") + doc.table, {}, [&](const Record& row) {
            // The id goes into the manifest with its original JSON type, so the restore binds the
            // same kind of value in its WHERE clause. Only the member name uses the text form.
            Record id = row.value("id", Record());
            std::string id_text = id.is_number_integer() ? std::to_string(id.get<long long>()) : safe(id);
            for (const char* column : doc.columns) {
                std::string stored = text_of(row, column);
                // An empty path has no file to copy and gets no manifest entry, so the restore
                // leaves that field as it is.
                if (stored.empty()) continue;
                // For example, invoice 17 with xml_path "/data/f17.xml" becomes
                // "documents/invoices/17/xml_path.xml". Table, id and column together keep names
                // apart even when two rows store files of the same name.
                std::string member = std::string("documents/") + doc.table + "/" + id_text + "/" + column +
                                     document_extension(stored);
                out.add_file(member, stored);
                files.push_back(Record{{"table", doc.table}, {"id", id}, {"field", column},
                                       {"original", row.at(column)}, {"member", member}});
            }
        });
    }
    if (tables.count("document_archives")) {
        std::map<std::string, std::string> prefixes;  // normalised folder -> member prefix
        snapshot.for_each_row("SELECT * FROM document_archives", {}, [&](const Record& row) {
            // Several invoices may share one archive folder. Its files are added the first time
            // the folder is met; later rows only get a manifest entry with the same prefix. Adding
            // them again would repeat member names, which check_backup refuses.
            std::string folder = normalised_folder(text_of(row, "path"));
            auto known = prefixes.find(folder);
            if (known == prefixes.end()) {
                // The size is taken before the new folder is inserted, so prefixes run
                // "archives/0", "archives/1" and so on.
                std::string prefix = "archives/" + std::to_string(prefixes.size());
                // The keys of the verified sums are the list of files to copy. "sha256.json" is
                // added separately below, and check_backup later looks for exactly that member
                // under the prefix.
                Record sums = verify(folder);
                for (auto it = sums.begin(); it != sums.end(); ++it)
                    out.add_file(prefix + "/" + it.key(), stdfs::path(folder) / it.key());
                out.add_file(prefix + "/sha256.json", stdfs::path(folder) / "sha256.json");
                known = prefixes.emplace(folder, prefix).first;
            }
            files.push_back(Record{{"table", "document_archives"}, {"id", row.value("invoice_id", Record())},
                                   {"field", "path"}, {"original", folder}, {"member", known->second}});
        });
    }
    Record configuration = Record::array();
    for (std::size_t i = 0; i < config_files.size(); ++i) {
        std::error_code ec;
        if (!stdfs::is_regular_file(config_files[i], ec)) continue;
        // The number is the file's place in `config_files`, so two files of the same name from
        // different folders do not collide. A skipped file leaves a gap: with the second of three
        // missing, the names start with "0_" and "2_".
        std::string member = "configuration/" + std::to_string(i) + "_" + config_files[i].filename().string();
        out.add_file(member, config_files[i]);
        configuration.push_back(
            Record{{"original", detail::resolved(config_files[i]).string()}, {"member", member}});
    }
    out.finish(std::move(files), std::move(configuration));
}

// Returns a reference into `object`, so the object must outlive the result. A missing key and a
// parent that is not an object give the same ValueError.
const Record& member_of(const Record& object, const char* key) {
    if (!object.is_object() || !object.contains(key))
        throw ValueError(std::string("Brak pola \"") + key + "\" w manifest.json");
    return object.at(key);
}

std::string text_member(const Record& object, const char* key) {
    const Record& value = member_of(object, key);
    if (!value.is_string()) throw ValueError(std::string("Pole \"") + key + "\" w manifest.json nie jest tekstem");
    return value.get<std::string>();
}

}  // namespace

// Copies the live database into a private temporary folder, writes the ZIP from that copy under a
// ".partial" name, checks it and only then gives it its final name. A file with the final name has
// therefore passed check_backup. The archive lock is held until the function returns. On failure
// the temporary folder and this call's own partial file are removed and the error is passed on.
stdfs::path backup(const stdfs::path& destination, const std::vector<stdfs::path>& config_files) {
    std::unique_lock guard(archive_lock(), std::try_to_lock);
    // The first attempt does not block, so that the hook, if one is set, can run before the thread
    // settles into waiting for the lock.
    if (!guard.owns_lock()) {
        if (archive_lock_wait_hook()) archive_lock_wait_hook()();
        guard.lock();
    }
    platform::make_folders(destination);
    std::string name = "VELK_BACKUP_" + backup_stamp() + ".zip";
    stdfs::path final_file = destination / name;
    stdfs::path partial = destination / (name + ".partial");
    stdfs::path temp = detail::private_temp_folder(stdfs::temp_directory_path(), "velk-backup-");
    bool partial_ours = false;
    try {
        stdfs::path snapshot_file = temp / "database.sqlite3";
        {
            // The copy goes through the database connections rather than by copying the file. The
            // inner scope closes both before the snapshot is opened again below.
            auto live = get_connection();
            Connection snapshot(snapshot_file);
            live.backup_to(snapshot);
        }
        {
            Connection snapshot(snapshot_file);
            auto check = snapshot.query_one("PRAGMA integrity_check");
            if (!check || check->empty() || check->begin().value() != "ok") throw ValueError("Błąd integralności bazy");
            std::set<std::string> tables;
            for (const auto& row : snapshot.query("SELECT name FROM sqlite_master WHERE type='table'"))
                tables.insert(text_of(row, "name"));
            // Without the key file the stored ciphertexts could not be used after a restore, so
            // the backup stops before the ZIP is started. The file is tested for existence here
            // because write_members silently skips configuration files that are missing.
            if (tables.count("companies") && any_secret(snapshot)) {
                bool have_key = false;
                for (const auto& file : config_files) {
                    std::error_code ec;
                    if (file.filename() == "company_profiles.key" && stdfs::is_regular_file(file, ec)) have_key = true;
                }
                if (!have_key)
                    throw ValueError("Brak klucza company_profiles.key — nie można utworzyć odtwarzalnej kopii profili");
            }
            BackupWriter out(partial);
            // Set only after the writer has been constructed. If that step fails, the cleanup does
            // not delete a ".partial" file that this call may not have made.
            partial_ours = true;
            write_members(out, snapshot, tables, snapshot_file, config_files);
        }
        check_backup(partial);
        // The order matters: the contents reach the disk before the rename, and the folder is
        // flushed after it. Otherwise a power cut could leave the final name on an incomplete
        // file, or lose the new name.
        fs::flush_to_disk(partial);
        if (std::rename(partial.c_str(), final_file.c_str()) != 0) platform::throw_system_error("Nie można zmienić nazwy pliku", partial, errno);
        fs::flush_to_disk(destination);
        stdfs::remove_all(temp);
        return final_file;
    } catch (...) {
        std::error_code ec;
        if (partial_ours) stdfs::remove(partial, ec);
        stdfs::remove_all(temp, ec);
        throw;
    }
}

// Microseconds are padded to six digits so that names sort by time within a second: 42
// microseconds after 14:05:09 ends in "140509_000042". Six digits and the closing null need 7 of
// the 8 bytes.
std::string backup_stamp() {
    auto now = time::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%06lld", static_cast<long long>(micros));
    return time::local_text(now, "%Y%m%d_%H%M%S") + "_" + fraction;
}

// Reads the whole backup and returns its manifest, which restore_copy goes on to use. The checks
// build on each other: first the manifest's size and form, then equal lists of names, then the
// digest of each listed member, and last that the documents named in `files` are present. Any
// failure throws and nothing is written to disk.
Record check_backup(const stdfs::path& path) {
    std::optional<zip::Reader> reader;
    try {
        reader.emplace(path);
    } catch (const zip::ZipError& e) {
        // Duplicates have to be refused at this point: the name comparison below works on sets,
        // where a repeated name would disappear.
        if (e.kind() == zip::ZipError::Kind::duplicate_name) throw ValueError("Powtórzone pliki ZIP");
        throw;
    }
    const zip::Entry* manifest_entry = reader->find("manifest.json");
    if (!manifest_entry) throw ValueError("Brak pliku manifest.json w kopii");
    if (manifest_entry->size > kManifestLimit)
        throw ValueError("Plik manifest.json w kopii jest za duży (" + std::to_string(manifest_entry->size) +
                         " bajtów, dopuszczalne " + std::to_string(kManifestLimit >> 20) +
                         " MiB) — to nie jest kopia VELK albo plik jest uszkodzony");
    // The limit is passed to the read as well as being compared with the size the ZIP entry
    // declares.
    Record manifest = parse_json(reader->read_all(*manifest_entry, kManifestLimit));
    if (!manifest.is_object()) throw ValueError("manifest.json nie jest obiektem JSON");
    auto format = manifest.find("format");
    // Compared as a double, so both 1 and 1.0 are accepted, while 2 or the text "1" is refused.
    if (format == manifest.end() || !format->is_number() || format->get<double>() != 1.0)
        throw ValueError("Nieobsługiwany format kopii");
    const Record& hashes = member_of(manifest, "hashes");
    if (!hashes.is_object()) throw ValueError("Pole \"hashes\" w manifest.json nie jest obiektem");
    if (!hashes.contains("database.sqlite3")) throw ValueError("Brak bazy w kopii");

    // The manifest cannot hold its own digest, so its name is added by hand: three digests must
    // match exactly four stored entries. An extra file in the ZIP fails just like a missing one.
    std::set<std::string> listed{"manifest.json"};
    for (auto it = hashes.begin(); it != hashes.end(); ++it) listed.insert(it.key());
    std::set<std::string> stored;
    for (const auto& entry : reader->entries()) stored.insert(entry.name);
    if (listed != stored) throw ValueError("Niezgodna lista plików kopii");

    for (auto it = hashes.begin(); it != hashes.end(); ++it) {
        // The equal name sets guarantee that this lookup finds an entry, so the pointer is used
        // without a null check. Moving this loop above the comparison would break that.
        const zip::Entry* entry = reader->find(it.key());
        // A link entry is refused with the unsafe paths: unpacked, it would point elsewhere.
        if (unsafe_member_name(it.key()) || entry->is_symlink()) throw ValueError("Niebezpieczna ścieżka ZIP");
        crypto::Sha256 hash;
        reader->read(*entry, [&](const char* p, std::size_t n) { hash.update(p, n); });
        if (!it.value().is_string() || hash.finish_hex() != it.value().get<std::string>())
            throw ValueError("Błąd SHA256: " + it.key());
    }

    const Record& files = member_of(manifest, "files");
    if (!files.is_array()) throw ValueError("Pole \"files\" w manifest.json nie jest listą");
    for (const auto& entry : files) {
        std::string table = text_member(entry, "table");
        std::string member = text_member(entry, "member");
        // For an archive the member is a folder prefix such as "archives/0", which is not a ZIP
        // entry itself, so its "sha256.json" stands for it.
        if (table == "document_archives") {
            if (!hashes.contains(member + "/sha256.json")) throw ValueError("Brak archiwum");
        } else if (!hashes.contains(member)) {
            throw ValueError("Brak dokumentu");
        }
    }
    return manifest;
}

namespace {

// Creates the folders of `relative` below `root`, refusing anything that is not a folder.
void make_folders(const stdfs::path& root, const stdfs::path& relative) {
    // Goes down one level at a time: "documents/invoices/17" takes three mkdir calls, and a level
    // that an earlier file already created is accepted. lstat does not follow links, so a link to
    // a folder is refused too. errno is compared with EEXIST before lstat runs, because lstat may
    // overwrite it.
    stdfs::path at = root;
    for (const auto& part : relative) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) continue;
        struct stat st {};
        if (errno != EEXIST || ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            platform::throw_system_error("Nie można utworzyć folderu", at, errno ? errno : EEXIST);
    }
}

void unpack(zip::Reader& reader, const Record& hashes, const stdfs::path& destination) {
    for (const auto& entry : reader.entries()) {
        const std::string& name = entry.name;
        // The ZIP is opened anew after check_backup, so the names are tested again here, and more
        // strictly, since each one now becomes a path on disk.
        if ((name != "manifest.json" && !hashes.contains(name)) || !writable_member_name(name) || entry.is_symlink())
            throw ValueError("Niebezpieczna ścieżka ZIP");
        auto target = fs::join_inside(destination, name);
        if (!target) throw ValueError("Niebezpieczna ścieżka ZIP");
        stdfs::path relative = stdfs::path(name).parent_path();
        if (!relative.empty()) make_folders(destination, relative);
        // O_EXCL makes an existing file an error instead of overwriting it, which also stops two
        // names that the file system treats as one. Mode 0600 keeps the copy readable by its owner
        // only.
        int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) platform::throw_system_error("Nie można utworzyć pliku", *target, errno);
        try {
            reader.read(entry, [&](const char* p, std::size_t n) {
                while (n > 0) {
                    // write may take fewer bytes than asked: if 40000 of 65536 are accepted, the
                    // loop goes on with the remaining 25536. An interrupted call is simply
                    // repeated.
                    ssize_t w = ::write(fd, p, n);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        platform::throw_system_error("Nie można zapisać pliku", *target, errno);
                    }
                    p += w;
                    n -= static_cast<std::size_t>(w);
                }
            });
        } catch (...) {
            ::close(fd);
            throw;
        }
        // Some write errors are reported only at close, so its result counts. It stands outside
        // the try block so that the descriptor is not closed a second time by the handler.
        if (::close(fd) != 0) platform::throw_system_error("Nie można zapisać pliku", *target, errno);
    }
}

// Points the preview's document fields at the unpacked files. An entry with table "invoices", id
// 17, field "xml_path" updates that field of invoice 17 to the full path of its member below
// `destination`. Archive folders are added to the list here with `invoice_id` as their key,
// matching the id that write_members records for them.
void rewrite_preview(const stdfs::path& preview, const Record& manifest, const stdfs::path& destination) {
    static const std::vector<DocumentColumns> restorable = [] {
        auto tables = document_tables();
        tables.push_back({"document_archives", "invoice_id", {"path"}});
        return tables;
    }();
    Connection db(preview);
    const Record& files = member_of(manifest, "files");
    for (const auto& entry : files) {
        std::string table = text_member(entry, "table");
        std::string field = text_member(entry, "field");
        const DocumentColumns* known = nullptr;
        const char* column = nullptr;
        // The manifest's table and field are only compared with the fixed list; the SQL is put
        // together from the list's own literals. A pair that is not listed stops the restore.
        for (const auto& t : restorable)
            if (table == t.table)
                for (const char* c : t.columns)
                    if (field == c) {
                        known = &t;
                        column = c;
                    }
        if (!known) throw ValueError("Nieznane pole kopii");
        auto target = fs::join_inside(destination, text_member(entry, "member"));
        if (!target) throw ValueError("Niebezpieczna ścieżka ZIP");
        // Table, column and key column come from the fixed table above; values are bound.
        db.execute(std::string("UPDATE ") + known->table + " SET " + column + " = ? WHERE " + known->key + " = ?",
                   {detail::resolved(*target).string(), member_of(entry, "id")});
    }
    // The preview must not start automatic work or count as confirmed for production sending, so
    // both flags are cleared in every company row. The table is looked up first because a snapshot
    // without it is accepted.
    if (db.query_one("SELECT 1 AS hit FROM sqlite_master WHERE name = 'companies'"))
        db.execute("UPDATE companies SET automation_enabled = 0, prod_send_confirmed = 0");
    db.commit();
}

std::string restore_note() {
    std::string end(fs::platform_line_end());
    return "Kopia zweryfikowana. database.sqlite3 to oryginalny snapshot." + end +
           "database_preview.sqlite3 ma ścieżki dokumentów do tego katalogu i wyłączoną automatyzację." + end +
           "Nie zastąpiono działającej instalacji. Przed przełączeniem zamknij program, zachowaj obecną bazę," + end +
           "odtwórz klucz company_profiles.key i konfigurację według manifest.json." + end +
           "Na nowym komputerze sprawdź ścieżki katalogów TALVERON, certyfikaty i mapowania dysków." + end +
           "Backup nie obejmuje zewnętrznych QS.DBF/QS.CDX, plików oczekujących w inbox ani całych dysków." + end;
}

}  // namespace

// Checks the backup before creating anything, unpacks it into a new folder and prepares the
// preview database there. The folder is created outside the try block on purpose: if it already
// exists, the error leaves without reaching the cleanup, which deletes the whole destination.
stdfs::path restore_copy(const stdfs::path& backup_file, const stdfs::path& destination) {
    Record manifest = check_backup(backup_file);
    stdfs::path absolute_parent = stdfs::absolute(destination).parent_path();
    platform::make_folders(absolute_parent);
    // Created here and now, or the restore stops: an existing folder, even an empty one, is
    // never written into nor removed.
    if (::mkdir(destination.c_str(), 0700) != 0) platform::throw_system_error("Nie można utworzyć folderu", destination, errno);
    try {
        {
            zip::Reader reader(backup_file);
            unpack(reader, member_of(manifest, "hashes"), destination);
        }
        // The snapshot stays as the backup holds it: the check reads its byte-for-byte copy, the
        // preview, through a connection that may write. A read-only connection to a database in
        // WAL mode leaves its "-wal" and "-shm" files behind when it closes; this one removes them.
        stdfs::copy_file(destination / "database.sqlite3", destination / "database_preview.sqlite3");
        {
            Connection db(destination / "database_preview.sqlite3");
            auto check = db.query_one("PRAGMA integrity_check");
            if (!check || check->empty() || check->begin().value() != "ok") throw ValueError("Baza kopii jest uszkodzona");
        }
        // Runs after the integrity check and changes only the preview, so "database.sqlite3" keeps
        // the contents recorded in the backup.
        rewrite_preview(destination / "database_preview.sqlite3", manifest, destination);
        detail::write_new_file(destination / "ODTWARZANIE.txt", restore_note());
        return destination;
    } catch (...) {
        stdfs::remove_all(destination);
        throw;
    }
}

}  // namespace velk::archive_tools
