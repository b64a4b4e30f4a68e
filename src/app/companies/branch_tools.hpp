#pragma once
// The branch value stored with an invoice and its display text.
#include <string>
#include <string_view>

namespace velk {

// The branch value of an invoice whose branch is not known ("unrecognised").
inline constexpr char kUnrecognisedBranch[] = "nierozpoznany";

// Lower-case branch code recognised from the number; else the lower-cased prefix; else
// kUnrecognisedBranch. Never fails.
std::string detect_branch(std::string_view invoice_number);

// The one form a branch code is stored, compared and looked up in: trimmed, upper case and
// composed (NFC), so "wa\u0328w" (A and a combining ogonek) is the code "WĄW". Codes already
// stored are read through it too, so a row stored in another form is still found.
std::string normal_branch_code(std::string_view code);

// The branch code as stored (normal_branch_code) when it can name one folder: not "." or "..",
// no "/", "\\" or ":" and no control characters. Throws velk::ValueError with a Polish message
// otherwise. An empty code is returned as it is (callers decide whether one is needed).
std::string checked_branch_code(std::string_view code);

// Display text of a branch value: the branch name, "Nierozpoznany", or the value as it stands.
std::string branch_label(std::string_view value);

}  // namespace velk
