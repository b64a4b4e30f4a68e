#pragma once
// Signed envelopes: {"payload": {...}, "public_signature": {"algorithm": "Ed25519", "key_id": ...,
// "value": <Base64 signature>}}. The signature covers the domain tag followed by the canonical
// JSON text of {"algorithm", "key_id", "payload"}.
#include "common/json_text.hpp"

#include <string>

namespace velk {

// True when the envelope is well formed, names a trusted key and carries a valid signature over
// its payload. Any doubt gives false; it never throws on content (only on memory exhaustion).
bool verify_envelope(const Record& envelope);

// The exact bytes that are signed for this key id and payload (domain tag included). Throws
// json::CanonicalJsonError when the payload has no canonical text.
std::string signed_message(const std::string& key_id, const Record& payload);

}  // namespace velk
