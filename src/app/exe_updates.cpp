/*
 * Fetches a signed release description over HTTPS, verifies it and compares its version with the
 * running one. check drives the feed side: get_https brings the document, payload refuses it at
 * the first broken rule, and any std::exception on the way becomes an error record instead of
 * leaving the function. A separate command-line road recognises the update-job arguments and turns
 * the job's outcome into an exit code.
 */
#include "app/exe_updates.hpp"

#include "app/config.hpp"
#include "app/signed_envelope.hpp"
#include "app/update_policy.hpp"
#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velk::exe_updates {
namespace {

bool starts_with_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

// Written as !(seconds > 0) so that NaN takes the default along with zero and negatives. Adding
// 0.5 rounds to the nearest millisecond: 1.2346 s becomes 1235 ms.
std::chrono::milliseconds to_timeout(double seconds) {
    if (!(seconds > 0)) seconds = DEFAULT_TIMEOUT_SECONDS;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// The text of a member when it is a text, "" otherwise (a number is no address or checksum).
std::string text_member(const Record& object, const char* key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A missing member or one of another type is a mismatch, not an error, so the caller needs no
// check of its own.
bool text_equals(const Record& object, const char* key, std::string_view expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Uppercase digits are refused too; 64 hex digits are the 256 bits of a SHA-256.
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

// The timeout applies to each request separately, not to the whole chain of redirects.
http::Response get_https(const std::string& url, double timeout_seconds, std::size_t max_body) {
    std::string address = url;
    for (int hop = 0;; ++hop) {
        // Standing at the top of the loop, this one test covers the first address and every
        // redirect target before anything is sent to it; hop only selects the message.
        if (!starts_with_https(address)) throw UpdateError(hop == 0 ? "Adres aktualizacji musi używać HTTPS." : "Przekierowanie poza HTTPS.");
        http::Request request;
        request.url = address;
        request.timeout = to_timeout(timeout_seconds);
        request.max_body_bytes = max_body;
        context().apply(request);
        http::Response response = http::send(request);
        // A 3xx answer without a target falls through to the status error below. Redirects at hops
        // 0 to 4 are followed and one at hop 5 is refused, so at most six requests are sent.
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

// The signature comes first, so the field checks run only on an envelope that has passed it. The
// caller gets a copy of the payload.
Record payload(const Record& envelope) {
    if (!verify_envelope(envelope)) throw UpdateError("Nieprawidłowy podpis aktualizacji Ed25519.");
    const Record& p = envelope["payload"];
    if (!text_equals(p, "product", PRODUCT) || !text_equals(p, "format", FORMAT) ||
        !text_equals(p, "platform", platform::update_platform_tag()))
        throw UpdateError("Paczka nie jest aktualizacją VELK KSeF EXE x64.");
    auto version = p.find("version");
    if (version == p.end()) throw UpdateError("Brak pola 'version' w opisie aktualizacji.");
    // Called only for its exception on a malformed version; the parsed value is not needed here.
    update_policy::version(*version);
    if (!starts_with_https(text_member(p, "url"))) throw UpdateError("Aktualizacja wymaga HTTPS.");
    if (!is_lower_hex_64(text_member(p, "sha256"))) throw UpdateError("Brak SHA256 aktualizacji.");
    auto size = p.find("size");
    bool size_ok = false;
    // The unsigned case must come first, because is_number_integer is also true for unsigned
    // numbers, and a value above the signed range would be misread as int64. Sizes from 1 to
    // 838860800 pass; 0, 838860801, fractions and texts do not.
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
        // A variable that is set wins even when empty, and an empty address is then refused rather
        // than replaced by CHANNEL. The signature rule applies to either address.
        const std::string address = variable ? std::string(variable) : std::string(CHANNEL);
        if (!starts_with_https(address)) throw UpdateError("Adres aktualizacji musi używać HTTPS.");
        http::Response response;
        // Only the oversized body is given its own message here; other failures go on to the outer
        // handler with their own text.
        try {
            response = get_https(address, timeout_seconds, MAX_FEED_BYTES);
        } catch (const http::HttpBodyTooLargeError&) {
            throw UpdateError("Zbyt duży opis aktualizacji.");
        }
        const Record envelope = json::parse_exact(json::decode_json_bytes(response.body));
        Record release = payload(envelope);
        // Strictly greater, so a feed offering the running version itself reports no update.
        const bool newer = update_policy::version(release["version"]) > update_policy::parse_version(current);
        // Whatever the payload carried under these two names gives way to the values worked out
        // here.
        release.erase("update_available");
        release.erase("_signed_exe_manifest");
        release["update_available"] = newer;
        release["_signed_exe_manifest"] = envelope;
        return release;
    } catch (const std::exception& e) {
        return Record{{"update_available", false}, {"error", e.what()}};
    }
}

StartedUpdate start(const Record& /*info*/, const std::filesystem::path& /*root*/, std::string_view /*current*/) {
    throw UpdateError("Instalacja aktualizacji nie jest jeszcze dostępna w tej wersji programu.");
}

void run_job(const std::filesystem::path& /*jobfile*/) {
    throw UpdateError("Zadanie aktualizacji nie jest jeszcze dostępne w tej wersji programu.");
}

// argc is tested before argv[1] is read. A caller must tell nullopt from 0: the first means the
// arguments were not for this road, the second that the job succeeded.
std::optional<int> run_update_road(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--velk-update") return std::nullopt;
    return run_update_job(argv[2]);
}

int run_update_job(const std::filesystem::path& job_file) {
    try {
        run_job(job_file);
        return 0;
    } catch (const std::exception& e) {
        // No window in this mode: the log and the error stream carry the message, once.
        const std::string line = std::string("Aktualizacja nie została ukończona.\n") + e.what() + "\n";
        // The error_code overload keeps a failure to create the folder from throwing inside the
        // handler; if the log cannot be opened, the message still reaches stderr. Append mode
        // keeps earlier entries.
        std::error_code ec;
        const std::filesystem::path data = app_root() / "data";
        std::filesystem::create_directories(data, ec);
        if (std::ofstream log(data / "exe_start_error.log", std::ios::app | std::ios::binary); log) log << line;
        std::fputs(line.c_str(), stderr);
        return 1;
    }
}

}  // namespace velk::exe_updates
