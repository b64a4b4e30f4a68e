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

// Display text of a branch value: the branch name, "Nierozpoznany", or the value as it stands.
std::string branch_label(std::string_view value);

}  // namespace velk
