#include "support/ksef_fixture.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>

namespace velk::test {

KsefWorld::KsefWorld(const std::string& environment) {
    ::setenv("VELK_KSEF_API_URL_TEST", fake.base_url().c_str(), 1);
    ::setenv("VELK_KSEF_API_URL_DEMO", fake.base_url().c_str(), 1);
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    company = sandbox.add_company(kWorldNip, {.environment = environment, .token = kWorldToken});
}

KsefWorld::~KsefWorld() {
    ::unsetenv("VELK_KSEF_API_URL_TEST");
    ::unsetenv("VELK_KSEF_API_URL_DEMO");
}

std::string KsefWorld::put(const std::string& name, const std::string& content) {
    write_text(sandbox / name, content);
    return (sandbox / name).string();
}

}  // namespace velk::test
