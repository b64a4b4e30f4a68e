#include "common/fs.hpp"
#include "platform/system_error.hpp"

#include "common/codepages.hpp"
#include "common/crypto.hpp"
#include "platform/error.hpp"
#include "common/unicode.hpp"
#include "platform/fs.hpp"

#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

namespace velk::fs {
namespace {

using platform::throw_system_error;

// Writes a new file whole under `tmp`; on failure nothing stays there.
// A failure names `shown`, the file the user knows (the private name it is written under means
// nothing to them).
void write_new(const stdfs::path& tmp, std::string_view content, bool owner_only, const stdfs::path& mode_of,
               const stdfs::path& shown) {
    const platform::WriteOutcome written = platform::write_new_file(tmp, content, owner_only, mode_of);
    if (written.step == platform::WriteOutcome::create) throw_system_error("Nie można utworzyć pliku", shown, written.error);
    if (written.step == platform::WriteOutcome::write) throw_system_error("Nie można zapisać pliku", shown, written.error);
}

// The private names a file is written under before it takes its own: "<name>.tmp-<hex>" and
// "<name>.new-<hex>", the hex part kTempHexBytes random bytes in lower-case hex.
constexpr std::size_t kTempHexBytes = 6;
constexpr std::string_view kTempMarks[] = {".tmp-", ".new-"};

stdfs::path temporary_sibling(const stdfs::path& path, std::string_view mark) {
    stdfs::path tmp = path;
    tmp += std::string(mark) + crypto::random_hex(kTempHexBytes);
    return tmp;
}

// A writer still at work renames its private file within moments; one older than this was left
// by a writer that was stopped (a crash, a kill, a power cut).
constexpr auto kStaleTempAge = std::chrono::minutes(10);

// Removes what stopped writers of `path` left beside it: names of exactly the two private forms
// above for this file, older than kStaleTempAge. Other names stay, and so does anything that
// cannot be looked at or removed (the write goes on either way).
void remove_stale_siblings(const stdfs::path& path) {
    const stdfs::path folder = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    const std::string name = path.filename().string();
    const std::size_t hex_size = 2 * kTempHexBytes;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<stdfs::path> stale;
    const auto now = stdfs::file_time_type::clock::now();
    for (auto entry = stdfs::begin(it); entry != stdfs::end(it); entry.increment(ec)) {
        if (ec) break;
        const std::string other = entry->path().filename().string();
        if (other.size() != name.size() + kTempMarks[0].size() + hex_size || other.compare(0, name.size(), name) != 0)
            continue;
        const std::string_view mark = std::string_view(other).substr(name.size(), kTempMarks[0].size());
        if (mark != kTempMarks[0] && mark != kTempMarks[1]) continue;
        if (other.find_first_not_of("0123456789abcdef", name.size() + mark.size()) != std::string::npos) continue;
        std::error_code look;
        if (!entry->is_regular_file(look) || look) continue;
        const auto modified = entry->last_write_time(look);
        if (!look && now - modified >= kStaleTempAge) stale.push_back(entry->path());
    }
    for (const auto& p : stale) stdfs::remove(p, ec);
}

void sync_folder_of_file(const stdfs::path& path) {
    const stdfs::path folder = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    if (const std::error_code synced = platform::sync_folder(folder))
        throw_system_error("Nie można zapisać na dysk zmian w folderze", folder, synced);
}

}  // namespace

void write_file_atomic(const stdfs::path& path, std::string_view content) {
    std::error_code ec;
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), ec);
    remove_stale_siblings(path);
    const stdfs::path tmp = temporary_sibling(path, kTempMarks[0]);
    write_new(tmp, content, false, path, path);
    stdfs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        stdfs::remove(tmp, ignored);
        throw_system_error("Nie można zastąpić pliku", path, ec);
    }
    sync_folder_of_file(path);
}

bool create_exclusive(const stdfs::path& path, std::string_view content, bool owner_only) {
    std::error_code ec;
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), ec);
    remove_stale_siblings(path);
    // Write under a private name first and link it into place, so a reader never sees a part.
    const stdfs::path tmp = temporary_sibling(path, kTempMarks[1]);
    write_new(tmp, content, owner_only, {}, path);
    const std::error_code linked = platform::link_file(tmp, path);
    std::error_code ignored;
    stdfs::remove(tmp, ignored);
    if (linked == std::errc::file_exists) return false;
    if (linked) throw_system_error("Nie można utworzyć pliku", path, linked);
    sync_folder_of_file(path);
    return true;
}

void sync_folder_after_rename(const stdfs::path& path) { sync_folder_of_file(path); }

bool rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    const std::error_code renamed = platform::rename_no_replace(from, to);
    if (!renamed) return true;
    if (renamed == std::errc::file_exists) return false;
    throw_system_error("Nie można zmienić nazwy pliku", from, renamed);
}

stdfs::path unique_free_name(const stdfs::path& folder, const std::string& file_name) {
    stdfs::path candidate = folder / file_name;
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(candidate, ec))) return candidate;
    stdfs::path name(file_name);
    std::string stem = name.stem().string();
    std::string ext = name.extension().string();
    for (int i = 1;; ++i) {
        candidate = folder / (stem + "_" + std::to_string(i) + ext);
        if (!stdfs::exists(stdfs::symlink_status(candidate, ec))) return candidate;
    }
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_system_error("Nie można odczytać pliku", path, errno ? errno : ENOENT);
    std::string data;
    try {
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {  // a folder, or a read error the library reports itself
        throw_system_error("Nie można odczytać pliku", path, errno ? errno : EIO);
    }
    if (in.bad()) throw_system_error("Nie można odczytać pliku", path, errno);
    return data;
}

std::string_view platform_line_end() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

namespace {

std::vector<stdfs::path> components(const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& part : p.lexically_normal())
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

std::optional<stdfs::path> join_inside(const stdfs::path& root, const stdfs::path& relative) {
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
    stdfs::path normal = relative.lexically_normal();
    if (normal.empty() || normal == ".") return std::nullopt;
    for (const auto& part : normal)
        if (part == "..") return std::nullopt;
    return root / normal;
}

stdfs::path path_inside(const stdfs::path& root, std::string_view name) {
    bool plain = name.find_first_of("\\:") == std::string_view::npos;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
    std::optional<stdfs::path> joined;
    if (plain) joined = join_inside(root, stdfs::path(std::string(name)));
    if (!joined)
        throw ValueError("Nazwa \"" + readable_name(name) + "\" wskazuje miejsce poza folderem " + root.string() + ".");
    return *joined;
}

bool lies_inside(const stdfs::path& root, const stdfs::path& path) {
    auto r = components(root);
    auto p = components(path);
    if (p.size() <= r.size()) return false;
    return std::equal(r.begin(), r.end(), p.begin());
}

std::string readable_name(std::string_view raw) {
    std::string text = codepages::utf8_or_cp1250(raw);
    std::string out;
    out.reserve(text.size());
    static const std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::string_view(text).substr(i, 3) == replacement) {
            out += '_';
            i += 2;
        } else if (c < 0x20 || c == 0x7F) {
            out += '_';
        } else {
            out += text[i];
        }
    }
    return out;
}

void flush_to_disk(const stdfs::path& path) {
    try {
        platform::sync_file_to_disk(path);
    } catch (const stdfs::filesystem_error& e) {
        throw_system_error("Nie można zapisać na dysk", path, e.code());
    }
}

}  // namespace velk::fs

namespace velk::fs {

bool stays_inside_root(const stdfs::path& root, const stdfs::path& path) {
    std::error_code ec;
    const stdfs::path r = stdfs::absolute(root, ec);
    if (ec) return false;
    const stdfs::path p = stdfs::absolute(path, ec);
    if (ec) return false;
    return components(r) == components(p) || lies_inside(r, p);
}

stdfs::path create_numbered_file(const stdfs::path& folder, const std::string& file_name, std::string_view content,
                                 int max_number) {
    // A short private name of its own, so a long target name cannot push it past the limit.
    stdfs::path tmp = folder / (".velk-new-" + crypto::random_hex(8));
    write_new(tmp, content, false, {}, folder / file_name);
    stdfs::path name(file_name);
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    try {
        for (int n = 0; n <= max_number; ++n) {
            stdfs::path candidate = folder / (n == 0 ? file_name : stem + "_" + std::to_string(n) + ext);
            if (rename_no_replace(tmp, candidate)) return candidate;
        }
    } catch (...) {
        std::error_code ignored;
        stdfs::remove(tmp, ignored);
        throw;
    }
    std::error_code ignored;
    stdfs::remove(tmp, ignored);
    return {};
}

std::string with_platform_line_ends(std::string_view text) {
    std::string_view eol = platform_line_end();
    if (eol == "\n") return std::string(text);
    std::string converted;
    converted.reserve(text.size());
    for (char c : text) {
        if (c == '\n') converted += eol;
        else converted += c;
    }
    return converted;
}

}  // namespace velk::fs
