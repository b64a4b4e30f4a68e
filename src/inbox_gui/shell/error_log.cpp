/*
 * Collects errors that nobody caught and appends them to log files as text. Installation sets the
 * path and registers the handlers; from then on the terminate hook, the thread error handler and
 * guarded thread bodies all end in write_exception. One mutex guards both the path and the
 * appending, and an empty path means not installed. The start-up log needs neither, so it works
 * before installation.
 */
#include "inbox_gui/shell/error_log.hpp"

#include "common/time.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dispatch.hpp"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>

namespace velk::gui {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path& log_path_slot() {
    static std::filesystem::path p;
    return p;
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void terminate_hook() {
    // Terminate can also be called with no exception in flight, for example when a joinable
    // std::thread is destroyed; a fixed text is then logged.
    if (std::current_exception()) {
        write_exception(tk::describe_current_exception().report);
    } else {
        write_exception("std::terminate: zakończenie programu bez wyjątku");
    }
    // A terminate handler must not return.
    std::abort();
}

std::string with_line_end(std::string_view report) {
    std::string out(report);
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

}  // namespace

void install_global_exception_log() {
    std::error_code ec;
    std::filesystem::create_directories("data/logs", ec);
    {
        std::lock_guard lock(log_mutex());
        log_path_slot() = std::filesystem::path("data") / "logs" / "ksef_velk_errors.log";
    }
    tk::set_thread_error_handler(&write_exception);
    std::terminate_handler previous = std::set_terminate(terminate_hook);
    // On a repeated call the handler being replaced is this hook itself, which must not be stored
    // as its own predecessor.
    if (previous != terminate_hook) g_previous_terminate = previous;
}

std::filesystem::path error_log_path() {
    std::lock_guard lock(log_mutex());
    return log_path_slot();
}

std::string error_record(std::string_view local_time, std::string_view report) {
    std::string out = "\n";
    out += std::string(80, '=');
    out += "\n[";
    out += local_time;
    out += "] NIEOBSŁUŻONY BŁĄD\n";
    out += with_line_end(report);
    return out;
}

void write_exception(std::string_view report) {
    try {
        std::lock_guard lock(log_mutex());
        // Reads the slot directly: error_log_path() would lock the same non-recursive mutex again.
        if (log_path_slot().empty()) return;
        std::string record = error_record(velk::time::local_now_text(), report);
        std::ofstream out(log_path_slot(), std::ios::binary | std::ios::app);
        if (!out) return;
        out.write(record.data(), static_cast<std::streamsize>(record.size()));
    } catch (...) {
    }
}

void run_thread_body(const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (...) {
        write_exception(tk::describe_current_exception().report);
    }
}

bool append_startup_error(const std::filesystem::path& install_dir, std::string_view report) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(install_dir / "data", ec);
        std::ofstream out(install_dir / "data" / "exe_start_error.log", std::ios::binary | std::ios::app);
        if (!out) return false;
        std::string record = with_line_end(report) + "\n";
        out.write(record.data(), static_cast<std::streamsize>(record.size()));
        // Closing flushes the buffer first, so a failed flush also shows in the result.
        out.close();
        return static_cast<bool>(out);
    } catch (...) {
        return false;
    }
}

}  // namespace velk::gui
