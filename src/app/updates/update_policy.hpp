#pragma once
// Rules every update must pass: the program version form and its order, and the one policy
// for every file name an update writes or copies.
#include "platform/error.hpp"
#include "common/json_text.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::update_policy {

// A refused update name or version; the message is shown to the user unchanged.
class UpdatePolicyError : public Error {
public:
    using Error::Error;
};

using Version = std::array<std::uint64_t, 3>;

// "2.0.58" -> {2, 0, 58}: exactly three runs of decimal digits joined by dots (leading zeros
// allowed). Anything else, a JSON number or a run too long for 64 bits included, fails with
// "Wersja musi mieć postać np. 2.0.58.".
Version version(const Record& value);
Version parse_version(std::string_view text);

// Folders of the program's working data that no update may write into (any part of a name,
// compared lower-cased).
inline constexpr std::array<std::string_view, 15> PROTECTED = {
    "data", "logs", "inbox", "processed", "failed", "invoices", "upo", "pdf", "downloads",
    "qs_queue", "backups", "update_backups", "ksef_keys", "ksef_sessions", "signing_keys"};

// The program's CA bundle inside the install folder: the one ".pem" a package may carry.
inline constexpr std::string_view CA_BUNDLE_NAME = "certs/velk_ca_bundle.pem";

// Returns `name` unchanged when it is a safe relative name ("/" between parts) of a program file:
// no backslash or colon, no empty, dot-led or dot/space-ended part, nothing under the working
// data, no configuration, source, key or database file, no Windows device name. Otherwise
// UpdatePolicyError with the rule's message. Only text can pass.
const std::string& safe_name(const std::string& name);
const std::string& safe_name(const Record& value);

}  // namespace velk::update_policy
