#include "app/updates/secret_masking.hpp"
#include "app/updates/support_client.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace velk {
namespace {
// ---------------------------------------------------------------- masking

TEST(SupportMasking, Cases) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        // From a key word and its separator to the end of that line is hidden; what stands before
        // the key word, the separator with its blanks and the lines after it stay as written.
        {"password: abc123", "password: [UKRYTO]"},
        {"token=abc123 reszta\nkolejna linia", "token=[UKRYTO]\nkolejna linia"},
        {"wynik: token = abc123, dalej", "wynik: token = [UKRYTO]"},
        {"api key=abc", "api key=[UKRYTO]"},
        {"API-KEY: abc", "API-KEY: [UKRYTO]"},
        {"apikey=abc", "apikey=[UKRYTO]"},
        {"haslo=tajne totp=123456", "haslo=[UKRYTO]"},
        {"Hasło: tajne\nHASŁO=x", "Hasło: [UKRYTO]\nHASŁO=[UKRYTO]"},
        {"totp\t=\t123456", "totp\t=\t[UKRYTO]"},
        {"[token=abc] {secret: x}", "[token=[UKRYTO]"},
        {"{token=abc}", "{token=[UKRYTO]"},
        {R"(token: "abc)", "token: [UKRYTO]"},
        {"token = 'abc'", "token = [UKRYTO]"},
        {R"(\"password\":\"abc\"})", R"(\"password\":[UKRYTO])"},
        {"password: [UKRYTO]", "password: [UKRYTO]"},
        {"password:", "password:"},
        {"client_secret=xyz", "client_secret=[UKRYTO]"},
        // Key words inside longer names alike, in a line as in a JSON document.
        {"tokens: abc", "tokens: [UKRYTO]"},
        {"SECRETKEY=X\nHASŁOSMTP=X\npasswords=X", "SECRETKEY=[UKRYTO]\nHASŁOSMTP=[UKRYTO]\npasswords=[UKRYTO]"},
        {"passwd=X\npwd=X\npassphrase=X\ncredentials=X\nklucz=X",
         "passwd=[UKRYTO]\npwd=[UKRYTO]\npassphrase=[UKRYTO]\ncredentials=[UKRYTO]\nklucz=[UKRYTO]"},
        // Words between the key word and its separator, as a user writes.
        {"Token KSeF: X\ntoken KSeF = X\nHasło do poczty: X", "Token KSeF: [UKRYTO]\ntoken KSeF = [UKRYTO]\nHasło do poczty: [UKRYTO]"},
        {"hasło SMTP: X\nklucz API: X\nKlucz licencyjny: X", "hasło SMTP: [UKRYTO]\nklucz API: [UKRYTO]\nKlucz licencyjny: [UKRYTO]"},
        {"Authorization Basic X\ndalej", "Authorization Basic [UKRYTO]\ndalej"},
        {R"(log: ["password", "X"] i ["KSEF_TOKEN" , "X"])", R"(log: ["password", "[UKRYTO]"] i ["KSEF_TOKEN" , "[UKRYTO]"])"},
        {R"(log: [\"Authorization\", \"X\"])", R"(log: [\"Authorization[UKRYTO])"},
        {"Authorization X dalej", "Authorization [UKRYTO]"},
        // Other spellings: compatibility folding and JSON escapes.
        {"password\uFF1AX", "password\uFF1A[UKRYTO]"},
        {"password\u00A0= X", "password\u00A0= [UKRYTO]"},
        {"password\\u003aX", "password\\u003a[UKRYTO]"},
        {R"(log: {"has\u0142o": "X"})", R"(log: {"has\u0142o": "[UKRYTO]"})"},
        {"ＰＡＳＳＷＯＲＤ=X", "ＰＡＳＳＷＯＲＤ=[UKRYTO]"},
        // A line that ends at its separator: the next line that holds something is hidden too.
        {"Moje hasło:\nAla123\ndalej", "Moje hasło:\n[UKRYTO]\ndalej"},
        {"KSEF_TOKEN=\nX", "KSEF_TOKEN=\n[UKRYTO]"},
        {"password=\rX\rdalej", "password=\r[UKRYTO]\rdalej"},
        {"\"password\":\n    \"X\",\n\"a\": 1", "\"password\":\n    [UKRYTO]\n\"a\": 1"},
        {"password: \n\n  \t\n  X y\ndalej", "password: \n\n  \t\n  [UKRYTO]\ndalej"},
        {"password=\n[X,\nY]\ndalej", "password=\n[UKRYTO]\ndalej"},
        // Values over two lines: an open quote is hidden to its close, a YAML block to its end.
        {"SMTP_PASSWORD=\"a b\nX\"\ndalej", "SMTP_PASSWORD=[UKRYTO]\ndalej"},
        {"password=\"abc\nX\"", "password=[UKRYTO]"},
        {"password='abc\nX' koniec\ndalej", "password=[UKRYTO]\ndalej"},
        {"password: |\n  X\n\n  Y\ndalej: 1", "password: [UKRYTO]\n  [UKRYTO]\n\n  [UKRYTO]\ndalej: 1"},
        {"  password: >-\n    X\n  dalej: 1", "  password: [UKRYTO]\n    [UKRYTO]\n  dalej: 1"},
        {"SECRET_KEY=abc\nDB_PASSWORD_2 = abc\nsecretKey: abc",
         "SECRET_KEY=[UKRYTO]\nDB_PASSWORD_2 = [UKRYTO]\nsecretKey: [UKRYTO]"},
        // JSON inside a line is masked by its structure as a whole document is.
        {R"(odpowiedź {"password": "x", "a": 1})", R"(odpowiedź {"password": "[UKRYTO]", "a": 1})"},
        // A JSON document is masked by its member names at any depth, written as it stands: the
        // whole value of a member whose name holds a key word becomes the mark, every other member
        // stays readable, its strings masked as texts of their own.
        {R"({"token": "abc", "x": 1})", R"({"token": "[UKRYTO]", "x": 1})"},
        {R"({"token":"abc"})", R"({"token":"[UKRYTO]"})"},
        {R"({"password": "moje tajne haslo", "x": 1})", R"({"password": "[UKRYTO]", "x": 1})"},
        {R"({"accessToken": {"token": "x"}, "n": [1, {"api_key": [1, 2], "ok": "tak"}]})",
         R"({"accessToken": "[UKRYTO]", "n": [1, {"api_key": "[UKRYTO]", "ok": "tak"}]})"},
        {R"({"Authorization": "ApiKey abc", "x": 1})", R"({"Authorization": "[UKRYTO]", "x": 1})"},
        {R"({"Authorization": "abc"})", R"({"Authorization": "[UKRYTO]"})"},
        {R"([{"totp": 123456}, {"url": "https://ksef.example/a?nip=1", "log": "Bearer abc", "p": null}])",
         R"([{"totp": "[UKRYTO]"}, {"url": "https://ksef.example/a?[UKRYTO]", "log": "Bearer [UKRYTO]", "p": null}])"},
        {R"({"log": "password=abc\nkoniec"})", R"({"log": "password=[UKRYTO]\nkoniec"})"},
        // The value beside a name that names a secret, and names written with escapes.
        {R"([{"name": "KSEF_TOKEN", "value": "X"}, {"name": "NIP", "value": "5260250274"}])",
         R"([{"name": "KSEF_TOKEN", "value": "[UKRYTO]"}, {"name": "NIP", "value": "5260250274"}])"},
        {R"(["password", "X", "dalej"])", R"(["password", "[UKRYTO]", "dalej"])"},
        {R"({"headers": [["Authorization", "X"], ["Accept", "*/*"]]})",
         R"({"headers": [["Authorization", "[UKRYTO]"], ["Accept", "*/*"]]})"},
        {R"({"headers": [{"key": "X-Api-Key", "val": {"v": "X"}}]})", R"({"headers": [{"key": "X-Api-Key", "val": "[UKRYTO]"}]})"},
        {R"({"has\u0142o": "X", "\uff50wd": "X", "a": 1})", R"({"has\u0142o": "[UKRYTO]", "\uff50wd": "[UKRYTO]", "a": 1})"},
        {"{\n  \"password\": \"x\",\n  \"a\": 1\n}", "{\n  \"password\": \"[UKRYTO]\",\n  \"a\": 1\n}"},
        // A value that opens a bracket or brace is hidden to the end of the line of its matching
        // close (brackets inside quotes do not count), or to the end of the text.
        {"token=[abc def]", "token=[UKRYTO]"},
        {"secret={abc}\ndalej", "secret=[UKRYTO]\ndalej"},
        {R"(password={"x": 1})", "password=[UKRYTO]"},
        {R"(secret={"a": {"b": 1}, "c": 2} koniec)", "secret=[UKRYTO]"},
        {"token=[a, [b], c] dalej", "token=[UKRYTO]"},
        {"password=[Sekret1", "password=[UKRYTO]"},
        {"password={Sekret1\nkoniec", "password=[UKRYTO]"},
        {R"(haslo: {"abc)", "haslo: [UKRYTO]"},
        {"secret={\n\"a\": \"}\",\n\"b\": [1,\n2]\n} koniec\ndalej", "secret=[UKRYTO]\ndalej"},
        {"password={\n\"v\": \"SEKRET1\"\n}\nkoniec", "password=[UKRYTO]\nkoniec"},
        {"log: \\\"accessToken\\\":\\\"{\n\\\"v\\\": \\\"SEKRET1\\\"\n}\\\"\nkoniec",
         "log: \\\"accessToken\\\":[UKRYTO]\nkoniec"},
        // Values after a key word, however they begin or go on.
        {"password=,SEKRET1", "password=[UKRYTO]"},
        {"haslo=Ala,SEKRET1", "haslo=[UKRYTO]"},
        {R"(password=abc"SEKRET1)", "password=[UKRYTO]"},
        {"password=[a]SEKRET1", "password=[UKRYTO]"},
        {"password={ab}}SEKRET1", "password=[UKRYTO]"},
        {"password = [x] [SEKRET1]", "password = [UKRYTO]"},
        {"token=Bearer SEKRET1", "token=[UKRYTO]"},
        // After authorization the rest of the line is hidden; a known scheme word stays only where
        // blanks or tabs and a credential follow it on the same line.
        {"authorization=abc", "authorization=[UKRYTO]"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [UKRYTO]"},
        {"Authorization: Basic amFuOnRham5l", "Authorization: Basic [UKRYTO]"},
        {"authorization:basic amFuOnRham5l, x", "authorization:basic [UKRYTO]"},
        {"Authorization: ApiKey x", "Authorization: ApiKey [UKRYTO]"},
        {"authorization: DPoP eyJ0eXAiOiJkcG9w", "authorization: DPoP [UKRYTO]"},
        {"Proxy-Authorization: Negotiate YIIG\r\nHost: ksef", "Proxy-Authorization: Negotiate [UKRYTO]\r\nHost: ksef"},
        {"Authorization: SEKRET1\nContent-Type: application/json",
         "Authorization: [UKRYTO]\nContent-Type: application/json"},
        {"Authorization: SEKRET1\r\nHost: ksef", "Authorization: [UKRYTO]\r\nHost: ksef"},
        {"Authorization: SEKRET1 odrzucony", "Authorization: [UKRYTO]"},
        // A scheme word alone: its credential is on the next line.
        {"Authorization: Bearer\nX\nContent-Type: application/json",
         "Authorization: [UKRYTO]\n[UKRYTO]\nContent-Type: application/json"},
        {"Authorization=Bearer SEKRET1", "Authorization=Bearer [UKRYTO]"},
        {R"(Authorization: ApiKey "SEKRET1")", "Authorization: ApiKey [UKRYTO]"},
        {"authorization: ApiKey abc,SEKRET1", "authorization: ApiKey [UKRYTO]"},
        {R"(Authorization: Digest username="u", response="SEKRET1")", "Authorization: Digest [UKRYTO]"},
        // Bearer credentials, addresses, private keys, JWTs and Fernet tokens wherever they stand.
        {"wysłano BEARER abc.DEF_1~+/= dalej", "wysłano Bearer [UKRYTO] dalej"},
        {"GET https://ksef.example/v2/x?nip=1&a=2#frag koniec", "GET https://ksef.example/v2/x?[UKRYTO] koniec"},
        {"https://ksef.example/v2/x#frag", "https://ksef.example/v2/x"},
        {"https://ksef.example/v2/x?", "https://ksef.example/v2/x"},
        {"GET https://ksef.example/a?token=abc&b=1 dalej", "GET https://ksef.example/a?[UKRYTO]"},
        // Scheme in any case, user information hidden.
        {"HTTPS://ksef.example/a?q=1", "HTTPS://ksef.example/a?[UKRYTO]"},
        {"https://jan:tajne@host.example:8443/p", "https://[UKRYTO]@host.example:8443/p"},
        // Addresses of every scheme lose their user information.
        {"serwer smtps://jan:X@poczta.example:465 odrzucił", "serwer smtps://[UKRYTO]@poczta.example:465 odrzucił"},
        {"proxy socks5://jan:X@127.0.0.1:1080", "proxy socks5://[UKRYTO]@127.0.0.1:1080"},
        {"(ftp://jan:X@host.example/a)", "(ftp://[UKRYTO]@host.example/a)"},
        {"https://[::1/x", "[UKRYTO_ADRES]"},
        {"klucz:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\nkoniec",
         "klucz:\n[UKRYTO]\nkoniec"},
        {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI", "[UKRYTO]"},
        {"odpowiedź eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl koniec", "odpowiedź [UKRYTO] koniec"},
        {"wynik gAAAAABlZ2V0X3Rva2VuX3dpdGhfZW5vdWdoX2xlbmd0aA== koniec", "wynik [UKRYTO] koniec"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_text(c.input), c.expected) << c.input;
    EXPECT_EQ(sanitize_diagnostic_text(Record()), "");
    EXPECT_EQ(sanitize_diagnostic_text(Record(false)), "");
    EXPECT_EQ(sanitize_diagnostic_text(Record("")), "");
    // The cut counts characters and comes after the masking.
    EXPECT_EQ(sanitize_diagnostic_text(std::string(100001, 'a')).size(), 100000u);
    EXPECT_EQ(sanitize_diagnostic_text(std::string("ż") + std::string(10, 'a'), 3), "żaa");
    const std::string tail = std::string(99990, 'a') + " password=abcdefghijklmnop";
    EXPECT_EQ(sanitize_diagnostic_text(tail).find("abcdefghij"), std::string::npos);
}

// Generated texts: every key word in the separator forms of headers, JSON and .env lines, with
// values of letters, digits, blanks, brackets, braces, quotes, commas and other punctuation that
// hold a planted secret somewhere, followed by nothing, by another line or by another header line.
// The secret never comes out; the next line stays readable unless the value opened a bracket.
class MaskingGenerator {
public:
    static constexpr std::uint32_t kSeed = 20260202;
    static constexpr const char* kSecret = "SEKRET";

    std::mt19937 rng{kSeed};
    std::size_t cases = 0, failed = 0, leaked_secrets = 0;
    std::vector<std::string> first_failures;

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    std::string noise(std::size_t max_length, const std::string& alphabet) {
        std::string out;
        for (std::size_t n = pick(max_length + 1); n > 0; --n) out += alphabet[pick(alphabet.size())];
        return out;
    }
    // One line: noise, the secret, noise.
    std::string value() {
        static const std::string alphabet = "abcXYZ0189 \t [] {} \"' ,,;:.=-_/\\()!?#&*+<>@~|%$^`";
        return noise(10, alphabet) + kSecret + std::to_string(pick(1000)) + noise(10, alphabet);
    }
    // Several lines of a bracketed value that closes on its last line, the secret on one of them,
    // brackets and braces inside quotes among the rest.
    std::string multi_line_value() {
        static const std::string alphabet = "abcXYZ0189 ,;:.=-_/()!?#&*+<>@~|[]{}";
        const char* open = pick(2) ? "{" : "[";
        const char* close = *open == '{' ? "}" : "]";
        std::string out = open;
        const std::size_t lines = 1 + pick(4), secret_line = pick(lines);
        for (std::size_t i = 0; i < lines; ++i) {
            const std::string secret = i == secret_line ? kSecret : "";
            const std::string inner = noise(8, alphabet) + secret + noise(8, alphabet);
            out += "\n";
            switch (pick(3)) {
                case 0: out += "\"v" + std::to_string(i) + "\": \"" + inner + "\","; break;
                case 1: out += "'" + inner + "',"; break;
                default: out += "[\"" + inner + "\",\n\"x\"],"; break;
            }
        }
        return out + "\n" + close;
    }
    // A value over two lines, the secret on either, in its own quotes or (`quoted` false) in
    // the quotes of its form.
    std::string two_line_quoted(bool quoted) {
        static const std::string alphabet = "abcXYZ0189 ,;:.=-_/()!?#&*+<>@~|";
        const std::string q = !quoted ? "" : pick(2) ? "\"" : "'";
        const bool first = pick(2);
        return q + noise(8, alphabet) + (first ? kSecret : "") + noise(8, alphabet) + "\n" + noise(8, alphabet) +
               (first ? "" : kSecret) + noise(8, alphabet) + q;
    }

    std::string check(const std::string& input, bool follower_stays, const std::string& follower) {
        ++cases;
        std::string out = sanitize_diagnostic_text(input);
        const bool leaked = out.find(kSecret) != std::string::npos;
        const bool lost = follower_stays && !follower.empty() && out.find(follower) == std::string::npos;
        if (!leaked && !lost) return out;
        leaked_secrets += leaked;
        if (++failed <= 10)
            first_failures.push_back(std::string(leaked ? "leaked: " : "next line lost: ") +
                                     testing::PrintToString(input) + " -> " + testing::PrintToString(out));
        return out;
    }
    void report() const {
        std::string first;
        for (const auto& f : first_failures) first += "\n  " + f;
        EXPECT_EQ(failed, 0u) << failed << " of " << cases << " cases failed, " << leaked_secrets
                             << " of them leaking the secret (seed " << kSeed << "); the first:" << first;
    }
};

// Whether the masking may read the value as one that goes on past its line: after blanks (and
// line breaks, for a value on the next line), a quote (an escaped one too) or quotes and "[" or
// "{".
bool opens_bracket(const std::string& value) {
    std::size_t i = value.find_first_not_of(" \t\r\n");
    if (i < value.size() && (value[i] == '"' || value[i] == '\'' || value[i] == '`' || value[i] == '\\')) return true;
    return i < value.size() && (value[i] == '[' || value[i] == '{');
}

TEST(SupportMasking, GeneratedKeyWordLines) {
    MaskingGenerator g;
    const std::vector<std::string> names = {
        "token", "Token", "accessToken", "refresh_token", "X-Auth-Token", "secret", "client_secret", "SECRET_KEY",
        "api key", "api_key", "api-key", "apikey", "X-Api-Key", "password", "DB_PASSWORD", "haslo", "hasło", "HASŁO",
        "totp", "totp_code", "authorization", "Authorization", "Proxy-Authorization",
        // Key words of other spellings, inside longer names, and words before the separator.
        "passwd", "pwd", "passphrase", "credentials", "klucz", "SECRETKEY", "HASŁOSMTP", "passwords", "KSEF_TOKEN",
        "has\\u0142o", "ＴＯＫＥＮ", "api\u00A0key", "Token KSeF", "token KSeF ", "Hasło do poczty", "klucz API",
        "Klucz licencyjny", "hasło SMTP"};
    // How a name, its separator and the value's quotes stand in a header, a JSON member, a .env
    // line; the value on the name's line or on the next one.
    struct Form {
        std::string before_name, after_name, after_value;
    };
    const std::vector<Form> forms = {
        {"", ": ", ""},          {"", ":", ""},           {"", "=", ""},           {"", " = ", ""},
        {"", "\t:\t", ""},       {"\"", "\": \"", "\""},   {"\"", "\":", ""},      {"'", "': '", "'"},
        {"export ", "=\"", "\""}, {"\\\"", "\\\":\\\"", "\\\""}, {"{\"a\": 1, \"", "\": \"", "\"}"},
        {"", "\uFF1A", ""},       {"", "\u00A0= ", ""},     {"", "\\u003a", ""},    {"\"", "\"\\u003a \"", "\""},
        {"", ":\n", ""},          {"", "=\r\n  ", ""},     {"", "=\r", ""},        {"\"", "\":\n    \"", "\","},
        {"", ": \n\n\t", ""}};
    // What follows the separator of a form: the value's quotes and line breaks.
    auto after_separator = [](const std::string& after_name) {
        for (const char* spelled : {"\\u003a", "\uFF1A"})
            if (auto at = after_name.find(spelled); at != std::string::npos)
                return after_name.substr(at + std::char_traits<char>::length(spelled));
        return after_name.substr(after_name.find_first_of(":=") + 1);
    };
    const std::vector<std::string> before = {"", "odpowiedź KSeF: ", "[x] "};
    const std::vector<std::string> followers = {"", "\nnastępna linia", "\r\nHost: ksef.example"};
    for (const auto& name : names)
        for (const auto& form : forms)
            for (const auto& follower : followers)
                for (int n = 0; n < 6; ++n) {
                    // One line, several lines in brackets, or a quoted value over two lines.
                    const std::string value = n == 4   ? g.multi_line_value()
                                              : n == 5 ? g.two_line_quoted(!opens_bracket(after_separator(form.after_name)))
                                                       : g.value();
                    // Inside a JSON document the value is written as a JSON writer writes it: a
                    // raw quote would end the text, and what follows would stand outside it.
                    const bool in_document = form.before_name.rfind("{", 0) == 0;
                    const std::string written = in_document ? Record(value).dump().substr(1, Record(value).dump().size() - 2) : value;
                    const std::string framed = form.after_name + written;
                    const bool bracketed = opens_bracket(after_separator(form.after_name) + value);
                    const std::string& lead = before[g.pick(before.size())];
                    g.check(lead + form.before_name + name + framed + form.after_value + follower, n >= 4 || !bracketed,
                            follower);
                }
    g.report();
}

TEST(SupportMasking, GeneratedAuthorizationHeaders) {
    MaskingGenerator g;
    const std::vector<std::string> names = {"Authorization", "authorization", "AUTHORIZATION", "Proxy-Authorization",
                                            "ＡＵＴＨＯＲＩＺＡＴＩＯＮ", "Authori\\u007aation"};
    // No separator at all, a full-width colon, an escaped one.
    const std::vector<std::string> separators = {": ", ":", "=", " : ", ":\t", " = ", " ", "\t", "\uFF1A", "\\u003a "};
    const std::vector<std::string> schemes = {"", "Bearer ", "bearer\t", "Basic ", "ApiKey ", "Digest ", "DPoP ",
                                              "Negotiate ", "Token ", "Foo ", "Bearer  "};
    const std::vector<std::string> quotes = {"", "\""};
    const std::vector<std::string> followers = {"", "\nContent-Type: application/json", "\r\nHost: ksef.example"};
    for (const auto& name : names)
        for (const auto& separator : separators)
            for (const auto& scheme : schemes)
                for (const auto& quote : quotes)
                    for (const auto& follower : followers)
                        for (int n = 0; n < 5; ++n) {
                            // The credential alone, a credential and more words, Digest's
                            // parameters, any value, or the credential on the next line.
                            // A word that is no known scheme is the credential itself.
                            if (n == 4 && scheme == "Foo ") continue;
                            const std::string secret = MaskingGenerator::kSecret;
                            const std::string value = n == 0   ? secret + "1"
                                                      : n == 1 ? secret + "2 odrzucony"
                                                      : n == 2 ? "username=\"u\", response=\"" + secret + "3\""
                                                      : n == 3 ? g.value()
                                                               : "\n" + secret + "4";
                            const std::string framed =
                                n == 4 ? quote + text::trim_ascii(scheme) + value + quote : quote + scheme + value + quote;
                            const bool bracketed = opens_bracket(framed) || opens_bracket(value);
                            g.check(name + separator + framed + follower, !bracketed, follower);
                        }
    g.report();
}

// Generated JSON documents: members named with a key word at any depth, whatever their values,
// among members whose values must stay readable.
TEST(SupportMasking, GeneratedJsonDocuments) {
    MaskingGenerator g;
    const std::vector<std::string> secret_names = {"token", "accessToken", "client_secret", "apiKey", "api_key",
                                                   "Password", "hasło", "totp", "Authorization", "refreshTokens",
                                                   "passwd", "pwd", "passphrase", "credentials", "klucz", "SECRETKEY",
                                                   "HASŁOSMTP", "ＡＰＩ_ＫＥＹ"};
    const std::vector<std::string> plain_names = {"opis", "kwota", "pozycje", "nip", "referenceNumber", "status"};
    std::vector<std::string> readable;
    std::function<Record(int)> secret_value = [&](int depth) -> Record {
        switch (g.pick(depth > 3 ? 3 : 5)) {
            case 0: return g.value();
            case 1: return "linia\n" + g.value() + "\n}";
            case 2: return Record::array({1, g.value()});
            case 3: return Record{{"v", g.value()}, {"w", Record::array({secret_value(depth + 1)})}};
            default: return Record::array({Record{{"x", secret_value(depth + 1)}}});
        }
    };
    std::function<Record(int)> document = [&](int depth) -> Record {
        Record out = Record::object();
        for (std::size_t i = 0, n = 1 + g.pick(4); i < n; ++i) {
            if (g.pick(2)) {
                out[secret_names[g.pick(secret_names.size())] + std::to_string(i)] = secret_value(depth);
            } else if (g.pick(4) == 0) {
                // A secret's name as a text beside its value: {"name": ..., "value": ...}, or
                // [name, value] as headers are written.
                const std::string name = secret_names[g.pick(secret_names.size())];
                const Record pair = g.pick(2) ? Record{{g.pick(2) ? "name" : "Key", name}, {"value", secret_value(depth)}}
                                              : Record::array({name, secret_value(depth)});
                out[plain_names[g.pick(plain_names.size())] + std::to_string(i)] =
                    g.pick(2) ? pair : Record::array({pair});
            } else if (depth < 6 && g.pick(2)) {
                Record inner = document(depth + 1);
                out[plain_names[g.pick(plain_names.size())] + std::to_string(i)] =
                    g.pick(2) ? inner : Record::array({inner, "pozycja"});
            } else {
                readable.push_back("widoczne-" + std::to_string(readable.size()));
                out[plain_names[g.pick(plain_names.size())] + std::to_string(i)] = readable.back();
            }
        }
        return out;
    };
    for (int n = 0; n < 200; ++n) {
        readable.clear();
        const Record doc = g.pick(4) ? document(0) : Record::array({document(0), 7, document(0)});
        // Written as it is, indented, or with every non-ASCII character escaped.
        const std::size_t how = g.pick(3);
        const std::string text = how == 0 ? doc.dump() : how == 1 ? doc.dump(2) : doc.dump(-1, ' ', true);
        const std::string out = g.check(text, false, "");
        const std::string seed = " (seed " + std::to_string(MaskingGenerator::kSeed) + ")";
        for (const auto& r : readable) EXPECT_NE(out.find(r), std::string::npos) << r << " in " << out << seed;
        EXPECT_FALSE(try_parse_json(out).is_discarded()) << out << seed;
    }
    g.report();
}

TEST(SupportMasking, LongInputDoesNotExhaustTheStack) {
    const std::string value(2'000'000, 'x');
    const std::string quotes(100'000, '"');
    EXPECT_TRUE(sanitize_diagnostic_text(quotes + R"({"password": ")" + value + "\"}", 10'000'000) ==
                quotes + R"({"password": "[UKRYTO]"})");
    EXPECT_TRUE(sanitize_diagnostic_text(R"({"password": ")" + value + "\"}", 10'000'000) ==
                R"({"password": "[UKRYTO]"})");
    EXPECT_TRUE(sanitize_diagnostic_text("password={" + value, 10'000'000) == "password=[UKRYTO]");
    EXPECT_TRUE(sanitize_diagnostic_text("https://host.example/a?" + value, 10'000'000) == "https://host.example/a?[UKRYTO]");
    const std::string deep = std::string(500, '[') + R"({"token": 1})" + std::string(500, ']');
    EXPECT_EQ(sanitize_diagnostic_text(deep, 10'000'000),
              std::string(500, '[') + R"({"token": "[UKRYTO]"})" + std::string(500, ']'));
}

// The shapes a Polish log or user writes, X the secret: every inflection of "hasło", the other
// key words, the separators, XML, cookies and command-line options; what the rule leaves alone.
TEST(SecretMasking, ShapesOfPolishLogsAndUsers) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"Zmiana hasła: X\ndalej", "Zmiana hasła: [UKRYTO]\ndalej"},
        {"Logowanie hasłem: X", "Logowanie hasłem: [UKRYTO]"},
        {"W haśle: X", "W haśle: [UKRYTO]"},
        {"Lista haseł: X", "Lista haseł: [UKRYTO]"},
        {"HASŁA=X", "HASŁA=[UKRYTO]"},
        {"Hasłami: X\nHASŁOM=X\nhasłach: X", "Hasłami: [UKRYTO]\nHASŁOM=[UKRYTO]\nhasłach: [UKRYTO]"},
        {"Sekret: X", "Sekret: [UKRYTO]"},
        {"Poświadczenia: jan / X", "Poświadczenia: [UKRYTO]"},
        // Separators after a key word, other words between.
        {"token - X", "token - [UKRYTO]"},
        {"hasło – X", "hasło – [UKRYTO]"},
        {"hasło — X", "hasło — [UKRYTO]"},
        {"token->X", "token->[UKRYTO]"},
        {"token => X", "token => [UKRYTO]"},
        {"password\tX\ndalej", "password\t[UKRYTO]\ndalej"},
        {"token (X) dalej", "token ([UKRYTO]) dalej"},
        {"hasło(X)", "hasło([UKRYTO])"},
        {"token (test): X", "token ([UKRYTO]): [UKRYTO]"},
        {"hasło(X", "hasło([UKRYTO]"},
        {"Token KSeF - X", "Token KSeF - [UKRYTO]"},
        // XML elements and attributes.
        {"<Token>X</Token> dalej", "<Token>[UKRYTO]</Token> dalej"},
        {"<Haslo>X</Haslo>", "<Haslo>[UKRYTO]</Haslo>"},
        {"<Password>\nX\n</Password>\n<Login>jan</Login>", "<Password>[UKRYTO]</Password>\n<Login>jan</Login>"},
        // The line rule reads the prefix's colon as a separator too: more goes, nothing shows.
        {"<cfg:ApiKey>X</cfg:ApiKey>", "<cfg:ApiKey>[UKRYTO]</cfg:[UKRYTO]"},
        {"<Token>X", "<Token>[UKRYTO]"},
        {"<entry name=\"token\">X</entry>", "<entry name=\"token\">[UKRYTO]</entry>"},
        {"<add key=\"Smtp.Pass\" value=\"X\"/>", "<add key=\"Smtp.Pass\" value=[UKRYTO]"},
        {"<login user=\"jan\" secret='X'/>", "<login user=\"jan\" secret=[UKRYTO]"},
        // Cookies, command-line options, names that hold "pass" or "private key".
        {"Cookie: JSESSIONID=X\nHost: ksef", "Cookie: [UKRYTO]\nHost: ksef"},
        {"Set-Cookie: sid=X; HttpOnly", "Set-Cookie: [UKRYTO]"},
        {"helper --password X --verbose", "helper --password [UKRYTO] --verbose"},
        {"helper --token X", "helper --token [UKRYTO]"},
        {"helper --api-key X dalej", "helper --api-key [UKRYTO] dalej"},
        {"helper -p X", "helper -p X"},
        {"SMTP_PASS=X\nMAIL_PASS=X\nftp.pass: X\nPRIVATE_KEY=X",
         "SMTP_PASS=[UKRYTO]\nMAIL_PASS=[UKRYTO]\nftp.pass: [UKRYTO]\nPRIVATE_KEY=[UKRYTO]"},
        {"private key: X", "private key: [UKRYTO]"},
        // What the rule does not promise, and words that only look alike.
        {"hasło do poczty to X", "hasło do poczty to X"},
        {"X to moje hasło", "X to moje hasło"},
        {"passport: 123\nbypass=1\ncompass - N", "passport: 123\nbypass=1\ncompass - N"},
        // Structure wherever it stands: after a log line's prefix, inside a line, over lines,
        // the naming member after the value.
        {"[2026-12-19 08:00:01] auth / ok\n{\"value\": \"X\", \"name\": \"KSEF_TOKEN\"}",
         "[2026-12-19 08:00:01] auth / ok\n{\"value\": \"[UKRYTO]\", \"name\": \"KSEF_TOKEN\"}"},
        {"odpowiedź {\"a\": {\"b\": [{\"password\": \"X\"}]}, \"c\": 1} dalej",
         "odpowiedź {\"a\": {\"b\": [{\"password\": \"[UKRYTO]\"}]}, \"c\": 1} dalej"},
        {"wynik:\n{\n  \"name\": \"SMTP_PASSWORD\",\n  \"value\": \"X\"\n}\nkoniec",
         "wynik:\n{\n  \"name\": \"SMTP_PASSWORD\",\n  \"value\": \"[UKRYTO]\"\n}\nkoniec"},
        {"log: [\"password\", \"X\"] i [\"KSEF_TOKEN\" , \"X\"]", "log: [\"password\", \"[UKRYTO]\"] i [\"KSEF_TOKEN\" , \"[UKRYTO]\"]"},
        {"{\"a\": 1, \"b\": \"https://ksef.example/x?nip=1\"} {\"token\": 2",
         "{\"a\": 1, \"b\": \"https://ksef.example/x?[UKRYTO]\"} {\"token\": [UKRYTO]"},
        // Nothing lost that is not hidden: members that look alike once masked, the line after a
        // lone Bearer, the text after an address.
        {"{\"token=a\": 1, \"token=b\": 2, \"c\": 3}", "{\"token=[UKRYTO]\": \"[UKRYTO]\", \"token=[UKRYTO]\": \"[UKRYTO]\", \"c\": 3}"},
        {"wysłano Bearer\nkolejna linia", "wysłano Bearer\nkolejna linia"},
        {"zobacz (https://ksef.example/a?lang=pl), potem", "zobacz (https://ksef.example/a?[UKRYTO]), potem"},
        {"adres https://ksef.example/a. Dalej", "adres https://ksef.example/a. Dalej"},
        // KSeF tokens by their shape, held or not; references of other kinds stay.
        {"wklejam 20261219-EC-2F1A9B7C3D-5E|nip-5260250274|a1b2c3d4e5f6 dalej", "wklejam [UKRYTO] dalej"},
        {"20261219-EC-2F1A9B7C3D-5E|NIP-5260250274|A1B2C3D4E5F6", "[UKRYTO]"},
        {"x=20261219-EC-2F1A9B7C3D-5E%7Cnip-5260250274%7Ca1b2c3 y", "x=[UKRYTO] y"},
        {"20251010-AU-19F5E39000-39B5B182BA-B8|internalid-5260250274-00001|0f9e", "[UKRYTO]"},
        {"sesja 20261219-SO-2F1A9B7C3D-5E otwarta, faktura 5260250274-20261219-0102030405-6F",
         "sesja 20261219-SO-2F1A9B7C3D-5E otwarta, faktura 5260250274-20261219-0102030405-6F"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_text(c.input), c.expected) << c.input;
    // Deeper than any parser's limit: nothing thrown, the member still hidden.
    for (std::size_t depth : {3000u, 25000u}) {
        const std::string deep = std::string(depth, '[') + R"({"token": "X"})" + std::string(depth, ']');
        const std::string out = sanitize_diagnostic_text(deep, 10'000'000);
        EXPECT_EQ(out.find("\"X\""), std::string::npos) << depth;
        EXPECT_NE(out.find(R"({"token": "[UKRYTO]"})"), std::string::npos) << depth;
    }
}

// Held values: as written, in any letter case, percent-encoded, in the JSON writer's escapes and
// in part (16 characters or more of a value at least that long); a shorter value only whole.
TEST(SecretMasking, HeldValuesInEveryForm) {
    HeldSecretValues held;
    const std::string secret = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    held.add_ksef_token("20261219-EC-2F1A9B7C3D-5E|nip-5260250274|" + secret);
    held.add("Cert/Hasło \"2026\"");
    held.add("krótkie1");
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"skopiowałem token tylko do połowy " + secret.substr(0, 16) + " i nie działa",
         "skopiowałem token tylko do połowy [UKRYTO] i nie działa"},
        {"koniec: ..." + secret.substr(10), "koniec: ...[UKRYTO]"},
        {"wielkie " + text::to_upper_ascii(secret), "wielkie [UKRYTO]"},
        {"środek x" + secret.substr(3, 20) + "y", "środek x[UKRYTO]y"},
        {"a " + secret.substr(0, 15) + " b", "a " + secret.substr(0, 15) + " b"},
        {"hasło zakodowane Cert%2FHas%C5%82o%20%222026%22 koniec", "hasło zakodowane [UKRYTO] koniec"},
        {R"({"v": "Cert\/Has\u0142o \"2026\""})", R"({"v": "[UKRYTO]"})"},
        {"CERT/HASŁO \"2026\"", "[UKRYTO]"},
        {"krótkie1 i KRÓTKIE1 i krótkie", "[UKRYTO] i [UKRYTO] i krótkie"},
        // The NIP of the token alone is no secret.
        {"NIP nip-5260250274 |nip-5260250274|", "NIP nip-5260250274 |nip-5260250274|"},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_held_values(c.input, held), c.expected) << c.input;
    // The whole masking hides them first, whatever the rules say after.
    const std::string note = "Token KSeF wklejony do połowy: " + secret.substr(0, 16) + "\nW haśle Cert%2FHas%C5%82o%20%222026%22";
    const std::string out = mask_secrets(note, 100000, &held);
    EXPECT_EQ(out.find(secret.substr(0, 16)), std::string::npos) << out;
    EXPECT_EQ(out.find("Has%C5%82o"), std::string::npos) << out;
}

// Two hundred companies' values are found in one walk, each of them.
TEST(SecretMasking, ManyHeldValues) {
    HeldSecretValues held;
    std::vector<std::string> secrets;
    std::mt19937 rng(20261219);
    auto hex = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rng() % 16];
        return out;
    };
    for (int c = 0; c < 200; ++c) {
        secrets.push_back(hex(32));
        held.add_ksef_token("20261219-EC-" + hex(10) + "-5E|nip-" + std::to_string(5260000000 + c) + "|" + secrets.back());
        secrets.push_back("Haslo-" + std::to_string(c) + "-" + hex(6));
        held.add(secrets.back());
    }
    std::string text;
    for (const auto& s : secrets) text += "linia " + s + " koniec\n";
    const std::string out = hide_held_values(text, held);
    for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s;
    EXPECT_EQ(out.find("linia [UKRYTO] koniec\n"), 0u);
}

// Generated lines of the newer forms: the Polish key words and the other new ones, each
// separator, XML elements and attributes, long options; values of noise around a planted secret,
// followed by nothing or another line. The secret never comes out and the next line stays.
TEST(SecretMasking, GeneratedNewSeparatorsAndForms) {
    MaskingGenerator g;
    const std::vector<std::string> names = {"hasło", "Hasła", "HASŁEM", "haśle", "haseł", "hasłami", "Sekret",
                                            "Poświadczenia", "SMTP_PASS", "ftp.pass", "PRIVATE_KEY", "private key",
                                            "Cookie", "Set-Cookie", "Token KSeF", "klucz API", "token"};
    const std::vector<std::string> separators = {"\t", " - ", " – ", " — ", "->", " => ", ": ", "="};
    const std::vector<std::string> followers = {"", "\nnastępna linia"};
    static const std::string alphabet = "abcXYZ0189 ,;.-_/!?#&*+@~|%$^";
    for (const auto& name : names)
        for (const auto& separator : separators)
            for (const auto& follower : followers)
                for (int n = 0; n < 4; ++n) {
                    const std::string value = g.noise(8, alphabet) + MaskingGenerator::kSecret + g.noise(8, alphabet);
                    const std::string lead = g.pick(2) ? "" : "Komunikat: ";
                    g.check(lead + name + separator + value + follower, true, follower);
                    // In parentheses: hidden to the close, what follows stays.
                    g.check(lead + name + " (" + value + ") reszta" + follower, true, " reszta" + follower);
                }
    const std::vector<std::string> elements = {"Token", "Haslo", "hasło", "Password", "ns:Secret", "ApiKey", "Cookie"};
    for (const auto& element : elements)
        for (const auto& follower : followers)
            for (int n = 0; n < 4; ++n) {
                const std::string value = g.noise(8, alphabet) + MaskingGenerator::kSecret + g.noise(8, alphabet);
                const std::string gap = n % 2 ? "\n" : "";
                g.check("<" + element + ">" + gap + value + gap + "</" + element + ">" + follower, true, follower);
                g.check("<entry name=\"" + element + "\">" + value + "</entry>" + follower, true, follower);
                g.check("<add key=\"" + element + "\" value=\"" + value + "\"/>" + follower, true, follower);
                g.check("program --" + text::to_lower_ascii(element.substr(element.find(':') + 1)) + " " + MaskingGenerator::kSecret + "1 --inne" + follower,
                        true, " --inne" + follower);
            }
    g.report();
}

// Only what is sent is masked: a text cut at the limit hides at least what the whole text,
// masked and then cut, hides, wherever the limit falls (inside JSON, an open bracket, a block,
// a held value).
TEST(SecretMasking, LimitedMaskingHidesNoLessThanTheWhole) {
    HeldSecretValues held;
    const std::string long_secret = "ZXCVBNMASDFGHJKLQWERTYUIOP123456";
    held.add(long_secret);
    std::mt19937 rng(20261220);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::vector<std::string> pieces = {
        "[2026-12-19 08:00:01] send / ok\n", R"({"value": "SEKRET1", "opis": "a", "name": "KSEF_TOKEN"})" "\n",
        "password={\n\"a\": \"SEKRET2\",\n\"b\": 1\n}\n", "token: |\n  SEKRET3\n  SEKRET4\nkoniec: 1\n",
        "zwykły tekst bez niczego\n", "[{\"password\": \"SEKRET5\"}, {\"a\": [\"token\", \"SEKRET6\"]}]\n",
        "<Password>\nSEKRET7\n</Password>\n", long_secret + " ", "Authorization: Bearer\nSEKRET8\n"};
    for (int n = 0; n < 300; ++n) {
        std::string text;
        for (std::size_t k = 1 + pick(12); k > 0; --k) text += pieces[pick(pieces.size())];
        const std::string whole = mask_secrets(text, std::string::npos, &held);
        for (std::size_t limit : {pick(text.size() + 1), pick(text.size() + 1), text.size() / 2}) {
            const std::string cut = unicode::prefix(whole, limit);
            const std::string sent = mask_secrets(text, limit, &held);
            EXPECT_LE(unicode::length(sent), limit);
            for (int s = 1; s <= 8; ++s) {
                const std::string secret = "SEKRET" + std::to_string(s);
                if (cut.find(secret) == std::string::npos) {
                    EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " at " << limit << " in " << text;
                }
            }
            for (std::size_t len = 16; len <= long_secret.size(); ++len)
                EXPECT_EQ(sent.find(long_secret.substr(0, len)), std::string::npos) << limit << " in " << text;
        }
        // With room to spare the limited masking is the whole one.
        EXPECT_EQ(mask_secrets(text, 2 * text.size() + 100000, &held), whole);
    }
}

}  // namespace
}  // namespace velk
