#pragma once
// The program's self-update: the signed update feed, its release description and the TLS
// context of every update download. Installing a release (download, package checks, the update
// job that replaces the program files) is not available in this version yet: `start` and
// `run_job` say so.
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json_text.hpp"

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
inline constexpr std::string_view CA_BUNDLE_PATH = "certs/velk_ca_bundle.pem";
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

// The started update helper (only its id; nobody waits for it).
struct StartedUpdate {
    long long pid = 0;
};

// Downloads and stages the release of a check result and starts the update job.
// Not available in this version: throws UpdateError.
StartedUpdate start(const Record& info, const std::filesystem::path& root, std::string_view current);

// Runs the update job of a job file. Not available in this version: throws UpdateError.
void run_job(const std::filesystem::path& jobfile);

// The program's update road: with exactly "--velk-update <job file>" after the program it runs
// the job without a window and returns the process exit code; otherwise nullopt (start the
// desktop as usual). A failure is logged to data/exe_start_error.log under the install folder
// and on the standard error stream, and ends with exit code 1.
std::optional<int> run_update_road(int argc, char** argv);
// The update job of that road for one job file: 0 when done; otherwise the failure is logged and
// printed (there is no window in this mode) and the answer is 1.
int run_update_job(const std::filesystem::path& job_file);

}  // namespace velk::exe_updates
