#pragma once
// Operating-system error numbers told to the user.
#include <string>

namespace velk {

// What a system error number means, in Polish for the ones a user meets (the system's own text
// follows otherwise).
std::string system_error_text(int err);

}  // namespace velk
