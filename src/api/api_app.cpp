// The HTTP application object: routing, parameters, access rules and error mapping. The routes
// themselves are in api_routes.cpp.
#include "api/api_app.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "api/api_routes.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "app/settings/engine_errors.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/system_error.hpp"

namespace velk::api {

namespace {

// Answers HTTP API requests from a table of routes. mount() turns a library request into an
// ApiRequest, and handle() checks access, picks the route by method and path segments, has
// RouteContext check the declared parameters, and then runs the handler, under the company work
// lock where the route asks for it. Refusals and failures travel as exceptions and become JSON
// bodies with a `detail` text at the end of handle(). The same ParamSpec entries drive the checks
// and the OpenAPI document. Requests run on several connection threads at once, so the route table
// stays unchanged after construction.
Record detail(const std::string& text) {
    Record out = Record::object();
    out["detail"] = text;
    return out;
}

// What a failure the program has no words of its own for answers: the cause is written to the
// log only, as it may name SQL or a library's text.
const char kServerErrorDetail[] = "Wewnętrzny błąd serwera. Przyczynę zapisano w dzienniku programu.";
const char kNotFoundDetail[] = "Nie ma takiej ścieżki w API (opis tras: GET /openapi.json)";

// The 405 answer's detail; `allowed` as in the Allow header.
std::string method_not_allowed_detail(const std::string& method, const std::string& allowed) {
    return "Metoda " + method + " nie jest dozwolona dla tej ścieżki (dozwolone: " + allowed + ")";
}

ApiResponse json_answer(int status, const Record& body) {
    ApiResponse r;
    r.status = status;
    // Compact JSON with non-ASCII letters left as they are. Bytes that are not valid UTF-8, say
    // from a file name in an error text, are replaced instead of making dump() throw while an
    // answer is being built.
    r.body = body.dump(-1, ' ', false, Record::error_handler_t::replace);
    return r;
}

// Cuts "/companies/5" into "companies" and "5". A closing slash leaves an empty last segment, so
// "/companies/" has two segments and does not match a template of one; "/" alone gives none.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    if (path.empty() || path[0] != '/') return {"\x01"};  // matches nothing
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (out.size() == 1 && out[0].empty()) out.clear();  // "/"
    return out;
}

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Gathers the differences of all bytes with no early exit, so the time taken does not tell how
    // many leading characters of a guess were right. Only a difference in length returns sooner.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower() is undefined for the negative values that bytes
    // above 127 have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A failure the program says in its own words: the database file or a system call (a full disk,
// a folder it may not write), with no SQL, SQLite or system text in the message. Other failures
// the route does not answer for carry internal text and are answered by kServerErrorDetail.
bool said_whole_in_polish(const std::exception& error) {
    // A DbError is judged by its own flag alone and never reaches the general test below, so one
    // that does not name the file gets the general server error text.
    if (const auto* db = dynamic_cast<const DbError*>(&error)) return db->names_the_file();
    return platform::said_in_own_words(error);
}

// What the client does about a missing company or working folder.
std::string setup_detail(const CompanySetupError& error) {
    // Adds to the error's message the request that mends the gap. A kind with no case here falls
    // through to the bare message.
    switch (error.missing()) {
        case CompanySetupError::Missing::company:
            return std::string(error.what()) +
                   " Firmę dodaje POST /companies, a aktywną czyni POST /companies/{company_id}/activate.";
        case CompanySetupError::Missing::work_folder:
            return std::string(error.what()) +
                   " Podaj katalog TALVERON firmy w polu talveron_dir: POST /companies z jej id.";
    }
    return error.what();
}

}  // namespace

// ------------------------------------------------------------------ parameters

namespace {

std::string fmt_number(double x) {
    char buf[64];
    // Fifteen significant digits print a whole limit without a decimal point, 500.0 as "500", and
    // 0.1 as "0.1" without the noise of its binary form.
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

// "parametru limit" / "pola ksef_number"
std::string what_of(const ParamSpec& spec) { return (spec.in == "field" ? "pola " : "parametru ") + spec.name; }

void check_range(const ParamSpec& spec, double v) {
    // Both limits are inclusive and either may be absent. NaN would pass both comparisons, so a
    // caller that parses reals must refuse it first, as query_number does.
    if ((spec.minimum && v < *spec.minimum) || (spec.maximum && v > *spec.maximum)) {
        // With limits 1 and 500 the text ends "1–500"; with a minimum alone "od 1", with a maximum
        // alone "do 500". The last branch may read the maximum unchecked, because reaching this
        // point means at least one limit exists.
        std::string range = spec.minimum && spec.maximum ? fmt_number(*spec.minimum) + "–" + fmt_number(*spec.maximum)
                            : spec.minimum             ? "od " + fmt_number(*spec.minimum)
                                                       : "do " + fmt_number(*spec.maximum);
        throw HttpAnswer(422, "Wartość " + what_of(spec) + " poza zakresem " + range);
    }
}

// Length first, so the form is never tried on a text of any size.
void check_text(const ParamSpec& spec, const std::string& v) {
    const std::string refusal = spec.refusal.empty() ? "Nieprawidłowa wartość " + what_of(spec) : spec.refusal;
    // Lengths count bytes, not letters: in UTF-8 "ą" takes two of them.
    if ((spec.min_length && v.size() < *spec.min_length) || (spec.max_length && v.size() > *spec.max_length))
        throw HttpAnswer(422, refusal);
    // regex_match has to cover the whole value, so a pattern needs no anchors of its own. The
    // route's own check comes last and may rely on length and form being right already.
    if (!spec.pattern.empty() && !std::regex_match(v, std::regex(spec.pattern, std::regex::ECMAScript)))
        throw HttpAnswer(422, refusal);
    if (spec.check)
        if (auto problem = spec.check(v)) throw HttpAnswer(422, *problem);
}

// Shared by path and query integers, so both refuse with the same words. The range is compared as
// a double, but the exact integer is what goes back.
long long whole_of(const ParamSpec& spec, const std::string& text) {
    auto n = RouteContext::parse_whole(text);
    if (!n) throw HttpAnswer(422, "Nieprawidłowa wartość " + what_of(spec) + ": oczekiwano liczby całkowitej");
    check_range(spec, static_cast<double>(*n));
    return *n;
}

}  // namespace

const ParamSpec& RouteContext::spec(const std::string& name) const {
    for (const ParamSpec& p : specs)
        if (p.name == name) return p;
    // A name missing from the route's table is a mistake in the program, not in the request, hence
    // a logic_error in place of a 422 answer.
    throw std::logic_error("route without parameter " + name);
}

// Calls the same readers the handlers use and drops their results; what counts is that a bad value
// throws here, before the handler has changed anything. A handler that reads the value again gets
// it from the same checks.
void RouteContext::check_all() const {
    for (const ParamSpec& p : specs) {
        if (p.in == "path") {
            if (p.type == "integer") path_int(p.name);
            else path_text(p.name);
        } else if (p.in == "query") {
            // An absent number or boolean is read from the fallback, so a table entry of these two
            // types needs a fallback of its type even when the parameter is optional.
            if (p.type == "integer") query_optional_int(p.name);
            else if (p.type == "number") query_number(p.name);
            else if (p.type == "boolean") query_bool(p.name);
            else if (p.required) query_text(p.name);
            else query_optional_text(p.name);
        } else if (p.in == "field") {
            // A field without a fallback is refused when missing, whatever its `required` flag
            // says, since the readers look at the fallback alone.
            if (p.type == "integer") body_int(p.name);
            else body_text(p.name);
        } else if (p.in == "body") {
            body();
        } else if (p.in == "file") {
            file(p.name);
        }
    }
}

std::optional<std::string> RouteContext::query_value(const std::string& name) const {
    // Keeps "not given" (nullopt) apart from "given but empty" (an empty text); the callers treat
    // the two differently.
    auto it = request.query.find(name);
    if (it == request.query.end()) return std::nullopt;
    return it->second;
}

// at() relies on the route's template having a {name} segment for every parameter declared with
// "path"; a mismatch between the two throws out_of_range.
long long RouteContext::path_int(const std::string& name) const { return whole_of(spec(name), path.at(name)); }

std::string RouteContext::path_text(const std::string& name) const {
    const std::string& v = path.at(name);
    check_text(spec(name), v);
    return v;
}

std::optional<long long> RouteContext::parse_whole(const std::string& text) {
    // Nineteen characters, sign included, bound the work. strtoll alone would also skip leading
    // blanks and stop quietly at a letter, so the digits are checked by hand first: "12a", " 5"
    // and "+" all give nullopt.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // Nineteen digits can still overflow: 9999999999999999999 is above the largest long long,
    // 9223372036854775807, and is refused instead of being clamped to it.
    if (errno == ERANGE) return std::nullopt;
    return v;
}

long long RouteContext::query_int(const std::string& name) const {
    if (auto v = query_optional_int(name)) return *v;
    // Needs an integer fallback in the table unless the parameter is required; a required one that
    // is absent has thrown inside query_optional_int already.
    return spec(name).fallback.get<long long>();
}

std::optional<long long> RouteContext::query_optional_int(const std::string& name) const {
    const ParamSpec& p = spec(name);
    auto v = query_value(name);
    if (!v) {
        if (p.required) throw HttpAnswer(422, "Brak wymaganego parametru: " + name);
        return std::nullopt;
    }
    return whole_of(p, *v);
}

double RouteContext::query_number(const std::string& name) const {
    const ParamSpec& p = spec(name);
    auto v = query_value(name);
    if (!v) return p.fallback.get<double>();
    const std::string t = text::trim_ascii(*v);
    char* end = nullptr;
    errno = 0;
    double d = t.empty() ? NAN : std::strtod(t.c_str(), &end);
    // The end pointer has to reach the end of the text, so "1.5x" is refused. strtod also accepts
    // "nan" and "inf", which isfinite() turns away, and a value out of range such as "1e999" sets
    // ERANGE.
    if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d) || errno == ERANGE)
        throw HttpAnswer(422, "Nieprawidłowa wartość " + what_of(p) + ": oczekiwano liczby");
    check_range(p, d);
    return d;
}

bool RouteContext::query_bool(const std::string& name) const {
    const ParamSpec& p = spec(name);
    auto v = query_value(name);
    if (!v) return p.fallback.get<bool>();
    // Case and surrounding blanks do not matter, but the word must be one of the eight listed
    // below. A parameter given with an empty value matches none of them and is refused, not read
    // as true.
    const std::string t = lower(text::trim_ascii(*v));
    if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
    if (t == "false" || t == "0" || t == "no" || t == "off") return false;
    throw HttpAnswer(422, "Nieprawidłowa wartość " + what_of(p) + ": oczekiwano true albo false");
}

std::string RouteContext::query_text(const std::string& name) const {
    // A required parameter that is absent throws inside this call, so the fallback below serves
    // optional ones. It also stands in for an empty value where the table says empty counts as
    // absent.
    if (auto v = query_optional_text(name)) return *v;
    const ParamSpec& p = spec(name);
    if (p.fallback.is_string()) return p.fallback.get<std::string>();
    throw HttpAnswer(422, "Brak wymaganego parametru: " + name);
}

std::optional<std::string> RouteContext::query_optional_text(const std::string& name) const {
    const ParamSpec& p = spec(name);
    auto v = query_value(name);
    // Without empty_is_absent an empty value goes on to check_text, where a minimum length or a
    // pattern may refuse it.
    if (!v || (v->empty() && p.empty_is_absent)) {
        if (p.required) throw HttpAnswer(422, "Brak wymaganego parametru: " + name);
        return std::nullopt;
    }
    check_text(p, *v);
    return v;
}

const Record& RouteContext::body() const {
    // The body is parsed at the first call and kept, so check_all and the handler share one parse.
    // The size is tested before parsing, and a refusal leaves body_ unset, so a later call refuses
    // again.
    if (!body_) {
        if (request.body.size() > kMaxJsonBytes) throw HttpAnswer(413, "Treść żądania jest za duża");
        Record parsed = try_parse_json(request.body);
        // Covers two cases at once: text that is not JSON, which comes back as a discarded value,
        // and valid JSON of another kind, such as an array.
        if (!parsed.is_object()) throw HttpAnswer(422, "Treść żądania musi być obiektem JSON");
        body_ = std::move(parsed);
    }
    return *body_;
}

std::string RouteContext::body_text(const std::string& name) const {
    const ParamSpec& p = spec(name);
    const Record& b = body();
    auto it = b.find(name);
    // A missing key takes the fallback, but a key present with null does not: it goes on to the
    // type test below and is refused.
    if (it == b.end()) {
        if (p.fallback.is_string()) return p.fallback.get<std::string>();
        throw HttpAnswer(422, "Brak wymaganego pola: " + name);
    }
    if (!it->is_string()) throw HttpAnswer(422, "Nieprawidłowa wartość pola " + name + ": oczekiwano tekstu");
    const std::string& v = it->get_ref<const std::string&>();
    check_text(p, v);
    return v;
}

long long RouteContext::body_int(const std::string& name) const {
    const ParamSpec& p = spec(name);
    const Record& b = body();
    auto it = b.find(name);
    if (it == b.end()) {
        if (p.fallback.is_number_integer()) return p.fallback.get<long long>();
        throw HttpAnswer(422, "Brak wymaganego pola: " + name);
    }
    // The JSON type decides, with no conversion: "5" as text and 5.0 are both refused.
    if (!it->is_number_integer())
        throw HttpAnswer(422, "Nieprawidłowa wartość pola " + name + ": oczekiwano liczby całkowitej");
    // A number above the largest long long is held as unsigned and would turn negative if read as
    // signed, so it is compared with the limits through its unsigned value, where it meets the
    // maximum as the large number it is.
    const double v = it->is_number_unsigned() ? static_cast<double>(it->get<unsigned long long>())
                                              : static_cast<double>(it->get<long long>());
    check_range(p, v);
    return it->get<long long>();
}

// Returns a reference into the request, so it must not be kept beyond it. An uploaded file of zero
// bytes counts as present.
const UploadedFile& RouteContext::file(const std::string& name) const {
    auto it = request.files.find(name);
    if (it == request.files.end()) throw HttpAnswer(422, "Brak wymaganego pliku: " + name);
    return it->second;
}

// ------------------------------------------------------------------ access

bool is_loopback_address(const std::string& address) {
    // rfind with position 0 tests the beginning of the text only, so the whole 127.x.x.x block
    // counts as loopback and not just 127.0.0.1.
    return address == "127.0.0.1" || address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// Takes a bare name: no port, no brackets, no scheme. The limits of 253 for the name and 63 for a
// label are those of DNS.
bool valid_host_name(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    // An IPv6 address (as given to --host, without brackets).
    if (name.find(':') != std::string::npos) {
        // A colon cannot occur in a DNS name or an IPv4 address, so its presence settles the kind,
        // and inet_pton then judges the whole text.
        in6_addr a6{};
        return inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    }
    // A DNS name or an IPv4 address: labels of letters, digits and inner hyphens.
    std::size_t start = 0;
    // The bound is inclusive so that a dot at the end yields one more, empty label: "example.com."
    // and "a..b" are both refused by the test for an empty label.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const std::string label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        start = dot + 1;
    }
    return true;
}

AccessPolicy access_policy(std::string token, const std::string& bind_address, int port,
                           const std::vector<std::string>& allowed_hosts, bool tls) {
    AccessPolicy policy;
    policy.token = std::move(token);
    policy.port = port;
    policy.tls = tls;
    auto add = [&](const std::string& name) {
        // A Host header writes an IPv6 address in brackets, so "::1" is stored as "[::1]" to
        // compare equal to it. Names are stored in lower case and once each.
        const std::string entry = name.find(':') != std::string::npos ? "[" + lower(name) + "]" : lower(name);
        if (std::find(policy.host_names.begin(), policy.host_names.end(), entry) == policy.host_names.end())
            policy.host_names.push_back(entry);
    };
    // A client on the same machine may use any of the three spellings, whichever loopback address
    // the server was bound to.
    if (is_loopback_address(bind_address))
        for (const char* name : {"127.0.0.1", "localhost", "::1"}) add(name);
    add(bind_address);
    for (const std::string& name : allowed_hosts) add(name);
    return policy;
}

bool host_allowed(const AccessPolicy& policy, const std::string& host_header) {
    const std::string host = lower(text::trim_ascii(host_header));
    std::vector<std::string> names = policy.host_names;
    if (names.empty()) names = {"127.0.0.1", "localhost", "[::1]"};
    // Clients leave the port out of Host when it is the scheme's default. On port 8080
    // "localhost:8080" passes and "localhost" does not; on 443 with TLS both do.
    const bool default_port = policy.port == (policy.tls ? 443 : 80);
    for (const auto& n : names)
        if (host == lower(n) + ":" + std::to_string(policy.port) || (default_port && host == lower(n))) return true;
    return false;
}

// ------------------------------------------------------------------ the application

ApiApp::ApiApp(AccessPolicy access)
    : access_(std::move(access)), routes_(std::make_unique<std::vector<Route>>(build_routes())) {
    error_log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    // Templates are cut by the same function as request paths, so handle() can compare them
    // segment by segment. It is done once here, and the table is only read from then on.
    for (Route& route : *routes_) route.segments = split_path(route.path);
}

ApiApp::~ApiApp() = default;

void ApiApp::startup() { init_db(); }

ApiResponse ApiApp::handle(const ApiRequest& request) const {
    // Looks names up exactly as written here, in lower case. mount() lowers them; another caller
    // of handle() has to do the same, or Host and the token count as missing.
    auto header = [&](const std::string& name) -> std::optional<std::string> {
        auto it = request.headers.find(name);
        if (it == request.headers.end()) return std::nullopt;
        return it->second;
    };
    // A web page in the user's browser must not drive the API: browsers always send Origin on
    // cross-site requests and cannot forge Host.
    if (header("origin")) return json_answer(403, detail("Odmowa dostępu"));
    if (!host_allowed(access_, header("host").value_or(""))) return json_answer(403, detail("Odmowa dostępu"));
    {
        const std::string auth = header("authorization").value_or("");
        const std::string prefix = "Bearer ";
        // An empty configured token refuses every request instead of letting all in. The scheme
        // word is compared without regard to case, the token itself exactly, after blanks around
        // it are trimmed.
        if (access_.token.empty() || auth.size() <= prefix.size() ||
            lower(auth.substr(0, prefix.size())) != lower(prefix) ||
            !same_secret(text::trim_ascii(auth.substr(prefix.size())), access_.token)) {
            ApiResponse r = json_answer(401, detail("Brak lub nieprawidłowy token dostępu do API"));
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
    }

    // This path is answered outside the route table, but after the access checks above, so the
    // description needs the token too. It is also absent from the document it returns.
    if (request.path == "/openapi.json") {
        if (request.method == "GET" || request.method == "HEAD") return json_answer(200, openapi());
        ApiResponse r = json_answer(405, detail(method_not_allowed_detail(request.method, "GET")));
        r.headers.emplace_back("Allow", "GET");
        return r;
    }

    // Routing: the first route of the table with this method whose template matches.
    const std::vector<std::string> segments = split_path(request.path);
    const Route* found = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;
    // The loop runs on after a match, to collect the methods of other matching routes for the
    // Allow header. The first match is kept, so a fixed path must stand in the table before a
    // template of the same length that would also take it.
    for (const Route& route : *routes_) {
        if (route.segments.size() != segments.size()) continue;
        std::map<std::string, std::string> p;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            const std::string& t = route.segments[i];
            if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
                // An empty segment does not fill a parameter, so "/companies/" is not taken for a
                // company with an empty id.
                if (segments[i].empty()) match = false;
                else p[t.substr(1, t.size() - 2)] = segments[i];
            } else if (t != segments[i]) {
                match = false;
            }
        }
        if (!match) continue;
        // HEAD is served by the GET route, so the table needs no entries for it.
        if (route.method == request.method || (request.method == "HEAD" && route.method == "GET")) {
            if (!found) {
                found = &route;
                params = std::move(p);
            }
        } else if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
            allowed.push_back(route.method);
        }
    }
    if (!found) {
        // No template fits the path at all: 404. If one fits under another method, the answer is
        // 405 with those methods, for example "GET, POST".
        if (allowed.empty()) return json_answer(404, detail(kNotFoundDetail));
        std::string list;
        for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
        ApiResponse r = json_answer(405, detail(method_not_allowed_detail(request.method, list)));
        r.headers.emplace_back("Allow", list);
        return r;
    }

    RouteContext ctx{request, params, found->params};
    try {
        // Comes before the lock, so a request with bad parameters is refused at once instead of
        // waiting for another company job to end.
        ctx.check_all();
        std::unique_lock<CompanyWorkLock> lock;
        if (found->company_work) lock = std::unique_lock<CompanyWorkLock>(company_work_lock());
        // This prepares the writer and nothing more; the pieces are written later from mount(),
        // when this function has returned and released the lock. The writer must therefore not
        // count on the lock or on ctx. A failure while preparing is still mapped below.
        if (found->stream_handler) {
            ApiResponse r;
            r.stream = found->stream_handler(ctx);
            return r;
        }
        return json_answer(200, found->handler(ctx));
    } catch (const HttpAnswer& answer) {
        // Extra fields of the answer go out beside the text; `detail` is set last, so it replaces
        // a field of that name.
        Record body = answer.fields.is_object() ? answer.fields : Record::object();
        body["detail"] = answer.what();
        return json_answer(answer.status, body);
    } catch (const std::exception& error) {
        // The first rule that matches wins, so a rule for a narrow error type has to stand before
        // one for its base type.
        const ErrorRule* rule = nullptr;
        for (const ErrorRule& r : found->errors)
            if (r.matches(error)) {
                rule = &r;
                break;
            }
        // A company that is missing or lacks its working folder is the client's to mend: the
        // answer says what is missing rather than failing as the server's error.
        if (const auto* setup = dynamic_cast<const CompanySetupError*>(&error); setup && (!rule || rule->status >= 500))
            return json_answer(409, detail(setup_detail(*setup)));
        if (rule) {
            // A failure mapped to 500 or above is logged as well as answered; a mapped client
            // error is answered without a log line.
            if (rule->status >= 500) error_log("API " + request.method + " " + request.path + ": " + error.what());
            return json_answer(rule->status, detail(error.what()));
        }
        // No rule fits. The log gets the full cause, while the client gets the program's own
        // wording if there is one and otherwise the general text at the end.
        error_log("API " + request.method + " " + request.path + ": " + error.what());
        if (said_whole_in_polish(error)) return json_answer(500, detail(user_error_text(error)));
    } catch (...) {
        error_log("API " + request.method + " " + request.path + ": nieznany błąd");
    }
    // Reached by failures with no wording of their own and by thrown values that are not
    // std::exception.
    return json_answer(500, detail(kServerErrorDetail));
}

namespace {

// Serves each accepted connection on a thread of its own, up to `max_threads` at once, so a
// connection that waits for its next request (or never sends one) holds back no other client's.
// Threads are made as connections come and kept for the next ones.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t max_threads) : max_threads_(max_threads) {}
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
        // Compares idle threads with queued jobs rather than with zero, since a thread already
        // woken still counts as waiting until it takes its job. With one idle thread and two jobs,
        // 1 < 2 starts another. At the maximum the job stays queued until a thread is free.
        if (waiting_ < jobs_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }

    // Lets the threads finish what is queued, then joins them. Running it twice, by the library
    // and again by the destructor, does no harm, because joined threads are no longer joinable.
    void shutdown() override {
        {
            // The flag is set under the mutex so that a thread between testing the condition and
            // falling asleep cannot miss it. The lock is dropped before joining, as the threads
            // need it to finish.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Changed under the mutex, like the queue, so enqueue() sees a count that fits the
            // jobs.
            ++waiting_;
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --waiting_;
            // Checks the queue, not the flag: a thread woken by shutdown still takes the remaining
            // jobs before it ends.
            if (jobs_.empty()) return;  // stopping, nothing left
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs unlocked. It lasts as long as its connection does, and holding the
            // mutex would stop all other connections from being queued or taken.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
};

// The listening socket of a server (the library keeps it among its protected members).
struct ListeningSocket : httplib::Server {
    // Access to a protected member is allowed when named through the derived class, and the
    // resulting member pointer works on any Server. No ListeningSocket object is ever made.
    static int of(httplib::Server& server) { return (server.*(&ListeningSocket::svr_sock_)).load(); }
};

// The `detail` of an error that the HTTP layer answers before any route runs.
std::string http_layer_detail(int status) {
    switch (status) {
        case 400: return "Nieprawidłowe żądanie HTTP (nagłówki, treść lub formularz multipart)";
        case 413: return "Treść żądania jest za duża";
        case 414: return "Adres żądania jest za długi";
        case 404: return kNotFoundDetail;
        case 405: return "Metoda żądania nie jest dozwolona dla tej ścieżki";
        default: return "Błąd żądania HTTP (status " + std::to_string(status) + ")";
    }
}

}  // namespace

void serve_connections(httplib::Server& server) {
    // Bounds the whole request, uploads included; RouteContext::body applies its own limit to
    // JSON.
    server.set_payload_max_length(kMaxRequestBytes);
    // Head and body leave in separate writes: without this the body waits for the client's
    // delayed ACK (about 40 ms) on every kept-alive connection.
    server.set_tcp_nodelay(true);
    // One server to a port. The library's own options add SO_REUSEPORT, with which a second
    // server binds the port the first one listens on and the kernel splits the connections
    // between them; SO_REUSEADDR alone still lets a server start again at once on its port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // An idle kept-alive connection occupies one of the limited threads, so this timeout bounds
    // how long a silent client can hold it.
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(1000);
    server.new_task_queue = [&server] {
        // Called as the server starts listening. The library's listen queue holds 5: a burst of
        // new connections would have some wait a second for a repeated handshake.
        const int fd = ListeningSocket::of(server);
        // The socket is listening already; calling listen() again changes the length of its queue.
        if (fd >= 0) ::listen(fd, SOMAXCONN);
        // The library takes ownership of the queue and deletes it when the server stops listening.
        return new ConnectionThreads(kMaxConnections);
    };
    const httplib::Server::HandlerWithResponse http_layer_errors = [](const httplib::Request&,
                                                                      httplib::Response& res) {
        // The routes' own answers carry their bodies; only the HTTP layer's come here empty.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(detail(http_layer_detail(res.status)).dump(-1, ' ', false, Record::error_handler_t::replace),
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(http_layer_errors);
}

// The handlers registered here capture `this`, so the application must outlive the server it is
// mounted on.
void ApiApp::mount(httplib::Server& server) const {
    serve_connections(server);
    server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        error_log("API " + req.method + " " + req.path + ": błąd serwera HTTP");
        res.status = 500;
        // Headers set before the failure belonged to another answer and must not go out with this
        // one.
        res.headers.clear();
        res.set_content(detail(kServerErrorDetail).dump(-1, ' ', false, Record::error_handler_t::replace),
                        "application/json");
    });
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        ApiRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        // A header sent more than once leaves its last value, as each assignment overwrites the
        // one before.
        for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
        if (req.is_multipart_form_data()) {
            // Where parts share a name, one with a file name replaces what is there, while one
            // without is taken only if the name is still free. A plain text field therefore cannot
            // push out an upload, whichever comes first.
            for (const auto& [name, part] : req.files)
                if (!part.filename.empty() || r.files.count(name) == 0) r.files[name] = {part.filename, part.content};
        } else {
            r.body = req.body;
        }
        ApiResponse answer = handle(r);
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        if (!answer.stream) {
            res.set_content(answer.body, answer.content_type);
            return;
        }
        // The library calls this after serve() has returned, so the lambda owns the writer and a
        // text copy of method and path. The status line has gone out by then: a failure can no
        // longer become a 500 and is shown by breaking the connection.
        res.set_chunked_content_provider(
            answer.content_type,
            [this, writer = std::move(answer.stream), what = req.method + " " + req.path](std::size_t,
                                                                                         httplib::DataSink& sink) {
                bool whole = false;
                try {
                    // Tells the writer false once the client is gone, so that it can stop
                    // producing pieces.
                    whole = writer([&sink](std::string_view piece) {
                        return sink.is_writable() && sink.write(piece.data(), piece.size());
                    });
                } catch (const std::exception& e) {
                    error_log("API " + what + ": " + e.what());
                }
                // Sends the closing chunk, by which a client knows that the document is complete;
                // an exception or a false from the writer leaves `whole` false and skips it.
                if (whole) sink.done();
                // false breaks the connection off without the closing chunk.
                return whole;
            });
    };
    // One pattern takes all paths, so that unknown ones also reach handle() and get its access
    // checks and its own 404 and 405 answers. The library passes HEAD to the Get handler.
    const std::string any = "/.*";
    server.Get(any, serve);
    server.Post(any, serve);
    server.Put(any, serve);
    server.Delete(any, serve);
    server.Patch(any, serve);
    server.Options(any, serve);
}

namespace {
Record whole_or_real(double v) {
    // Limits are kept as doubles; a whole one is written as 100, not 100.0. The bound of 9e15 lies
    // just under 2^53, about 9.007e15, up to which a double holds each whole number exactly.
    if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<long long>(v);
    return v;
}
}  // namespace

// Built from the route table at each call, so the description cannot drift from the parameters
// that check_all enforces.
Record ApiApp::openapi() const {
    Record doc = Record::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = Record{{"title", kTitle}, {"version", kVersion}};
    doc["components"] = Record{
        {"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}}};
    doc["security"] = Record::array({Record{{"bearer", Record::array()}}});
    Record paths = Record::object();
    for (const Route& route : *routes_) {
        Record op = Record::object();
        op["operationId"] = route.name;
        std::string text;
        for (std::size_t i = 0; i < route.description.size(); ++i) text += (i ? "\n" : "") + route.description[i];
        if (!text.empty()) op["description"] = text;
        Record parameters = Record::array();
        Record body_props = Record::object();
        Record body_required = Record::array();
        bool whole_body = false, file_part = false;
        // Sorts the parameters by where they travel: path and query entries become `parameters`,
        // while fields, a whole body or a file shape `requestBody` after the loop.
        for (const ParamSpec& p : route.params) {
            Record schema = {{"type", p.type}};
            if (!p.fallback.is_null()) schema["default"] = p.fallback;
            if (p.minimum) schema["minimum"] = whole_or_real(*p.minimum);
            if (p.maximum) schema["maximum"] = whole_or_real(*p.maximum);
            if (p.min_length) schema["minLength"] = *p.min_length;
            if (p.max_length) schema["maxLength"] = *p.max_length;
            if (!p.pattern.empty()) schema["pattern"] = p.pattern;
            if (!p.format.empty()) schema["format"] = p.format;
            if (!p.description.empty()) schema["description"] = p.description;
            if (p.in == "path" || p.in == "query") {
                parameters.push_back(
                    {{"name", p.name}, {"in", p.in}, {"required", p.required}, {"schema", schema}});
            } else if (p.in == "field") {
                body_props[p.name] = schema;
                if (p.required) body_required.push_back(p.name);
            } else if (p.in == "body") {
                whole_body = true;
            } else if (p.in == "file") {
                file_part = true;
            }
        }
        if (!parameters.empty()) op["parameters"] = parameters;
        // Each of the three blocks assigns requestBody whole, so a later one replaces an earlier
        // one: a file wins over fields, and fields over a whole body.
        if (whole_body)
            op["requestBody"] = {{"required", true},
                                 {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}};
        if (!body_props.empty())
            op["requestBody"] = {
                {"required", true},
                {"content",
                 {{"application/json",
                   {{"schema", {{"type", "object"}, {"properties", body_props}, {"required", body_required}}}}}}}};
        if (file_part)
            op["requestBody"] = {
                {"required", true},
                {"content",
                 {{"multipart/form-data",
                   {{"schema",
                     {{"type", "object"},
                      {"properties", {{"file", {{"type", "string"}, {"format", "binary"}}}}},
                      {"required", Record::array({"file"})}}}}}}}};
        op["responses"] = {{"200", {{"description", "OK"}}}};
        // Runs after the default 200 entry, so a route that describes its own 200 replaces "OK".
        for (const auto& [status, meaning] : route.responses)
            op["responses"][std::to_string(status)] = {{"description", meaning}};
        // Routes with the same path share one object with an entry per method, in lower case as
        // OpenAPI requires.
        paths[route.path][lower(route.method)] = op;
    }
    doc["paths"] = paths;
    return doc;
}

// ------------------------------------------------------------------ the token

ApiToken load_or_create_api_token(const std::string& root) {
    const std::filesystem::path path = std::filesystem::path(root) / "data" / "api_token";
    std::error_code look;
    const bool present = std::filesystem::exists(path, look);
    // A failed look-up is not the same as a missing file. Going on here could lead to making a new
    // token while the old one is merely out of reach.
    if (look) platform::throw_system_error("Nie można sprawdzić pliku tokenu API", path, look);
    if (present) {
        std::string token = text::trim_ascii(velk::fs::read_file(path));
        // An empty token would make handle() refuse every request, so it is reported here with the
        // file's path.
        if (token.empty()) throw ValueError("Plik tokenu API jest pusty: " + path.string());
        return {token, false};
    }
    platform::make_folders(path.parent_path());
    const crypto::Bytes bytes = crypto::random_bytes(32);
    static const char* hex = "0123456789abcdef";
    std::string token;
    // Two hex digits to a byte, high half first: 0x3f gives "3f", and 32 bytes give 64 characters.
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    // Exclusive creation settles a race between two starting processes: the one that finds the
    // file already made reads that token instead of overwriting it. The newline is trimmed off
    // again on reading. The flag in the result tells a new token from a stored one.
    if (!velk::fs::create_exclusive(path, token + "\n", true)) return load_or_create_api_token(root);
    return {token, true};
}

}  // namespace velk::api
