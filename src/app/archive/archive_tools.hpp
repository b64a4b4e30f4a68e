#pragma once
// The document archive and the backups: per-invoice document bundles with SHA-256 checksums,
// batch archiving with retry, export of one bundle as ZIP, the verified backup ZIP of the
// database, documents, bundles and configuration, and the restore into a preview copy.
//
// Every refusal is a velk::ValueError carrying one Polish text; errors of the file system, of
// SQLite, of the ZIP container and of the JSON reader reach the caller as they are.
#include "common/json_text.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velk {
class Connection;
}

namespace velk::archive_tools {

namespace stdfs = std::filesystem;

// The one process-wide re-entrant lock: every archive_invoice and every backup holds it for its
// whole run, so within the process no two of them overlap.
std::recursive_mutex& archive_lock();
// Called by a backup that finds archive_lock() held by another thread, just before it waits
// for it; empty: nothing.
std::function<void()>& archive_lock_wait_hook();

// SHA-256 of a file's bytes, read in blocks of 1 MiB, as 64 lower-case hex characters.
std::string digest(const stdfs::path& path);

// A value as one folder name: only A-Z, a-z, 0-9, "_", "." and "-" kept, every other character
// replaced by "_", at most 120 characters; "unknown" for an absent, empty, zero or false value
// and for "." and "..".
std::string safe(const Record& value);

// Creates `document_archives` when missing, inside the caller's unit of work.
void init_archive(Connection& conn);

// The archive time stamp: UTC, "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (no fraction when it is zero).
std::string archive_time_stamp();

// Builds (or finds and checks) the document bundle of an accepted invoice under `root` and
// registers it in `document_archives`; returns the bundle folder (root joined with the six
// segments, not resolved). `inv` is a row of `invoices` by column name.
stdfs::path archive_invoice(const Record& inv, const stdfs::path& root);

// Checks a bundle folder against its "sha256.json" and returns that list (name -> hex digest,
// in the order of the file).
Record verify(const stdfs::path& folder);

// Archives up to `limit` accepted invoices that have no bundle under `root` and are not waiting
// for a retry; a failure delays that invoice by one hour. Returns {"ok": n, "errors": [...]}.
Record archive_pending(const stdfs::path& root, long long limit = 100);

// Writes a checked bundle as a new ZIP file at `destination`; an existing file there is an error
// and stays untouched.
void export_bundle(const stdfs::path& folder, const stdfs::path& destination);

// The local time now as "%Y%m%d_%H%M%S_" + six digits of microseconds: the stamp in the names of
// backups and of restore folders.
std::string backup_stamp();

// Writes a verified backup ZIP into the folder `destination` and returns its path.
// `config_files` are stored when they exist, each under a name that holds its position.
stdfs::path backup(const stdfs::path& destination, const std::vector<stdfs::path>& config_files = {});

// The full check of a backup ZIP; returns its manifest.
Record check_backup(const stdfs::path& path);

// Checks a backup and unpacks it into the new folder `destination`, with a preview database
// whose document paths point into that folder and whose companies run nothing automatically,
// and the note "ODTWARZANIE.txt". Returns `destination` as given.
stdfs::path restore_copy(const stdfs::path& backup_file, const stdfs::path& destination);

}  // namespace velk::archive_tools
