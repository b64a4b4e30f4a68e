/*
 * Supplies the running program's version to the update check and the update start, so callers
 * cannot pass another, and fills in the program's own folder when none is given.
 */
#include "app/updates/update_client.hpp"

#include "app/settings/config.hpp"

namespace velk {

Record check_for_update(double timeout_seconds) { return exe_updates::check(APP_VERSION, timeout_seconds); }

exe_updates::StartedUpdate start_update(const Record& manifest, const std::filesystem::path& app_dir,
                                        const exe_updates::DownloadWatch& watch) {
    const std::filesystem::path root = app_dir.empty() ? app_root() : app_dir;
    return exe_updates::start(manifest, root, APP_VERSION, watch);
}

}  // namespace velk
