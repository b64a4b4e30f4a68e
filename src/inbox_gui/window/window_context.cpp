/*
 * Sets up the window's shared Tk objects and keeps track of its Tcl commands and company-switch
 * callbacks.
 */
#include "inbox_gui/window/window_context.hpp"

namespace velk::gui {
namespace {

// Fills `own` only when no dialogs were passed in; the returned reference then lives as long as
// `own`.
tk::Dialogs& dialogs_or_tk(tk::Interp& interp, tk::Dialogs* dialogs, std::unique_ptr<tk::Dialogs>& own) {
    if (dialogs) return *dialogs;
    own = std::make_unique<tk::TkDialogs>(interp);
    return *own;
}

}  // namespace

WindowContext::WindowContext(tk::Interp& interp_, tk::Dialogs* dialogs_)
    : interp(interp_), dialogs(dialogs_or_tk(interp_, dialogs_, own_dialogs_)), queue(interp_), fonts(interp_) {}

// Closes the queue while the other members still exist.
WindowContext::~WindowContext() { queue.close(); }

std::string WindowContext::command(const std::string& hint, std::function<void()> fn) {
    return command_args(hint, [fn = std::move(fn)](const tk::CommandArgs&) { fn(); });
}

std::string WindowContext::command_args(const std::string& hint, tk::CommandFn fn) {
    std::string name = interp.command(hint, std::move(fn));
    commands_.push_back(name);
    return name;
}

// Clearing the names makes a second call do nothing.
void WindowContext::remove_commands() {
    for (const auto& name : commands_) interp.delete_command(name);
    commands_.clear();
}

void WindowContext::company_switched() {
    for (const auto& fn : company_switched_) fn();
}

}  // namespace velk::gui
