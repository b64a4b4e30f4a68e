/*
 * Writes and reads ZIP archives through libzip. On the writing side the constructor reserves the
 * target file, the add functions only register sources, and close() does the work: libzip pulls
 * each member's bytes through Member::callback from a ChunkReader. An exception thrown by a reader
 * cannot pass through libzip's C code, so it is parked in failure_ and rethrown by close(). A
 * Writer that ends without close() removes its file. On the reading side the constructors list all
 * entries and reject duplicate names, and read() then streams one member in blocks while checking
 * its size.
 */
#include "common/zip.hpp"
#include "platform/system_error.hpp"

#include "common/fs.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace velk::zip {
namespace {

// The text belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string libzip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// What is wrong with the file, in Polish, with libzip's own English text in parentheses: the
// user reads the first part, support the second.
std::string fault_text(int code, const std::string& library_text) {
    const char* said;
    switch (code) {
        case ZIP_ER_NOZIP: said = "to nie jest plik ZIP albo jego koniec został ucięty"; break;
        case ZIP_ER_INCONS: said = "struktura pliku ZIP jest niespójna — plik jest uszkodzony albo niepełny"; break;
        case ZIP_ER_CRC: said = "suma kontrolna CRC się nie zgadza — plik jest uszkodzony"; break;
        case ZIP_ER_EOF: said = "plik kończy się przedwcześnie — jest ucięty"; break;
        case ZIP_ER_ZLIB:
#ifdef ZIP_ER_COMPRESSED_DATA
        // Compiled only where the installed libzip defines this code; it shares the message of
        // ZIP_ER_ZLIB.
        case ZIP_ER_COMPRESSED_DATA:
#endif
            said = "skompresowane dane są uszkodzone"; break;
        case ZIP_ER_COMPNOTSUPP: said = "plik używa nieobsługiwanej metody kompresji"; break;
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD: said = "plik jest zaszyfrowany, a kopia nie może być zaszyfrowana"; break;
        case ZIP_ER_READ:
        case ZIP_ER_SEEK: said = "nie można odczytać pliku z dysku"; break;
        case ZIP_ER_OPEN:
        case ZIP_ER_NOENT: said = "nie można otworzyć pliku"; break;
        case ZIP_ER_MEMORY: said = "zabrakło pamięci"; break;
        // Codes without a case of their own get the general wording; the library's text in
        // parentheses still tells them apart.
        default: said = "plik ZIP jest uszkodzony"; break;
    }
    return std::string(said) + " (" + library_text + ")";
}

std::string fault_text(int code) { return fault_text(code, libzip_text(code)); }

std::string fault_text(zip_error_t* error) { return fault_text(zip_error_code_zip(error), zip_error_strerror(error)); }

// Why libzip could not write: the system's reason in Polish when the failure came from a system
// call (a full or read-only disk, a refused file); otherwise libzip's own text as detail.
std::string write_fault_text(zip_error_t* error) {
    // This number is an errno only when the error's type is ZIP_ET_SYS. For other types, such as
    // zlib errors, it means something else, so the type is tested before the number is turned into
    // text.
    const int system_code = zip_error_code_system(error);
    if (zip_error_system_type(error) == ZIP_ET_SYS && system_code != 0)
        return platform::system_error_text(system_code);
    if (zip_error_code_zip(error) == ZIP_ER_MEMORY) return std::string("zabrakło pamięci (") + zip_error_strerror(error) + ")";
    return std::string("błąd biblioteki ZIP (") + zip_error_strerror(error) + ")";
}

using platform::throw_system_error;

// A file descriptor closed when it goes out of scope.
struct Fd {
    // A negative value means nothing is open, and the destructor then closes nothing.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Opens the file at once, so a missing file is reported here and not at the first read. The
// descriptor sits in a shared_ptr because std::function copies its target: all copies share one
// descriptor and one position, and the last copy closes it.
ChunkReader file_reader(const std::filesystem::path& file) {
    auto fd = std::make_shared<Fd>();
    fd->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd->fd < 0) throw_system_error("Nie można odczytać pliku", file, errno);
    return [fd, file](char* buffer, std::size_t capacity) -> std::size_t {
        while (true) {
            ssize_t n = ::read(fd->fd, buffer, capacity);
            // Zero is passed on and marks the end of the file.
            if (n >= 0) return static_cast<std::size_t>(n);
            // A read interrupted by a signal is simply repeated; other errors become an exception.
            if (errno != EINTR) throw_system_error("Nie można odczytać pliku", file, errno);
        }
    };
}

// Serves a string in pieces. "abcde" with capacity 2 gives 2, 2, 1 and then 0 bytes, the 0 marking
// the end. The offset is shared so that copies of the reader continue from the same place.
ChunkReader text_reader(std::string content) {
    auto text = std::make_shared<const std::string>(std::move(content));
    auto offset = std::make_shared<std::size_t>(0);
    return [text, offset](char* buffer, std::size_t capacity) {
        std::size_t n = std::min(capacity, text->size() - *offset);
        std::memcpy(buffer, text->data() + *offset, n);
        *offset += n;
        return n;
    };
}

// ---------------------------------------------------------------- writing

// One member's source: libzip calls it while the archive is written.
struct Writer::Member {
    // Makes a fresh reader for each ZIP_SOURCE_OPEN, so a member that libzip opens again is read
    // from its start.
    std::function<ChunkReader()> open;
    ChunkReader reader;
    // Points at the Writer's failure_, so the Writer must stay at its address as long as the
    // archive holds this member.
    std::exception_ptr* failure;
    zip_error_t error;

    // Call it only inside a catch block, since it takes the exception in flight. The first failure
    // is kept, as later ones may only follow from it, and the ZIP_ER_READ with -1 makes libzip
    // stop.
    zip_int64_t fail_with_current() {
        if (!*failure) *failure = std::current_exception();
        zip_error_set(&error, ZIP_ER_READ, 0);
        return -1;
    }

    // libzip's single entry point for the member; `cmd` selects the action and `state` is the
    // Member given to zip_source_function. Negative results mean failure, and libzip then asks for
    // the details with ZIP_SOURCE_ERROR.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<Member*>(state);
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                // The list ends with -1. Seeking is not offered, so libzip has to read the data
                // from front to back.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            case ZIP_SOURCE_OPEN:
                try {
                    self->reader = self->open();
                    return 0;
                } catch (...) {
                    return self->fail_with_current();
                }
            case ZIP_SOURCE_READ:
                try {
                    // The count goes to libzip unchanged: 0 tells it that the member is complete.
                    return static_cast<zip_int64_t>(self->reader(static_cast<char*>(data), static_cast<std::size_t>(len)));
                } catch (...) {
                    return self->fail_with_current();
                }
            case ZIP_SOURCE_CLOSE:
                // Dropping the reader releases what it holds, such as an open file, so descriptors
                // do not pile up over many members.
                self->reader = nullptr;
                return 0;
            case ZIP_SOURCE_STAT: {
                // No size given: libzip then writes ZIP64 size fields for the member.
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
                if (!st) return -1;
                zip_stat_init(st);
                st->valid = ZIP_STAT_MTIME;
                // The member's time is the moment of writing, not the modification time of the
                // source file.
                st->mtime = std::time(nullptr);
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_FREE:
                zip_error_fini(&self->error);
                // The member owns itself once libzip has accepted it, and this is where it ends.
                // Nothing may touch `self` afterwards.
                delete self;
                return 0;
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

Writer::Writer(const std::filesystem::path& file, bool owner_only) : file_(file) {
    // O_EXCL makes creation fail if the name already exists, so an existing file is never
    // overwritten, and a symbolic link in its place is refused.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0644);
    if (fd < 0) throw_system_error("Nie można utworzyć pliku", file, errno);
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600 whatever
    // the umask is.
    if (owner_only) ::fchmod(fd, 0600);
    ::close(fd);
    // libzip writes the archive to a temporary sibling that takes this file's permissions and
    // then renames it onto this name. Opened through a source, so that a failure keeps the
    // system's own error code.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(file.c_str(), 0, -1, &error);
    if (source) {
        // ZIP_TRUNCATE makes libzip ignore the present content, here the empty file just created.
        // On success the archive owns the source; on failure it is still ours and has to be freed.
        archive_ = zip_open_from_source(source, ZIP_TRUNCATE, &error);
        if (!archive_) zip_source_free(source);
    }
    // The destructor does not run when a constructor throws, so the empty file is removed here by
    // hand. The error text is taken before its object is released.
    if (!archive_) {
        std::string text = write_fault_text(&error);
        zip_error_fini(&error);
        ::unlink(file.c_str());
        throw ZipError("Nie można utworzyć pliku ZIP " + file.string() + ": " + text);
    }
    zip_error_fini(&error);
}

Writer::~Writer() {
    // After close(), successful or not, there is nothing left to undo.
    if (!closed_) discard();
}

void Writer::discard() noexcept {
    // Drops the archive without writing it. This also frees the registered sources, and each of
    // them deletes its Member.
    if (archive_) zip_discard(archive_);
    archive_ = nullptr;
    ::unlink(file_.c_str());
}

// Registers a member; `open` is not called here but when the archive is written. Ownership moves
// in steps: the Member is ours until zip_source_function succeeds, then belongs to the source, and
// the source belongs to the archive once zip_file_add succeeds. Each error path frees just what is
// still ours.
void Writer::add(const std::string& name, std::function<ChunkReader()> open) {
    auto* member = new Member{std::move(open), nullptr, &failure_, {}};
    zip_error_init(&member->error);
    zip_source_t* source = zip_source_function(archive_, &Member::callback, member);
    if (!source) {
        zip_error_fini(&member->error);
        delete member;
        throw ZipError("Nie można dodać pliku " + name + " do ZIP: " + write_fault_text(zip_get_error(archive_)));
    }
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // Freeing the source sends ZIP_SOURCE_FREE to the callback, which deletes the Member;
        // deleting it here as well would free it twice.
        zip_source_free(source);
        throw ZipError("Nie można dodać pliku " + name + " do ZIP: " + write_fault_text(zip_get_error(archive_)));
    }
    auto i = static_cast<zip_uint64_t>(index);
    // The archive owns the source by now, so a failure here must not free it. The Unix mode goes
    // in the upper 16 bits: S_IFREG | 0644 is 0x81A4, stored as 0x81A40000, and Reader::load
    // shifts it back.
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) != 0)
        throw ZipError("Nie można dodać pliku " + name + " do ZIP: " + write_fault_text(zip_get_error(archive_)));
}

void Writer::add_file(const std::string& name, const std::filesystem::path& source) {
    // The file is opened during close(), so it must still exist then, its content at that time is
    // what gets stored, and a missing file is reported by close().
    add(name, [source] { return file_reader(source); });
}

void Writer::add_bytes(const std::string& name, std::string content) {
    auto text = std::make_shared<const std::string>(std::move(content));
    // The stored text stays untouched: each opening copies it into a new reader that starts at
    // offset 0.
    add(name, [text] { return text_reader(*text); });
}

// Call it at most once, and add nothing afterwards: archive_ is null after either outcome.
void Writer::close() {
    if (zip_close(archive_) != 0) {
        // The text and the parked exception are taken first, because discard() destroys the
        // archive that holds the error.
        std::string text = write_fault_text(zip_get_error(archive_));
        std::exception_ptr failure = failure_;
        discard();
        closed_ = true;
        // The reader's own exception names the real cause, such as an unreadable source file;
        // libzip would report just a read error.
        if (failure) std::rethrow_exception(failure);
        throw ZipError("Nie można zapisać archiwum ZIP " + file_.string() + ": " + text);
    }
    archive_ = nullptr;
    closed_ = true;
    try {
        // Success is reported only after the flush. If it fails, the file is removed here, since
        // closed_ is already set and the destructor will not do it.
        fs::flush_to_disk(file_);
    } catch (...) {
        ::unlink(file_.c_str());
        throw;
    }
}

// ---------------------------------------------------------------- reading

bool Entry::is_directory() const {
    // Either sign is enough: a trailing slash in the name, or the file-type bits of the Unix mode.
    // Mode 040755 masked with S_IFMT leaves 040000, which is S_IFDIR.
    return (!name.empty() && name.back() == '/') || (unix_mode & S_IFMT) == S_IFDIR;
}

bool Entry::is_symlink() const { return (unix_mode & S_IFMT) == S_IFLNK; }

Reader::Reader(const std::filesystem::path& file) : file_(file) {
    int code = 0;
    // ZIP_CHECKCONS asks for stricter consistency checks while opening. A failure leaves archive_
    // null and `code` set, and load() turns that into an exception.
    archive_ = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    load(code);
}

// Reads through a duplicate, so the caller's descriptor stays open and remains the caller's to
// close. Both share one file position, so reading the archive moves the caller's as well.
// `shown_as` is used only in messages.
Reader::Reader(int descriptor, const std::filesystem::path& shown_as) : file_(shown_as) {
    // libzip takes over the copy on success; on failure the copy is still ours.
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw_system_error("Nie można odczytać pliku", shown_as, errno);
    int code = 0;
    archive_ = zip_fdopen(copy, ZIP_CHECKCONS, &code);
    if (!archive_) ::close(copy);
    load(code);
}

void Reader::load(int code) {
    const std::filesystem::path& file = file_;
    if (!archive_) {
        // With ZIP_CHECKCONS libzip itself can refuse repeated names; this gives that case the
        // same message and kind as the check in the loop below.
        if (code == ZIP_ER_EXISTS) throw ZipError("Powtórzona nazwa w pliku ZIP " + file.string(), ZipError::Kind::duplicate_name);
        // Trouble reaching the file becomes an OSError, while damaged content becomes a ZipError,
        // so callers can tell the two apart.
        if (code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ)
            throw OSError("Nie można odczytać pliku " + file.string() + ": " + fault_text(code));
        throw ZipError("Niepoprawny plik ZIP " + file.string() + ": " + fault_text(code));
    }
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        Entry e;
        e.index = index;
        zip_stat_t st;
        const char* raw = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
        // The raw name keeps the bytes as stored; the strict one is converted by the ZIP rules, as
        // UTF-8 if the entry is flagged so and otherwise from code page 437. Look-ups and the
        // duplicate check use the converted name.
        const char* decoded = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
        if (!raw || !decoded || zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) {
            std::string text = fault_text(zip_get_error(archive_));
            // load() runs inside the constructors, so throwing skips the destructor and the
            // archive has to be released here.
            zip_discard(archive_);
            archive_ = nullptr;
            throw ZipError("Niepoprawny plik ZIP " + file.string() + ": " + text);
        }
        e.raw_name = raw;
        e.name = decoded;
        e.size = st.size;
        e.compressed_size = st.comp_size;
        e.crc = st.crc;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // The upper 16 bits hold a Unix mode only if the entry says it was made on Unix, so
        // unix_mode is filled in for those entries alone.
        if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
            e.unix_mode = attributes >> 16;
        // The size before push_back is the position the entry is about to take, which is what
        // find() needs. emplace refuses a name already present, so two entries can never hide
        // behind one name.
        if (!by_name_.emplace(e.name, entries_.size()).second) {
            zip_discard(archive_);
            archive_ = nullptr;
            throw ZipError("Powtórzona nazwa w pliku ZIP " + file.string(), ZipError::Kind::duplicate_name);
        }
        entries_.push_back(std::move(e));
    }
}

Reader::~Reader() {
    if (archive_) zip_discard(archive_);
}

// Needs the exact converted name. The result points into entries_ and must not outlive the reader;
// null means there is no such entry.
const Entry* Reader::find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &entries_[it->second];
}

// Passes the member to `sink` block by block. Blocks are delivered before the end of the data is
// checked, so the receiver must not rely on them until read() returns without throwing.
void Reader::read(const Entry& entry, const std::function<void(const char*, std::size_t)>& sink,
                  std::optional<std::uint64_t> limit) {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(archive_, entry.index, 0), &zip_fclose);
    if (!member)
        throw ZipError("Nie można odczytać " + entry.name + " z pliku ZIP " + file_.string() + ": " +
                       fault_text(zip_get_error(archive_)));
    // A limit above the declared size changes nothing. With size 100 and limit 60, 60 bytes are
    // allowed; with limit 200 it stays at 100.
    std::uint64_t allowed = limit ? std::min(*limit, entry.size) : entry.size;
    std::vector<char> block(kBlock);
    std::uint64_t total = 0;
    while (true) {
        zip_int64_t n = zip_fread(member.get(), block.data(), block.size());
        if (n < 0) {
            zip_error_t* error = zip_file_get_error(member.get());
            int code = zip_error_code_zip(error);
            std::string text = fault_text(error);
            // libzip can tell a wrong checksum only once all data has been unpacked, so this may
            // come after many good blocks.
            if (code == ZIP_ER_CRC || code == ZIP_ER_INCONS)
                throw ZipError("Błąd CRC pliku " + entry.name + " w ZIP: " + text, ZipError::Kind::crc);
            throw ZipError("Nie można odczytać " + entry.name + " z pliku ZIP: " + text);
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Tested before the block is passed on, so bytes beyond the declared size never reach
        // `sink`. It comes before the limit test so that a member larger than declared is reported
        // as such.
        if (total > entry.size)
            throw ZipError("Plik " + entry.name + " w ZIP jest większy niż zadeklarowano", ZipError::Kind::oversize);
        if (total > allowed)
            throw ZipError("Plik " + entry.name + " w ZIP przekracza dopuszczalny rozmiar " + std::to_string(allowed) +
                               " bajtów",
                           ZipError::Kind::oversize);
        sink(block.data(), static_cast<std::size_t>(n));
    }
    // The data ended early: fewer bytes came out than declared. An empty member passes with 0
    // equal to 0, and `sink` is never called.
    if (total != entry.size)
        throw ZipError("Błąd CRC pliku " + entry.name + " w ZIP: niezgodny rozmiar", ZipError::Kind::crc);
}

// Collects the member in memory, so `limit` is what bounds the size of the string. If read()
// throws, the part gathered so far is dropped.
std::string Reader::read_all(const Entry& entry, std::uint64_t limit) {
    std::string out;
    read(entry, [&](const char* p, std::size_t n) { out.append(p, n); }, limit);
    return out;
}

}  // namespace velk::zip
