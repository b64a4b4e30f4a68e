#pragma once
// The database work at the window's edges: preparing it before the window is built (with a small
// progress window when that takes more than a moment) and emptying its write-ahead log when the
// program ends.
#include "inbox_gui/tk/bridge.hpp"

#include <chrono>

namespace velk::gui {

// Runs init_db on a thread of its own while the Tk thread keeps the display alive. The main
// window stays hidden meanwhile; when the preparation takes longer than `show_after` (an upgrade,
// a rebuild of the list summary, a database another program holds), a small window says what it
// is doing. A failure of init_db is raised again here, on the Tk thread. Tk thread only.
void prepare_database(tk::Interp& interp, std::chrono::milliseconds show_after = std::chrono::milliseconds(400));

// Title and first line of the progress window.
inline constexpr const char* kPreparingTitle = "VELK KSeF — przygotowanie bazy danych";
inline constexpr const char* kPreparingFirstStage = "Sprawdzanie bazy danych…";

}  // namespace velk::gui
