/*
 * Runs a command through popen and collects its output until the pipe ends.
 */
#include "support/shell.hpp"

#include <cstdio>
#include <stdexcept>

namespace velk::test {

std::string shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // This is a wait status, not an exit code: exit 1 arrives as 256.
    int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace velk::test
