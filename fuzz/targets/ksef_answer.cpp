// KSeF's answers as the client handles them. Input: first line the HTTP status, then header
// lines "Name: value" up to an empty line, then the body.
#include "app/ksef/ksef_client.hpp"
#include "fuzz_support.hpp"

#include <chrono>

using namespace velk;

namespace {

// Splits the input by consuming text from the front. For example, "200", "A:  5", an empty line
// and "{}" give status 200, header A with value "5", and body "{}".
http::Response response_of(std::string_view text) {
    http::Response response;
    auto take_line = [&]() -> std::string_view {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a newline the line is all that remains and text becomes empty, which ends the
        // header loop and leaves an empty body.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return line;
    };
    std::string_view status = take_line();
    long code = 0;
    // Non-digits are skipped, so "2x1" gives 21 and an empty line gives 0; three characters keep
    // the code at 999 or below.
    for (char c : status.substr(0, 3))
        if (c >= '0' && c <= '9') code = code * 10 + (c - '0');
    response.status = code;
    while (!text.empty()) {
        std::string_view line = take_line();
        if (line.empty()) break;
        size_t colon = line.find(':');
        // A line without a colon is dropped, and reading goes on with the next header.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    response.body = std::string(text);
    return response;
}

// Wraps one call at a time, so an Error from one reader does not keep the later ones from running.
template <typename F>
void expect_client_errors(F&& f) {
    try {
        f();
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::Response response = response_of(fuzz::as_text(data, size));
    // Built outside the wrapper: no answer, however malformed, may make this throw.
    KsefClientError error = KsefClientError::from_response(response);
    (void)error.retry_after_seconds();
    (void)error.ksef_code();
    expect_client_errors([&] { (void)KsefClient::_json_or_raise(response); });
    expect_client_errors([&] { (void)KsefClient::_json_or_raise_any(response); });
    Record body = try_parse_json(response.body);
    if (body.is_discarded()) return 0;
    for (const char* key : {"referenceNumber", "challenge", "authenticationToken", "accessToken", "status"})
        expect_client_errors([&] { (void)KsefClient::_get_required(body, key); });
    expect_client_errors([&] { (void)KsefClient::_extract_timestamp_ms(body); });
    // A fixed clock instead of the current time lets a saved input take the same path on every
    // replay.
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    for (const char* usage : {"KsefTokenEncryption", "SymmetricKeyEncryption"})
        expect_client_errors([&] { (void)KsefClient::_extract_certificate_info_for_usage(body, usage, now); });
    if (body.is_object())
        for (auto it = body.begin(); it != body.end(); ++it)
            if (it.value().is_string())
                expect_client_errors([&] { (void)iso_datetime_to_ms(it.value().get<std::string>()); });
    return 0;
}
