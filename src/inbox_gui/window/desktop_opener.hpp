#pragma once
// Handing a file or folder to the desktop's opener from the window: it is started at once (a
// failure to start it is thrown to the caller), its end is waited for on a worker (the opener may
// stay until the program it started is closed), and an opener that could not open it is told back
// on the Tk thread.
#include "inbox_gui/tk/dispatch.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace velk::gui {

// Tk thread. `not_opened` runs on the Tk thread with the Polish message (what could not be
// opened, why, and where it is) when the opener ended without opening `path`.
void open_on_desktop(tk::PostQueue& queue, const std::filesystem::path& path,
                     std::function<void(const std::string& message)> not_opened);

}  // namespace velk::gui
