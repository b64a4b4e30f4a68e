#include "inbox_gui/updates.hpp"

#include "app/exe_updates.hpp"
#include "app/update_client.hpp"
#include "common/error.hpp"

namespace velk::gui {

UpdateFeed program_update_feed() {
    UpdateFeed feed;
    feed.check_for_update = [](double timeout_seconds) { return velk::check_for_update(timeout_seconds); };
    feed.start_update = [](const Record& manifest) { velk::start_update(manifest); };
    feed.run_job = [](const std::string& job_file) { exe_updates::run_job(job_file); };
    return feed;
}

}  // namespace velk::gui
