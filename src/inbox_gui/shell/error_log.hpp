#pragma once
// The program's two error logs.
//
// - The error log "data/logs/ksef_velk_errors.log" (relative to the working directory, the
//   install folder) receives every error that leaves the main flow or the body of a background
//   thread. One record: an empty line, 80 "=", "[<local time>] NIEOBSŁUŻONY BŁĄD", the report.
//   Records are appended with their own open and close, serialised, so two threads failing at
//   once never interleave; a write that fails is dropped silently.
// - The start-up error log "data/exe_start_error.log" in the install folder receives the report of
//   a failed start followed by an empty line.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velk::gui {

// Creates "data/logs", fixes the error log's path there and routes errors that would end the
// process (std::terminate, including an exception leaving a thread body that nothing guards)
// and errors leaving the desktop's own threads (tk::start_daemon_thread) into it. Safe to call
// more than once.
void install_global_exception_log();

// The fixed error log path; empty until install_global_exception_log has run.
std::filesystem::path error_log_path();

// One record's text for a report written at `local_time` ("%Y-%m-%d %H:%M:%S").
std::string error_record(std::string_view local_time, std::string_view report);

// Appends one record (no-op before installation; failures swallowed). Thread-safe.
void write_exception(std::string_view report);

// Runs a thread body; an exception leaving it becomes one error-log record instead of
// std::terminate. Use it around the body of every thread the desktop starts.
void run_thread_body(const std::function<void()>& body) noexcept;

// Appends the report (a line break added when it lacks one) and one more "\n" to
// "data/exe_start_error.log" under `install_dir`, creating "data" first. Whether the record was
// written (failures are swallowed: a box must not point at a log that does not hold it).
bool append_startup_error(const std::filesystem::path& install_dir, std::string_view report);

}  // namespace velk::gui
