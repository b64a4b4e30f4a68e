/*
 * Starts the opener on the calling thread and leaves only the wait to a background task.
 */
#include "inbox_gui/window/desktop_opener.hpp"

#include "platform/opener.hpp"

namespace velk::gui {

void open_on_desktop(tk::PostQueue& queue, const std::filesystem::path& path,
                     std::function<void(const std::string& message)> not_opened) {
    const platform::OpenerRun run = platform::start_opener(path);
    // The `true` merely gives the task a result; the callback looks at whether the wait succeeded,
    // not at the value.
    std::function<bool()> wait = [run] {
        platform::wait_for_opener(run);
        return true;
    };
    tk::BackgroundTask(queue).start<bool>(std::move(wait),
                                          [not_opened = std::move(not_opened)](tk::Outcome<bool> opened) {
                                              if (!opened.ok()) not_opened(opened.error);
                                          });
}

}  // namespace velk::gui
