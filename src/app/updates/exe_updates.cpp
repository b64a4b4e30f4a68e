#include "app/updates/exe_updates.hpp"

#include "app/settings/config.hpp"
#include "app/settings/engine_errors.hpp"
#include "app/updates/signed_envelope.hpp"
#include "app/updates/update_policy.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "common/crypto.hpp"
#include "common/crypto_cipher.hpp"
#include "common/fs.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/system_error.hpp"
#include "platform/update_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velk::exe_updates {
namespace {

void log_update(const std::filesystem::path& root, const std::string& text);

bool starts_with_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

std::chrono::milliseconds to_timeout(double seconds) {
    if (!(seconds > 0)) seconds = DEFAULT_TIMEOUT_SECONDS;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// The text of a member when it is a text, "" otherwise (a number is no address or checksum).
std::string text_member(const Record& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool text_equals(const Record& object, const char* key, std::string_view expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool is_lower_hex_64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

void TlsContext::apply(http::Request& request) const {
    request.ca_file = ca_file.string();
    request.ca_file_only = true;
}

TlsContext context() {
    const std::filesystem::path bundle = app_root() / std::string(CA_BUNDLE_PATH);
    // Said here in the program's words: the TLS library only says that it could not load a file.
    const std::string without = ". Bez niego program nie połączy się z serwerami VELK (aktualizacje, konfiguracja QS); "
                                "zainstaluj program ponownie.";
    std::error_code ec;
    if (!std::filesystem::exists(bundle, ec)) throw UpdateError("Brak pliku certyfikatów CA programu: " + bundle.string() + without);
    std::string pem;
    try {
        pem = fs::read_file(bundle);
    } catch (const std::exception&) {
        throw UpdateError("Nie można odczytać pliku certyfikatów CA programu: " + bundle.string() + without);
    }
    if (crypto::count_pem_certificates(pem) == 0)
        throw UpdateError("Plik certyfikatów CA programu nie zawiera żadnego certyfikatu: " + bundle.string() + without);
    return TlsContext{bundle};
}

namespace {

// GETs from `url` on, following redirects to https addresses only; `prepare` completes the
// request to each address.
http::Response get_following(std::string address, std::chrono::milliseconds timeout,
                             const std::function<void(http::Request&)>& prepare) {
    for (int hop = 0;; ++hop) {
        if (!starts_with_https(address)) throw UpdateError(hop == 0 ? "Adres aktualizacji musi używać HTTPS." : "Przekierowanie poza HTTPS.");
        http::Request request;
        request.url = address;
        request.timeout = timeout;
        context().apply(request);
        prepare(request);
        http::Response response = http::send(request);
        if (response.status >= 300 && response.status < 400 && !response.redirect_url.empty()) {
            if (hop >= MAX_REDIRECTS) throw UpdateError("Zbyt wiele przekierowań: " + address);
            address = response.redirect_url;
            continue;
        }
        if (response.status < 200 || response.status >= 300)
            throw UpdateError("Serwer aktualizacji odpowiedział błędem HTTP " + std::to_string(response.status) + ": " + address);
        return response;
    }
}

}  // namespace

http::Response get_https(const std::string& url, double timeout_seconds, std::size_t max_body) {
    return get_following(url, to_timeout(timeout_seconds), [&](http::Request& request) { request.max_body_bytes = max_body; });
}

Record payload(const Record& envelope) {
    if (!verify_envelope(envelope)) throw UpdateError("Nieprawidłowy podpis aktualizacji Ed25519.");
    const Record& p = envelope["payload"];
    if (!text_equals(p, "product", PRODUCT) || !text_equals(p, "format", FORMAT) ||
        !text_equals(p, "platform", platform::update_platform_tag()))
        throw UpdateError("Paczka nie jest aktualizacją VELK KSeF EXE x64.");
    auto version = p.find("version");
    if (version == p.end()) throw UpdateError("Brak pola 'version' w opisie aktualizacji.");
    update_policy::version(*version);
    if (!starts_with_https(text_member(p, "url"))) throw UpdateError("Aktualizacja wymaga HTTPS.");
    if (!is_lower_hex_64(text_member(p, "sha256"))) throw UpdateError("Brak SHA256 aktualizacji.");
    auto size = p.find("size");
    bool size_ok = false;
    if (size != p.end() && size->is_number_unsigned()) {
        const auto v = size->get<std::uint64_t>();
        size_ok = v >= 1 && v <= static_cast<std::uint64_t>(MAX_PACKAGE);
    } else if (size != p.end() && size->is_number_integer()) {
        const auto v = size->get<std::int64_t>();
        size_ok = v >= 1 && v <= MAX_PACKAGE;
    }
    if (!size_ok) throw UpdateError("Nieprawidłowa wielkość paczki.");
    return p;
}

Record check(std::string_view current, double timeout_seconds) {
    try {
        const char* variable = std::getenv(UPDATE_URL_VARIABLE);
        const std::string address = variable ? std::string(variable) : std::string(CHANNEL);
        if (!starts_with_https(address)) throw UpdateError("Adres aktualizacji musi używać HTTPS.");
        http::Response response;
        try {
            response = get_https(address, timeout_seconds, MAX_FEED_BYTES);
        } catch (const http::HttpBodyTooLargeError&) {
            throw UpdateError("Zbyt duży opis aktualizacji.");
        }
        const Record envelope = json::parse_exact(json::decode_json_bytes(response.body));
        Record release = payload(envelope);
        const bool newer = update_policy::version(release["version"]) > update_policy::parse_version(current);
        release.erase("update_available");
        release.erase("_signed_exe_manifest");
        release["update_available"] = newer;
        release["_signed_exe_manifest"] = envelope;
        return release;
    } catch (const std::exception& e) {
        const std::string text = user_error_text(e);
        // The check at start tells the user nothing; the update log keeps why it failed.
        log_update(app_root(), "Sprawdzenie aktualizacji nie powiodło się: " + text);
        return Record{{"update_available", false}, {"error", text}};
    }
}

// ---- Package checks

std::string digest(const std::filesystem::path& file) { return crypto::sha256_file_hex(file); }

namespace {

constexpr std::uint64_t kMaxPackageContent = 2'147'483'648ULL;
constexpr std::size_t kMaxPackageEntries = 20'000;
constexpr const char* kInventory = "exe_release.json";

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::uint64_t declared_size(const Record& p) {
    auto it = p.find("size");
    if (it != p.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it != p.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    throw UpdateError("Nieprawidłowa wielkość paczki.");
}

// The entry name as the policy sees it: the ZIP format's only separator is "/".
std::string entry_name(const zip::Entry& e) {
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

}  // namespace

std::unique_ptr<zip::Reader> archive(const std::filesystem::path& package, const Record& p) {
    // One descriptor: the bytes hashed here are the bytes the reader unpacks later.
    Descriptor file;
    file.fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd < 0) platform::throw_system_error("Nie można otworzyć pliku", package, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) platform::throw_system_error("Nie można odczytać pliku", package, errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != declared_size(p))
        throw UpdateError("Niezgodna suma SHA256 lub rozmiar paczki.");
    crypto::Sha256 hash;
    std::vector<char> block(crypto::kFileBlock);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(file.fd, block.data(), block.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) platform::throw_system_error("Nie można odczytać pliku", package, errno);
        if (n == 0) break;
        hash.update(block.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    if (hash.finish_hex() != text_member(p, "sha256")) throw UpdateError("Niezgodna suma SHA256 lub rozmiar paczki.");

    std::unique_ptr<zip::Reader> reader;
    try {
        reader = std::make_unique<zip::Reader>(file.fd, package);
    } catch (const zip::ZipError& e) {
        if (e.kind() == zip::ZipError::Kind::duplicate_name) throw UpdateError("Niedozwolony lub powtórzony wpis ZIP.");
        throw;
    }
    std::set<std::string> seen;
    std::uint64_t total = 0;
    bool too_large = false;
    for (const zip::Entry& e : reader->entries()) {
        const std::string name = entry_name(e);
        update_policy::safe_name(name);
        if (e.is_symlink() || !seen.insert(text::to_lower_ascii(name)).second)
            throw UpdateError("Niedozwolony lub powtórzony wpis ZIP.");
        if (e.size > kMaxPackageContent - std::min(total, kMaxPackageContent)) too_large = true;
        else total += e.size;
    }
    // The program entry is this platform's program file, named exactly: a package made for
    // another platform has none.
    if (too_large || seen.size() > kMaxPackageEntries || !reader->find(platform::program_file_name()) ||
        !reader->find(kInventory))
        throw UpdateError("Nieprawidłowa zawartość paczki.");
    const Record inventory = json::parse_exact(reader->read_all(*reader->find(kInventory), MAX_FEED_BYTES));
    if (!inventory.is_object() || !inventory.contains("version")) throw UpdateError("Brak pola 'version' w exe_release.json.");
    if (!inventory["version"].is_string() || inventory["version"].get<std::string>() != text_member(p, "version"))
        throw UpdateError("Wersja EXE nie zgadza się z opisem aktualizacji.");
    return reader;
}

// ---- The update job

void wait_pid(long long pid, std::chrono::milliseconds timeout) {
    switch (platform::wait_for_process_end(pid, timeout)) {
        case platform::ProcessWait::ended: return;
        case platform::ProcessWait::still_running:
            throw UpdateError("Program nadal działa. Zamknij wszystkie instancje i ponów aktualizację.");
        case platform::ProcessWait::unknown: break;
    }
    throw UpdateError("Nie można sprawdzić, czy program się zamknął.");
}

std::filesystem::path target_path(const std::filesystem::path& root, const std::string& name) {
    update_policy::safe_name(name);
    const std::filesystem::path dest = root / name;
    const std::filesystem::path stop = root.parent_path();
    for (std::filesystem::path at = dest;; at = at.parent_path()) {
        if (at == stop) return dest;
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(at, ec);
        if (!ec && std::filesystem::is_symlink(status)) throw UpdateError("Dowiązanie w katalogu instalacji.");
        if (at == at.parent_path()) return dest;
    }
}

namespace {

// One package entry of a job: its installed path and whether an installed file stood there
// before the job (and was therefore copied into the backup).
struct Planned {
    std::string name;
    std::filesystem::path dst;
    bool existed = false;
};

[[noreturn]] void fail_fs(const std::string& what, const std::filesystem::path& path, int e) {
    platform::throw_system_error(what, path, e);
}

// Copies a file with its mode and timestamps; `to` must not exist.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
    Descriptor in, out;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in.fd < 0) fail_fs("Nie można otworzyć pliku", from, errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) fail_fs("Nie można odczytać pliku", from, errno);
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) fail_fs("Nie można utworzyć pliku", to, errno);
    std::vector<char> block(zip::kBlock);
    while (true) {
        const ssize_t n = ::read(in.fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_fs("Nie można odczytać pliku", from, errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, block.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail_fs("Nie można zapisać pliku", to, errno);
            done += w;
        }
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.fd, st.st_mode & 0777) != 0 || ::futimens(out.fd, times) != 0 || ::fsync(out.fd) != 0)
        fail_fs("Nie można zapisać pliku", to, errno);
    if (::close(out.fd) != 0) {
        out.fd = -1;
        fail_fs("Nie można zapisać pliku", to, errno);
    }
    out.fd = -1;
}

// Copies `from` to `to` under a sibling name first and renames it into place, so a copy that
// exists under its real name is always whole (a job killed half-way leaves no half backup).
void copy_whole(const std::filesystem::path& from, const std::filesystem::path& to, const char* suffix) {
    std::filesystem::path tmp = to;
    tmp += suffix;
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    try {
        copy_with_times(from, tmp);
        if (::rename(tmp.c_str(), to.c_str()) != 0) fail_fs("Nie można przywrócić pliku", to, errno);
    } catch (...) {
        std::filesystem::remove(tmp, ignored);
        throw;
    }
}

constexpr const char* kWorkingSuffix = ".velk-new";
constexpr const char* kRestoreSuffix = ".velk-restore";
constexpr const char* kBackupSuffix = ".velk-partial";

void make_parents(const std::filesystem::path& file) { platform::make_folders(file.parent_path()); }

// Writes one entry into its working file `tmp` (created new) with `mode`.
void unpack(zip::Reader& reader, const zip::Entry& entry, const std::filesystem::path& tmp, mode_t mode) {
    Descriptor out;
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) fail_fs("Nie można utworzyć pliku", tmp, errno);
    reader.read(entry, [&](const char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::write(out.fd, data + done, size - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail_fs("Nie można zapisać pliku", tmp, errno);
            done += static_cast<std::size_t>(w);
        }
    });
    if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) fail_fs("Nie można zapisać pliku", tmp, errno);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail_fs("Nie można zapisać pliku", tmp, errno);
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += "'";
        for (char c : texts[i]) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        out += "'";
    }
    return out + "]";
}

// Puts the installation back for the first `replaced` entries of `plan`, last first: a file that
// stood there before comes back from its backup copy, a file the job added is deleted. With
// `maybe_next`, the entry after them may have been replaced too (a job that died between the
// replacement and its record in the journal): it is put back as well when its backup copy
// exists, which is harmless when it was not replaced after all. Returns the file-system errors
// met; the walk goes on after each.
std::vector<std::string> undo(const std::vector<Planned>& plan, const std::filesystem::path& backup, std::size_t replaced,
                              bool maybe_next) {
    std::vector<std::string> failures;
    std::size_t count = std::min(plan.size(), replaced + (maybe_next ? 1 : 0));
    for (std::size_t i = count; i-- > 0;) {
        const Planned& entry = plan[i];
        const bool uncertain = maybe_next && i == replaced;
        try {
            if (entry.existed) {
                const std::filesystem::path old = backup / entry.name;
                struct stat st {};
                // No backup copy of the uncertain entry: the job died before copying it, so
                // before replacing it.
                if (uncertain && ::lstat(old.c_str(), &st) != 0) continue;
                copy_whole(old, entry.dst, kRestoreSuffix);
            } else {
                std::error_code ec;
                std::filesystem::remove(entry.dst, ec);
                if (ec) platform::throw_system_error("Nie można usunąć pliku", entry.dst, ec);
            }
        } catch (const OSError& e) {
            failures.push_back(e.what());
        }
    }
    return failures;
}

// ---- The job's journal
//
// "update_backups/update_journal.jsonl" in the install folder: the first line is the plan (the
// release's version, the backup folder, and every entry's name and whether a file stood there
// before), written and flushed to disk before the first file is replaced; then one line
// {"replaced": i} per replaced entry, each flushed before the next entry is touched. A job that
// ends (installed, or put back whole) removes it; one that dies leaves it for the next start.

constexpr const char* kJournal = "update_journal.jsonl";
constexpr const char* kJobLock = "update_job.lock";

std::filesystem::path backups_folder(const std::filesystem::path& root) { return root / "update_backups"; }

class Journal {
public:
    Journal(const std::filesystem::path& root, const std::string& version, const std::filesystem::path& backup,
            const std::vector<Planned>& plan)
        : file_(backups_folder(root) / kJournal) {
        Record entries = Record::array();
        for (const Planned& entry : plan) entries.push_back(Record{{"name", entry.name}, {"existed", entry.existed}});
        const Record header{{"version", version}, {"backup", backup.string()}, {"entries", std::move(entries)}};
        fs::write_file_atomic(file_, json::compact_text(header) + "\n");
        fs::flush_to_disk(file_.parent_path());
        fd_.fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd_.fd < 0) fail_fs("Nie można zapisać dziennika aktualizacji", file_, errno);
    }
    void replaced(std::size_t index) {
        const std::string line = "{\"replaced\":" + std::to_string(index) + "}\n";
        if (::write(fd_.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd_.fd) != 0)
            fail_fs("Nie można zapisać dziennika aktualizacji", file_, errno);
    }
    // The job has ended with a whole installation, old or new.
    void close() {
        ::close(fd_.fd);
        fd_.fd = -1;
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) fail_fs("Nie można usunąć dziennika aktualizacji", file_, errno);
        fs::flush_to_disk(file_.parent_path());
    }

private:
    std::filesystem::path file_;
    Descriptor fd_;
};

// Appends one dated line to the update log "data/logs/exe_update.log" of the install folder;
// a log that cannot be written is left at that.
void log_update(const std::filesystem::path& root, const std::string& text) {
    std::error_code ec;
    const std::filesystem::path folder = root / "data" / "logs";
    std::filesystem::create_directories(folder, ec);
    if (std::ofstream log(folder / "exe_update.log", std::ios::app | std::ios::binary); log) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        log << "[" << stamp << "] " << text << "\n";
    }
}

// Repairs the installation after a job that died half-way; the caller holds the job lock.
Recovery recover_locked(const std::filesystem::path& root) {
    const std::filesystem::path journal = backups_folder(root) / kJournal;
    std::string text;
    try {
        text = fs::read_file(journal);
    } catch (const OSError&) {
        std::error_code ec;
        if (!std::filesystem::exists(journal, ec)) return {};
        throw;
    }
    Recovery out;
    std::string version = "?";
    std::filesystem::path backup;
    try {
        const std::size_t end = text.find('\n');
        const Record header = json::parse_exact(std::string_view(text).substr(0, end));
        if (!header.is_object() || !header.contains("entries") || !header["entries"].is_array() ||
            !header.contains("backup") || !header["backup"].is_string())
            throw UpdateError("Nieprawidłowy dziennik aktualizacji: " + journal.string());
        version = text_member(header, "version");
        backup = header["backup"].get<std::string>();
        // The backup is one folder of this installation's "update_backups".
        if (backup.parent_path() != backups_folder(root) || !std::filesystem::is_directory(backup))
            throw UpdateError("Nieprawidłowy dziennik aktualizacji: " + journal.string());
        std::vector<Planned> plan;
        for (const Record& item : header["entries"]) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
                throw UpdateError("Nieprawidłowy dziennik aktualizacji: " + journal.string());
            const std::string name = item["name"].get<std::string>();
            plan.push_back({name, target_path(root, name), truthy(item.value("existed", Record(false)))});
        }
        // Entries count as replaced as far as their records follow one another from the first;
        // a line cut short by the end of the job counts as not written.
        std::size_t replaced = 0;
        for (std::size_t at = end; at != std::string::npos && at + 1 < text.size();) {
            const std::size_t next = text.find('\n', at + 1);
            if (next == std::string::npos) break;
            const Record line = try_parse_json(std::string_view(text).substr(at + 1, next - at - 1));
            if (!line.is_object() || !line.contains("replaced") || !line["replaced"].is_number_unsigned() ||
                line["replaced"].get<std::uint64_t>() != replaced)
                break;
            ++replaced;
            at = next;
        }
        // The dead job's working files go first: none of them is part of either release.
        for (const Planned& entry : plan) {
            std::error_code ignored;
            for (const char* suffix : {kWorkingSuffix, kRestoreSuffix}) {
                std::filesystem::path work = entry.dst;
                work += suffix;
                std::filesystem::remove(work, ignored);
            }
            std::filesystem::path partial = backup / entry.name;
            partial += kBackupSuffix;
            std::filesystem::remove(partial, ignored);
        }
        if (replaced >= plan.size()) {
            out.outcome = Recovery::Outcome::finished;
            out.text = "Przerwana aktualizacja do wersji " + version +
                       " zdążyła zastąpić wszystkie pliki: dokończono ją, program jest w wersji " + version + ".";
        } else {
            const std::vector<std::string> failures = undo(plan, backup, replaced, true);
            if (!failures.empty())
                throw UpdateError("Niepełne cofnięcie zmian. Kopia: " + backup.string() + "; " + quoted_list(failures));
            out.outcome = Recovery::Outcome::rolled_back;
            out.text = "Przerwana aktualizacja do wersji " + version +
                       " została cofnięta: przywrócono poprzednią wersję programu z kopii " + backup.string() + ".";
        }
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT) fail_fs("Nie można usunąć dziennika aktualizacji", journal, errno);
        fs::flush_to_disk(journal.parent_path());
    } catch (const std::exception& e) {
        // The journal stays: the next start tries again.
        out.outcome = Recovery::Outcome::failed;
        out.text = "Nie udało się naprawić przerwanej aktualizacji do wersji " + version + ".\n" + user_error_text(e);
    }
    log_update(root, out.text);
    return out;
}

}  // namespace

Recovery recover(const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::exists(backups_folder(root) / kJournal, ec)) return {};
    // A job that holds the lock is alive and at work: its journal is not a dead job's.
    const auto lock = platform::FileLock::try_lock(backups_folder(root) / kJobLock);
    if (!lock) return {};
    return recover_locked(root);
}

void apply(const std::filesystem::path& package, const Record& p, const std::filesystem::path& root,
           const std::filesystem::path& backup, const JobObserver& observer) {
    make_parents(backup);
    if (::mkdir(backup.c_str(), 0700) != 0) fail_fs("Nie można utworzyć folderu kopii", backup, errno);
    std::unique_ptr<zip::Reader> reader = archive(package, p);
    const std::vector<zip::Entry>& entries = reader->entries();
    std::vector<Planned> plan;
    plan.reserve(entries.size());
    for (const zip::Entry& entry : entries) {
        const std::string name = entry_name(entry);
        const std::filesystem::path dst = target_path(root, name);
        struct stat st {};
        plan.push_back({name, dst, ::lstat(dst.c_str(), &st) == 0});
    }
    Journal journal(root, text_member(p, "version"), backup, plan);
    std::size_t replaced = 0;
    try {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const Planned& entry = plan[i];
            struct stat st {};
            const bool existed = ::lstat(entry.dst.c_str(), &st) == 0;
            if (existed != entry.existed) throw OSError("Plik zmienił się w trakcie aktualizacji: " + entry.dst.string());
            if (existed) {
                if (S_ISLNK(st.st_mode)) throw UpdateError("Dowiązanie w katalogu instalacji.");
                if (!S_ISREG(st.st_mode)) throw OSError("Nie można zastąpić " + entry.dst.string() + ": to nie jest zwykły plik.");
                const std::filesystem::path old = backup / entry.name;
                make_parents(old);
                copy_whole(entry.dst, old, kBackupSuffix);
            }
            make_parents(entry.dst);
            std::filesystem::path tmp = entry.dst;
            tmp += kWorkingSuffix;
            bool created = false;
            try {
                struct stat leftover {};
                if (::lstat(tmp.c_str(), &leftover) == 0) throw UpdateError("Pozostał plik roboczy: " + tmp.string());
                created = true;
                // A replaced file keeps its mode (the program stays executable); a new one gets
                // at most rwxr-xr-x, never set-id bits.
                const mode_t mode = existed ? (st.st_mode & 0777) : (entries[i].unix_mode ? (entries[i].unix_mode & 0755) : 0644);
                unpack(*reader, entries[i], tmp, mode);
                if (observer) observer(JobStep::written, i);
                if (::rename(tmp.c_str(), entry.dst.c_str()) != 0) fail_fs("Nie można zastąpić pliku", entry.dst, errno);
            } catch (...) {
                std::error_code ignored;
                if (created) std::filesystem::remove(tmp, ignored);
                throw;
            }
            ++replaced;
            journal.replaced(i);
            if (observer) observer(JobStep::replaced, i);
        }
    } catch (const std::exception&) {
        const std::vector<std::string> failures = undo(plan, backup, replaced, false);
        // The failure that stopped the job stays attached as the nested cause. With files left
        // unrestored the journal stays, so the next start tries again.
        if (!failures.empty())
            std::throw_with_nested(UpdateError("Niepełne cofnięcie zmian. Kopia: " + backup.string() + "; " + quoted_list(failures)));
        journal.close();
        throw;
    }
    journal.close();
}

namespace {

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
    return buffer;
}

// A new backup folder for a job under "update_backups": named by the local time to the second,
// with "_2", "_3", ... added when a job of the same second already has that name. The caller holds
// the job lock, so no other job picks a name meanwhile.
std::filesystem::path new_backup_folder(const std::filesystem::path& root) {
    const std::string stamp = local_stamp();
    std::filesystem::path backup = backups_folder(root) / stamp;
    for (int n = 2;; ++n) {
        struct stat st {};
        if (::lstat(backup.c_str(), &st) != 0) return backup;  // free (or unreadable: mkdir says why)
        backup = backups_folder(root) / (stamp + "_" + std::to_string(n));
    }
}

Record read_json_file(const std::filesystem::path& file) { return json::parse_exact(fs::read_file(file)); }

// The install folder as the hand-over and the job name it: absolute, links resolved.
std::filesystem::path installation_folder(const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    if (!ec) {
        std::filesystem::path resolved = std::filesystem::canonical(absolute, ec);
        if (!ec) return resolved;
    }
    platform::throw_system_error("Nie można odnaleźć folderu instalacji", root, ec);
}

constexpr const char* kJobFolderPrefix = "velk-exe-update-";
// In every job folder: {"root": the installation, "pid": the process working in the folder}.
constexpr const char* kJobOwner = "owner.json";

void write_job_owner(const std::filesystem::path& job, const std::filesystem::path& root, long long pid) {
    fs::write_file_atomic(job / kJobOwner, json::compact_ascii_text(Record{{"root", root.string()}, {"pid", pid}}));
}

}  // namespace

std::string run_job(const std::filesystem::path& jobfile, std::chrono::milliseconds wait, const JobObserver& observer) {
    Record job;
    std::string text;
    try {
        text = fs::read_file(jobfile);
    } catch (const std::exception& e) {
        throw JobFileError(std::string("Nie można odczytać pliku zadania aktualizacji.\n") + user_error_text(e));
    }
    try {
        job = json::parse_exact(text);
    } catch (const std::exception& e) {
        throw JobFileError("Plik zadania aktualizacji " + jobfile.string() + " jest uszkodzony: " + user_error_text(e));
    }
    if (!job.is_object() || !job.contains("root") || !job["root"].is_string())
        throw UpdateError("Brak pola 'root' w pliku zadania aktualizacji.");
    const std::filesystem::path root = installation_folder(job["root"].get<std::string>());
    const std::filesystem::path folder = std::filesystem::absolute(jobfile).parent_path();
    const auto pid = job.contains("pid") && job["pid"].is_number_integer() ? job["pid"].get<long long>() : 0LL;
    enum class Old { not_asked, gone, running } old = Old::not_asked;
    const auto wait_for_old = [&] {
        try {
            wait_pid(pid, wait);
            old = Old::gone;
        } catch (...) {
            old = Old::running;
            throw;
        }
    };
    try {
        // This process works in the job folder from now on. Its record keeps every start of the
        // program from removing the folder under it; a job that cannot record itself stops here.
        try {
            write_job_owner(folder, root, platform::current_process_id());
        } catch (const std::exception& e) {
            throw UpdateError("Nie można oznaczyć folderu zadania aktualizacji jako używanego.\n" + user_error_text(e));
        }
        const Record p = payload(job.contains("envelope") ? job["envelope"] : Record());
        wait_for_old();
        platform::make_folders(backups_folder(root));
        const auto lock = platform::FileLock::try_lock(backups_folder(root) / kJobLock);
        if (!lock) throw UpdateError("Trwa inna aktualizacja programu. Poczekaj na jej zakończenie.");
        // What a dead job left is put right before anything else is read or written.
        const Recovery repaired = recover_locked(root);
        if (repaired.outcome == Recovery::Outcome::failed) throw UpdateError(repaired.text);
        // An old signed job must never roll the program back.
        const Record installed = read_json_file(root / kInventory);
        if (!installed.is_object() || !installed.contains("version") ||
            update_policy::version(p["version"]) <= update_policy::version(installed["version"]))
            throw UpdateError("Aktualizacja nie jest nowsza.");
        const std::filesystem::path backup = new_backup_folder(root);
        apply(folder / "package.zip", p, root, backup, observer);
        platform::start_detached({(root / platform::program_file_name()).string()}, root);
        return "Zainstalowano wersję " + p["version"].get<std::string>() + ".\nKopia programu: " + backup.string();
    } catch (const std::exception& e) {
        const std::string reason = user_error_text(e);
        const std::filesystem::path log = folder / "error.txt";
        // A log that cannot be written (the job folder's disk is full) does not keep the old
        // program from starting again below.
        bool logged = true;
        try {
            fs::write_file_atomic(log, reason);
        } catch (const std::exception&) {
            logged = false;
        }
        // The user is never left without the program: once the old one has ended, the
        // installation as it now stands is started again (after a refused job, the old release).
        if (old == Old::not_asked) {
            try {
                wait_for_old();
            } catch (...) {
            }
        }
        if (old == Old::gone) {
            try {
                platform::start_detached({(root / platform::program_file_name()).string()}, root);
            } catch (...) {
                // Not startable either: the box below tells what happened.
            }
        }
        throw UpdateError("Aktualizacja nie została ukończona.\n" + reason + (logged ? "\nLog: " + log.string() : std::string()));
    }
}

std::chrono::milliseconds download_deadline(std::uint64_t size, const DownloadWatch& watch) {
    const std::uint64_t rate = std::max<std::uint64_t>(1, watch.min_rate);
    // Whole seconds, rounded up: the declared size at the slowest rate accepted.
    const auto transfer = std::chrono::seconds(static_cast<long long>((size + rate - 1) / rate));
    return std::chrono::duration_cast<std::chrono::milliseconds>(watch.allowance + transfer);
}

std::size_t remove_stale_job_folders(const std::filesystem::path& root_in) {
    std::size_t removed = 0;
    try {
        const std::filesystem::path root = std::filesystem::canonical(std::filesystem::absolute(root_in));
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(platform::user_temp_dir(), ec)) {
            const std::filesystem::path folder = entry.path();
            if (folder.filename().string().rfind(kJobFolderPrefix, 0) != 0) continue;
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
            try {
                const Record owner = read_json_file(folder / kJobOwner);
                if (!owner.is_object() || text_member(owner, "root") != root.string() || !owner.contains("pid") ||
                    !owner["pid"].is_number_integer())
                    continue;
                if (platform::wait_for_process_end(owner["pid"].get<long long>(), std::chrono::milliseconds(0)) !=
                    platform::ProcessWait::ended)
                    continue;
            } catch (const std::exception&) {
                continue;  // no record of its own: not known to be this installation's
            }
            std::error_code gone;
            std::filesystem::remove_all(folder, gone);
            if (!gone) ++removed;
        }
    } catch (const std::exception&) {
        // The temporary folder cannot be read: nothing to remove this time.
    }
    return removed;
}

StartedUpdate start(const Record& info, const std::filesystem::path& root_in, std::string_view current,
                    const DownloadWatch& watch) {
    const Record env = info.is_object() && info.contains("_signed_exe_manifest") ? info["_signed_exe_manifest"] : Record();
    const Record p = payload(env);
    if (update_policy::version(p["version"]) <= update_policy::parse_version(current))
        throw UpdateError("Aktualizacja nie jest nowsza.");
    const std::filesystem::path root = installation_folder(root_in);
    const std::filesystem::path job = platform::make_private_temp_dir(kJobFolderPrefix);
    try {
        // Whose folder this is: a program killed during the download leaves it to the next start.
        write_job_owner(job, root, platform::current_process_id());
        const std::filesystem::path package = job / "package.zip";
        const std::uint64_t size = declared_size(p);
        {
            Descriptor out;
            out.fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out.fd < 0) fail_fs("Nie można utworzyć pliku", package, errno);
            std::uint64_t count = 0;
            bool too_large = false;
            // However slowly the bytes come, the download ends by its deadline.
            const std::chrono::milliseconds allowed = download_deadline(size, watch);
            const auto deadline = std::chrono::steady_clock::now() + allowed;
            const auto too_slow = [&] {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(allowed).count();
                return UpdateError("Pobieranie aktualizacji trwało zbyt długo: paczka nie dotarła w ciągu " +
                                   std::to_string(seconds) + " s (wymagane co najmniej " +
                                   std::to_string(std::max<std::uint64_t>(1, watch.min_rate / 1024)) + " KB/s).");
            };
            const auto prepare = [&](http::Request& request) {
                // A redirect answer's own body is dropped before the next address is asked.
                if (::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) != 0) fail_fs("Nie można zapisać pliku", package, errno);
                count = 0;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) throw too_slow();
                request.deadline = left;
                request.progress = [&](std::uint64_t) {
                    if (watch.cancelled && watch.cancelled()) return false;
                    if (watch.progress) watch.progress(count, size);
                    return true;
                };
                request.sink = [&](std::string_view chunk) {
                    count += chunk.size();
                    if (count > size) {
                        too_large = true;
                        return false;
                    }
                    for (std::size_t done = 0; done < chunk.size();) {
                        const ssize_t w = ::write(out.fd, chunk.data() + done, chunk.size() - done);
                        if (w < 0 && errno == EINTR) continue;
                        if (w < 0) return false;
                        done += static_cast<std::size_t>(w);
                    }
                    return true;
                };
            };
            try {
                get_following(text_member(p, "url"), watch.stall, prepare);
            } catch (const http::HttpTimeoutError&) {
                // Either limit of the download, told in the update's own words.
                if (std::chrono::steady_clock::now() + std::chrono::seconds(1) >= deadline) throw too_slow();
                const long long waited = (watch.stall.count() + 999) / 1000;
                throw UpdateError("Pobieranie aktualizacji trwało zbyt długo: serwer aktualizacji nie przysłał danych "
                                  "przez " + std::to_string(waited) + " s.");
            } catch (const http::HttpError&) {
                if (too_large) throw UpdateError("Pobrano zbyt dużą paczkę.");
                throw;
            }
            if (::fsync(out.fd) != 0) fail_fs("Nie można zapisać pliku", package, errno);
        }
        const auto go_on = [&] {
            if (watch.cancelled && watch.cancelled()) throw Cancelled();
        };
        go_on();
        archive(package, p).reset();
        go_on();
        const std::filesystem::path helper = job / "helper";
        platform::make_folders(helper);
        const Record inventory = read_json_file(root / kInventory);
        if (!inventory.is_object() || !inventory.contains("files") || !inventory["files"].is_array())
            throw UpdateError("Brak listy 'files' w exe_release.json.");
        for (const Record& item : inventory["files"]) {
            const std::string& name = update_policy::safe_name(item);
            const std::filesystem::path src = root / name;
            // The way to the file must not pass a link either (a linked parent folder could
            // point anywhere).
            struct stat st {};
            bool plain = ::lstat(src.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            for (std::filesystem::path at = src.parent_path(); plain && at != root && at != at.parent_path(); at = at.parent_path())
                plain = ::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (!plain) throw UpdateError("Brak pliku bieżącego programu: " + name);
            const std::filesystem::path dst = helper / name;
            make_parents(dst);
            copy_with_times(src, dst);
        }
        const Record jobfile{{"root", root.string()}, {"pid", platform::current_process_id()}, {"envelope", env}};
        // The envelope goes in exactly as received: every digit of every integer, so that its
        // signature still holds when the job checks it.
        fs::write_file_atomic(job / "job.json", json::compact_ascii_text(jobfile));
        go_on();
        const long long pid = platform::start_detached(
            {(helper / platform::program_file_name()).string(), "--velk-update", (job / "job.json").string()}, helper);
        // From now on the helper copy works in the folder. Not recorded here, the folder still
        // names this program, and is kept as long as it runs; the helper records itself when it
        // starts, and does not go on when it cannot.
        try {
            write_job_owner(job, root, pid);
        } catch (const std::exception&) {
        }
        return StartedUpdate{pid, job};
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(job, ignored);
        rethrow_as_engine_error();
    }
}

namespace {

// One record of the start-up error log of this copy of the program, also on the standard error stream.
void log_start_failure(const std::string& text) {
    std::error_code ec;
    const std::filesystem::path data = app_root() / "data";
    std::filesystem::create_directories(data, ec);
    if (std::ofstream log(data / "exe_start_error.log", std::ios::app | std::ios::binary); log) log << text << "\n";
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::optional<int> run_update_road(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--velk-update") return std::nullopt;
    try {
        return run_update_job(argv[2]);
    } catch (const JobFileError& e) {
        log_start_failure(e.what());
        return 1;
    }
}

int run_update_job(const std::filesystem::path& job_file, const UpdateOutcomeBox& box, const JobObserver& observer) {
    const auto show = [&](bool done, const std::string& text) {
        if (!box) return;
        try {
            box(done, text);
        } catch (...) {
            // No display: the outcome has been printed (and a failure logged); one try only.
        }
    };
    try {
        const std::string done = run_job(job_file, std::chrono::seconds(120), observer);
        std::fputs((done + "\n").c_str(), stderr);
        show(true, done);
        return 0;
    } catch (const JobFileError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string what = user_error_text(e);
        const std::string prefix = "Aktualizacja nie została ukończona.\n";
        const std::string text = what.rfind(prefix, 0) == 0 ? what : prefix + what;
        log_start_failure(text);
        show(false, text);
        return 1;
    }
}

}  // namespace velk::exe_updates
