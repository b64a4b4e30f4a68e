// Checks the maker's key table as the program links it: without the real key set at build time
// every envelope is refused, a well-formed one included.
#include "app/updates/signed_envelope.hpp"
#include "app/updates/trusted_keys.hpp"

#include <cstdio>

int main() {
    using velk::Record;
    if (velk::TRUSTED_PUBLIC_KEYS.size() != 1 || velk::TRUSTED_PUBLIC_KEYS[0].key_id.size() != 16) {
        std::fputs("the maker's table must hold one key with a 16-character id\n", stderr);
        return 1;
    }
    const std::string key_id(velk::TRUSTED_PUBLIC_KEYS[0].key_id);
    const Record envelope = {{"payload", Record::object()},
                             {"public_signature",
                              {{"algorithm", "Ed25519"}, {"key_id", key_id}, {"value", std::string(86, 'A') + "=="}}}};
    const bool accepted = velk::verify_envelope(envelope);
#ifdef VELK_EXPECT_PLACEHOLDER
    if (accepted) {
        std::fputs("the placeholder key accepted an envelope\n", stderr);
        return 1;
    }
#endif
    std::printf("maker's key %s: envelope %s\n", key_id.c_str(), accepted ? "accepted" : "refused");
    return 0;
}
