// The maker's signing key. The release build sets it with
//   -DVELK_TRUSTED_KEY_ID=<16 hex> -DVELK_TRUSTED_PUBLIC_KEY=<Base64 of the 32-byte key>
// Without them the table holds a placeholder that is no Base64 key at all, so every signed
// envelope is refused (fail closed) rather than trusting a key nobody holds.
#include "app/updates/trusted_keys.hpp"

#ifndef VELK_TRUSTED_KEY_ID
#define VELK_TRUSTED_KEY_ID "0000000000000000"
#endif
#ifndef VELK_TRUSTED_PUBLIC_KEY
#define VELK_TRUSTED_PUBLIC_KEY "MAKER-PUBLIC-KEY-NOT-SET-AT-BUILD-TIME"
#endif

namespace velk {
namespace {
constexpr TrustedPublicKey kMakerKeys[] = {{VELK_TRUSTED_KEY_ID, VELK_TRUSTED_PUBLIC_KEY}};
}  // namespace

extern const std::span<const TrustedPublicKey> TRUSTED_PUBLIC_KEYS{kMakerKeys};

}  // namespace velk
