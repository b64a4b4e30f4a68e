#pragma once
// A fake KSeF over HTTPS, an install folder and one active company whose test and demo
// environments point at the fake (the CA of the fake is trusted through SSL_CERT_FILE). The
// process variables are put back as they were when it goes, before the fake and its CA file go.
#include "common/json_text.hpp"
#include "fakes/fake_ksef.hpp"
#include "support/app_sandbox.hpp"
#include "support/scoped_env.hpp"

#include <string>

namespace velk::test {

inline constexpr char kWorldNip[] = "5265877635";
inline constexpr char kWorldToken[] = "20250101-EC-0123456789-ABCDEF0123-45|nip-5265877635|secret";

struct KsefWorld {
    FakeKsef fake{FakeKsefOptions{.accepted_tokens = {kWorldToken}}};
    ScopedEnv test_url{"VELK_KSEF_API_URL_TEST", fake.base_url()};
    ScopedEnv demo_url{"VELK_KSEF_API_URL_DEMO", fake.base_url()};
    ScopedEnv ca_file{"SSL_CERT_FILE", fake.ca_file().string()};
    AppSandbox sandbox;
    Record company;  // kWorldNip with the KSeF token kWorldToken, active

    explicit KsefWorld(const std::string& environment = "test");
    KsefWorld(const KsefWorld&) = delete;
    KsefWorld& operator=(const KsefWorld&) = delete;

    // Writes a file into the install folder; its full path.
    std::string put(const std::string& name, const std::string& content);
};

}  // namespace velk::test
