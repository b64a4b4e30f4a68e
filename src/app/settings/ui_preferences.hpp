#pragma once
// The desktop window's own small settings ("data/ui_preferences.json" in the install folder):
// the two automation intervals and the archive and backup choices. Read once when the window is
// built, written whole after every change. Keys the program does not know are kept.
#include "common/json_text.hpp"

#include <filesystem>

namespace velk::ui_preferences {

// install folder / "data" / "ui_preferences.json" (from app_root(), which the program entry
// fixes before anything else runs).
std::filesystem::path path();

// The intervals' bounds and defaults.
inline constexpr long long kMaxSeconds = 86400;
inline constexpr long long kInboxMin = 5;
inline constexpr long long kInboxDefault = 30;
inline constexpr long long kMonitorMin = 60;
inline constexpr long long kMonitorDefault = 900;

// Pure: the loaded JSON value made fit for the window. Anything but an object gives an empty
// object; otherwise "inbox_seconds" and "monitor_seconds" are set to whole numbers within their
// bounds (numbers truncated toward zero, decimal texts, true/false as 1/0; anything else or out
// of bounds gives the default) and every other key is kept in place.
Record normalize(const Record& loaded);

// Never fails: a missing, unreadable, non-UTF-8 or malformed file gives an empty object.
Record load();
Record load(const std::filesystem::path& file);

// Writes the whole object (indent 2, non-ASCII kept) through a temporary sibling and one atomic
// rename; the data folder is created first. Errors (velk::OSError) reach the caller.
void save(const Record& preferences);
void save(const std::filesystem::path& file, const Record& preferences);

}  // namespace velk::ui_preferences
