#pragma once
// The route table of the application object and what its handlers share: the parameter
// readers (conversion and bounds, 422 before anything runs), the explicit answers and the
// error rules that turn engine errors into answers.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/api_app.hpp"

namespace velk::api {

// An answer a handler or a parameter reader gives on purpose: the status and the `detail`, and
// any further members of the answer's object in `fields`.
class HttpAnswer : public std::runtime_error {
public:
    HttpAnswer(int status_code, const std::string& text, Record extra = Record::object())
        : std::runtime_error(text), status(status_code), fields(std::move(extra)) {}
    int status;
    Record fields;
};

struct ParamSpec;

// The parameters of one request. Every parameter is read through its route's ParamSpec: its
// conversion, default and bounds come from there, so what the server enforces is what the route
// description publishes. All of them are checked before the handler runs (check_all).
struct RouteContext {
    RouteContext(const ApiRequest& req, std::map<std::string, std::string> path_params,
                 const std::vector<ParamSpec>& param_specs)
        : request(req), path(std::move(path_params)), specs(param_specs) {}

    const ApiRequest& request;
    std::map<std::string, std::string> path;
    const std::vector<ParamSpec>& specs;

    // Reads every parameter once: a missing required one, a value that does not convert or one
    // outside its bounds ends the request with 422 (413 for a JSON body over kMaxJsonBytes).
    void check_all() const;

    long long path_int(const std::string& name) const;
    std::string path_text(const std::string& name) const;
    // Query parameters; an absent one gives its default (one without a default is required).
    long long query_int(const std::string& name) const;
    std::optional<long long> query_optional_int(const std::string& name) const;
    double query_number(const std::string& name) const;
    bool query_bool(const std::string& name) const;
    std::string query_text(const std::string& name) const;
    // An absent parameter, and an empty one where the parameter says so, give none.
    std::optional<std::string> query_optional_text(const std::string& name) const;
    // The JSON body; it must be an object (422) of at most kMaxJsonBytes (413).
    const Record& body() const;
    std::string body_text(const std::string& name) const;
    long long body_int(const std::string& name) const;
    const UploadedFile& file(const std::string& name) const;

    static std::optional<long long> parse_whole(const std::string& text);

private:
    const ParamSpec& spec(const std::string& name) const;
    std::optional<std::string> query_value(const std::string& name) const;
    mutable std::optional<Record> body_;
};

// Which engine errors a rule answers.
enum class ErrorKind {
    Value,              // velk::ValueError or NotFoundError (no such record)
    Input,              // the same, except a missing company or working folder (CompanySetupError)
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

// A parameter as the route description publishes it and as the server checks it; `in` is
// "path", "query", "field" (a key of the JSON body), "body" (the whole JSON object) or "file" (a
// multipart part).
struct ParamSpec {
    std::string name;
    std::string in;
    std::string type;  // "integer", "number", "string", "boolean", "object"
    bool required = true;
    Record fallback = nullptr;
    // Bounds of numbers, and of texts their length (in bytes) and form (an ECMAScript regular
    // expression the whole text matches).
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::size_t> min_length;
    std::optional<std::size_t> max_length;
    std::string pattern;
    std::string format;       // published only: "date-time" and the like
    std::string description;  // published only
    // A check of what a text of the right form means (a date that exists, a check sum): the
    // refusal's text, or none.
    std::function<std::optional<std::string>(const std::string&)> check;
    // The refusal's text for a text of the wrong length or form ("" for a general one).
    std::string refusal;
    // An empty text counts as left out (the operation then takes its own default).
    bool empty_is_absent = false;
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
    // Answers besides 200 that the route gives on purpose, as the route description publishes
    // them: status and what it means.
    std::vector<std::pair<int, std::string>> responses;
    std::function<Record(RouteContext&)> handler;
    // A route whose answer is written piece by piece: after the checks (answered like any
    // other error) it returns the writer of the body.
    std::function<ApiResponse::BodyWriter(RouteContext&)> stream_handler;
    std::vector<std::string> segments;  // filled by the application from `path`
};

std::vector<ApiApp::Route> build_routes();

// KSeF's reference numbers (login, session, invoice): 36 characters of [0-9A-Za-z-].
bool is_ksef_reference(const std::string& text);
// A KSeF number: NIP-YYYYMMDD-12 hex digits-check sum (CRC-8, polynomial 0x07, of the first 32
// characters), upper-case hex, 35 characters.
bool is_ksef_number(const std::string& text);

}  // namespace velk::api
