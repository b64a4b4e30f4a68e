#pragma once
// Running a helper program and waiting for it, plus the few process and file facts the
// register write-back needs from the operating system.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velk::platform {

struct ProcessOutput {
    // Exit code of the program; a program ended by a signal reports minus the signal number.
    int exit_code = 0;
    // Raw bytes of both streams, collected in full.
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Starts `argv[0]` with the given arguments, passed one by one and never through a shell, in
// `working_dir` (empty: the current folder), with standard input from the null device and no
// console window where the platform has one. Both output streams are read at the same time so
// that neither can fill up and stall the program. A non-zero exit code is no error.
//
// Errors: velk::TimeoutError when the program is still running at the
// deadline: it is killed and reaped first; velk::PermissionError when the start is refused
// (no execute permission); velk::OSError for any other start failure (missing program,
// missing working folder).
ProcessOutput run_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                          std::chrono::duration<double> timeout);

// Id of the running process.
long long current_process_id();

// A token that tells this run of process `pid` from a later process given the same id (its start
// time as the system counts it); "" when no such process runs now. Compared only for equality.
std::string process_start_token(long long pid);

// Forces the file's data to the disk. Throws std::filesystem::filesystem_error.
void sync_file_to_disk(const std::filesystem::path& path);

// True for the errors that mean "the file is busy or refused for a moment": access refused,
// and on Windows the sharing and lock violations (system errors 5, 32 and 33).
bool is_temporary_access_error(const std::error_code& ec);

}  // namespace velk::platform
