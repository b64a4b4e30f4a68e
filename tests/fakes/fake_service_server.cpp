#include "fakes/fake_service_server.hpp"

#include "common/canonical_json.hpp"
#include "common/text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "support/test_pki.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velk::test {

std::string ServiceRequest::header(const std::string& name) const {
    // Lowering the name is enough for a case-insensitive lookup because record() stores the header
    // names in lower case.
    auto it = headers.find(text::to_lower_ascii(name));
    return it == headers.end() ? "" : it->second;
}

struct FakeServiceServer::Impl {
    bool tls = true;
    // Stays null over plain HTTP; ca_pem() then returns an empty string.
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    // Guards the containers, transforms and report answer below. It is not recursive, so a method
    // that locks it must not be called with it held.
    mutable std::mutex mu;
    std::vector<ServiceRequest> log;
    std::vector<ServiceScript> scripted;
    std::map<std::string, std::pair<std::string, std::string>> files;       // path -> body, type
    std::map<std::string, std::pair<int, std::string>> redirects;           // path -> status, location
    std::map<std::string, std::pair<std::string, int>> slow;                // path -> body, bytes per second
    // Atomic because the slow-body callback reads it without taking the mutex.
    std::atomic<bool> stopping{false};
    // While this is empty, any non-empty key is accepted.
    std::vector<std::string> api_keys;
    std::map<std::string, Record> qs;
    std::function<Record(Record)> payload_transform, envelope_transform;
    std::vector<Record> reports;
    std::optional<Record> report_answer;

    void record(const httplib::Request& req) {
        ServiceRequest r;
        r.method = req.method;
        r.path = req.path;
        // A query parameter given more than once keeps its last value.
        for (const auto& [k, v] : req.params) r.params[k] = v;
        for (const auto& [k, v] : req.headers) r.headers.emplace(text::to_lower_ascii(k), v);
        r.body = req.body;
        // The entry is built before locking, so the mutex is held just for the append.
        std::lock_guard<std::mutex> lock(mu);
        log.push_back(std::move(r));
    }

    // A scripted answer for this request, taken under the lock.
    std::optional<ServiceScript> take_script(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mu);
        // The earliest added match wins. The path must be equal to the request's path, without its
        // query string; there is no wildcard for paths.
        for (auto it = scripted.begin(); it != scripted.end(); ++it) {
            if ((it->method == "*" || it->method == req.method) && it->path == req.path) {
                // Copied first, because the erase below destroys the entry.
                ServiceScript s = *it;
                // With times = 2 the first request leaves 1 and the second reaches 0 and removes
                // the entry. Zero or a negative value is never counted down, so such an answer
                // stays.
                if (it->times > 0 && --it->times == 0) scripted.erase(it);
                return s;
            }
        }
        return std::nullopt;
    }

    static void answer(httplib::Response& res, int status, const Record& body) {
        res.status = status;
        res.set_content(json::compact_text(body), "application/json");
    }

    bool key_accepted(const httplib::Request& req) {
        const std::string key = req.get_header_value("X-License-Api-Key");
        std::lock_guard<std::mutex> lock(mu);
        // A missing header reads as an empty string and so fails here too.
        if (api_keys.empty()) return !key.empty();
        for (const auto& k : api_keys)
            if (k == key) return true;
        return false;
    }

    // Applies the two transforms around the signing: the payload transform changes the document
    // before it is signed, so the signature covers the change, while the envelope transform edits
    // the result after signing.
    void answer_qs(httplib::Response& res, Record document) {
        std::function<Record(Record)> pt, et;
        {
            // The transforms are copied out and run unlocked, so one that calls back into this
            // server does not deadlock.
            std::lock_guard<std::mutex> lock(mu);
            pt = payload_transform;
            et = envelope_transform;
        }
        if (pt) document = pt(std::move(document));
        Record envelope = sign_envelope(document);
        if (et) envelope = et(std::move(envelope));
        answer(res, 200, envelope);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Comes first so that scripted, refused and unknown requests are logged as well.
        record(req);
        // A scripted answer goes ahead of the API key check and the body checks, so it can replace
        // the answer of any route.
        if (auto s = take_script(req)) {
            // The mutex is not held during this wait, so other requests are still served.
            if (s->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms));
            res.status = s->status;
            for (const auto& [k, v] : s->headers) res.set_header(k, v);
            res.set_content(s->body, s->content_type);
            return;
        }
        // Other methods on this path fall through to the lookups below and can end in 404.
        if (req.path == "/api/v1/config/qs" && (req.method == "GET" || req.method == "PUT")) return route_qs(req, res);
        if (req.path == "/api/v1/support/reports" && req.method == "POST") return route_report(req, res);
        // Must stay above the lock below, since serve_slow() takes the same mutex.
        if (serve_slow(req, res)) return;
        // Held to the end of the function, because the iterators below point into the shared maps.
        std::lock_guard<std::mutex> lock(mu);
        if (auto r = redirects.find(req.path); r != redirects.end() && req.method == "GET") {
            res.status = r->second.first;
            res.set_header("Location", r->second.second);
            return;
        }
        if (auto f = files.find(req.path); f != files.end() && req.method == "GET") {
            res.status = 200;
            res.set_content(f->second.first, f->second.second);
            return;
        }
        answer(res, 404, Record{{"detail", "Nie znaleziono."}});
    }

    // Returns false when the path has no slow body or the method is not GET, and the caller then
    // goes on with its other lookups.
    bool serve_slow(const httplib::Request& req, httplib::Response& res) {
        std::string body;
        int rate = 1;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto it = slow.find(req.path);
            if (it == slow.end() || req.method != "GET") return false;
            // The callback below runs after this handler has returned, so it owns a copy;
            // replacing the entry does not disturb a transfer under way.
            body = it->second.first;
            // A floor of 1 keeps the division 1000 / rate from dividing by zero. The pause is in
            // whole milliseconds: 50 bytes per second gives 20 ms per byte, and a rate above 1000
            // gives no pause.
            rate = std::max(1, it->second.second);
        }
        res.status = 200;
        // httplib calls the callback again with a growing offset until the full declared length
        // has been written.
        res.set_content_provider(body.size(), "application/zip",
                                 [this, body, rate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // One byte at a time, until the client goes or the server stops.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1000 / rate));
                                     // Returning false aborts the transfer, so shutdown need not
                                     // wait for the rest of a long body.
                                     if (stopping) return false;
                                     return sink.write(body.data() + offset, 1);
                                 });
        return true;
    }

    void route_qs(const httplib::Request& req, httplib::Response& res) {
        if (!key_accepted(req)) return answer(res, 401, Record{{"detail", "Nieprawidłowy klucz API."}});
        if (req.method == "GET") {
            const std::string nip = req.get_param_value("nip");
            std::optional<Record> doc;
            {
                // The document is copied within this scope because answer_qs() locks the mutex
                // again.
                std::lock_guard<std::mutex> lock(mu);
                if (auto it = qs.find(nip); it != qs.end()) doc = it->second;
            }
            if (!doc) return answer(res, 404, Record{{"detail", "Brak konfiguracji QS dla NIP " + nip + "."}});
            return answer_qs(res, *doc);
        }
        Record body = try_parse_json(req.body);
        // The object test comes first, so the key lookups run only on an object; a body that does
        // not parse into one gets 422.
        if (!body.is_object() || !body.contains("nip") || !body["nip"].is_string())
            return answer(res, 422, Record{{"detail", "Brak NIP w konfiguracji."}});
        // These two fields are dropped before storing, so neither the stored document nor the
        // answer carries them.
        body.erase("installation_id");
        body.erase("computer_name");
        {
            std::lock_guard<std::mutex> lock(mu);
            // Replaces the whole earlier document for this NIP; nothing is merged.
            qs[body["nip"].get<std::string>()] = body;
        }
        answer_qs(res, body);
    }

    void route_report(const httplib::Request& req, httplib::Response& res) {
        if (!key_accepted(req)) return answer(res, 401, Record{{"detail", "Nieprawidłowy klucz API."}});
        Record body = try_parse_json(req.body);
        if (!body.is_object()) return answer(res, 422, Record{{"detail", "Zgłoszenie nie jest obiektem JSON."}});
        Record reply;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Stored before the reply is built, so the count includes this report: the first
            // default ticket is VELK-100001.
            reports.push_back(body);
            reply = report_answer ? *report_answer
                                  : Record{{"ticket_number", "VELK-" + std::to_string(100000 + reports.size())}, {"status", "received"}};
        }
        answer(res, 200, reply);
    }
};

FakeServiceServer::FakeServiceServer(bool tls) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.tls = tls;
    if (tls) {
        m.ca = std::make_unique<TestCa>("VELK fake service CA", KeyKind::EcP256);
        IssuedCert cert = m.ca->issue_loopback_server();
        // The BIO reads the string in place without copying it, so cert must live until the
        // parsing is done.
        BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(kb);
        if (!x || !k) throw std::runtime_error("fake service server: cannot read its certificate");
        m.server = std::make_unique<httplib::SSLServer>(x, k);
        // The server's TLS context holds its own references, so these are released here.
        X509_free(x);
        EVP_PKEY_free(k);
    } else {
        m.server = std::make_unique<httplib::Server>();
    }
    if (!m.server->is_valid()) throw std::runtime_error("fake service server: setup failed");
    m.server->set_read_timeout(5, 0);
    m.server->set_write_timeout(5, 0);
    // One request per connection: a client has to reconnect for its next one.
    m.server->set_keep_alive_max_count(1);
    // httplib itself refuses a body above 8 MiB with 413.
    m.server->set_payload_max_length(8 * 1024 * 1024);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    // The pattern matches any path, which leaves the routing to handle().
    m.server->Get(".*", handler);
    m.server->Put(".*", handler);
    m.server->Post(".*", handler);
    m.server->Delete(".*", handler);
    // Binding before the thread starts makes the port known by the time the constructor returns.
    m.port = m.server->bind_to_any_port("127.0.0.1");
    if (m.port <= 0) throw std::runtime_error("fake service server: cannot listen");
    m.thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // Waits up to about a second (500 times 2 ms) for the listener to run, so that a destructor
    // called soon after finds a running server to stop.
    for (int i = 0; i < 500 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeServiceServer::~FakeServiceServer() {
    // Order matters: the flag ends slow transfers, stop() makes the listening call return, and the
    // join keeps the thread from outliving the state it uses.
    impl_->stopping = true;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServiceServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeServiceServer::ca_pem() const { return impl_->ca ? impl_->ca->cert_pem() : std::string(); }

void FakeServiceServer::install_ca_bundle(const std::filesystem::path& install_root) const {
    // Without TLS there is no CA, and the text written is empty.
    write_text(install_root / "certs" / "velk_ca_bundle.pem", ca_pem());
}

void FakeServiceServer::serve(const std::string& path, std::string body, std::string content_type) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Served to GET only; a redirect or slow body on the same path takes precedence.
    impl_->files[path] = {std::move(body), std::move(content_type)};
}

void FakeServiceServer::serve_slowly(const std::string& path, std::string body, int bytes_per_second) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->slow[path] = {std::move(body), bytes_per_second};
}

void FakeServiceServer::redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->redirects[path] = {status, location};
}

void FakeServiceServer::script(ServiceScript response) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->scripted.push_back(std::move(response));
}

void FakeServiceServer::set_accepted_api_keys(std::vector<std::string> keys) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces the whole list; an empty one brings back accepting any non-empty key.
    impl_->api_keys = std::move(keys);
}

void FakeServiceServer::set_qs_config(const std::string& nip, Record document) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Stored under the given NIP as it is, without the checks and field removal a PUT goes
    // through.
    impl_->qs[nip] = std::move(document);
}

std::optional<Record> FakeServiceServer::qs_config(const std::string& nip) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->qs.find(nip);
    if (it == impl_->qs.end()) return std::nullopt;
    // This is the stored form, before any transform or signing.
    return it->second;
}

void FakeServiceServer::set_payload_transform(std::function<Record(Record)> transform) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->payload_transform = std::move(transform);
}

void FakeServiceServer::set_envelope_transform(std::function<Record(Record)> transform) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->envelope_transform = std::move(transform);
}

std::vector<Record> FakeServiceServer::reports() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->reports;
}

void FakeServiceServer::set_report_answer(Record answer) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->report_answer = std::move(answer);
}

std::vector<ServiceRequest> FakeServiceServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Returns a copy, which later requests do not change.
    return impl_->log;
}

}  // namespace velk::test
