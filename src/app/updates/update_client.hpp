#pragma once
// The program version and the two update calls of the desktop window.
#include "app/updates/exe_updates.hpp"
#include "app/updates/version.hpp"

#include <filesystem>
#include <string_view>

namespace velk {

// The version of the running program; nothing overrides it. It is the project's version, the
// same one the build writes into the release inventory "exe_release.json".
inline constexpr std::string_view APP_VERSION = VELK_APP_VERSION;

// The feed check with APP_VERSION as the running version (never throws; see exe_updates::check).
Record check_for_update(double timeout_seconds = exe_updates::DEFAULT_TIMEOUT_SECONDS);

// Starts the installation of the release in `manifest` (a check_for_update answer) for the
// install folder `app_dir` (empty: app_root), the download watched by `watch`. Errors reach the
// caller unchanged.
exe_updates::StartedUpdate start_update(const Record& manifest, const std::filesystem::path& app_dir = {},
                                        const exe_updates::DownloadWatch& watch = {});

}  // namespace velk
