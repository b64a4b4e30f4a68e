#pragma once
// Runs an outside tool (unzip, zipinfo, sha256sum, python3) through the shell.
#include <string>

namespace velk::test {

// Output (stdout and stderr together) of `command`; its wait status in `status` when given.
std::string shell(const std::string& command, int* status = nullptr);

}  // namespace velk::test
