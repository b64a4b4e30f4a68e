/*
 * Decides whether a signed JSON envelope is genuine by rebuilding the signed bytes and checking
 * the Ed25519 signature with a key from the compiled table. The checks go from shape to key to
 * signature, and the first to fail gives false. Algorithm, key id and payload are all part of the
 * signed text, so a change to one of them breaks the signature.
 */
#include "app/updates/signed_envelope.hpp"

#include "app/updates/trusted_keys.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"

#include <new>

namespace velk {
namespace {

// The match is exact, letter case included; the pointer refers to the static table and is null for
// an unknown id.
const TrustedPublicKey* trusted_key(const std::string& key_id) {
    for (const auto& k : TRUSTED_PUBLIC_KEYS)
        if (k.key_id == key_id) return &k;
    return nullptr;
}

const Record* member(const Record& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_ascii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string signed_message(const std::string& key_id, const Record& payload) {
    // The canonical text of {"algorithm", "key_id", "payload"}, written around the payload
    // rather than built as a copy of it (members already in code-point order).
    std::string message(SIGNATURE_DOMAIN_TAG);
    message += "{\"algorithm\":\"Ed25519\",\"key_id\":";
    message += json::canonical_text(Record(key_id));
    message += ",\"payload\":";
    // The payload sits one level inside the object written here, so it gets one level less than
    // the whole text may have.
    message += json::canonical_text(payload, json::kMaxDepth - 1);
    message += '}';
    return message;
}

bool verify_envelope(const Record& envelope) {
    try {
        if (!envelope.is_object()) return false;
        const Record* payload = member(envelope, "payload");
        if (!payload || !payload->is_object()) return false;
        const Record* signature = member(envelope, "public_signature");
        if (!signature || !signature->is_object()) return false;
        const Record* algorithm = member(*signature, "algorithm");
        if (!algorithm || !algorithm->is_string() || algorithm->get_ref<const std::string&>() != "Ed25519") return false;
        const Record* key_id = member(*signature, "key_id");
        if (!key_id || !key_id->is_string()) return false;
        const TrustedPublicKey* key = trusted_key(key_id->get_ref<const std::string&>());
        if (!key) return false;
        const crypto::Bytes public_key = crypto::base64_decode(key->public_key);
        const Record* value = member(*signature, "value");
        if (!value || !value->is_string() || !is_ascii(value->get_ref<const std::string&>())) return false;
        const crypto::Bytes sig = crypto::base64_decode(value->get_ref<const std::string&>());
        // An Ed25519 key has 32 bytes and a signature 64; other lengths are refused before the
        // verifier sees them.
        if (public_key.size() != 32 || sig.size() != 64) return false;
        const std::string message = signed_message(key_id->get_ref<const std::string&>(), *payload);
        return crypto::ed25519_verify(public_key, message, sig);
    } catch (const std::bad_alloc&) {
        throw;  // out of memory is no answer about the envelope
    } catch (...) {
        // Broken Base64 or a payload with no canonical text ends here as a plain refusal.
        return false;
    }
}

}  // namespace velk
