/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or a typed error.
 * send() builds the address, borrows the thread's curl handle through ThreadHandle, sets the
 * options afresh and runs the transfer; meanwhile libcurl calls on_header, on_body and
 * on_progress, which share one Transfer record. After a failure, the flags in that record are
 * looked at before curl's own code, which raise_transport maps to a Transport kind and a message.
 * Handles, with their connections and CA stores, belong to one thread each, while the three
 * counters are shared by the whole process.
 */
#include "common/http.hpp"

#include "platform/error.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace velk::http {
namespace {

// Concurrent first calls wait here until one of them has finished the set-up, so no handle is
// created before libcurl is ready.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Atomic because each thread sends through its own handle, yet all of them add to the same totals.
std::atomic<long long> requests_sent{0};
std::atomic<long long> connections_opened{0};
std::atomic<long long> tls_connections_opened{0};

using text::to_lower_ascii;
using text::trim_ascii;

// What the callbacks need, handed to them through libcurl's user pointer. The flags remember why a
// callback stopped the transfer, since libcurl itself reports only a general write error or abort.
// Both pointers refer to objects of the running send() and must outlive the transfer.
struct Transfer {
    Response* response;
    const Request* request;
    bool sink_refused = false;
    bool too_large = false;
    bool stopped = false;
    bool new_header_block = true;
};

// Returning anything but n makes libcurl end the transfer with a write error, so a refusal sets
// its flag and returns 0. The bound applies only without a sink and is checked before appending:
// with a limit of 10 and 8 bytes held, a chunk of 2 is kept, while a chunk of 3 stops the transfer
// and none of it is stored.
size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->request->sink) {
        if (!t->request->sink(std::string_view(data, n))) {
            t->sink_refused = true;
            return 0;
        }
    } else {
        const std::size_t limit = t->request->max_body_bytes;
        if (limit > 0 && t->response->body.size() + n > limit) {
            t->too_large = true;
            return 0;
        }
        t->response->body.append(data, n);
    }
    return n;
}

// libcurl reads 0 as "go on" and any other value as an abort. It is installed only when
// request->progress is set, because the function is called here without a check.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->progress(static_cast<std::uint64_t>(std::max<curl_off_t>(0, received)))) return 0;
    t->stopped = true;
    return 1;
}

// libcurl passes one complete header line per call and expects n back, even for lines that are
// skipped. The blank line closing the headers has no colon and is ignored that way. The split is
// at the first colon, so a value holding colons, such as an address in Location, stays whole.
size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or a 100 Continue): keep only the last one's headers.
        t->response->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response->headers.emplace_back(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Identity of a CA bundle file: the same name holding other certificates must not meet a store
// built from the old ones.
struct FileIdentity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// When the path is empty or stat fails, the numbers stay 0. A bundle that was missing at one
// request and exists at the next therefore compares as changed.
FileIdentity identify(const std::string& path) {
    FileIdentity id;
    id.path = path;
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.size = st.st_size;
        id.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return id;
}

// Each thread keeps one libcurl handle between requests: its connections stay open for the next
// request to the same host (libcurl reuses one only for the same host, port and TLS settings,
// and opens a new one when the server has closed it), and the CA store it built from a bundle
// is kept instead of being read again for every connection. A request made while the thread's
// handle is busy (from inside a streaming sink) gets a handle of its own.
struct CachedHandle {
    std::unique_ptr<CURL, CurlDeleter> curl;
    // Identities of the CA bundles this handle has built stores from or connected with.
    std::vector<FileIdentity> bundles;
    bool busy = false;
};

// One per thread, so it needs no lock. It is destroyed when the thread ends, which closes the
// connections it still holds.
thread_local CachedHandle thread_cached;

const char* const kCannotStart = "Nie można przygotować połączenia HTTP (błąd biblioteki libcurl)";

// Holds a curl handle for the length of one send(): the thread's cached one when free, otherwise a
// private one that is cleaned up, connections included, with this object. Being a scope object, it
// also gives the cached handle back when send() throws.
class ThreadHandle {
public:
    explicit ThreadHandle(const std::string& ca_file) {
        // A nested request must not touch the cached handle, because the outer transfer is still
        // running on it. It leaves the bundle list and the busy flag alone as well.
        if (thread_cached.busy) {
            own_.reset(curl_easy_init());
            if (!own_) throw HttpError(kCannotStart);
            return;
        }
        FileIdentity bundle = identify(ca_file);
        if (thread_cached.curl) {
            // Only an entry with the same path counts as a change; using a second bundle under
            // another path keeps the handle and its connections.
            bool changed = false;
            for (const auto& seen : thread_cached.bundles)
                if (seen.path == bundle.path && !(seen == bundle)) changed = true;
            if (changed) {
                // The bundle was rewritten: drop the stores and connections made with the old one.
                thread_cached.curl.reset();
                thread_cached.bundles.clear();
            }
        }
        if (!thread_cached.curl) {
            thread_cached.curl.reset(curl_easy_init());
            if (!thread_cached.curl) throw HttpError(kCannotStart);
        }
        bool known = false;
        for (const auto& seen : thread_cached.bundles)
            if (seen.path == bundle.path) known = true;
        // Together with the check above, this keeps one identity for each path in the list.
        if (!known) thread_cached.bundles.push_back(std::move(bundle));
        // Set only after everything that may throw for want of a handle; otherwise a failed start
        // would leave the thread marked busy, with no destructor to clear it.
        thread_cached.busy = true;
        shared_ = true;
    }
    // Back to the thread with every option cleared (the error buffer, the callbacks and the
    // header list all point into the finished request); connections and caches stay.
    ~ThreadHandle() {
        if (!shared_) return;
        curl_easy_reset(thread_cached.curl.get());
        thread_cached.busy = false;
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    CURL* get() const { return shared_ ? thread_cached.curl.get() : own_.get(); }

private:
    std::unique_ptr<CURL, CurlDeleter> own_;
    bool shared_ = false;
};

// Seconds as a user reads them: "30 s", "0,3 s".
std::string seconds_text(long milliseconds) {
    // Rounds to the nearest tenth: 1250 ms gives 1300 / 100 = 13 tenths, shown as "1,3 s". Whole
    // seconds drop the decimal part, and anything under 50 ms shows as "0 s".
    const long tenths = (milliseconds + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "," + std::to_string(tenths % 10);
    return text + " s";
}

// Stops made by the callbacks would end up under "other" here, which is why send() handles its
// Transfer flags before it comes to this mapping.
Transport transport_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Transport::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Transport::unresolved;
        case CURLE_COULDNT_CONNECT: return Transport::refused;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: return Transport::tls;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return Transport::broken;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL: return Transport::redirect;
        default: return Transport::other;
    }
}

// `waited_ms`: the time bound that ran out, for a time-out.
[[noreturn]] void raise_transport(CURLcode code, const std::string& detail, const std::string& url, long waited_ms) {
    // The address goes through shown_url because messages may be displayed or stored, and a query
    // or user part does not belong there.
    const std::string where = shown_url(url);
    const std::string tail = " (" + detail + ")";
    const Transport kind = transport_of(code);
    switch (kind) {
        case Transport::timeout:
            throw HttpTimeoutError("Serwer " + where + " nie odpowiedział w czasie (" + seconds_text(waited_ms) + ")" + tail);
        case Transport::unresolved: throw HttpError("Nie można odnaleźć serwera " + where + tail, kind);
        case Transport::refused: throw HttpError("Brak połączenia z serwerem " + where + tail, kind);
        case Transport::tls: throw HttpError("Błąd połączenia szyfrowanego (TLS) z " + where + tail, kind);
        case Transport::broken: throw HttpError("Przerwane połączenie z " + where + tail, kind);
        case Transport::redirect:
            throw HttpError("Serwer " + where + " przekierował żądanie pod niedozwolony adres" + tail, kind);
        default: throw HttpError("Nie udało się wysłać żądania do " + where + tail, kind);
    }
}

// Charset named in a Content-Type value, lower-case, "" when none.
std::string declared_charset(const std::string& content_type) {
    // Lower-casing first makes both the parameter name and the result independent of case:
    // Text/HTML; Charset="ISO-8859-2"; x=1 gives iso-8859-2. The 8 below is the length of
    // "charset=".
    std::string lc = to_lower_ascii(content_type);
    auto pos = lc.find("charset=");
    if (pos == std::string::npos) return "";
    std::string cs = lc.substr(pos + 8);
    auto end = cs.find(';');
    if (end != std::string::npos) cs = cs.substr(0, end);
    cs = trim_ascii(cs);
    if (cs.size() >= 2 && (cs.front() == '"' || cs.front() == '\'')) cs = cs.substr(1, cs.size() - 2);
    return cs;
}

}  // namespace

std::string shown_url(std::string_view url) {
    // Cutting the query and fragment first keeps a "/" or "@" inside them from being taken for
    // part of the address.
    std::string_view shown = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = shown.find("://");
    const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t path = shown.find('/', host);
    const std::size_t at = shown.substr(0, path).rfind('@');
    if (at == std::string_view::npos || at < host) return sanitize_utf8(shown);
    return sanitize_utf8(std::string(shown.substr(0, host)) + std::string(shown.substr(at + 1)));
}

// Valid sequences are copied byte for byte; an invalid one is replaced by the code point the
// decoder supplies. The loop moves on by ch.length alone, so it relies on the decoder reporting at
// least one byte for invalid input too.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unicode::DecodedChar ch = unicode::next_code_point(s, i);
        if (ch.valid) out.append(s.substr(i, ch.length));
        else unicode::append_utf8(out, ch.code_point);
        i += ch.length;
    }
    return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
    std::string want = to_lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (to_lower_ascii(k) == want) return v;
    return std::nullopt;
}

std::string Response::content_type() const { return header("Content-Type").value_or(""); }

// UTF-8, ASCII and undeclared bodies skip the code page decoder but are still sanitized, since a
// declared charset does not prove that the bytes follow it.
std::string Response::text() const {
    std::string cs = declared_charset(content_type());
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return sanitize_utf8(body);
    try {
        return unicode::decode_codepage(body, cs);
    } catch (const ValueError&) {
        return sanitize_utf8(body);  // a charset nobody knows: read the body as UTF-8
    }
}

// Works byte by byte, so a multi-byte character becomes several %XX groups, and "a b" becomes
// "a%20b". The loop variable is unsigned because std::isalnum is undefined for negative values.
std::string encode_query_component(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += text::to_hex(&c, 1, true);
        }
    }
    return out;
}

std::string encode_path_segment(std::string_view value) {
    std::string out = encode_query_component(value);
    // "." and ".." would be read as path steps; keep them as data.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

// The three loads are separate and relaxed: each number is valid by itself, but while other
// threads are sending, they need not describe the same instant.
TransportCounts transport_counts() {
    TransportCounts c;
    c.requests = requests_sent.load(std::memory_order_relaxed);
    c.connections = connections_opened.load(std::memory_order_relaxed);
    c.tls_handshakes = tls_connections_opened.load(std::memory_order_relaxed);
    return c;
}

// Does nothing when called from inside a running transfer, such as from a sink, because freeing
// the handle would pull it from under libcurl. The bundle list is cleared too, as it describes
// stores that go with the handle.
void drop_connections() {
    if (thread_cached.busy) return;
    thread_cached.curl.reset();
    thread_cached.bundles.clear();
}

// The JSON is written compactly with non-ASCII characters kept as UTF-8. The replace handler puts
// U+FFFD in place of invalid UTF-8 in strings, where the library's default would throw.
Request json_request(std::string method, std::string url, const Record& body) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    r.content_type = "application/json";
    return r;
}

// Blocks until the transfer ends and runs the sink and progress functions on the calling thread.
// Bad headers and a missing CA file are refused before anything goes out.
Response send(const Request& request) {
    global_init();
    std::string url = request.url;
    if (!request.query.empty()) {
        // An address that already has a query is extended: "/p?x=1" with the parameter a=b becomes
        // "/p?x=1&a=b", while "/p" becomes "/p?a=b".
        url += (url.find('?') == std::string::npos) ? '?' : '&';
        bool first = true;
        for (const auto& [k, v] : request.query) {
            if (!first) url += '&';
            first = false;
            url += encode_query_component(k) + "=" + encode_query_component(v);
        }
    }

    // The request's own bundle comes first, then a non-empty SSL_CERT_FILE; if both are missing,
    // libcurl's default stays in force.
    std::string ca = request.ca_file;
    if (ca.empty()) {
        if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca = env;
    }
    if (request.ca_file_only) {
        if (request.ca_file.empty())
            throw HttpError("Błąd połączenia szyfrowanego (TLS) z " + shown_url(url) + " (nie wskazano pliku certyfikatów CA)",
                            Transport::tls);
        ca = request.ca_file;
    }

    // Needs the final bundle path, since the constructor uses it to decide whether the cached
    // handle may be kept. It is declared before the buffers and lists below, so it is destroyed
    // after them.
    ThreadHandle handle(ca);
    CURL* h = handle.get();

    Response response;
    Transfer transfer{&response, &request};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name; verifying the peer alone
    // would accept a valid certificate issued for another host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keep loop-back traffic off any proxy of the environment, and keep the hosts the environment
    // itself excludes from the proxy (NO_PROXY / no_proxy) excluded.
    std::string no_proxy = "127.0.0.1,localhost,::1";
    // Setting CURLOPT_NOPROXY makes libcurl ignore these variables, so their contents have to be
    // merged in by hand.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        const char* extra = std::getenv(name);
        if (extra != nullptr && *extra != '\0') {
            // libcurl treats "*" as "no proxy for any host" only when it is the whole value, so it
            // replaces the list instead of being appended.
            if (std::string(extra) == "*") {
                no_proxy = "*";
                break;
            }
            no_proxy += ",";
            no_proxy += extra;
        }
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

    // CURLOPT_CAINFO replaces only the default bundle file. The default certificate folder would
    // still be consulted unless it is cleared here.
    if (request.ca_file_only) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // This is the lowest version accepted; newer ones are still negotiated.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    // Raised to at least 1 because libcurl takes 0 as its own default connect time-out, not as "at
    // once".
    long timeout_ms = static_cast<long>(std::max<long long>(1, request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A stretch without any byte moving, as long as the time-out, ends the transfer.
    long stall_seconds = std::max(1L, (timeout_ms + 999) / 1000);
    // The stall check takes whole seconds, so the time-out is rounded up: 1500 ms gives (1500 +
    // 999) / 1000 = 2 s. It would otherwise end a transfer before the requested time.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    // 0 means that no bound is set on the whole request. With a time-out of 300 ms and a deadline
    // of 5000 ms, the branch below lowers this to 300.
    long whole_ms = request.deadline.count() > 0 ? static_cast<long>(std::max<long long>(1, request.deadline.count())) : 0;
    if (timeout_ms < 1000) {
        // Sub-second time-outs (tests): bound the whole request instead, curl's stall check is per second.
        whole_ms = whole_ms > 0 ? std::min(whole_ms, timeout_ms) : timeout_ms;
    }
    if (whole_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, whole_ms);
    if (request.progress) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        // libcurl leaves the progress callback uncalled unless this switch is turned off.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    if (request.follow_https_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        // A sixth redirect fails with "too many redirects", and a redirect to plain http fails as
        // an unsupported protocol; transport_of reports both as Transport::redirect.
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }

    const std::string method = text::to_upper_ascii(request.method);
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Naming HEAD through CURLOPT_CUSTOMREQUEST would change only the word sent, and libcurl
        // would still wait for a body.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Stands in for a missing body. Its data() is not null, which matters because a null
    // CURLOPT_POSTFIELDS makes libcurl fetch the body through a read callback.
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends. The explicit size below lets the body contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // CURLOPT_POST is used for its way of sending a body; the real method name is then put
        // back over POST.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) throw HttpError("Nie udało się wysłać żądania do " + shown_url(url) + " (brak pamięci)");
        // Ownership is given up before the reset because appending to a non-empty list returns the
        // same head, and a plain reset would free the list just extended. When the append fails,
        // the old list is still owned and gets freed.
        header_list.release();
        header_list.reset(next);
    };
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers) {
        // A line break would end this header and start another one of the sender's choosing
        // (tokens come from callers and from KSeF's answers); NUL would cut the value short.
        if (k.empty() || k.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
            v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw ValueError("Niedozwolony znak w nagłówku HTTP " + sanitize_utf8(k.substr(0, k.find_first_of(std::string_view(":\r\n\0", 4)))) +
                             "; żądanie nie zostało wysłane.");
        if (to_lower_ascii(k) == "content-type") has_content_type = true;
        add_header(k + ": " + v);
    }
    // A Content-Type among the caller's headers wins over request.content_type. A name followed by
    // a bare colon tells libcurl to leave out the header it would add by itself.
    if (!has_content_type) {
        if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
        else if (method == "POST" || request.body) add_header("Content-Type:");  // no form type by default
    }
    // Removes the "Expect: 100-continue" that libcurl may add for larger bodies, which makes it
    // wait for an interim answer before sending them.
    add_header("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    CURLcode rc = curl_easy_perform(h);
    // Counted whether or not the transfer succeeded; failed attempts are part of the tally.
    requests_sent.fetch_add(1, std::memory_order_relaxed);
    // Stays 0 when an open connection was reused. New connections are counted as TLS by the scheme
    // of the starting address, not by that of a redirect target.
    long fresh = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &fresh) == CURLE_OK && fresh > 0) {
        connections_opened.fetch_add(fresh, std::memory_order_relaxed);
        if (to_lower_ascii(url.substr(0, 8)) == "https://") tls_connections_opened.fetch_add(fresh, std::memory_order_relaxed);
    }
    if (rc != CURLE_OK) {
        if (transfer.stopped) throw Cancelled();
        if (transfer.sink_refused)
            throw HttpError("Pobieranie z " + shown_url(url) + " zostało przerwane", Transport::aborted);
        if (transfer.too_large)
            throw HttpBodyTooLargeError("Odpowiedź serwera " + shown_url(url) + " jest dłuższa niż " +
                                        std::to_string(request.max_body_bytes) + " bajtów");
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // Chooses the bound to name in a time-out message. With a time-out of 30 s and a deadline
        // of 60 s, a total of 60000100 µs gives 60000 ms, which reaches the deadline, so "60 s" is
        // shown; a stall that ends earlier shows "30 s".
        long waited_ms = timeout_ms;
        curl_off_t total_us = 0;
        if (whole_ms > 0 && curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us) == CURLE_OK &&
            total_us / 1000 >= whole_ms)
            waited_ms = whole_ms;
        raise_transport(rc, detail, url, waited_ms);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // The string returned by libcurl belongs to the handle, so it is copied before the handle is
    // reset for the next request.
    response.final_url = effective ? effective : url;
    char* redirect = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) response.redirect_url = redirect;
    return response;
}

}  // namespace velk::http
