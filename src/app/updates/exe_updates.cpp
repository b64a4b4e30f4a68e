#include "app/updates/exe_updates.hpp"

#include "app/settings/config.hpp"
#include "app/updates/signed_envelope.hpp"
#include "app/updates/update_policy.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/update_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

TlsContext context() { return TlsContext{app_root() / std::string(CA_BUNDLE_PATH)}; }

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
        return Record{{"update_available", false}, {"error", e.what()}};
    }
}

// ---- Package checks

std::string digest(const std::filesystem::path& file) { return crypto::sha256_file_hex(file); }

namespace {

constexpr std::uint64_t kMaxPackageContent = 2'147'483'648ULL;
constexpr std::size_t kMaxPackageEntries = 20'000;
constexpr const char* kInventory = "exe_release.json";

std::string os_text(const std::string& what, const std::filesystem::path& path, int e) {
    return what + " " + path.string() + ": " + std::strerror(e);
}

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
    if (file.fd < 0) throw OSError(os_text("Nie można otworzyć pliku", package, errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw OSError(os_text("Nie można odczytać pliku", package, errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != declared_size(p))
        throw UpdateError("Niezgodna suma SHA256 lub rozmiar paczki.");
    crypto::Sha256 hash;
    std::vector<char> block(crypto::kFileBlock);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(file.fd, block.data(), block.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OSError(os_text("Nie można odczytać pliku", package, errno));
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

struct Changed {
    std::filesystem::path dst, old;
    bool existed = false;
};

[[noreturn]] void fail_fs(const std::string& what, const std::filesystem::path& path, int e) {
    throw OSError(os_text(what, path, e));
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

// Puts the backup copy back: copied beside the target first, then swapped in by one rename.
void restore(const Changed& c) {
    std::filesystem::path tmp = c.dst;
    tmp += ".velk-restore";
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    try {
        copy_with_times(c.old, tmp);
        if (::rename(tmp.c_str(), c.dst.c_str()) != 0) fail_fs("Nie można przywrócić pliku", c.dst, errno);
    } catch (...) {
        std::filesystem::remove(tmp, ignored);
        throw;
    }
}

void make_parents(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw OSError("Nie można utworzyć folderu " + file.parent_path().string() + ": " + ec.message());
}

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

}  // namespace

void apply(const std::filesystem::path& package, const Record& p, const std::filesystem::path& root,
           const std::filesystem::path& backup) {
    make_parents(backup);
    if (::mkdir(backup.c_str(), 0700) != 0) fail_fs("Nie można utworzyć folderu kopii", backup, errno);
    std::vector<Changed> changed;
    std::unique_ptr<zip::Reader> reader = archive(package, p);
    try {
        for (const zip::Entry& entry : reader->entries()) {
            const std::string name = entry_name(entry);
            const std::filesystem::path dst = target_path(root, name);
            const std::filesystem::path old = backup / name;
            struct stat st {};
            const bool existed = ::lstat(dst.c_str(), &st) == 0;
            if (existed) {
                if (S_ISLNK(st.st_mode)) throw UpdateError("Dowiązanie w katalogu instalacji.");
                if (!S_ISREG(st.st_mode)) throw OSError("Nie można zastąpić " + dst.string() + ": to nie jest zwykły plik.");
                make_parents(old);
                copy_with_times(dst, old);
            }
            make_parents(dst);
            std::filesystem::path tmp = dst;
            tmp += ".velk-new";
            bool created = false;
            try {
                struct stat leftover {};
                if (::lstat(tmp.c_str(), &leftover) == 0) throw UpdateError("Pozostał plik roboczy: " + tmp.string());
                created = true;
                // A replaced file keeps its mode (the program stays executable); a new one gets
                // at most rwxr-xr-x, never set-id bits.
                const mode_t mode = existed ? (st.st_mode & 0777) : (entry.unix_mode ? (entry.unix_mode & 0755) : 0644);
                unpack(*reader, entry, tmp, mode);
                if (::rename(tmp.c_str(), dst.c_str()) != 0) fail_fs("Nie można zastąpić pliku", dst, errno);
            } catch (...) {
                std::error_code ignored;
                if (created) std::filesystem::remove(tmp, ignored);
                throw;
            }
            changed.push_back({dst, old, existed});
        }
    } catch (const std::exception&) {
        std::vector<std::string> failures;
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
            try {
                if (it->existed) {
                    restore(*it);
                } else {
                    std::error_code ec;
                    std::filesystem::remove(it->dst, ec);
                    if (ec) throw OSError("Nie można usunąć pliku " + it->dst.string() + ": " + ec.message());
                }
            } catch (const OSError& e) {
                failures.push_back(e.what());
            }
        }
        // The failure that stopped the job stays attached as the nested cause.
        if (!failures.empty())
            std::throw_with_nested(UpdateError("Niepełne cofnięcie zmian. Kopia: " + backup.string() + "; " + quoted_list(failures)));
        throw;
    }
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

Record read_json_file(const std::filesystem::path& file) { return json::parse_exact(fs::read_file(file)); }

}  // namespace

std::string run_job(const std::filesystem::path& jobfile, std::chrono::milliseconds wait) {
    const Record job = read_json_file(jobfile);
    if (!job.is_object() || !job.contains("root") || !job["root"].is_string())
        throw UpdateError("Brak pola 'root' w pliku zadania aktualizacji.");
    const std::filesystem::path root = std::filesystem::canonical(std::filesystem::absolute(job["root"].get<std::string>()));
    const std::filesystem::path folder = std::filesystem::absolute(jobfile).parent_path();
    try {
        const Record p = payload(job.contains("envelope") ? job["envelope"] : Record());
        // An old signed job must never roll the program back.
        const Record installed = read_json_file(root / kInventory);
        if (!installed.is_object() || !installed.contains("version") ||
            update_policy::version(p["version"]) <= update_policy::version(installed["version"]))
            throw UpdateError("Aktualizacja nie jest nowsza.");
        const auto pid = job.contains("pid") && job["pid"].is_number_integer() ? job["pid"].get<long long>() : 0LL;
        wait_pid(pid, wait);
        const std::filesystem::path backup = root / "update_backups" / local_stamp();
        apply(folder / "package.zip", p, root, backup);
        platform::start_detached({(root / platform::program_file_name()).string()}, root);
        return "Zainstalowano wersję " + p["version"].get<std::string>() + ".\nKopia programu: " + backup.string();
    } catch (const std::exception& e) {
        const std::filesystem::path log = folder / "error.txt";
        fs::write_file_atomic(log, e.what());
        throw UpdateError(std::string("Aktualizacja nie została ukończona.\n") + e.what() + "\nLog: " + log.string());
    }
}

StartedUpdate start(const Record& info, const std::filesystem::path& root_in, std::string_view current) {
    const Record env = info.is_object() && info.contains("_signed_exe_manifest") ? info["_signed_exe_manifest"] : Record();
    const Record p = payload(env);
    if (update_policy::version(p["version"]) <= update_policy::parse_version(current))
        throw UpdateError("Aktualizacja nie jest nowsza.");
    const std::filesystem::path root = std::filesystem::canonical(std::filesystem::absolute(root_in));
    const std::filesystem::path job = platform::make_private_temp_dir("velk-exe-update-");
    try {
        const std::filesystem::path package = job / "package.zip";
        const std::uint64_t size = declared_size(p);
        {
            Descriptor out;
            out.fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out.fd < 0) fail_fs("Nie można utworzyć pliku", package, errno);
            std::uint64_t count = 0;
            bool too_large = false;
            const auto prepare = [&](http::Request& request) {
                // A redirect answer's own body is dropped before the next address is asked.
                if (::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) != 0) fail_fs("Nie można zapisać pliku", package, errno);
                count = 0;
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
                get_following(text_member(p, "url"), std::chrono::seconds(60), prepare);
            } catch (const http::HttpError&) {
                if (too_large) throw UpdateError("Pobrano zbyt dużą paczkę.");
                throw;
            }
            if (::fsync(out.fd) != 0) fail_fs("Nie można zapisać pliku", package, errno);
        }
        archive(package, p).reset();
        const std::filesystem::path helper = job / "helper";
        std::filesystem::create_directory(helper);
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
        fs::write_file_atomic(job / "job.json", to_compact_ascii(jobfile));
        const long long pid = platform::start_detached(
            {(helper / platform::program_file_name()).string(), "--velk-update", (job / "job.json").string()}, helper);
        return StartedUpdate{pid, job};
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(job, ignored);
        throw;
    }
}

std::optional<int> run_update_road(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--velk-update") return std::nullopt;
    return run_update_job(argv[2]);
}

int run_update_job(const std::filesystem::path& job_file, const UpdateOutcomeBox& box) {
    const auto show = [&](bool done, const std::string& text) {
        if (!box) return;
        try {
            box(done, text);
        } catch (...) {
            // No display: the outcome has been printed (and a failure logged); one try only.
        }
    };
    try {
        const std::string done = run_job(job_file);
        std::fputs((done + "\n").c_str(), stderr);
        show(true, done);
        return 0;
    } catch (const std::exception& e) {
        const std::string what = e.what();
        const std::string prefix = "Aktualizacja nie została ukończona.\n";
        const std::string text = what.rfind(prefix, 0) == 0 ? what : prefix + what;
        std::error_code ec;
        const std::filesystem::path data = app_root() / "data";
        std::filesystem::create_directories(data, ec);
        if (std::ofstream log(data / "exe_start_error.log", std::ios::app | std::ios::binary); log) log << text << "\n";
        std::fputs((text + "\n").c_str(), stderr);
        std::fflush(stderr);
        show(false, text);
        return 1;
    }
}

}  // namespace velk::exe_updates
