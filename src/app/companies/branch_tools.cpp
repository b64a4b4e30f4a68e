/*
 * Derives the branch value of an invoice from its number, gives branch codes one normal form and
 * finds the display text of a stored value. The code check and the label lookup both go through
 * normal_branch_code, while detection yields lower case. Configuration failures end in fallback
 * values; a code that cannot name a folder is refused with an error.
 */
#include "app/companies/branch_tools.hpp"

#include "app/companies/online_config.hpp"
#include "platform/error.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"

#include <exception>

namespace velk {

std::string detect_branch(std::string_view invoice_number) {
    try {
        return unicode::to_lower(OnlineBranchConfig().resolve(invoice_number)["code"].get<std::string>());
    } catch (const std::exception&) {
        try {
            std::string prefix = invoice_prefix(invoice_number);
            return prefix.empty() ? kUnrecognisedBranch : unicode::to_lower(prefix);
        } catch (const std::exception&) {
            return kUnrecognisedBranch;
        }
    }
}

std::string normal_branch_code(std::string_view code) {
    // Upper-casing may leave marks apart from their letter: compose afterwards.
    return unicode::nfc(unicode::to_upper(unicode::trim(code)));
}

std::string checked_branch_code(std::string_view code) {
    const std::string stored = normal_branch_code(code);
    if (stored.empty()) return stored;
    bool plain = stored.find('/') == std::string::npos;
    if (plain) {
        try {
            // The joined path is thrown away: the call is only a test of the name, with "oddzial"
            // as a parent to join under.
            fs::path_inside("oddzial", stored);
        } catch (const ValueError&) {
            plain = false;
        }
    }
    // The two dot names are compared here, so they are refused whatever path_inside makes of them.
    if (!plain || stored == "." || stored == "..")
        throw ValueError("Nieprawidłowy kod oddziału \"" + fs::readable_name(stored) +
                         "\": kod nie może zawierać znaków /, \\ ani :, znaków sterujących ani być nazwą \".\" lub \"..\".");
    return stored;
}

std::string branch_label(std::string_view value) {
    std::string key;
    try {
        key = unicode::to_lower(unicode::trim(value));
        // Configured codes are met in the normal form, the fixed values below in lower case: " wa1
        // " gives "WA1" and "wa1".
        const std::string wanted = normal_branch_code(value);
        for (const auto& e : OnlineBranchConfig().branches()) {
            std::string code = e["code"].get<std::string>();
            if (code == wanted) {
                std::string name = e["name"].get<std::string>();
                return name.empty() ? code : name;
            }
        }
    } catch (const std::exception&) {
        // The label falls back to the value itself.
    }
    if (key.empty() || key == "do_przypisania" || key == kUnrecognisedBranch) return "Nierozpoznany";
    return std::string(value);
}

}  // namespace velk
