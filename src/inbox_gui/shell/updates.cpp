/*
 * Binds the calls of UpdateFeed to the program's own update functions; each wrapper forwards its
 * arguments, start_update adding an empty second one, and lets whatever the callee throws pass
 * through.
 */
#include "inbox_gui/shell/updates.hpp"

#include "app/updates/exe_updates.hpp"
#include "app/updates/update_client.hpp"
#include "platform/error.hpp"

namespace velk::gui {

UpdateFeed program_update_feed() {
    UpdateFeed feed;
    feed.check_for_update = [](double timeout_seconds) { return velk::check_for_update(timeout_seconds); };
    feed.start_update = [](const Record& manifest, const exe_updates::DownloadWatch& watch) {
        velk::start_update(manifest, {}, watch);
    };
    feed.run_job = [](const std::string& job_file) { exe_updates::run_job(job_file); };
    return feed;
}

}  // namespace velk::gui
