#pragma once
// Helpers for tests that drive the real window under Xvfb.
#include "inbox_gui/tk/bridge.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace velk::test
