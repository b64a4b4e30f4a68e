#pragma once
// The program's self-update: the signed update feed, its release description, the TLS context
// of every update download, the package checks, the download and hand-over to the update job,
// and the job that replaces the program files.
#include "app/updates/update_policy.hpp"
#include "platform/error.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"
#include "common/zip.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::exe_updates {

// A refused update; the message is shown to the user unchanged.
class UpdateError : public Error {
public:
    using Error::Error;
};

// The job file of an update job cannot be read (missing, not a file, not JSON): the job never
// started. run_update_job passes it on, so the program reports it as a start-up failure.
class JobFileError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// Default feed address; the environment variable VELK_EXE_UPDATE_URL replaces it.
inline constexpr std::string_view CHANNEL = "https://aktualizacje.velk.pl/katalog_ftp/velk-ksef-exe/stable.json";
inline constexpr const char* UPDATE_URL_VARIABLE = "VELK_EXE_UPDATE_URL";
// Largest package a release may declare (800 MiB) and largest feed document (1 MiB).
inline constexpr long long MAX_PACKAGE = 838'860'800;
inline constexpr std::size_t MAX_FEED_BYTES = 1'048'576;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::string_view PRODUCT = "VELK_KSeF";
inline constexpr std::string_view FORMAT = "standalone-zip-v1";
// The program's own CA bundle, relative to the install folder: the only trust anchors of the
// update feed, the packages and the service server.
inline constexpr std::string_view CA_BUNDLE_PATH = update_policy::CA_BUNDLE_NAME;
// Redirects followed, each to an https address only.
inline constexpr int MAX_REDIRECTS = 5;

// TLS settings of one request to the maker's hosts: the program's CA bundle alone (no system
// store, no SSL_CERT_FILE), TLS 1.2 or later, server name and chain verified.
struct TlsContext {
    std::filesystem::path ca_file;
    // Puts these settings on a request.
    void apply(http::Request& request) const;
};
// A fresh context for one request: the CA bundle of the install folder (app_root).
TlsContext context();

// Sends a GET that follows redirects only to https addresses ("Przekierowanie poza HTTPS."
// otherwise) and reads at most `max_body` bytes of the answer (HttpBodyTooLargeError beyond).
http::Response get_https(const std::string& url, double timeout_seconds, std::size_t max_body);

// The release description (the envelope's payload) when the signature and every field hold;
// otherwise UpdateError (or the version error) with the first broken rule's message.
Record payload(const Record& envelope);

// Asks the feed whether a release newer than `current` exists. Never throws: failures come back
// as {"update_available": false, "error": text}; success as the release description's members
// plus "update_available" and "_signed_exe_manifest" (the whole verified envelope).
Record check(std::string_view current, double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

// ---- Package checks

// SHA-256 of a file's whole content, 64 lower-case hexadecimal digits.
std::string digest(const std::filesystem::path& file);

// Checks a downloaded package against its release description and returns it opened for
// reading: size, then SHA-256 (hashed from the same open file the reader then unpacks), entry
// names by the update policy, no links or repeated names (compared lower-cased), at most 20,000
// entries and 2 GiB declared, this platform's program file and "exe_release.json" present, and
// the inventory's version equal to the release's. Refusals are UpdateError / UpdatePolicyError.
std::unique_ptr<zip::Reader> archive(const std::filesystem::path& package, const Record& p);

// ---- Installing a release

// The started update helper and its job folder (nobody waits for it).
struct StartedUpdate {
    long long pid = 0;
    std::filesystem::path job;
};

// How the package download is watched. The download must end within `allowance` plus the
// declared size at `min_rate` bytes per second (about 2 minutes and 32 seconds for 1 MB, 7 hours
// for the largest package); a slower server is given up with a message saying so.
inline constexpr std::chrono::seconds DOWNLOAD_ALLOWANCE{120};
inline constexpr std::uint64_t MIN_DOWNLOAD_RATE = 32 * 1024;
// The longest wait for the server: to connect, and for each next piece of data.
inline constexpr std::chrono::seconds DOWNLOAD_STALL{60};
struct DownloadWatch {
    // Called on the downloading thread now and then (also while nothing arrives) with the bytes
    // received so far and the declared size.
    std::function<void(std::uint64_t received, std::uint64_t size)> progress;
    // Asked as often; true stops the start with velk::Cancelled (the job folder is removed).
    std::function<bool()> cancelled;
    std::chrono::seconds allowance = DOWNLOAD_ALLOWANCE;
    std::uint64_t min_rate = MIN_DOWNLOAD_RATE;
    std::chrono::milliseconds stall = DOWNLOAD_STALL;
};
// The whole time a download of `size` bytes is given.
std::chrono::milliseconds download_deadline(std::uint64_t size, const DownloadWatch& watch = {});

// Verifies the release of a check result again from its signed envelope, downloads the package
// into a new private job folder, checks it, copies the installed program (its inventory's files)
// into the job folder's "helper" and starts that copy with "--velk-update" and the job file.
// Nothing under the install folder changes; on failure the job folder is removed.
StartedUpdate start(const Record& info, const std::filesystem::path& root, std::string_view current,
                    const DownloadWatch& watch = {});

// Removes the job folders of this installation (`root`) that no running process works in any
// more: the download of a program that was killed half-way, or a helper copy that has ended. Each
// job folder records its installation and the process working in it (the downloading program,
// then the helper copy); folders of other installations or users, and those whose process still
// runs or cannot be observed, are left alone. Returns how many were removed; never throws. The
// desktop calls it at every start.
std::size_t remove_stale_job_folders(const std::filesystem::path& root);

// Waits for the program that started the update to end; UpdateError when it keeps running or
// cannot be observed.
void wait_pid(long long pid, std::chrono::milliseconds timeout);

// `name` under `root` when the policy allows it and no link lies on the way from the install
// folder to it.
std::filesystem::path target_path(const std::filesystem::path& root, const std::string& name);

// Where a job stands while it replaces files: the working file of entry `index` is written (its
// target not replaced yet), or entry `index` has been replaced. Tests stop a job there.
enum class JobStep { written, replaced };
using JobObserver = std::function<void(JobStep step, std::size_t index)>;

// Replaces the installed files from the package, each backed up into `backup` (which must be new,
// inside the install folder's "update_backups") and swapped in by one rename; on any failure
// undoes what it did, last first. A journal beside the backups, flushed to disk before the first
// replacement and after each one, lets `recover` put right a job that dies half-way.
void apply(const std::filesystem::path& package, const Record& p, const std::filesystem::path& root,
           const std::filesystem::path& backup, const JobObserver& observer = {});

// What the start of the program (or the next job) found of an update job that died half-way:
// nothing; a job that had replaced every file (finished: only its journal and working files are
// cleared); one that had not (rolled back: the replaced files come back from its backup, the
// files it added go); or a repair that failed (the journal stays for the next try). `text` says
// which, for the user; it is also written to "data/logs/exe_update.log".
struct Recovery {
    enum class Outcome { none, finished, rolled_back, failed } outcome = Outcome::none;
    std::string text;
};
// Repairs the installation in `root` after a dead job. A job that is still at work (it holds the
// job lock) is left alone.
Recovery recover(const std::filesystem::path& root);

// Runs the update job of a job file and returns the outcome text for the user. The job first
// records itself as the process working in the job folder (so no start of the program removes
// the folder under it) and stops when it cannot. On a failure inside the job, "error.txt" in the job folder receives the cause and UpdateError carries
// "Aktualizacja nie została ukończona.", the cause and the log path; the program as it is then
// installed is started again once the old one has ended, so the user is never left without it.
// `wait` bounds the wait for the old program.
std::string run_job(const std::filesystem::path& jobfile,
                    std::chrono::milliseconds wait = std::chrono::seconds(120), const JobObserver& observer = {});

// The program's update road: with exactly "--velk-update <job file>" after the program it runs
// the job without a window and returns the process exit code; otherwise nullopt (start the
// desktop as usual). A failure is logged to data/exe_start_error.log under the install folder
// and on the standard error stream, and ends with exit code 1.
std::optional<int> run_update_road(int argc, char** argv);
// How the update road tells the user the outcome: `done` and the text of the information box,
// or not done and the text of the error box. The desktop shows a message box and returns when
// the user has closed it; it throws when there is no display.
using UpdateOutcomeBox = std::function<void(bool done, const std::string& text)>;

// The update job of that road for one job file: 0 when done; otherwise the failure is logged and
// the answer is 1. The outcome is printed on the standard error stream and, when `box` is given,
// shown by it once (a box that cannot be shown is left at that). A job file that cannot be read
// is not an outcome of the job: JobFileError leaves, and the caller reports a start-up failure.
int run_update_job(const std::filesystem::path& job_file, const UpdateOutcomeBox& box = {},
                   const JobObserver& observer = {});

}  // namespace velk::exe_updates
