#pragma once
// What the self-update needs from the operating system: a private temporary folder for the job,
// a program started on its own (nobody waits for it), and waiting for another process to end.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::platform {

// The user's temporary folder (TMPDIR, else the system's).
std::filesystem::path user_temp_dir();

// Creates a new folder with a unique name beginning with `prefix` in the user's temporary folder,
// readable by the owner alone (0700). Throws velk::OSError.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

// Starts `argv[0]` with the given arguments (never through a shell) in `working_dir`, in a session
// of its own, with standard input and output on the null device and no other descriptor of ours
// inherited; returns its process id at once. Throws velk::OSError when the program cannot start.
long long start_detached(const std::vector<std::string>& argv, const std::filesystem::path& working_dir);

enum class ProcessWait { ended, still_running, unknown };
// Waits until process `pid` has ended, at most `timeout`. A process that does not exist, or has
// ended and waits to be reaped, counts as ended. `unknown`: the process cannot be observed.
ProcessWait wait_for_process_end(long long pid, std::chrono::milliseconds timeout);

}  // namespace velk::platform
