#pragma once
// The local SQLite database: connections as units of work, the schema and its preparation.
#include "platform/error.hpp"
#include "common/json_text.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velk {

// A database failure. When the file itself is the trouble (another program holds it, it cannot be
// written, opened or read, the disk is full) the message is a Polish sentence that names the file
// and says what to do (db_failure_text); otherwise a Polish sentence with SQLite's own text as detail.
class DbError : public Error {
public:
    using Error::Error;
    DbError(const std::string& message, int code) : Error(message), code_(code) {}
    int code() const { return code_; }  // SQLite's primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
    // Another connection (this or another program) holds the lock the work needed.
    bool busy() const;
    // The file itself is the trouble (busy, read-only, unopenable, damaged, full, a disk error):
    // the message is then db_failure_text's Polish sentence alone, without SQLite's text.
    bool names_the_file() const;

private:
    int code_ = 0;
};

// What the user reads for a database failure of SQLite's primary result `code` on `file`: a
// Polish sentence naming the file and what to do for a busy, read-only, unopenable, damaged or
// full database and for a disk error; for any other code a Polish sentence, `sqlite_text` as detail.
std::string db_failure_text(int code, const std::filesystem::path& file, std::string_view sqlite_text);

// While it lives, units of work this thread opens wait at most `wait` for a lock another
// connection holds (instead of the usual 5 s); the work that cannot wait (the window's own writes)
// then hears at once that the database is busy. Scopes nest; the innermost counts.
class DatabaseWaitLimit {
public:
    explicit DatabaseWaitLimit(std::chrono::milliseconds wait);
    ~DatabaseWaitLimit();
    DatabaseWaitLimit(const DatabaseWaitLimit&) = delete;
    DatabaseWaitLimit& operator=(const DatabaseWaitLimit&) = delete;

private:
    int previous_;
};

// One unit of work on its own connection. A deferred transaction begins before the first
// INSERT, UPDATE, DELETE or REPLACE; reads, schema statements and pragmas outside a transaction
// take effect at once. Leaving the scope normally commits; leaving it by an exception rolls back.
// The connection is closed in every case, except that a unit of work from get_connection() hands
// its connection back to its thread for the next one. Use it on the thread that opened it.
class Connection {
public:
    explicit Connection(const std::filesystem::path& file);
    ~Connection() noexcept(false);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;

    // Rows as JSON objects by column name, in column order. Parameters bind by position:
    // null, booleans (as 0/1), integers, floats and strings.
    std::vector<Record> query(std::string_view sql, const std::vector<Record>& params = {});
    std::optional<Record> query_one(std::string_view sql, const std::vector<Record>& params = {});
    void execute(std::string_view sql, const std::vector<Record>& params = {});
    // Several statements without parameters (schema scripts).
    void execute_script(std::string_view sql);
    long long last_insert_id() const;
    int changes() const;
    void commit();
    void rollback();
    bool in_transaction() const;
    // Column names of a table (empty when it does not exist).
    std::vector<std::string> column_names(std::string_view table);

    // What a read of `table` through this connection depends on, for keeping its result between
    // units of work: the connection itself, every commit by any other connection (another thread
    // or process), the schema, and every write to the table and every undo through this
    // process's connections. While two stamps are equal, the table reads the same. A connection
    // that is not kept by its thread gets a stamp equal to no other.
    struct ChangeStamp {
        unsigned long long connection = 0;  // serial of the kept connection; 0: never equal
        long long data_version = 0;
        long long schema_version = 0;
        unsigned long long writes = 0;  // writes to the table and undos in this process
        bool operator==(const ChangeStamp& o) const {
            return connection != 0 && connection == o.connection && data_version == o.data_version &&
                   schema_version == o.schema_version && writes == o.writes;
        }
    };
    ChangeStamp change_stamp(std::string_view table);

    // Copies the write-ahead log into the database file and empties it, waiting at most `wait`
    // for readers and writers of other connections. True when the log was emptied; false when
    // another connection kept it busy (nothing is lost: the log stays for a later checkpoint).
    bool checkpoint_wal(std::chrono::milliseconds wait);

    // ---- Large reads and whole-database copies.
    // With `read_only` the file is opened for reading only: nothing is created or written.
    Connection(const std::filesystem::path& file, bool read_only);
    // Calls `row` for each result row in turn without keeping the rows (tables of any size).
    void for_each_row(std::string_view sql, const std::vector<Record>& params,
                      const std::function<void(const Record&)>& row);
    // A result row as SQLite holds it, for reads that look at many rows and keep few: nothing is
    // copied until asked for. Valid only during the call it is passed to.
    class RowView {
    public:
        int size() const { return static_cast<int>(types_.size()); }
        // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL, as stored.
        int type(int column) const { return types_[static_cast<std::size_t>(column)]; }
        long long integer(int column) const;
        // The column as text (numbers in SQLite's own text form, null as ""); the bytes stay
        // SQLite's until the next row.
        std::string_view text(int column) const;
        // The column as for_each_row gives it.
        Record value(int column) const;
        // The whole row as for_each_row gives it: an object of the columns by name.
        Record record() const;
        const char* name(int column) const;

    private:
        friend class Connection;
        sqlite3_stmt* stmt_ = nullptr;
        std::vector<int> types_;
    };
    // Like for_each_row, but each row is handed over as a view of SQLite's own values.
    void for_each_row_view(std::string_view sql, const std::vector<Record>& params,
                           const std::function<void(const RowView&)>& row);
    // Copies this whole database into `target` with SQLite's online backup, all pages in one
    // step, so the copy is one consistent image even while other connections write. While this
    // database is busy or locked the step is retried every `retry_every`, `attempts` times in
    // all; then the database's error. `on_busy`, when set, is told the number of each try that
    // found the database busy or locked.
    void backup_to(Connection& target, std::chrono::milliseconds retry_every = std::chrono::milliseconds(250),
                   int attempts = 240, const std::function<void(int attempt)>& on_busy = {});

    struct Kept;  // a connection kept by its thread between units of work

private:
    friend Connection get_connection();
    friend class JoinedWork;
    explicit Connection(Kept* kept);
    struct JoinTag {};
    Connection(JoinTag, sqlite3* db, Kept* kept);
    void begin_if_writing(std::string_view sql);
    void close() noexcept;
    sqlite3* db_ = nullptr;
    int uncaught_at_start_ = 0;
    Kept* kept_ = nullptr;
    bool joined_ = false;     // part of a JoinedWork: its commit is the JoinedWork's
    bool savepoint_ = false;  // a joined unit that has written holds a savepoint of its own
};

// A unit of work on the database file named by the setting `database_path` (read now); the
// folder of the file is created when missing. 5 s busy timeout. The database is kept in WAL
// journal mode with synchronous=FULL, so every commit that has returned is on the disk. Each
// thread keeps its connection (statements already prepared included) for its next unit of
// work on the same file; a file that was deleted, replaced or renamed meanwhile is opened anew.
Connection get_connection();

// Several units of work written as one transaction with one commit. While it is open, every
// get_connection() on this thread for the same database file joins it: each joined unit keeps
// its own all-or-nothing behaviour (a savepoint, undone when the unit is left by an exception),
// but nothing is committed until commit(). Leaving the scope by an exception before commit()
// rolls everything back; leaving it normally commits. Keep network calls and other waits
// outside: the database is locked for writing from the first write until the commit.
class JoinedWork {
public:
    JoinedWork();
    ~JoinedWork() noexcept(false);
    JoinedWork(const JoinedWork&) = delete;
    JoinedWork& operator=(const JoinedWork&) = delete;
    void commit();

private:
    friend Connection get_connection();
    std::optional<Connection> conn_;
    std::string file_;
    JoinedWork* outer_ = nullptr;
    bool open_ = false;
};

// Process-wide tallies of the database work since the start, for benchmarks and diagnostics.
struct DbCounts {
    long long connections_opened = 0;   // SQLite connections opened
    long long statements_prepared = 0;  // statements compiled by SQLite
    long long commits = 0;              // transactions committed (explicit and automatic)
};
DbCounts db_counts();

// The schema script: the seven base tables and the two archive registers.
extern const char* const SCHEMA;

// Prepares the database: tables, added columns, indexes, the first-run company and the
// active-company repair. Idempotent. A database the program cannot write (a read-only file or
// folder) is refused with a DbError saying so. `stage` (may be empty) hears, in Polish, each long
// step before it starts: the upgrade of an older database, the rebuild of the list summary, and
// the tidying of the write-ahead log after them; a current database reports nothing.
void init_db();
void init_db(const std::function<void(const std::string& stage)>& stage);

// Empties the write-ahead log of the database named by `database_path` into the database file
// (checkpoint_wal through this thread's connection), so a program that ends or a pass that has
// written much leaves no large "-wal" file behind. Never throws; false when it could not be done.
bool checkpoint_database(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// The version of the schema init_db prepares, kept in the database's PRAGMA user_version.
// Raise it with every change to the tables, their added columns or the indexes.
inline constexpr int kSchemaVersion = 3;

// Conditions of the invoice list's views and the branch it lists a row under, each indexed
// (upgrade_schema): the page query must say exactly the same for SQLite to use the index.
inline constexpr const char* kErrorsViewCondition =
    "status IN ('validation_error', 'rejected', 'error') OR (error_message IS NOT NULL AND error_message <> '')";
inline constexpr const char* kInProgressViewCondition =
    "status IN ('validated', 'auth_ok', 'session_opened', 'sent', 'processing', 'pending') AND ksef_number IS NULL";
inline constexpr const char* kWithoutUpoViewCondition =
    "ksef_number IS NOT NULL AND (upo_path IS NULL OR upo_path = '')";
// The branch a row is listed under in the list's branch view (indexed with the company and id).
inline constexpr const char* kBranchViewKey = "LOWER(COALESCE(branch, 'nierozpoznany'))";

// Brings a database whose schema is older than kSchemaVersion up to it: tables, added columns,
// indexes. Does nothing (one pragma read) when it is current. Part of init_db; operations that
// may meet a database init_db has not seen yet call it instead of adding columns themselves.
void upgrade_schema(Connection& db);

// Objects that triggers keep in step with the register (the invoice list's summary, its search
// index). When any of `wanted` (names of tables and triggers) is missing, every table and trigger
// whose name starts with `prefix` is dropped, of any version, and the script `schema()` makes them
// again from the rows as they stand, all in one transaction (a savepoint when the caller already
// holds one). Does nothing but one catalogue read when they are all there.
// `before_rebuild`, when given, is called once a rebuild is certain, before it starts (to tell the
// user that something long is under way).
void ensure_derived_objects(Connection& db, const std::string& prefix, const std::vector<std::string>& wanted,
                            const std::function<std::string()>& schema,
                            const std::function<void()>& before_rebuild = {});

// Creates the company e-mail notice tables (company_notifications, company_notification_events)
// when missing. They are made on the notices' first use rather than by init_db.
void ensure_notification_tables(Connection& db);

// The document key of an invoice row, as an SQL expression over the invoices table: its KSeF
// number, else its branch and invoice number, else its id. The document index and the document
// summary of the invoice list both use this one text (SQLite matches index expressions by text).
const std::string& document_key_sql();

}  // namespace velk
