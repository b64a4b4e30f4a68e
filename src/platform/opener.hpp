#pragma once
// Opening a file or folder with the desktop's default application (xdg-open here), the way a
// double click in the file manager would. The program is started with an argument vector, never
// through a shell. Starting returns at once; whether the opener found a program is known only
// when it ends, which a caller waits for off the Tk thread (the opener may stay until the program
// it started is closed).
#include "platform/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velk::platform {

// The argument vector that opens `path`: the opener program and the path made absolute (so a
// name beginning with "-" can never read as an option).
std::vector<std::string> opener_command(const std::filesystem::path& path);

// The opener ended without opening: its Polish message says that the file (or folder) could not
// be opened, why, and where it is.
class OpenerFailedError : public OSError {
public:
    OpenerFailedError(const std::string& message, int exit_code) : OSError(message), exit_code_(exit_code) {}
    // The opener's exit code; minus the signal number when a signal ended it.
    int exit_code() const { return exit_code_; }
    // xdg-open's answer when no program for this kind of file is set up.
    static constexpr int kNoProgram = 3;

private:
    int exit_code_;
};

// An opener started and not yet waited for.
struct OpenerRun {
    long long pid = 0;
    std::filesystem::path path;  // what it was asked to open, absolute
    bool folder = false;
};

// Starts the opener for `path` and returns at once; it runs in a session of its own with its
// streams on the null device. Throws velk::NotFoundError when `path` does not exist and
// velk::OSError when the opener cannot be found or started. Every run is to be waited for.
OpenerRun start_opener(const std::filesystem::path& path);

// Waits until the opener ends (any thread but the Tk thread: it may take as long as the program
// it started runs). Throws OpenerFailedError when it ended with an error or by a signal.
void wait_for_opener(const OpenerRun& run);

// start_opener, then wait_for_opener.
void open_with_default_app(const std::filesystem::path& path);

}  // namespace velk::platform
