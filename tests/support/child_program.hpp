#pragma once
// A program of this build run as a child process of a test, as a person or a service manager
// would start it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::test {

// Starts `argv` (argv[0] the program's path) with its standard output written to `output`, and
// its standard error too when `with_errors` (else it stays the test's); in `working_dir` when one
// is given; with `env` as its whole environment when given (else this process's). Returns its pid.
pid_t start_program(const std::vector<std::string>& argv, const std::filesystem::path& output,
                    bool with_errors = false, const std::filesystem::path& working_dir = {},
                    const std::optional<std::vector<std::string>>& env = std::nullopt);

// Kills and reaps a program started so, and sets `pid` to -1; nothing when `pid` is not positive.
void stop_program(pid_t& pid);

}  // namespace velk::test
