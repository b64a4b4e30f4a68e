#pragma once
// The route table of the application object and what its handlers share: the parameter
// readers (conversion and bounds, 422 before anything runs), the explicit answers and the
// error rules that turn engine errors into answers.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/api_app.hpp"

namespace velk::api {

// An answer a handler or a parameter reader gives on purpose: the status and the `detail`.
class HttpAnswer : public std::runtime_error {
public:
    HttpAnswer(int status_code, const std::string& text) : std::runtime_error(text), status(status_code) {}
    int status;
};

struct RouteContext {
    RouteContext(const ApiRequest& req, std::map<std::string, std::string> path_params)
        : request(req), path(std::move(path_params)) {}

    const ApiRequest& request;
    std::map<std::string, std::string> path;

    long long path_int(const std::string& name) const;
    std::string path_text(const std::string& name) const;
    long long query_int(const std::string& name, long long fallback, long long lo, long long hi) const;
    std::optional<long long> query_optional_int(const std::string& name, long long lo, long long hi) const;
    double query_number(const std::string& name, double fallback, double lo, double hi) const;
    bool query_bool(const std::string& name, bool fallback) const;
    // Without a fallback the parameter is required.
    std::string query_text(const std::string& name, const std::optional<std::string>& fallback = std::nullopt) const;
    std::optional<std::string> query_optional_text(const std::string& name) const;
    // The JSON body; it must be an object (422) of at most kMaxJsonBytes (413).
    const Record& body() const;
    std::string body_text(const std::string& name, const std::optional<std::string>& fallback = std::nullopt) const;
    long long body_int(const std::string& name, long long fallback, long long lo, long long hi) const;
    const UploadedFile& file(const std::string& name) const;

    static std::optional<long long> parse_whole(const std::string& text);

private:
    std::optional<std::string> query_value(const std::string& name) const;
    mutable std::optional<Record> body_;
};

// Which engine errors a rule answers.
enum class ErrorKind {
    Value,              // velk::ValueError or NotFoundError (no such record)
    KsefClient,         // KsefClientError
    AutomationOrKsef,   // AutomationError or KsefClientError
    Module,             // an error of the program's own modules (velk::Error), not a database or
                        // file-system error (those carry internal text and are logged only)
};

struct ErrorRule {
    ErrorKind kind;
    int status;
    bool matches(const std::exception& error) const;
};

// A parameter as the published description shows it; `in` is "path", "query", "field" (a key of
// the JSON body), "body" (the whole JSON object) or "file" (a multipart part).
struct ParamSpec {
    std::string name;
    std::string in;
    std::string type;  // "integer", "number", "string", "boolean", "object"
    bool required = true;
    Record fallback = nullptr;
};

struct ApiApp::Route {
    std::string method;
    std::string path;
    std::string name;
    std::vector<ParamSpec> params;
    std::vector<std::string> description;
    // Holds the company-work lock for the whole request (applies or switches a company, or
    // talks to KSeF).
    bool company_work = false;
    std::vector<ErrorRule> errors;  // first match decides
    std::function<Record(RouteContext&)> handler;
    std::vector<std::string> segments;  // filled by the application from `path`
};

std::vector<ApiApp::Route> build_routes();

// KSeF's reference numbers (login, session, invoice): 36 characters of [0-9A-Za-z-].
bool is_ksef_reference(const std::string& text);

}  // namespace velk::api
