#pragma once
// ZIP archives over libzip. Writing: members are streamed from readers while the archive is
// written, compressed with deflate, with ZIP64 size fields (a member may exceed 4 GiB), into a
// file created new. Reading: libzip's consistency checks at open, names as stored (UTF-8 when
// the entry says so, CP437 otherwise), declared sizes, Unix modes from the external attributes,
// and entries streamed with their CRC-32 checked and their length held to what they declare.
#include "platform/error.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace velk::zip {

// A fault of the ZIP container. The kind is what callers decide on; the message is for people.
class ZipError : public Error {
public:
    enum class Kind { other, duplicate_name, crc, oversize };
    explicit ZipError(const std::string& message, Kind kind = Kind::other) : Error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Block size of every streamed read and write.
inline constexpr std::size_t kBlock = 1048576;

// Puts the next bytes of a member into `buffer` (at most `capacity`) and returns how many; 0 at
// the end. May throw: the archive then fails with that error.
using ChunkReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// Reads a regular file in turn. Throws velk::OSError when it cannot be opened or read.
ChunkReader file_reader(const std::filesystem::path& file);
// Gives the bytes of a text held in memory.
ChunkReader text_reader(std::string content);

class Writer {
public:
    // Creates the archive file new: fails with velk::OSError when anything exists at `file`.
    // `owner_only` gives it owner-only permissions from the start.
    explicit Writer(const std::filesystem::path& file, bool owner_only = false);
    // Without a successful close() the archive is discarded and its file removed.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Adds a member under `name` (UTF-8, "/" between folders). `open` is called while close()
    // writes the archive, member after member in the order added, and gives the member's bytes.
    void add(const std::string& name, std::function<ChunkReader()> open);
    void add_file(const std::string& name, const std::filesystem::path& source);
    void add_bytes(const std::string& name, std::string content);

    // Writes every member, then flushes the file to disk. The first error of a reader (or of
    // libzip) is thrown, and the file is removed.
    void close();

private:
    struct Member;
    void discard() noexcept;
    std::filesystem::path file_;
    ::zip* archive_ = nullptr;
    std::exception_ptr failure_;
    bool closed_ = false;
};

struct Entry {
    std::uint64_t index = 0;
    std::string name;            // UTF-8
    std::string raw_name;        // the bytes stored in the archive
    std::uint64_t size = 0;      // declared uncompressed size
    std::uint64_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::uint32_t unix_mode = 0; // file type and permissions when made on Unix, else 0
    bool is_directory() const;
    bool is_symlink() const;
};

class Reader {
public:
    // Opens with libzip's consistency checks. A name stored twice (also two stored names that
    // read as the same text) fails with ZipError kind duplicate_name; anything that is not a
    // sound ZIP with ZipError kind other.
    explicit Reader(const std::filesystem::path& file);
    // The same over an open file (read from its start; the caller keeps its descriptor), so the
    // bytes a caller checked are the bytes read here. `shown_as` names it in messages.
    Reader(int descriptor, const std::filesystem::path& shown_as);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    const Entry* find(const std::string& name) const;

    // Streams the entry's uncompressed bytes to `sink` in blocks of at most kBlock. Fails with
    // ZipError kind crc when they do not match the stored CRC-32 (or size), and kind oversize as
    // soon as the entry yields more bytes than it declares or than `limit`.
    void read(const Entry& entry, const std::function<void(const char*, std::size_t)>& sink,
              std::optional<std::uint64_t> limit = std::nullopt);
    std::string read_all(const Entry& entry, std::uint64_t limit);

private:
    void load(int open_error);
    std::filesystem::path file_;
    ::zip* archive_ = nullptr;
    std::vector<Entry> entries_;
    std::map<std::string, std::size_t> by_name_;
};

}  // namespace velk::zip
