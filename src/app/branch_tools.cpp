/*
 * Turns an invoice number into the branch value to store, and a stored value into display text.
 * Both functions build a fresh OnlineBranchConfig on each call and answer its failures with a
 * fallback instead of an error.
 */
#include "app/branch_tools.hpp"

#include "app/online_config.hpp"
#include "common/unicode.hpp"

#include <exception>

namespace velk {

std::string detect_branch(std::string_view invoice_number) {
    try {
        return unicode::to_lower(OnlineBranchConfig().resolve(invoice_number)["code"].get<std::string>());
    } catch (const std::exception&) {
        // Reached when resolve fails or its answer has no text under "code"; an invoice prefix
        // "WA" then gives "wa".
        try {
            std::string prefix = invoice_prefix(invoice_number);
            return prefix.empty() ? kUnrecognisedBranch : unicode::to_lower(prefix);
        } catch (const std::exception&) {
            return kUnrecognisedBranch;
        }
    }
}

std::string branch_label(std::string_view value) {
    std::string key;
    try {
        key = unicode::to_lower(unicode::trim(value));
        for (const auto& e : OnlineBranchConfig().branches()) {
            std::string code = e["code"].get<std::string>();
            if (unicode::to_lower(code) == key) {
                std::string name = e["name"].get<std::string>();
                return name.empty() ? code : name;
            }
        }
    } catch (const std::exception&) {
        // The label falls back to the value itself.
    }
    // A configuration failure leaves the key already set, so these fixed values still get their
    // text without it.
    if (key.empty() || key == "do_przypisania" || key == kUnrecognisedBranch) return "Nierozpoznany";
    return std::string(value);
}

}  // namespace velk
