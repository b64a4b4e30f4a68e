/*
 * Runs a KsefClient against the fake KSeF and checks both sides of the talk: what the client
 * returns or leaves on disk, and what the fake logged or decrypted. Calls build on one another:
 * the saved public-key files are needed to encrypt the token and the session key, the login yields
 * the access token, and opening a session stores a key file that later sends read. The first group
 * of tests follows this road and its normal refusals. The second feeds the client scripted odd
 * answers, hostile folder names, over-long tokens and a half-written key file.
 */
#include "app/ksef/ksef_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "common/crypto_cipher.hpp"
#include "common/fs.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/error_message.hpp"
#include "support/ksef_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;
using test::FakeKsef;
using test::ScriptedResponse;
using test::StatusStep;

using test::message_of;
// Both values come from the shared test world, so the settings the client reads and the identity
// the fake knows agree.
constexpr const char* kNip = test::kWorldNip;
constexpr const char* kToken = test::kWorldToken;

// The shared fake KSeF world, with the token login spelled out.
struct World : test::KsefWorld {

    // Login, status, redeem: the access token.
    std::string login(KsefClient& client) {
        Record auth = client.authenticate_with_ksef_token();
        const Record& answer = auth["auth_response"];
        std::string auth_token = answer["authenticationToken"]["token"];
        Record status = client.get_auth_status(answer["referenceNumber"], auth_token);
        // Asks for the status once, so the fake must finish the login on the first poll; after
        // set_auth_pending_polls(1) this would see 100. EXPECT is used because ASSERT needs a
        // function that returns void.
        EXPECT_EQ(status["status"]["code"], 200);
        Record tokens = client.redeem_access_token(auth_token);
        return tokens["accessToken"]["token"];
    }
};

// ------------------------------------------------------------------ the whole road

TEST(KsefClientRoad, LoginSessionSendStatusUpoClose) {
    World w;
    // One pending poll makes the first login status 100 and the second 200, which the two calls
    // further down rely on.
    w.fake.set_auth_pending_polls(1);
    w.fake.set_invoice_status_script({StatusStep{150}, StatusStep{200}});
    KsefClient client;
    EXPECT_EQ(client.base_url(), w.fake.base_url());

    Record saved = client.save_first_public_key_certificate();
    // ASSERT stops the test here, because the next lines index both entries. Entry 0 is the token
    // key and entry 1 the key for session encryption.
    ASSERT_EQ(saved["saved"].size(), 2u);
    EXPECT_EQ(saved["saved"][0]["publicKeyId"], w.fake.token_public_key_id());
    EXPECT_EQ(saved["saved"][1]["publicKeyId"], w.fake.symmetric_public_key_id());

    Record auth = client.authenticate_with_ksef_token();
    EXPECT_TRUE(auth["auth_request_preview"]["publicKeyIdUsed"]);
    // A 256-byte RSA block in Base64 takes 86 groups of 4 characters, hence 344.
    EXPECT_EQ(auth["auth_request_preview"]["encryptedTokenLength"], 344);
    // The challenge handed back to the caller must be the same one the client sent on with the
    // encrypted token.
    EXPECT_EQ(auth["challenge"]["challenge"], w.fake.requests_to("POST", "/auth/ksef-token")[0].json()["challenge"]);
    std::string ref = auth["auth_response"]["referenceNumber"];
    std::string auth_token = auth["auth_response"]["authenticationToken"]["token"];
    // The order of these two calls matters: a poll uses up the pending step, so the same request
    // gives 100 first and 200 next.
    EXPECT_EQ(client.get_auth_status(ref, auth_token)["status"]["code"], 100);
    EXPECT_EQ(client.get_auth_status(ref, auth_token)["status"]["code"], 200);
    Record tokens = client.redeem_access_token(auth_token);
    std::string access = tokens["accessToken"]["token"];
    Record refreshed = client.refresh_access_token(tokens["refreshToken"]["token"]);
    EXPECT_FALSE(text_of(refreshed["accessToken"], "token").empty());

    Record opened = client.open_online_session(access);
    EXPECT_TRUE(opened["publicKeyIdUsed"]);
    std::string session = opened["session"]["referenceNumber"];
    // Opening the session writes its encryption data to this file; the sends below get only the
    // session reference and find the key through it.
    EXPECT_TRUE(stdfs::exists(opened["crypto_saved"].get<std::string>()));
    auto open_req = w.fake.requests_to("POST", "/sessions/online")[0];
    EXPECT_EQ(open_req.header("authorization"), "Bearer " + access);
    EXPECT_EQ(open_req.header("x-error-format"), "problem-details");
    EXPECT_EQ(to_compact(open_req.json()["formCode"]),
              "{\"systemCode\": \"FA (3)\", \"schemaVersion\": \"1-0E\", \"value\": \"FA\"}");
    // The RSA result has the size of the key modulus, 256 bytes, however short the wrapped session
    // key is.
    EXPECT_EQ(crypto::base64_decode(open_req.json()["encryption"]["encryptedSymmetricKey"].get<std::string>()).size(), 256u);
    EXPECT_EQ(client.get_session_status(access, session)["status"]["code"], 100);

    // The fake decrypts each invoice and checks both hashes and sizes.
    test::TempDir dir;
    // Block padding adds at least one byte, up to a multiple of 16: 0 becomes 16, 1000 (62 blocks
    // and 8 bytes) becomes 1008, and 1024, already a multiple, gains a whole block and becomes
    // 1040.
    struct Case {
        size_t size;
        size_t encrypted;
    } cases[] = {{0, 16}, {1000, 1008}, {1024, 1040}};
    std::vector<std::string> invoice_refs;
    for (const auto& c : cases) {
        std::string content(c.size, 'x');
        // Text that changes along its length makes lost or swapped blocks show up in the hash,
        // which one repeated letter would partly hide.
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
        stdfs::path file = dir / ("inv_" + std::to_string(c.size) + ".xml");
        test::write_text(file, content);
        // The last argument is true just for the 1000-byte invoice, so the loop sees offlineMode
        // both set and unset.
        Record sent = client.send_invoice_xml(access, session, file.string(), c.size == 1000);
        EXPECT_EQ(sent["invoiceSize"], c.size);
        EXPECT_EQ(sent["encryptedInvoiceSize"], c.encrypted);
        EXPECT_EQ(sent["invoice_file"], file.string());
        invoice_refs.push_back(sent["send_response"]["referenceNumber"]);
        // The session is not closed yet, so the last POST below it is the invoice just sent.
        Record body = w.fake.requests_to("POST", "/sessions/online/*").back().json();
        EXPECT_EQ(body["offlineMode"], c.size == 1000);
        // The hash covers the plain XML, not the encrypted bytes.
        EXPECT_EQ(body["invoiceHash"], crypto::base64_encode(crypto::sha256(content)));
    }
    // The fake keeps invoices in the order they came, so index i here pairs with cases[i].
    auto received = w.fake.invoices();
    ASSERT_EQ(received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(received[i].decrypted);
        EXPECT_EQ(received[i].xml.size(), cases[i].size);
    }
    EXPECT_EQ(w.fake.requests_to("POST", "/sessions/online/*")[0].json()["invoiceHash"],
              "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");  // SHA-256 of empty input

    // Status: 150, then 200 with a KSeF number of KSeF's format.
    EXPECT_EQ(client.get_invoice_status(access, session, invoice_refs[1])["status"]["code"], 150);
    Record done = client.get_invoice_status(access, session, invoice_refs[1]);
    // The KSeF number is read just after this check; an answer still in progress would make the
    // following steps meaningless.
    ASSERT_EQ(done["status"]["code"], 200);
    std::string ksef_number = done["ksefNumber"];
    EXPECT_TRUE(FakeKsef::valid_ksef_number(ksef_number)) << ksef_number;

    // The last argument names the branch folder under which the receipt is filed.
    Record upo = client.get_invoice_upo(access, session, invoice_refs[1], "h32");
    stdfs::path upo_path = upo["saved_to"].get<std::string>();
    EXPECT_EQ(upo_path.parent_path().filename(), "h32");
    EXPECT_EQ(upo_path.filename(), "upo_" + session + "_" + invoice_refs[1] + ".xml");
    EXPECT_EQ(upo["content_type"], "application/xml");
    EXPECT_NE(upo["upo"].get<std::string>().find(ksef_number), std::string::npos);
    // The reported size is compared with the bytes on disk, so a receipt cut short while saving
    // would fail here.
    EXPECT_EQ(upo["size"], test::read_text(upo_path).size());

    // An empty branch falls back to the folder "nierozpoznany". The file name carries the KSeF
    // number instead of the invoice reference, so it differs from the one saved above.
    Record by_number = client.get_invoice_upo_by_ksef_number(access, session, ksef_number, "");
    EXPECT_EQ(stdfs::path(by_number["saved_to"].get<std::string>()).parent_path().filename(), "nierozpoznany");
    EXPECT_EQ(stdfs::path(by_number["saved_to"].get<std::string>()).filename(),
              "upo_" + session + "_" + ksef_number + ".xml");

    Record download = client.download_invoice_by_ksef_number(access, ksef_number);
    // The content is held as a binary value, not a string, so get<std::string>() would not work on
    // it.
    auto content = download["content"].get_binary();
    EXPECT_EQ(content.size(), 1000u);
    EXPECT_EQ(download["size"], 1000u);
    EXPECT_EQ(download["content_type"], "application/xml");

    Record closed = client.close_online_session(access, session);
    // Compared as text, so the names, their order and the absence of further fields are all fixed.
    EXPECT_EQ(to_compact(closed), "{\"status\": \"closed\", \"sessionReferenceNumber\": \"" + session + "\"}");
    EXPECT_EQ(client.get_session_status(access, session)["status"]["code"], 170);
}

TEST(KsefClientRoad, TokenMustMatchTheChallengeAndTheRightKeys) {
    World w;
    KsefClient client;
    client.save_first_public_key_certificate();

    // A token the fake does not know ends the authentication with 450.
    settings().set("ksef_token", std::string("wrong-token"));
    // A wrong token does not make this call throw: a reference and an authentication token still
    // come back, and the refusal shows up in the status.
    Record auth = client.authenticate_with_ksef_token();
    Record status = client.get_auth_status(auth["auth_response"]["referenceNumber"],
                                           auth["auth_response"]["authenticationToken"]["token"]);
    EXPECT_EQ(status["status"]["code"], 450);

    // The session key wrapped with the token certificate is refused as KSeF refuses it.
    settings().set("ksef_token", std::string(kToken));
    // The same client object now logs in with the corrected token, so settings changed after its
    // construction take effect.
    std::string access = w.login(client);
    // Points the session-key path at the token certificate: a readable key, but not the one KSeF
    // expects for this purpose.
    settings().set("ksef_symmetric_public_key_path", settings().text("ksef_public_key_path"));
    std::string msg = message_of([&] { client.open_online_session(access); });
    // rfind with position 0 looks at the very start of the text, so this is a "begins with" check.
    EXPECT_EQ(msg.rfind("KSeF API error 400: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("21470"), std::string::npos) << msg;
    // A session that was not opened must leave no key file behind.
    EXPECT_TRUE(stdfs::is_empty(client.sessions_dir()));
}

TEST(KsefClientRoad, SessionKeyFoundBySecondClientAndRefusedWhenReplaced) {
    World w;
    KsefClient first;
    first.save_first_public_key_certificate();
    std::string access = w.login(first);
    std::string session = first.open_online_session(access)["session"]["referenceNumber"];

    test::TempDir dir;
    test::write_text(dir / "a.xml", "<Faktura/>");
    // The second client has never logged in or opened anything; it shares just the folder on disk
    // with the first.
    KsefClient second;
    EXPECT_EQ(second.sessions_dir(), first.sessions_dir());
    Record sent = second.send_invoice_xml(access, session, (dir / "a.xml").string());
    // The fake could read the text only if the second client encrypted with the key the first one
    // had registered.
    EXPECT_EQ(w.fake.invoices().at(0).xml, "<Faktura/>");
    auto key = w.fake.session_key(session);
    // The key may be absent, and the lines below dereference it, so the test must stop here if it
    // is.
    ASSERT_TRUE(key);
    auto stored = second._load_session_crypto(session);
    EXPECT_EQ(stored.key, key->first);
    EXPECT_EQ(stored.iv, key->second);

    // The key file holds neither value in plain Base64.
    std::string file_text = test::read_text(second._session_crypto_path(session));
    EXPECT_EQ(file_text.find(crypto::base64_encode(key->first)), std::string::npos);
    EXPECT_NE(file_text.back(), '\n');

    // A replaced file (key of another length) is refused with the missing-data message; no request.
    Record doc = parse_json(file_text);
    // Sixteen random bytes are valid Base64 and valid JSON, so the length is what must give the
    // file away.
    doc["keyB64"] = crypto::base64_encode(crypto::random_bytes(16));
    fs::write_file_atomic(second._session_crypto_path(session), doc.dump(2));
    // Counted before the call so that equality afterwards proves the check comes ahead of any
    // network traffic.
    size_t before = w.fake.requests().size();
    std::string msg = message_of([&] { second.send_invoice_xml(access, session, (dir / "a.xml").string()); });
    EXPECT_EQ(msg, "Brak lokalnych danych szyfrowania dla sesji " + session +
                       ". Otwórz sesję przez /ksef/sessions/online/open w tej samej instalacji.");
    EXPECT_EQ(w.fake.requests().size(), before);

    // The plain form still reads.
    doc["keyB64"] = crypto::base64_encode(key->first);
    doc["ivB64"] = crypto::base64_encode(key->second);
    fs::write_file_atomic(second._session_crypto_path(session), doc.dump(2));
    EXPECT_EQ(second._load_session_crypto(session).key, key->first);

    // A missing file gives the same message as an unusable one, since the user's remedy is the
    // same.
    stdfs::remove(second._session_crypto_path(session));
    EXPECT_NE(message_of([&] { second.send_invoice_xml(access, session, (dir / "a.xml").string()); })
                  .find("Brak lokalnych danych szyfrowania dla sesji"),
              std::string::npos);
}

TEST(KsefClientRoad, StatusScriptsDuplicatesAndRejections) {
    World w;
    // The rule picks invoices by a marker in their text, so the two invoices of one session can
    // end differently. A single step means the first poll already gives the final status.
    w.fake.add_invoice_status_rule("DUP", {StatusStep{440}});
    w.fake.add_invoice_status_rule("BAD", {StatusStep{450, "", {"Błąd semantyki"}}});
    KsefClient client;
    client.save_first_public_key_certificate();
    std::string access = w.login(client);
    std::string session = client.open_online_session(access)["session"]["referenceNumber"];
    test::TempDir dir;
    test::write_text(dir / "dup.xml", "<Faktura>DUP</Faktura>");
    test::write_text(dir / "bad.xml", "<Faktura>BAD</Faktura>");
    std::string dup = client.send_invoice_xml(access, session, (dir / "dup.xml").string())["send_response"]["referenceNumber"];
    std::string bad = client.send_invoice_xml(access, session, (dir / "bad.xml").string())["send_response"]["referenceNumber"];
    Record d = client.get_invoice_status(access, session, dup);
    EXPECT_EQ(d["status"]["code"], 440);
    // For a duplicate the extensions name the invoice accepted earlier, by its KSeF number and its
    // session.
    EXPECT_TRUE(FakeKsef::valid_ksef_number(d["status"]["extensions"]["originalKsefNumber"]));
    EXPECT_FALSE(text_of(d["status"]["extensions"], "originalSessionReferenceNumber").empty());
    Record b = client.get_invoice_status(access, session, bad);
    EXPECT_EQ(b["status"]["code"], 450);
    EXPECT_EQ(b["status"]["details"][0], "Błąd semantyki");
    // No UPO for a rejected invoice.
    EXPECT_EQ(message_of([&] { client.get_invoice_upo(access, session, bad); }).rfind("KSeF API error 404: ", 0), 0u);
}

TEST(KsefClientRoad, MetadataQueryPagesWithKsefParameters) {
    World w;
    // Twelve invoices against a page size of 10 give one full page and a rest of 2.
    for (int i = 0; i < 12; ++i) w.fake.add_invoice("<Faktura><P_2>FV/" + std::to_string(i) + "</P_2></Faktura>", {}, kNip);
    KsefClient client;
    client.save_first_public_key_certificate();
    std::string access = w.login(client);
    Record payload{{"subjectType", "Subject1"}, {"dateRange", {{"dateType", "Invoicing"}, {"from", "2025-01-01T00:00:00Z"}}}};
    Record first = client.query_invoice_metadata(access, payload, {.page_offset = 0, .page_size = 10, .sort_order = "Asc"});
    EXPECT_EQ(first["invoices"].size(), 10u);
    EXPECT_TRUE(first["hasMore"]);
    // The offset counts pages, not invoices: page 1 holds the last 2 of 12, whereas skipping a
    // single invoice would have left 10 on the page.
    Record second = client.query_invoice_metadata(access, payload, {.page_offset = 1, .page_size = 10});
    EXPECT_EQ(second["invoices"].size(), 2u);
    EXPECT_FALSE(second["hasMore"]);
    auto logged = w.fake.requests_to("POST", "/invoices/query/metadata");
    // Paging travels in the query string, while the body stays exactly the caller's payload.
    EXPECT_EQ(logged[0].query, "pageOffset=0&pageSize=10&sortOrder=Asc");
    EXPECT_EQ(logged[0].json(), payload);

    // No paging: no query string, the payload as given.
    client.query_invoice_metadata(access, Record::object());
    logged = w.fake.requests_to("POST", "/invoices/query/metadata");
    EXPECT_EQ(logged.back().query, "");
    EXPECT_EQ(logged.back().body, "{}");

    Record dl = client.download_invoice_by_ksef_number(access, first["invoices"][0]["ksefNumber"]);
    auto bytes = dl["content"].get_binary();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<Faktura><P_2>FV/0</P_2></Faktura>");
}

// ------------------------------------------------------------------ mended faults

TEST(KsefClientMends, UpoAndDownloadRefuseEmptyAndRedirectAnswers) {
    World w;
    KsefClient client;
    client.save_first_public_key_certificate();
    std::string access = w.login(client);
    stdfs::path upo_root = company_paths(w.company)["upo"].get<std::string>();
    // The 302 case has a body on purpose, so it must be refused for its status and not for being
    // empty. The two others have no body, under a 200 and a 204.
    struct Case {
        int status;
        std::string body;
        std::string expect;
    } cases[] = {{200, "", "pustą odpowiedź (HTTP 200)"},
                 {302, "<x/>", "przekierowanie (HTTP 302)"},
                 {204, "", "pustą odpowiedź (HTTP 204)"}};
    for (const auto& c : cases) {
        // The scripted answer is put in place right before the call it is meant for, first for the
        // receipt and then for the download.
        w.fake.script({.path = "/sessions/*", .status = c.status, .body = c.body, .content_type = "application/xml"});
        std::string msg = message_of([&] { client.get_invoice_upo(access, "S-1", "I-1"); });
        EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
        w.fake.script({.path = "/invoices/ksef/*", .status = c.status, .body = c.body, .content_type = "application/xml"});
        msg = message_of([&] { client.download_invoice_by_ksef_number(access, "X"); });
        EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    }
    // No branch was given, so a saved receipt would have gone into this folder; its absence shows
    // that refused answers leave nothing on disk.
    EXPECT_FALSE(stdfs::exists(upo_root / "nierozpoznany"));
}

TEST(KsefClientMends, UpoBranchValueCannotLeaveTheUpoFolder) {
    World w;
    KsefClient client;
    client.save_first_public_key_certificate();
    std::string access = w.login(client);
    stdfs::path upo_root = company_paths(w.company)["upo"].get<std::string>();
    // The branch is reduced to one folder name: "../../evil" leaves "evil" and "/abs" leaves
    // "abs". From ".." nothing is left, so it ends in the same fallback as an empty branch.
    struct Case {
        std::string branch, folder;
    } cases[] = {{"../../evil", "evil"}, {"/abs", "abs"}, {"..", "nierozpoznany"}, {"h32", "h32"}, {"", "nierozpoznany"}};
    for (const auto& c : cases) {
        w.fake.script({.path = "/sessions/*", .status = 200, .body = "<Potwierdzenie/>", .content_type = "application/xml"});
        Record r = client.get_invoice_upo(access, "S/1", "I.1", c.branch);
        stdfs::path saved = r["saved_to"].get<std::string>();
        EXPECT_EQ(saved.parent_path(), upo_root / c.folder) << c.branch;
        // The references are cleaned as well: "S/1" becomes "S1" and "I.1" becomes "I1", so a
        // slash in them cannot add a folder level.
        EXPECT_EQ(saved.filename(), "upo_S1_I1.xml");
    }
}

TEST(KsefClientMends, ATokenTooLongForKsefKeyIsSaidInPolishAndNothingIsSent) {
    World w;
    KsefClient client;
    client.save_first_public_key_certificate();
    const crypto::Key key = client._load_public_key();
    // OAEP with SHA-256 takes 2 * 32 + 2 bytes of the block, so a 256-byte key leaves 190 bytes
    // for token, separator and time stamp, and 176 for the token alone.
    const std::size_t room = crypto::rsa_oaep_sha256_capacity(key);
    // The sizes are unsigned, so a smaller room would wrap round in room - 14.
    ASSERT_GT(room, 14u);
    const auto too_long = [](std::size_t characters) {
        return "Token KSeF jest za długi (" + std::to_string(characters) +
               " znaków), by mógł być tokenem KSeF — sprawdź, czy nie został wklejony dwa razy.";
    };
    // With a 13-digit time stamp and its "|", a token of room - 14 bytes fills the block exactly.
    const long long stamp = 1750000000000;
    const std::string fits(room - 14, 'T');
    EXPECT_EQ(crypto::base64_decode(client.encrypt_ksef_token(fits, stamp)).size(), key.size_bytes());
    EXPECT_EQ(message_of([&] { client.encrypt_ksef_token(fits + "T", stamp); }), too_long(fits.size() + 1));
    // Characters are counted, not bytes.
    const std::string polish = std::string(room - 14 - 1, 'T') + "ąę";
    EXPECT_EQ(message_of([&] { client.encrypt_ksef_token(polish, stamp); }), too_long(polish.size() - 2));

    // A real token pasted twice: the login stops in the ksef module's own kind before sending it.
    const std::string token =
        "20250101-EC-0123456789-ABCDEF0123-45|nip-5265877635|" + std::string(64, 'a');
    // One copy is 116 characters and would fit in 176; two make 232.
    settings().set("ksef_token", token + token);
    try {
        client.authenticate_with_ksef_token();
        // ADD_FAILURE does not leave the test, so the check of the sent requests after the block
        // still runs.
        ADD_FAILURE() << "no error";
    } catch (const KsefClientError& e) {
        EXPECT_EQ(std::string(e.what()), too_long(2 * token.size()));
        // Of the kind that waits for the company's set-up to be corrected.
        EXPECT_NE(dynamic_cast<const KsefConfigurationError*>(&e), nullptr);
    }
    // Looks at the token route alone: the challenge may have been fetched by then, but the token
    // must not have gone out.
    EXPECT_TRUE(w.fake.requests_to("POST", "/auth/ksef-token").empty());
}

TEST(KsefClientMends, PublicKeyFilesAreWrittenWhole) {
    World w;
    KsefClient client;
    // A stale partial file from an earlier cut write is replaced whole; no temporary file stays behind.
    stdfs::path pem = settings().text("ksef_public_key_path");
    test::write_text(pem, "-----BEGIN CERT");
    client.save_first_public_key_certificate();
    EXPECT_EQ(test::read_text(pem), w.fake.token_cert_pem());
    for (const auto& e : stdfs::directory_iterator(pem.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    Record meta = parse_json(test::read_text(pem.string() + ".json"));
    EXPECT_EQ(meta["environment"], "test");
    EXPECT_EQ(meta["baseUrl"], w.fake.base_url());
    std::vector<std::string> keys;
    // The expected list is not alphabetical, so this also checks that the fields keep the order in
    // which they were written.
    for (auto& [k, v] : meta.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"publicKeyId", "certificateId", "usage", "validFrom", "validTo",
                                              "environment", "baseUrl"}));
    EXPECT_TRUE(stdfs::exists(app_root() / "certs/ksef_public_key.pem"));
}

}  // namespace
}  // namespace velk
