/*
 * Checks which bytes a signed release stands for and that the program accepts those bytes alone.
 * The first tests pin the JSON reader and canonical writer, because a signature holds only when
 * both sides produce the same text. The envelope tests then sign release() with the test key,
 * change a copy in one respect and expect a plain true or false from verify_envelope. A stored
 * envelope signed elsewhere ties the two halves together, and the last test searches the built
 * host program for the test key.
 */
#include "app/updates/signed_envelope.hpp"
#include "app/updates/trusted_keys.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velk {
namespace {

TEST(CanonicalJson, PublishedVectorsByteForByte) {
    const Record cases = json::parse_exact(test::read_text(test::source_dir() / "tests/fixtures/canonical_json_vectors.json"));
    // A fixture cut short would let the loop pass with little or nothing compared.
    ASSERT_GT(cases.size(), 30u);
    for (const auto& c : cases) {
        const std::string what = c["what"].get<std::string>();
        const std::string input = c["input"].get<std::string>();
        // A null expectation means the input must be refused. Reader and writer both sit inside
        // the try, so either may refuse, but an exception that is not a ValueError escapes and
        // fails the test.
        if (c["canonical"].is_null()) {
            bool refused = false;
            try {
                json::canonical_text(json::parse_exact(input));
            } catch (const ValueError&) {
                refused = true;
            }
            EXPECT_TRUE(refused) << what;
        } else {
            EXPECT_EQ(json::canonical_text(json::parse_exact(input)), c["canonical"].get<std::string>()) << what;
        }
    }
}

TEST(CanonicalJson, DoublesOwnValuesAndBigIntegersWrittenBack) {
    // Values built in code, not read: NaN and broken UTF-8 have no canonical form.
    EXPECT_THROW(json::canonical_text(Record{{"n", std::nan("")}}), json::CanonicalJsonError);
    EXPECT_THROW(json::canonical_text(Record{{"t", std::string("\xC5")}}), json::CanonicalJsonError);
    // 1e-4 stays in plain notation while 1.5e-5 switches to an exponent of at least two digits. A
    // signer that wrote 1.5e-5 instead of 1.5e-05 would sign different bytes.
    for (auto [value, text] : std::vector<std::pair<double, std::string>>{
             {1e-4, "0.0001"}, {1.5e-5, "1.5e-05"}, {123456.789, "123456.789"}, {-2.5e20, "-2.5e+20"}, {1e22, "1e+22"}})
        EXPECT_EQ(json::canonical_text(Record(value)), text);
    // Big integers survive a compact write (the form of files and upload bodies).
    const Record big = json::parse_exact(R"({"b": 123456789012345678901234567890, "a": [1.0, -7]})");
    // Thirty digits do not fit 64 bits, and a double would lose the low ones. The compact form
    // also keeps the members as read, b before a, where the canonical form sorts them, and 1.0
    // keeps its fraction.
    EXPECT_TRUE(json::is_big_integer(big["b"]));
    EXPECT_EQ(json::compact_text(big), R"({"b":123456789012345678901234567890,"a":[1.0,-7]})");
}

TEST(CanonicalJson, NestingIsBoundedNeverACrash) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(json::parse_exact(deep), ValueError);
    // The bound is inclusive: 64 open arrays are read and the 65th is refused.
    EXPECT_NO_THROW(json::parse_exact(std::string(64, '[') + std::string(64, ']')));
    EXPECT_THROW(json::parse_exact(std::string(65, '[') + std::string(65, ']')), ValueError);
    // A value built deeper than the bound in code is refused by the writer.
    Record v = Record::array();
    // Starts from one empty array and wraps it 70 times, which gives 71 levels.
    for (int i = 0; i < 70; ++i) v = Record::array({v});
    EXPECT_THROW(json::canonical_text(v), json::CanonicalJsonError);
}

TEST(CanonicalJson, ReceivedBytesInUtf16AndUtf32) {
    const std::string text = R"({"a":"ż"})";
    EXPECT_EQ(json::decode_json_bytes("\xEF\xBB\xBF" + text), text);
    // UTF-16LE with its mark and UTF-32BE without one.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : std::u16string(u"{\"a\":\"ż\"}")) {
        // Low byte first: ż is U+017C and goes out as 7C 01.
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    EXPECT_EQ(json::decode_json_bytes(utf16), text);
    std::string utf32;
    for (char32_t c : std::u32string(U"{\"a\":\"ż\"}")) {
        // Every character here lies below U+10000, so the two high bytes are zero and ż becomes 00
        // 00 01 7C. Without a mark, the decoder has to tell the encoding from where the zero bytes
        // fall.
        utf32 += '\0';
        utf32 += '\0';
        utf32 += static_cast<char>(c >> 8);
        utf32 += static_cast<char>(c & 0xFF);
    }
    EXPECT_EQ(json::decode_json_bytes(utf32), text);
}

TEST(Ed25519, Rfc8032FirstTestVector) {
    const auto pub = crypto::base64_decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    const auto sig = crypto::base64_decode(
        "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
    EXPECT_TRUE(crypto::ed25519_verify(pub, "", sig));
    // A different message, a 31-byte key and a 63-byte signature must each give false rather than
    // an exception or a read past the end.
    EXPECT_FALSE(crypto::ed25519_verify(pub, "x", sig));
    EXPECT_FALSE(crypto::ed25519_verify(crypto::Bytes(pub.begin(), pub.end() - 1), "", sig));
    EXPECT_FALSE(crypto::ed25519_verify(pub, "", crypto::Bytes(sig.begin(), sig.end() - 1)));
}

// The test key is the only entry of the tests' table.
TEST(SignedEnvelope, TestKeyTableHoldsTheBuildTimeKey) {
    ASSERT_EQ(TRUSTED_PUBLIC_KEYS.size(), 1u);
    EXPECT_EQ(TRUSTED_PUBLIC_KEYS[0].key_id, test::test_key_id());
    EXPECT_EQ(TRUSTED_PUBLIC_KEYS[0].key_id.size(), 16u);
    // 32 key bytes take 44 characters in base64, padding included.
    EXPECT_EQ(TRUSTED_PUBLIC_KEYS[0].public_key.size(), 44u);
}

// Holds the values whose spelling is easiest to lose: an integer, a fraction, a 30-digit integer,
// Polish letters and a control character. It is read with parse_exact so that the long integer
// keeps its digits.
Record release() {
    return json::parse_exact(R"({"product":"VELK_KSeF","version":"2.0.45","size":1048576,"ratio":0.5,
        "big":123456789012345678901234567890,"name":"Zażółć","ctl":"a\u001fb"})");
}

TEST(SignedEnvelope, EdgeCases) {
    const Record good = test::sign_envelope(release());
    // The false results below prove something only if the untouched envelope passes.
    ASSERT_TRUE(verify_envelope(good));

    // The received text may order members, space and spell numbers differently.
    std::string key_id(test::test_key_id());
    const std::string sig = good["public_signature"]["value"].get<std::string>();
    const std::string reordered = R"({"public_signature":{"value":")" + sig + R"(","key_id":")" + key_id +
                                  R"(","algorithm":"Ed25519"},"payload":{"ctl":"a\u001fb","name":"Za\u017c\u00f3\u0142\u0107",
        "big":123456789012345678901234567890,"ratio":0.50,"size":1048576,"version":"2.0.45","product":"VELK_KSeF"}})";
    EXPECT_TRUE(verify_envelope(json::parse_exact(reordered)));

    struct Case {
        const char* what;
        std::function<void(Record&)> change;
        bool expected;
    };
    // Extra members pass because the signed message covers the algorithm, the key id and the
    // payload. Within the payload even 1048576 against 1048576.0 counts as a change. The signature
    // text must be strict base64: 64 bytes make 88 characters with two padding signs, so cutting
    // to 86 removes just the padding. The url-safe case adds an exclamation mark when the
    // signature has no character to swap, so that its text still changes.
    const std::vector<Case> cases = {
        {"extra members are not signed", [](Record& e) { e["x"] = 1; e["public_signature"]["note"] = "n"; }, true},
        {"integer written as double", [](Record& e) { e["payload"]["size"] = 1048576.0; }, false},
        {"one value changed", [](Record& e) { e["payload"]["version"] = "2.0.46"; }, false},
        {"big integer changed", [](Record& e) { e["payload"]["big"] = json::big_integer("123456789012345678901234567891"); }, false},
        {"key id upper case", [](Record& e) { auto& k = e["public_signature"]["key_id"]; std::string s = k; for (auto& c : s) c = static_cast<char>(std::toupper(c)); k = s; }, false},
        {"unknown key id", [](Record& e) { e["public_signature"]["key_id"] = "0123456789abcdef"; }, false},
        {"signature without padding", [](Record& e) { auto& v = e["public_signature"]["value"]; std::string s = v; v = s.substr(0, 86); }, false},
        {"line break inside", [](Record& e) { auto& v = e["public_signature"]["value"]; std::string s = v; v = s.substr(0, 40) + "\n" + s.substr(40); }, false},
        {"space inside", [](Record& e) { auto& v = e["public_signature"]["value"]; std::string s = v; v = s.substr(0, 40) + " " + s.substr(40); }, false},
        {"url-safe alphabet", [](Record& e) { auto& v = e["public_signature"]["value"]; std::string s = v; for (auto& c : s) { if (c == '+') c = '-'; if (c == '/') c = '_'; } v = s + (s.find_first_of("-_") == std::string::npos ? "!" : ""); }, false},
        {"63-byte signature", [](Record& e) { auto b = crypto::base64_decode(e["public_signature"]["value"].get<std::string>()); b.pop_back(); e["public_signature"]["value"] = crypto::base64_encode(b); }, false},
        {"non-ASCII signature text", [](Record& e) { e["public_signature"]["value"] = "ż"; }, false},
        {"value not a text", [](Record& e) { e["public_signature"]["value"] = 5; }, false},
        {"value missing", [](Record& e) { e["public_signature"].erase("value"); }, false},
        {"algorithm ed25519", [](Record& e) { e["public_signature"]["algorithm"] = "ed25519"; }, false},
        {"algorithm Ed448", [](Record& e) { e["public_signature"]["algorithm"] = "Ed448"; }, false},
        {"algorithm missing", [](Record& e) { e["public_signature"].erase("algorithm"); }, false},
        {"payload an array", [](Record& e) { e["payload"] = Record::array(); }, false},
        {"payload a text", [](Record& e) { e["payload"] = "x"; }, false},
        {"payload null", [](Record& e) { e["payload"] = nullptr; }, false},
        {"payload missing", [](Record& e) { e.erase("payload"); }, false},
        {"signature record not an object", [](Record& e) { e["public_signature"] = "sig"; }, false},
        {"payload holding NaN", [](Record& e) { e["payload"]["ratio"] = std::nan(""); }, false},
        {"payload holding broken UTF-8", [](Record& e) { e["payload"]["name"] = std::string("\xED\xA0\x80"); }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change cannot hide the effect of the next.
        Record e = good;
        c.change(e);
        EXPECT_EQ(verify_envelope(e), c.expected) << c.what;
    }
    EXPECT_FALSE(verify_envelope(Record::array({good})));
    EXPECT_FALSE(verify_envelope(Record(nullptr)));

    // An empty payload with a valid signature is accepted; a deep one is refused, not a crash.
    EXPECT_TRUE(verify_envelope(test::sign_envelope(Record::object())));
    Record deep = Record::object();
    // 200 levels exceed what the canonical writer takes, so this payload has no text to sign and
    // is put into an envelope signed earlier.
    for (int i = 0; i < 200; ++i) deep = Record{{"a", deep}};
    Record deep_envelope = good;
    deep_envelope["payload"] = deep;
    EXPECT_FALSE(verify_envelope(deep_envelope));
}

TEST(SignedEnvelope, SignedTextIsTheCanonicalMessage) {
    // The tag is part of the agreement with the signing side: its bytes, written out.
    const std::string tag("VELK-KSEF-SIGNED-PAYLOAD\0", 25);
    EXPECT_EQ(std::string(SIGNATURE_DOMAIN_TAG), tag);
    const Record payload = json::parse_exact(R"({"t":"a\u001fb","n":"ą","i":123456789012345678901234567890})");
    // The key id and the algorithm are signed together with the payload, so neither can be swapped
    // afterwards. Members come out sorted (i, n, t), the control character is escaped and ą stays
    // as UTF-8.
    EXPECT_EQ(signed_message("0123456789abcdef", payload),
              tag + "{\"algorithm\":\"Ed25519\",\"key_id\":\"0123456789abcdef\",\"payload\":"
                    "{\"i\":123456789012345678901234567890,\"n\":\"ą\",\"t\":\"a\\u001fb\"}}");

    // An envelope signed once, outside the program, over the tag and the canonical text: the bytes
    // the program builds from the envelope as received are the bytes that were signed.
    const Record fixture = json::parse_exact(test::read_text(test::source_dir() / "tests/fixtures/signed_envelope.json"));
    const Record& envelope = fixture["envelope"];
    const std::string key_id = envelope["public_signature"]["key_id"].get<std::string>();
    const std::string message = signed_message(key_id, envelope["payload"]);
    EXPECT_EQ(message, tag + fixture["canonical"].get<std::string>());
    const crypto::Bytes key = crypto::base64_decode(fixture["public_key"].get<std::string>());
    const crypto::Bytes signature = crypto::base64_decode(envelope["public_signature"]["value"].get<std::string>());
    EXPECT_TRUE(crypto::ed25519_verify(key, message, signature));
    Record changed = envelope["payload"];
    changed["version"] = "2.0.46";
    EXPECT_FALSE(crypto::ed25519_verify(key, signed_message(key_id, changed), signature));
}

// The program links the maker's table, never the tests' key.
TEST(SignedEnvelope, ProgramDoesNotCarryTheTestKey) {
    // The HTTP host is always built and links the same key table as the desktop.
    const auto program = test::binary_dir() / "velk_ksef_api";
    // Without the file, the two searches below would have nothing real to look through.
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    const std::string bytes = test::read_text(program);
    EXPECT_EQ(bytes.find(std::string(test::test_public_key_base64())), std::string::npos);
    EXPECT_EQ(bytes.find(std::string(test::test_key_id())), std::string::npos);
}

}  // namespace
}  // namespace velk
