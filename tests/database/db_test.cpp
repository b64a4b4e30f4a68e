/*
 * Exercises the SQLite layer from schema creation and upgrade to transactions, connection reuse,
 * error texts and log checkpointing. A sandbox supplies the settings and a database, and
 * get_connection hands out a unit of work that commits when it leaves scope normally and rolls
 * back when an exception unwinds it. Inner blocks and temporaries therefore decide when data
 * becomes visible to the next step. init_db is run repeatedly, since it also repairs and upgrades
 * what it finds. Units of work on one thread share a kept connection, so several tests check what
 * carries over between them.
 */
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"
#include "support/app_sandbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

using namespace velk;

namespace {
// Keeps the row order, so callers sort in SQL and compare against a fixed list.
std::vector<std::string> names(const std::vector<Record>& rows, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[key].get<std::string>());
    return out;
}
}  // namespace

TEST(Database, FreshDatabaseHasTablesIndexesAndNoCompany) {
    test::AppSandbox box;
    auto db = get_connection();
    // The sqlite_ names are left out because SQLite adds tables of its own, such as
    // sqlite_sequence for AUTOINCREMENT.
    auto tables = names(db.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    // The five names that extend invoice_search_v1 are the shadow tables SQLite's FTS5 creates for
    // a full-text table. They appear and vanish with it.
    EXPECT_EQ(tables, (std::vector<std::string>{"archive_attempts", "companies", "company_branches", "document_archives",
                                                "download_logs", "downloaded_invoices", "email_notifications",
                                                "invoice_doc_counts_v1", "invoice_doc_totals_v1", "invoice_search_v1",
                                                "invoice_search_v1_config", "invoice_search_v1_content",
                                                "invoice_search_v1_data", "invoice_search_v1_docsize",
                                                "invoice_search_v1_idx", "invoices", "ksef_logs"}));
    auto indexes = names(db.query("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"));
    EXPECT_EQ(indexes, (std::vector<std::string>{"idx_downloaded_ksef_number", "idx_invoices_company_branch_id",
                                                 "idx_invoices_company_branch_view",
                                                 "idx_invoices_company_id", "idx_invoices_company_status_id",
                                                 "idx_invoices_document", "idx_invoices_errors",
                                                 "idx_invoices_in_progress", "idx_invoices_unreconciled",
                                                 "idx_invoices_without_upo", "idx_logs_invoice_action_id"}));
    auto cols = db.column_names("companies");
    // Column position is checked as well as the count, so a column added to companies changes both
    // expectations.
    EXPECT_EQ(cols.back(), "qs_sql_executable");
    EXPECT_EQ(cols.size(), 23u);
    EXPECT_EQ(db.column_names("invoices").size(), 20u);
    EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM companies")->at("n"), 0);
}

TEST(Database, FirstRunCompanyFromTheNipSetting) {
    // Letters, spaces and hyphens are dropped before counting: the first value leaves the ten
    // digits 1234567890. Nine or eleven digits, or none, create no company, and startup still
    // succeeds.
    const std::pair<const char*, bool> cases[] = {
        {"PL 123-456-78 90", true}, {"123456789", false}, {"12345678901", false}, {"", false}};
    for (auto [nip, created] : cases) {
        SCOPED_TRACE(nip);
        // A new sandbox for each value, so a company created by one case can't be counted in the
        // next.
        test::AppSandbox box(std::map<std::string, std::string>{{"KSEF_NIP", nip}});
        auto rows = get_connection().query("SELECT * FROM companies");
        ASSERT_EQ(rows.size(), created ? 1u : 0u);
        if (!created) continue;
        EXPECT_EQ(rows[0]["nip"], "1234567890");
        EXPECT_EQ(rows[0]["name"], "Firma z konfiguracji");
        EXPECT_EQ(rows[0]["environment"], "test");
        EXPECT_EQ(rows[0]["active"], 1);
        EXPECT_EQ(rows[0]["enabled"], 1);
        EXPECT_EQ(rows[0]["qs_write_mode"], "legacy");
        // The setting supplies the NIP alone; the company starts without a token, which reads as
        // empty.
        EXPECT_EQ(company_token(rows[0]), "");
        // Idempotent; and after the last company is removed it comes back.
        init_db();
        EXPECT_EQ(get_connection().query("SELECT * FROM companies").size(), 1u);
        delete_company(rows[0]["id"].get<long long>());
        init_db();
        EXPECT_EQ(get_connection().query("SELECT * FROM companies").size(), 1u);
    }
}

TEST(Database, ActiveMarkRepair) {
    test::AppSandbox box;
    // Writes the row directly, so a combination such as active but disabled can be set up. The
    // insert commits when db leaves scope at the return, after the id has been read from the same
    // connection.
    auto add = [](const char* nip, int active, int enabled) {
        auto db = get_connection();
        db.execute("INSERT INTO companies (nip, name, active, enabled) VALUES (?, ?, ?, ?)", {nip, nip, active, enabled});
        return db.last_insert_id();
    };
    auto marks = [] {
        std::vector<long long> out;
        for (auto& r : get_connection().query("SELECT active FROM companies ORDER BY id")) out.push_back(r["active"]);
        return out;
    };
    long long a = add("1000000001", 1, 0);  // active but disabled
    add("1000000002", 0, 1);
    add("1000000003", 0, 1);
    init_db();
    // The disabled company loses its mark, and the first enabled one by id receives it; the third
    // stays unmarked.
    EXPECT_EQ(marks(), (std::vector<long long>{0, 1, 0}));
    // Each temporary connection ends with its statement, so both updates are committed before
    // init_db looks at the table.
    get_connection().execute("UPDATE companies SET active = 1");
    get_connection().execute("UPDATE companies SET enabled = 1 WHERE id = ?", {a});
    init_db();  // two or more marked stay as they are
    EXPECT_EQ(marks(), (std::vector<long long>{1, 1, 1}));
}

TEST(Database, OldSchemaGetsAddedColumns) {
    // The plain CREATE TABLE statements below would fail on existing tables, so this sandbox must
    // start without a schema.
    test::AppSandbox box({}, {}, false);
    {
        auto db = get_connection();
        // Company B is inserted first and has the higher NIP, so id order differs from both name
        // and NIP order. That lets the later checks tell which of them picks the active company.
        db.execute_script(
            "CREATE TABLE invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_number TEXT, xml_path TEXT NOT NULL,"
            " status TEXT NOT NULL);"
            "INSERT INTO invoices (invoice_number, xml_path, status) VALUES ('FV/1', 'a.xml', 'sent');"
            "CREATE TABLE companies (id INTEGER PRIMARY KEY AUTOINCREMENT, nip TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
            " enabled INTEGER NOT NULL DEFAULT 1);"
            "INSERT INTO companies (nip, name) VALUES ('1000000005', 'B'), ('1000000004', 'A');"
            "CREATE TABLE company_branches (id INTEGER PRIMARY KEY AUTOINCREMENT, company_id INTEGER NOT NULL,"
            " code TEXT NOT NULL, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, UNIQUE(company_id, code));"
            "CREATE TABLE downloaded_invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, ksef_number TEXT,"
            " status TEXT NOT NULL);");
    }
    // The second run meets tables that already have the added columns, and must not try to add
    // them again.
    init_db();
    init_db();
    auto db = get_connection();
    auto inv = db.query_one("SELECT * FROM invoices");
    // The invoice was stored before this column existed, so the value shows that old rows are
    // given a default too.
    EXPECT_EQ(inv->at("branch"), "nierozpoznany");
    EXPECT_TRUE(inv->contains("company_id"));
    EXPECT_TRUE(inv->contains("send_environment"));
    auto companies = db.query("SELECT * FROM companies ORDER BY id");
    // With no mark to carry over, the lowest id becomes active, although A comes first by name and
    // by NIP.
    EXPECT_EQ(companies[0]["active"], 1);
    EXPECT_EQ(companies[1]["active"], 0);
    EXPECT_EQ(companies[0]["environment"], "test");
    EXPECT_EQ(companies[0]["qs_write_mode"], "legacy");
    auto cols = db.column_names("downloaded_invoices");
    EXPECT_NE(std::find(cols.begin(), cols.end(), "qualified_at"), cols.end());
    EXPECT_EQ(db.column_names("company_branches").size(), 8u);
}

TEST(Database, UnitOfWorkCommitsOrRollsBack) {
    test::AppSandbox box;
    try {
        auto db = get_connection();
        db.execute("INSERT INTO companies (nip, name) VALUES ('1000000001', 'X')");
        // Unwinding destroys db before the handler runs, and that rolls the insert back.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(get_connection().query("SELECT * FROM companies").size(), 0u);
    {
        auto db = get_connection();
        db.execute("INSERT INTO companies (nip, name) VALUES ('1000000001', 'X')");
        // The write opened a transaction by itself. No commit is called here: leaving the block
        // does it.
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_EQ(get_connection().query("SELECT * FROM companies").size(), 1u);
    // The NIP is unique. This fails only because the previous block really committed its row.
    EXPECT_THROW(get_connection().execute("INSERT INTO companies (nip, name) VALUES ('1000000001', 'Y')"), DbError);
}

// A row view gives each column's stored type even after its text was read, the text SQLite makes
// of numbers, and the same values as the row reader.
TEST(Database, RowViewKeepsStoredTypesAndGivesTheReadersValues) {
    test::AppSandbox box;
    const std::string sql = "SELECT 42 AS i, 2.5 AS f, NULL AS n, 'żx' AS t, x'00ff' AS b, ? AS p";
    // The explicit length of 3 keeps the zero byte; built from a plain C string, the value would
    // end after the first letter.
    const std::vector<Record> params = {std::string("a\0b", 3)};
    auto db = get_connection();
    std::vector<Record> expected = db.query(sql, params);
    ASSERT_EQ(expected.size(), 1u);
    int rows = 0;
    db.for_each_row_view(sql, params, [&](const Connection::RowView& row) {
        ++rows;
        ASSERT_EQ(row.size(), 6);
        // Text is read before the types on purpose. SQLite converts a number in place when asked
        // for its text, and the column type is not dependable after that, so the view has to
        // preserve the original one.
        EXPECT_EQ(row.text(0), "42");
        EXPECT_EQ(row.text(1), "2.5");
        EXPECT_EQ(row.text(2), "");
        EXPECT_EQ(row.text(5), std::string_view("a\0b", 3));
        const int stored[] = {SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_NULL, SQLITE_TEXT, SQLITE_BLOB, SQLITE_TEXT};
        Record seen = Record::object();
        for (int c = 0; c < row.size(); ++c) {
            EXPECT_EQ(row.type(c), stored[c]) << c;
            seen[row.name(c)] = row.value(c);
        }
        EXPECT_EQ(row.integer(0), 42);
        // Compares all six columns at once, including the null and the blob, which the text checks
        // above don't settle.
        EXPECT_EQ(seen, expected[0]);
    });
    // The checks above run inside the callback, so without this count a query that delivered no
    // row would pass.
    EXPECT_EQ(rows, 1);
}

// Units of work share their thread's connection and its prepared statements; the database runs in
// WAL mode with full syncs; a unit of work starts with foreign keys unchecked whatever the one
// before it did; a database file deleted or replaced under the kept connection, or another
// database path, is opened anew.
TEST(Database, KeptConnectionFollowsTheDatabaseFile) {
    test::AppSandbox box;
    // The counters run on across tests, so the checks use differences from this snapshot.
    const DbCounts start = db_counts();
    for (int i = 0; i < 5; ++i) {
        auto db = get_connection();
        db.execute("INSERT INTO companies (nip, name) VALUES (?, 'X')", {std::to_string(1000000001 + i)});
    }
    // Creating the sandbox already opened this thread's connection, so the five units of work add
    // none.
    EXPECT_EQ(db_counts().connections_opened, start.connections_opened);
    // The INSERT, and the BEGIN and COMMIT around it, each prepared once for all five.
    EXPECT_LE(db_counts().statements_prepared - start.statements_prepared, 3);
    {
        auto db = get_connection();
        EXPECT_EQ(db.query_one("PRAGMA journal_mode")->at("journal_mode"), "wal");
        EXPECT_EQ(db.query_one("PRAGMA synchronous")->at("synchronous"), 2);  // FULL
        EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->at("foreign_keys"), 0);
        // Changes the shared connection, and the next unit of work must not inherit it.
        db.execute("PRAGMA foreign_keys = ON");
    }
    EXPECT_EQ(get_connection().query_one("PRAGMA foreign_keys")->at("foreign_keys"), 0);

    // Another file takes the database's name: the next unit of work reads the new one.
    const std::filesystem::path file = settings().text("database_path");
    {
        // The inner block closes this connection before the rename, so the marker table is
        // complete in the file that gets moved.
        Connection other(file.string() + ".new");
        other.execute_script("CREATE TABLE marker (x); INSERT INTO marker VALUES (7);");
    }
    // The path stays the same while the file behind it changes, so comparing paths alone would
    // leave the kept connection on the replaced file.
    std::filesystem::rename(file.string() + ".new", file);
    EXPECT_EQ(get_connection().query_one("SELECT x FROM marker")->at("x"), 7);

    // Deleted: a new, empty database.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    EXPECT_TRUE(get_connection().query("SELECT name FROM sqlite_master").empty());

    // Another database path.
    get_connection().execute_script("CREATE TABLE first_file (x);");
    // The folder in this path has not been created by the test, so opening the database has to
    // create it.
    settings().set("database_path", (file.parent_path() / "inny" / "baza.sqlite3").string());
    EXPECT_TRUE(get_connection().query("SELECT name FROM sqlite_master").empty());
    settings().set("database_path", file.string());
    // Back on the first path, its table is still there: switching away neither dropped it nor lost
    // the write.
    EXPECT_EQ(get_connection().query("SELECT name FROM sqlite_master").size(), 1u);
}

TEST(Database, FailuresOfTheFileItselfArePolishSentencesNamingTheFile) {
    // The file need not exist, because the text is built from the code, the path and SQLite's
    // message without opening anything.
    const std::filesystem::path file = "/dane/ksef_qev.sqlite3";
    struct Case {
        int code;
        const char* says;
    };
    for (const Case& c : {Case{SQLITE_BUSY, "jest zajęta przez inny program"}, Case{SQLITE_LOCKED, "jest zajęta przez inny program"},
                          Case{SQLITE_READONLY, "tylko do odczytu"}, Case{SQLITE_PERM, "tylko do odczytu"},
                          Case{SQLITE_CANTOPEN, "Nie można otworzyć bazy danych"}, Case{SQLITE_CORRUPT, "jest uszkodzona"},
                          Case{SQLITE_NOTADB, "jest uszkodzona"}, Case{SQLITE_FULL, "Brak miejsca na dysku"},
                          Case{SQLITE_IOERR, "Błąd odczytu lub zapisu"}}) {
        const std::string text = db_failure_text(c.code, file, "database is locked");
        EXPECT_NE(text.find(c.says), std::string::npos) << c.code << ": " << text;
        EXPECT_NE(text.find("„/dane/ksef_qev.sqlite3”"), std::string::npos) << text;
        // For these codes the Polish sentence stands alone, and SQLite's English message is left
        // out.
        EXPECT_EQ(text.find("database is locked"), std::string::npos) << text;
    }
    // Any other failure is a Polish sentence naming the file, SQLite's text following as detail.
    EXPECT_EQ(db_failure_text(SQLITE_CONSTRAINT, file, "UNIQUE constraint failed: companies.nip"),
              "Baza danych „/dane/ksef_qev.sqlite3” odrzuciła zapis, który narusza jej reguły (na przykład powtórzony "
              "wpis) (UNIQUE constraint failed: companies.nip)");
    EXPECT_EQ(db_failure_text(SQLITE_ERROR, file, "no such table: x"),
              "Błąd bazy danych „/dane/ksef_qev.sqlite3” (no such table: x)");
}

TEST(Database, BusyAndDamagedDatabasesSaySoInPolish) {
    test::AppSandbox box;
    // The error text shows the path in absolute, normalized form, so the expected path is put in
    // that form before searching for it.
    const std::string file = std::filesystem::absolute(settings().text("database_path")).lexically_normal().string();
    // Another connection holds a write transaction: a unit of work that may wait only briefly
    // hears that the database is busy, and which file it is.
    sqlite3* other = nullptr;
    // Opened through SQLite's own interface because get_connection would return this thread's kept
    // connection, which can't be locked out by itself.
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so it is held even though the update finds no
    // rows to change.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE companies SET name = name;", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        // Declared before db, so the 50 ms limit is in force while the connection is obtained and
        // used, and outlives it.
        DatabaseWaitLimit brief(std::chrono::milliseconds(50));
        auto db = get_connection();
        db.execute("INSERT INTO ksef_logs (action, status) VALUES ('x', 'y')");
        // Committing explicitly keeps a failure at this stage inside the try block, where it can
        // be caught as an exception.
        db.commit();
        ADD_FAILURE() << "the write went through a held lock";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.busy());
        EXPECT_NE(std::string(e.what()).find("jest zajęta przez inny program"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
    // Releases the write lock and ends the transaction before the handle is closed.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // A file that is no database at all.
    box.reload_settings({{"DATABASE_PATH", (box / "zepsuta.sqlite3").string()}});
    {
        // The block closes the stream, which flushes the bytes to disk before init_db opens the
        // file.
        std::ofstream out(box / "zepsuta.sqlite3", std::ios::binary);
        // The content matters: SQLite accepts an empty file as a new database, whereas 8192 bytes
        // without its header are rejected.
        out << std::string(8192, 'x');
    }
    try {
        init_db();
        ADD_FAILURE() << "a damaged file was taken for a database";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("jest uszkodzona"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("zepsuta.sqlite3"), std::string::npos) << e.what();
    }
}

TEST(Database, RebuildIsToldAndTheLogIsEmptiedAfterItAndOnCheckpoint) {
    test::AppSandbox box;
    // In WAL mode SQLite keeps this log beside the database, under the same name with -wal added.
    const std::filesystem::path wal = settings().text("database_path") + "-wal";
    {
        auto db = get_connection();
        db.execute("INSERT INTO companies (nip, name) VALUES ('1234567890', 'Alfa')");
        // Company 1 is the row just inserted, the first id in a fresh table. All 300 inserts share
        // one transaction, which commits at the end of the block.
        for (int i = 0; i < 300; ++i)
            db.execute("INSERT INTO invoices (company_id, xml_path, status) VALUES (1, ?, 'new')", {std::to_string(i)});
    }
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    EXPECT_TRUE(checkpoint_database());
    // A checkpoint may copy the pages back and leave the log at its old length. Zero shows that it
    // was also truncated.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);

    // A current database tells nothing; one whose summary is gone tells the rebuild and the tidying.
    std::vector<std::string> stages;
    // The callback receives the text of each lengthy stage as it begins, so an empty list means no
    // such work was needed.
    init_db([&](const std::string& s) { stages.push_back(s); });
    EXPECT_TRUE(stages.empty());
    {
        auto db = get_connection();
        // The query returns its rows as a finished list, so no statement is still reading
        // sqlite_master when the tables are dropped. The pattern matches both the counts and the
        // totals table, and the drops commit when the block ends.
        for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'invoice_doc_%'"))
            db.execute_script("DROP TABLE " + r["name"].get<std::string>());
    }
    // Read before the rebuild, so the last check compares with the connection's usual value
    // instead of a fixed number.
    const Record cache_size = get_connection().query_one("PRAGMA cache_size")->at("cache_size");
    init_db([&](const std::string& s) { stages.push_back(s); });
    // The order is part of the check: the summary comes first, then the tidying. The 300 in the
    // text is the number of invoices inserted above.
    EXPECT_EQ(stages, (std::vector<std::string>{"Przygotowanie zestawienia faktur (300 faktur)…", "Porządkowanie pliku bazy danych…"}));
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    // The rebuild's larger page cache leaves with it: the kept connection would otherwise grow
    // its cache with the register for the rest of the run.
    EXPECT_EQ(get_connection().query_one("PRAGMA cache_size")->at("cache_size"), cache_size);
}
