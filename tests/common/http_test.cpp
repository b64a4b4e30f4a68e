#include "common/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_ksef.hpp"
#include "support/loopback.hpp"

namespace velk::http {
namespace {

using test::FakeKsef;
using test::ScriptedResponse;

Request get(const FakeKsef& fake, const std::string& path) {
    Request r;
    r.url = fake.base_url() + path;
    r.ca_file = fake.ca_file().string();
    return r;
}

TEST(Http, TalksTlsToTheFakeWithHeadersQueryAndBody) {
    FakeKsef fake;
    Response keys = send(get(fake, "/security/public-key-certificates"));
    EXPECT_EQ(keys.status, 200);
    EXPECT_NE(keys.content_type().find("application/json"), std::string::npos);
    EXPECT_TRUE(parse_json(keys.body).is_array());

    fake.script({.method = "POST", .path = "/echo", .status = 201, .body = "ok"});
    Request post = json_request("POST", fake.base_url() + "/echo", Record{{"a", "zażółć"}});
    post.ca_file = fake.ca_file().string();
    post.headers = {{"X-Error-Format", "problem-details"}};
    post.query = {{"pageOffset", "2"}, {"sortOrder", "Desc"}, {"q", "a b&c"}};
    Response r = send(post);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "ok");
    auto logged = fake.requests_to("POST", "/echo");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("x-error-format"), "problem-details");
    EXPECT_EQ(logged[0].header("content-type"), "application/json");
    EXPECT_EQ(logged[0].json()["a"], "zażółć");
    EXPECT_EQ(logged[0].params.at("pageOffset"), "2");
    EXPECT_EQ(logged[0].params.at("sortOrder"), "Desc");
    EXPECT_EQ(logged[0].params.at("q"), "a b&c");
}

// Requests to one host share a connection; one the server announces it closes, and one it closes
// without notice after its keep-alive time, are simply opened anew and the requests succeed.
// A rewritten CA bundle under the same name is read again, not taken from the kept store.
TEST(Http, KeepsConnectionsOpenAndReopensOnesTheServerClosed) {
    test::FakeKsefOptions options;
    options.keep_alive_seconds = 1;
    FakeKsef fake(options);
    auto new_connections = [] { return transport_counts().connections; };
    ASSERT_EQ(send(get(fake, "/security/public-key-certificates")).status, 200);
    const long long after_first = new_connections();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(get(fake, "/security/public-key-certificates")).status, 200);
    EXPECT_EQ(new_connections(), after_first);

    fake.close_connections(1);
    EXPECT_EQ(send(get(fake, "/security/public-key-certificates")).status, 200);
    EXPECT_EQ(new_connections(), after_first);
    EXPECT_EQ(send(get(fake, "/security/public-key-certificates")).status, 200);
    EXPECT_EQ(new_connections(), after_first + 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the server's keep-alive
    Request post = json_request("POST", fake.base_url() + "/sessions/online", Record{{"a", 1}});
    post.ca_file = fake.ca_file().string();
    fake.script({.method = "POST", .path = "/sessions/online", .status = 201, .body = "ok"});
    Response r = send(post);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(new_connections(), after_first + 2);
    EXPECT_EQ(fake.requests_to("POST", "/sessions/online").size(), 1u);

    // Another CA under the same file name: the kept connection and store are not trusted any more.
    test::FakeKsef other;
    std::filesystem::copy_file(other.ca_file(), fake.ca_file(), std::filesystem::copy_options::overwrite_existing);
    EXPECT_THROW(send(get(fake, "/security/public-key-certificates")), HttpError);
}

// A header value that carries a line break would smuggle extra headers into the request: such a
// request is refused before anything is sent, and so is a name with a break or a value with NUL.
TEST(Http, HeaderWithLineBreakIsRefusedBeforeSending) {
    FakeKsef fake;
    for (Headers headers : {Headers{{"Authorization", "Bearer abc\r\nX-Injected: yes"}},
                            Headers{{"Authorization", "Bearer abc\nX-Injected: yes"}},
                            Headers{{"X-A\r\nX-Injected", "yes"}},
                            Headers{{"Authorization", std::string("Bearer abc\0X", 12)}}}) {
        Request r = get(fake, "/security/public-key-certificates");
        r.headers = headers;
        EXPECT_THROW(send(r), ValueError);
    }
    EXPECT_TRUE(fake.requests().empty());
    Request ok = get(fake, "/security/public-key-certificates");
    ok.headers = {{"Authorization", "Bearer abc"}};
    EXPECT_EQ(send(ok).status, 200);
}

TEST(Http, ReturnsErrorStatusesAndDoesNotFollowRedirects) {
    FakeKsef fake;
    fake.script({.path = "/moved", .status = 302, .body = "{\"x\": 1}",
                 .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}});
    Response moved = send(get(fake, "/moved"));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.body, "{\"x\": 1}");
    EXPECT_EQ(moved.header("location").value_or(""), "https://127.0.0.1:1/elsewhere");

    fake.throttle(1, 7);
    Response limited = send(get(fake, "/security/public-key-certificates"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("Retry-After").value_or(""), "7");
    EXPECT_EQ(send(get(fake, "/security/public-key-certificates")).status, 200);
}

TEST(Http, DecodesDeclaredCharset) {
    FakeKsef fake;
    fake.script({.path = "/cp", .status = 200, .body = std::string("\xB9\xE6", 2), .content_type = "text/plain; charset=windows-1250"});
    EXPECT_EQ(send(get(fake, "/cp")).text(), "ąć");
    fake.script({.path = "/bad", .status = 200, .body = std::string("a\xFF" "b"), .content_type = "text/plain"});
    EXPECT_EQ(send(get(fake, "/bad")).text(), "a\xEF\xBF\xBD" "b");
}

// Each transport failure, produced for real, says in Polish what failed and where (the address
// without its query, which may carry a secret), curl's own text following in parentheses, and
// carries its kind for callers to decide by.
TEST(Http, TransportFailuresSayInPolishWhatFailedAndCarryTheirKind) {
    FakeKsef fake;
    velk::test::LoopbackSocket silent(/*listen=*/true);
    velk::test::HangingUpServer hanging_up;
    const std::string refused_base = "https://127.0.0.1:" + std::to_string(velk::test::unused_loopback_port());
    const std::string silent_base = "https://127.0.0.1:" + std::to_string(silent.port());
    const std::string hanging_up_base = "http://127.0.0.1:" + std::to_string(hanging_up.port());
    struct Case {
        const char* what;
        Request request;
        std::string starts_with;
        Transport kind;
    };
    auto request = [](std::string url, std::string ca_file = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        Request r;
        r.url = std::move(url);
        r.query = {{"token", "SEKRET"}};
        r.ca_file = std::move(ca_file);
        r.timeout = timeout;
        return r;
    };
    std::vector<Case> cases = {
        {"untrusted certificate", request(fake.base_url() + "/security/x", "/etc/ssl/certs/ca-certificates.crt"),
         "Błąd połączenia szyfrowanego (TLS) z " + fake.base_url() + "/security/x (", Transport::tls},
        {"server that never answers", request(silent_base + "/v2/x", {}, std::chrono::milliseconds(300)),
         "Serwer " + silent_base + "/v2/x nie odpowiedział w czasie (0,3 s) (", Transport::timeout},
        {"closed port", request(refused_base + "/v2/x"), "Brak połączenia z serwerem " + refused_base + "/v2/x (",
         Transport::refused},
        {"server that hangs up", request(hanging_up_base + "/v2/x"), "Przerwane połączenie z " + hanging_up_base + "/v2/x (",
         Transport::broken},
        {"unknown name", request("https://no-such-host.invalid/v2/x"),
         "Nie można odnaleźć serwera https://no-such-host.invalid/v2/x (", Transport::unresolved},
    };
    for (const auto& c : cases) {
        try {
            send(c.request);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const HttpError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.what << ": " << message;
            EXPECT_EQ(e.transport(), c.kind) << c.what;
            EXPECT_EQ(dynamic_cast<const HttpTimeoutError*>(&e) != nullptr, c.kind == Transport::timeout) << c.what;
            EXPECT_EQ(message.find("SEKRET"), std::string::npos) << message;
            EXPECT_EQ(message.find("HTTP request"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(shown_url("https://jan:haslo@host:8443/a/b?token=x#frag"), "https://host:8443/a/b");
    EXPECT_EQ(shown_url("https://host/a@b"), "https://host/a@b");
}

TEST(Http, PathSegmentEncoding) {
    struct Case {
        std::string in, out;
    } cases[] = {{"20250625-SO-2C3E6C8000-B675CF5D68-07", "20250625-SO-2C3E6C8000-B675CF5D68-07"},
                 {"a/b", "a%2Fb"},
                 {"a b?c#d", "a%20b%3Fc%23d"},
                 {"..", "%2E%2E"},
                 {"zł", "z%C5%82"}};
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(FakeKsefNumbers, HaveKsefFormatWithCrc) {
    EXPECT_TRUE(FakeKsef::valid_ksef_number("5265877635-20250826-0100001AF629-AF"));
    EXPECT_FALSE(FakeKsef::valid_ksef_number("5265877635-20250826-0100001AF629-AE"));
    std::string n = FakeKsef::make_ksef_number("5265877635");
    EXPECT_EQ(n.size(), 35u);
    EXPECT_TRUE(FakeKsef::valid_ksef_number(n)) << n;
}

}  // namespace
}  // namespace velk::http
