#pragma once
// The Tk event loop's stalls, measured from inside it for the desktop benchmarks: a Tcl heartbeat
// (`after 5` again and again) keeps the largest gap between two beats, and the loop is run by Tk
// itself (vwait), not by our own polling.
#include "inbox_gui/tk/bridge.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace velk::bench {

using Clock = std::chrono::steady_clock;

// The heartbeat: ::velk_gap holds the largest gap (ms) since the last reset. It also notes a
// progress window on the screen.
inline constexpr const char* kHeartbeat = R"TCL(
set ::velk_gap 0
set ::velk_last 0
set ::velk_progress_seen 0
proc ::velk_beat {} {
    set now [clock milliseconds]
    if {$::velk_last > 0 && $now - $::velk_last > $::velk_gap} { set ::velk_gap [expr {$now - $::velk_last}] }
    set ::velk_last $now
    foreach w [winfo children .] {
        if {[winfo class $w] eq "Toplevel" && [wm title $w] eq $::velk_progress_title} { set ::velk_progress_seen 1 }
    }
    after 5 ::velk_beat
}
)TCL";

inline void reset_gap(velk::tk::Interp& interp) {
    interp.call({"set", "::velk_gap", 0});
    interp.call({"set", "::velk_last", 0});
}

inline int gap(velk::tk::Interp& interp) { return std::stoi(interp.call({"set", "::velk_gap"})); }

// Runs the Tk event loop (not our own polling) until `done` or the deadline.
inline bool run_until(velk::tk::Interp& interp, const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > end) return false;
        interp.call({"after", 20, "set ::velk_tick 1"});
        interp.call({"vwait", "::velk_tick"});
    }
    return true;
}

// Starts the heartbeat; a top-level window titled `progress_title` seen on the screen sets
// ::velk_progress_seen.
inline void start_heartbeat(velk::tk::Interp& interp, const std::string& progress_title = {}) {
    interp.call({"set", "::velk_progress_title", progress_title});
    interp.call({"eval", kHeartbeat});
    interp.call({"::velk_beat"});
}

}  // namespace velk::bench
