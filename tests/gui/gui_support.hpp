#pragma once
// Helpers for tests that drive the real window under Xvfb.
#include "inbox_gui/shell/main_window.hpp"
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velk::test {

// Runs Tk events until `done` holds or the deadline passes; returns `done()`.
inline bool pump_until(tk::Interp& interp, const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        interp.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits (without running Tk events) until `done` holds or the deadline passes; returns `done()`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(90)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Keeps a picture of the screen for a person to look at, as <name>.png in the folder that
// VELK_SCREENSHOT_DIR names (nothing without it), after letting the window settle.
inline void screenshot(tk::Interp& interp, const std::string& name) {
    const char* dir = std::getenv("VELK_SCREENSHOT_DIR");
    if (!dir) return;
    pump_until(interp, [] { return false; }, std::chrono::milliseconds(300));
    platform::run_process({"/usr/bin/import", "-window", "root", std::string(dir) + "/" + name + ".png"}, {},
                          std::chrono::seconds(30));
}

// A window's options for a test: scripted boxes and no update check (the rest as the program has
// it; each test sets its own timings).
inline gui::WindowOptions quiet_window_options(tk::Dialogs& dialogs) {
    gui::WindowOptions options;
    options.dialogs = &dialogs;
    options.updates.check_for_update = [](double) { return Record{{"update_available", false}}; };
    options.startup_update_check_ms = 600000;
    return options;
}

// A recording `xdg-open` first on PATH while it lives: it notes each path it is asked to open in
// `folder`/opened.txt. PATH is put back when it goes.
class RecordingOpener {
public:
    explicit RecordingOpener(const std::filesystem::path& folder)
        : bin_(folder / "bin"),
          record_(folder / "opened.txt"),
          old_path_(std::getenv("PATH") ? std::getenv("PATH") : ""),
          path_("PATH", bin_.string() + ":" + old_path_) {
        write_text(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + record_.string() + "\"\n");
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    }

    // Puts the opener first on PATH again (after a test changed PATH).
    void first_on_path() const { ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1); }
    // The paths it was asked to open, in order.
    std::vector<std::string> opened() const {
        std::ifstream in(record_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path bin_, record_;
    std::string old_path_;
    ScopedEnv path_;
};

// The event loop's pulse: a 10 ms Tk timer that counts its beats and keeps the longest gap between
// two of them (the first gap from its start). Work done off the Tk thread lets it beat on meanwhile.
class Pulse {
public:
    using Clock = std::chrono::steady_clock;
    explicit Pulse(tk::Interp& interp) : timers_(interp), last_(Clock::now()) {
        timers_.every(10, [this] {
            ++beats_;
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
    }
    int beats() const { return beats_.load(); }
    Clock::duration longest() const { return longest_; }

private:
    tk::Timers timers_;
    std::atomic<int> beats_{0};
    Clock::time_point last_;
    Clock::duration longest_{};
};

}  // namespace velk::test
