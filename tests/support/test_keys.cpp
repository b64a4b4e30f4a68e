/*
 * Signs messages with Ed25519 through OpenSSL and wraps payloads in signed envelopes for the
 * update tests. The bytes to sign come from the program's own signed_message, so no second copy of
 * that format is kept here.
 */
#include "support/test_keys.hpp"

#include "app/updates/signed_envelope.hpp"
#include "common/crypto.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace velk::test {

std::string sign_ed25519(std::string_view message, std::string_view private_key_base64) {
    const crypto::Bytes seed = crypto::base64_decode(private_key_base64);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest stays null because Ed25519 does its own hashing. A seed that is not 32 bytes long
    // gives a null key and ends here too.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw std::runtime_error("test signing key unusable");
    crypto::Bytes sig(64);
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("test signing failed");
    sig.resize(len);
    return crypto::base64_encode(sig);
}

Record sign_envelope(const Record& payload, std::string key_id) {
    Record envelope = Record::object();
    envelope["payload"] = payload;
    // The same key_id goes into the signed message and into this record, so a verifier can rebuild
    // the signed text from the envelope alone.
    envelope["public_signature"] = Record{{"algorithm", "Ed25519"},
                                          {"key_id", key_id},
                                          {"value", sign_ed25519(signed_message(key_id, payload))}};
    return envelope;
}

}  // namespace velk::test
