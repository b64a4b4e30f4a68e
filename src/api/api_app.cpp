// The HTTP application object: routing, parameters, access rules and error mapping. The routes
// themselves are in api_routes.cpp.
#include "api/api_app.hpp"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/api_routes.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/database/db.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace velk::api {

namespace {

Record detail(const std::string& text) {
    Record out = Record::object();
    out["detail"] = text;
    return out;
}

ApiResponse json_answer(int status, const Record& body) {
    ApiResponse r;
    r.status = status;
    r.body = body.dump(-1, ' ', false, Record::error_handler_t::replace);
    return r;
}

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
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// ------------------------------------------------------------------ parameters

std::optional<std::string> RouteContext::query_value(const std::string& name) const {
    auto it = request.query.find(name);
    if (it == request.query.end()) return std::nullopt;
    return it->second;
}

long long RouteContext::path_int(const std::string& name) const {
    const std::string& v = path.at(name);
    if (auto n = parse_whole(v)) return *n;
    throw HttpAnswer(422, "Nieprawidłowa wartość parametru " + name + ": oczekiwano liczby całkowitej");
}

std::string RouteContext::path_text(const std::string& name) const { return path.at(name); }

std::optional<long long> RouteContext::parse_whole(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

static void check_range(const std::string& name, double v, double lo, double hi) {
    if (v < lo || v > hi) {
        auto fmt = [](double x) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", x);
            return std::string(buf);
        };
        throw HttpAnswer(422, "Wartość parametru " + name + " poza zakresem " + fmt(lo) + "–" + fmt(hi));
    }
}

long long RouteContext::query_int(const std::string& name, long long fallback, long long lo, long long hi) const {
    auto v = query_value(name);
    if (!v) return fallback;
    auto n = parse_whole(*v);
    if (!n) throw HttpAnswer(422, "Nieprawidłowa wartość parametru " + name + ": oczekiwano liczby całkowitej");
    check_range(name, static_cast<double>(*n), static_cast<double>(lo), static_cast<double>(hi));
    return *n;
}

std::optional<long long> RouteContext::query_optional_int(const std::string& name, long long lo, long long hi) const {
    if (!query_value(name)) return std::nullopt;
    return query_int(name, 0, lo, hi);
}

double RouteContext::query_number(const std::string& name, double fallback, double lo, double hi) const {
    auto v = query_value(name);
    if (!v) return fallback;
    const std::string t = text::trim_ascii(*v);
    char* end = nullptr;
    errno = 0;
    double d = t.empty() ? NAN : std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d) || errno == ERANGE)
        throw HttpAnswer(422, "Nieprawidłowa wartość parametru " + name + ": oczekiwano liczby");
    check_range(name, d, lo, hi);
    return d;
}

bool RouteContext::query_bool(const std::string& name, bool fallback) const {
    auto v = query_value(name);
    if (!v) return fallback;
    const std::string t = lower(text::trim_ascii(*v));
    if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
    if (t == "false" || t == "0" || t == "no" || t == "off") return false;
    throw HttpAnswer(422, "Nieprawidłowa wartość parametru " + name + ": oczekiwano true albo false");
}

std::string RouteContext::query_text(const std::string& name, const std::optional<std::string>& fallback) const {
    auto v = query_value(name);
    if (v) return *v;
    if (fallback) return *fallback;
    throw HttpAnswer(422, "Brak wymaganego parametru: " + name);
}

std::optional<std::string> RouteContext::query_optional_text(const std::string& name) const {
    return query_value(name);
}

const Record& RouteContext::body() const {
    if (!body_) {
        if (request.body.size() > kMaxJsonBytes) throw HttpAnswer(413, "Treść żądania jest za duża");
        Record parsed = try_parse_json(request.body);
        if (!parsed.is_object()) throw HttpAnswer(422, "Treść żądania musi być obiektem JSON");
        body_ = std::move(parsed);
    }
    return *body_;
}

std::string RouteContext::body_text(const std::string& name, const std::optional<std::string>& fallback) const {
    const Record& b = body();
    auto it = b.find(name);
    if (it == b.end()) {
        if (fallback) return *fallback;
        throw HttpAnswer(422, "Brak wymaganego pola: " + name);
    }
    if (!it->is_string()) throw HttpAnswer(422, "Nieprawidłowa wartość pola " + name + ": oczekiwano tekstu");
    return it->get<std::string>();
}

long long RouteContext::body_int(const std::string& name, long long fallback, long long lo, long long hi) const {
    const Record& b = body();
    auto it = b.find(name);
    if (it == b.end()) return fallback;
    if (!it->is_number_integer())
        throw HttpAnswer(422, "Nieprawidłowa wartość pola " + name + ": oczekiwano liczby całkowitej");
    long long v = it->is_number_unsigned() && it->get<unsigned long long>() > 9223372036854775807ULL
                      ? hi + 1
                      : it->get<long long>();
    check_range(name, static_cast<double>(v), static_cast<double>(lo), static_cast<double>(hi));
    return v;
}

const UploadedFile& RouteContext::file(const std::string& name) const {
    auto it = request.files.find(name);
    if (it == request.files.end()) throw HttpAnswer(422, "Brak wymaganego pliku: " + name);
    return it->second;
}

// ------------------------------------------------------------------ the application

ApiApp::ApiApp(AccessPolicy access)
    : access_(std::move(access)), routes_(std::make_unique<std::vector<Route>>(build_routes())) {
    error_log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    for (Route& route : *routes_) route.segments = split_path(route.path);
}

ApiApp::~ApiApp() = default;

void ApiApp::startup() { init_db(); }

ApiResponse ApiApp::handle(const ApiRequest& request) const {
    auto header = [&](const std::string& name) -> std::optional<std::string> {
        auto it = request.headers.find(name);
        if (it == request.headers.end()) return std::nullopt;
        return it->second;
    };
    // A web page in the user's browser must not drive the API: browsers always send Origin on
    // cross-site requests and cannot forge Host.
    if (header("origin")) return json_answer(403, detail("Odmowa dostępu"));
    {
        const std::string host = lower(text::trim_ascii(header("host").value_or("")));
        std::vector<std::string> names = access_.host_names;
        if (names.empty()) names = {"127.0.0.1", "localhost", "[::1]"};
        bool ok = false;
        for (const auto& n : names)
            if (host == lower(n) + ":" + std::to_string(access_.port)) ok = true;
        if (!ok) return json_answer(403, detail("Odmowa dostępu"));
    }
    {
        const std::string auth = header("authorization").value_or("");
        const std::string prefix = "Bearer ";
        if (access_.token.empty() || auth.size() <= prefix.size() ||
            lower(auth.substr(0, prefix.size())) != lower(prefix) ||
            !same_secret(text::trim_ascii(auth.substr(prefix.size())), access_.token)) {
            ApiResponse r = json_answer(401, detail("Brak lub nieprawidłowy token dostępu do API"));
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
    }

    if (request.method == "GET" && request.path == "/openapi.json") return json_answer(200, openapi());

    // Routing: the first route of the table with this method whose template matches.
    const std::vector<std::string> segments = split_path(request.path);
    const Route* found = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;
    for (const Route& route : *routes_) {
        if (route.segments.size() != segments.size()) continue;
        std::map<std::string, std::string> p;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            const std::string& t = route.segments[i];
            if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
                if (segments[i].empty()) match = false;
                else p[t.substr(1, t.size() - 2)] = segments[i];
            } else if (t != segments[i]) {
                match = false;
            }
        }
        if (!match) continue;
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
        if (allowed.empty()) return json_answer(404, detail("Not Found"));
        ApiResponse r = json_answer(405, detail("Method Not Allowed"));
        std::string list;
        for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
        r.headers.emplace_back("Allow", list);
        return r;
    }

    RouteContext ctx{request, params};
    try {
        std::unique_lock<CompanyWorkLock> lock;
        if (found->company_work) lock = std::unique_lock<CompanyWorkLock>(company_work_lock());
        return json_answer(200, found->handler(ctx));
    } catch (const HttpAnswer& answer) {
        return json_answer(answer.status, detail(answer.what()));
    } catch (const std::exception& error) {
        for (const ErrorRule& rule : found->errors) {
            if (rule.matches(error)) {
                if (rule.status >= 500)
                    error_log("API " + request.method + " " + request.path + ": " + error.what());
                return json_answer(rule.status, detail(error.what()));
            }
        }
        error_log("API " + request.method + " " + request.path + ": " + error.what());
    } catch (...) {
        error_log("API " + request.method + " " + request.path + ": nieznany błąd");
    }
    return json_answer(500, Record{{"error", "Internal Server Error"}});
}

void ApiApp::mount(httplib::Server& server) const {
    server.set_payload_max_length(kMaxRequestBytes);
    server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        error_log("API " + req.method + " " + req.path + ": błąd serwera HTTP");
        res.status = 500;
        res.headers.clear();
        res.set_content("{\"error\": \"Internal Server Error\"}", "application/json");
    });
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        ApiRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
        if (req.is_multipart_form_data()) {
            for (const auto& [name, part] : req.files)
                if (!part.filename.empty() || r.files.count(name) == 0) r.files[name] = {part.filename, part.content};
        } else {
            r.body = req.body;
        }
        ApiResponse answer = handle(r);
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        res.set_content(answer.body, answer.content_type);
    };
    const std::string any = "/.*";
    server.Get(any, serve);
    server.Post(any, serve);
    server.Put(any, serve);
    server.Delete(any, serve);
    server.Patch(any, serve);
    server.Options(any, serve);
}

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
        for (const ParamSpec& p : route.params) {
            Record schema = {{"type", p.type}};
            if (!p.fallback.is_null()) schema["default"] = p.fallback;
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
        paths[route.path][lower(route.method)] = op;
    }
    doc["paths"] = paths;
    return doc;
}

// ------------------------------------------------------------------ the token

ApiToken load_or_create_api_token(const std::string& root) {
    const std::filesystem::path path = std::filesystem::path(root) / "data" / "api_token";
    if (std::filesystem::exists(path)) {
        std::string token = text::trim_ascii(velk::fs::read_file(path));
        if (token.empty()) throw ValueError("Plik tokenu API jest pusty: " + path.string());
        return {token, false};
    }
    std::filesystem::create_directories(path.parent_path());
    const crypto::Bytes bytes = crypto::random_bytes(32);
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    if (!velk::fs::create_exclusive(path, token + "\n", true)) return load_or_create_api_token(root);
    return {token, true};
}

}  // namespace velk::api
