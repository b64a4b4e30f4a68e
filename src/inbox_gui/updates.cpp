/*
 * Builds a feed that reports updates as unavailable: a check returns its error inside the answer,
 * while starting an update or running a job throws it.
 */
#include "inbox_gui/updates.hpp"

#include "common/error.hpp"

namespace velk::gui {

UpdateFeed unavailable_update_feed() {
    UpdateFeed feed;
    feed.check_for_update = [](double) {
        Record answer = Record::object();
        answer["update_available"] = false;
        answer["error"] = kUpdatesNotAvailable;
        return answer;
    };
    feed.start_update = [](const Record&) { throw Error(kUpdatesNotAvailable); };
    feed.run_job = [](const std::string&) { throw Error(kUpdatesNotAvailable); };
    return feed;
}

}  // namespace velk::gui
