// The company working context as a value: a client built from it neither reads nor changes the
// settings, and files a UPO by the context's branch, not by the thread's branch pin.
#include <gtest/gtest.h>

#include "app/companies/company_context.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/ksef/ksef_client.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/error_message.hpp"
#include "support/ksef_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velk {
namespace {

namespace stdfs = std::filesystem;

std::string login(const KsefClient& client) {
    Record auth = client.authenticate_with_ksef_token();
    const Record& answer = auth["auth_response"];
    std::string auth_token = answer["authenticationToken"]["token"];
    client.get_auth_status(answer["referenceNumber"], auth_token);
    return client.redeem_access_token(auth_token)["accessToken"]["token"];
}

TEST(CompanyContext, ClientOfAContextNeitherReadsNorChangesTheSettings) {
    test::KsefWorld w;
    KsefClient(std::nullopt).save_first_public_key_certificate();
    const CompanyContext ctx = active_company_context();
    EXPECT_EQ(ctx.company_id, w.company["id"].get<long long>());
    EXPECT_EQ(ctx.ksef_token, test::kWorldToken);
    EXPECT_EQ(ctx.base_url, w.fake.base_url());
    EXPECT_EQ(ctx.branch_code, "");
    KsefClient live(w.fake.base_url());

    // Another piece of work changes the process settings meanwhile.
    settings().set("ksef_token", "");
    settings().set("ksef_nip", "");
    settings().set("ksef_public_key_path", "nowhere.pem");
    settings().set("ksef_base_url", "https://127.0.0.1:1");

    KsefClient fixed(ctx);
    EXPECT_EQ(fixed.base_url(), w.fake.base_url());
    EXPECT_EQ(fixed.context().ksef_token, test::kWorldToken);
    EXPECT_FALSE(login(fixed).empty());
    EXPECT_EQ(settings().text("ksef_token"), "");  // the context's client applied nothing

    // The argument-less client follows the settings as they stand at each call.
    EXPECT_EQ(test::message_of([&] { live.authenticate_with_ksef_token(); }), "Brak KSEF_TOKEN w .env");
}

TEST(CompanyContext, UpoIsFiledByTheContextsBranchNotTheThreadsPin) {
    test::KsefWorld w;
    KsefClient setup(std::nullopt);
    setup.save_first_public_key_certificate();
    const std::string access = login(setup);
    CompanyContext company = active_company_context();
    const stdfs::path upo_root = company.upo_dir;

    auto upo_folder = [&](const CompanyContext& ctx) {
        w.fake.script({.path = "/sessions/*", .status = 200, .body = "<Potwierdzenie/>", .content_type = "application/xml"});
        Record r = KsefClient(ctx).get_invoice_upo(access, "S-1", "I-1", "h32");
        return stdfs::path(r["saved_to"].get<std::string>()).parent_path();
    };
    {
        // A pin on this thread does not reach a client working for the whole company.
        auto pin = company_branch_context("H32");
        EXPECT_EQ(upo_folder(company), upo_root / "h32");
    }
    test::TempDir branch_dir;
    CompanyContext branch = company;
    branch.branch_code = "H32";
    branch.upo_dir = branch_dir.path() / "upo";
    EXPECT_EQ(upo_folder(branch), branch_dir.path() / "upo");
}

}  // namespace
}  // namespace velk
