#pragma once
// The tests' Ed25519 signing key, made when the tests are built (its public half is the only
// entry of the tests' trusted-key table), and signing helpers for the fakes.
#include "common/json_text.hpp"

#include <string>
#include <string_view>

namespace velk::test {

std::string_view test_key_id();
std::string_view test_public_key_base64();
// The 32-byte private key (seed) in Base64.
std::string_view test_private_key_base64();

// Base64 Ed25519 signature of `message` with the test key (or another 32-byte seed in Base64).
std::string sign_ed25519(std::string_view message, std::string_view private_key_base64 = test_private_key_base64());

// A signed envelope around the payload: {"payload": ..., "public_signature": {...}} signed with
// the test key under `key_id` (default: the test key's id).
Record sign_envelope(const Record& payload, std::string key_id = std::string(test_key_id()));

}  // namespace velk::test
