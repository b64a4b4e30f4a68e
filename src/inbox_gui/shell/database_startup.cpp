/*
 * Runs the database initialisation on a worker while the calling thread polls its progress and
 * keeps Tk responding. The two sides share one small locked record holding the current step, an
 * end flag and any exception. If the work outlasts a delay, a progress window appears and follows
 * the steps. The worker is joined before control returns, the main window is shown again, and only
 * then is a stored failure raised.
 */
#include "inbox_gui/shell/database_startup.hpp"

#include "app/database/db.hpp"
#include "inbox_gui/tk/fonts.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velk::gui {
namespace {

// Shared by the worker and the Tk thread. The mutex guards the other members until the worker has
// been joined; after that the Tk thread reads `error` without it.
struct Preparation {
    std::mutex mutex;
    std::string stage = kPreparingFirstStage;
    bool done = false;
    std::exception_ptr error;
};

// The progress window: a title line, the current step and a moving bar; its close button does
// nothing (the preparation cannot be cut short without leaving the database half-done).
class ProgressWindow {
public:
    explicit ProgressWindow(tk::Interp& interp) : interp_(interp) {
        const std::string top = path_;
        interp_.call({"toplevel", top});
        interp_.call({"wm", "title", top, kPreparingTitle});
        interp_.call({"wm", "resizable", top, 0, 0});
        ignore_close_ = interp_.command("preparing_close", [](const tk::CommandArgs&) {});
        interp_.call({"wm", "protocol", top, "WM_DELETE_WINDOW", ignore_close_});
        const std::string frame = top + ".f";
        interp_.call({"ttk::frame", frame, "-padding", 16});
        interp_.call({"pack", frame, "-fill", "both", "-expand", 1});
        interp_.call({"ttk::label", frame + ".title", "-text", "Przygotowanie bazy danych przed otwarciem okna",
                      "-font", tk::Fonts(interp_).ui(10, true)});
        interp_.call({"pack", frame + ".title", "-anchor", "w"});
        interp_.call({"ttk::label", frame + ".stage", "-text", kPreparingFirstStage, "-wraplength", 440, "-justify", "left"});
        interp_.call({"pack", frame + ".stage", "-anchor", "w", "-pady", "8 8"});
        interp_.call({"ttk::progressbar", frame + ".bar", "-mode", "indeterminate", "-length", 440});
        interp_.call({"pack", frame + ".bar", "-fill", "x"});
        interp_.call({frame + ".bar", "start", 15});
        // In the middle of the screen: the main window is not shown yet.
        interp_.call({"update", "idletasks"});
        const int sw = std::stoi(interp_.call({"winfo", "screenwidth", top}));
        const int sh = std::stoi(interp_.call({"winfo", "screenheight", top}));
        const int w = std::stoi(interp_.call({"winfo", "reqwidth", top}));
        const int h = std::stoi(interp_.call({"winfo", "reqheight", top}));
        // On a screen 1920 wide, a window of 480 starts at (1920 - 480) / 2 = 720. A window larger
        // than the screen would give a negative offset, so it starts at 0.
        interp_.call({"wm", "geometry", top, "+" + std::to_string(std::max(0, (sw - w) / 2)) + "+" +
                                                 std::to_string(std::max(0, (sh - h) / 2))});
    }
    // The window may already be gone along with the application, so its existence is asked first
    // and errors stay inside. The close command is deleted after the window that refers to it.
    ~ProgressWindow() {
        try {
            if (interp_.call({"winfo", "exists", path_}) == "1") interp_.call({"destroy", path_});
        } catch (...) {
        }
        interp_.delete_command(ignore_close_);
    }
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;
    void stage(const std::string& text) { interp_.call({path_ + ".f.stage", "configure", "-text", text}); }

private:
    tk::Interp& interp_;
    const std::string path_ = ".database_preparation";
    std::string ignore_close_;
};

}  // namespace

void prepare_database(tk::Interp& interp, std::chrono::milliseconds show_after) {
    // Held by shared pointer because the worker and the callback given to init_db each keep their
    // own share.
    auto state = std::make_shared<Preparation>();
    std::thread worker([state] {
        try {
            init_db([state](const std::string& stage) {
                std::lock_guard lock(state->mutex);
                state->stage = stage;
            });
        } catch (...) {
            // This lock ends with the catch block, before the mutex is taken again below. The
            // error is stored before `done` is set, so whoever sees `done` finds the error in
            // place.
            std::lock_guard lock(state->mutex);
            state->error = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        state->done = true;
    });

    // Without a main window there is nothing to hide or refresh, and the loop below merely waits
    // for the worker.
    const bool main_window = interp.has_main_window();
    if (main_window) interp.call({"wm", "withdraw", "."});
    const auto started = std::chrono::steady_clock::now();
    std::optional<ProgressWindow> progress;
    std::string shown_stage = kPreparingFirstStage;
    try {
        while (true) {
            // The step is copied under the lock and shown after its release, so slow drawing never
            // holds up the worker's next report.
            std::string stage;
            {
                std::lock_guard lock(state->mutex);
                if (state->done) break;
                stage = state->stage;
            }
            if (main_window && !progress && std::chrono::steady_clock::now() - started >= show_after) progress.emplace(interp);
            if (progress && stage != shown_stage) {
                progress->stage(stage);
                shown_stage = stage;
            }
            // Handles pending events so that the bar moves and the window repaints; the short
            // sleep keeps the loop from taking a whole processor core.
            if (main_window) interp.update();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    } catch (...) {
        // The display failed under the progress window: the preparation still ends before leaving.
        worker.join();
        throw;
    }
    worker.join();
    // The progress window goes before the main one appears. The stored failure is raised last, so
    // the main window is visible again even when the preparation failed.
    progress.reset();
    if (main_window) interp.call({"wm", "deiconify", "."});
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace velk::gui
