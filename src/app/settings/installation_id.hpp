#pragma once
// The installation identifier: an opaque text naming this installation of the program, the same
// on every call. Made once (32 random hexadecimal characters) and kept in data/installation_id
// under the install folder.
#include <string>

namespace velk {

std::string installation_id();

}  // namespace velk
