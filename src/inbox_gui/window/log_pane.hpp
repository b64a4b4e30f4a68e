#pragma once
// The log pane of the main window: a text widget that shows the last lines of the window's log.
//
// `_log` may be called from any thread; the lines wait in a queue and reach the pane with the
// next drain on the Tk thread. Every line reads "[<local time>] <message>".
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/tk/fonts.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace velk::gui {

class LogPane {
public:
    // `window_closed` is the window's closing flag: once it is set, drains leave the pane alone.
    LogPane(tk::Interp& interp, const bool& window_closed);

    // Builds the text widget and its scroll bar inside `frame` (a grid of one row).
    void build(const std::string& frame, tk::Fonts& fonts);
    // Drains the queue every `ms` milliseconds.
    void start(int ms);

    // Any thread.
    void _log(const std::string& message);
    // Tk thread: moves the queued lines into the pane and keeps its last lines only. A burst of
    // text is written over several runs in quick succession, in order.
    void _drain_log_queue();
    // Tk thread: empties the pane.
    void clear();

    std::string log;  // the text widget; empty until built

private:
    tk::Interp* interp_;
    const bool* window_closed_;
    tk::Timers timers_;
    std::mutex mutex_;
    std::deque<std::string> queue_;
    // Tk thread: lines taken from the queue and not yet wholly in the pane; the first one may be
    // in the pane up to `line_offset_` bytes.
    std::deque<std::string> pending_;
    std::size_t line_offset_ = 0;
    tk::Timers::Id next_run_ = 0;
};

}  // namespace velk::gui
