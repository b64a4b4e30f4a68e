/*
 * Registers the world's company and writes files into its sandbox.
 */
#include "support/ksef_fixture.hpp"

#include "support/temp_dir.hpp"

namespace velk::test {

KsefWorld::KsefWorld(const std::string& environment) {
    // Members are built before this body, so the variables already point at the fake.
    company = sandbox.add_company(kWorldNip, {.environment = environment, .token = kWorldToken});
}

std::string KsefWorld::put(const std::string& name, const std::string& content) {
    write_text(sandbox / name, content);
    return (sandbox / name).string();
}

}  // namespace velk::test
