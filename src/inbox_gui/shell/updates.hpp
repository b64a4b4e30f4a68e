#pragma once
// The window's view of the self-update subsystem: the feed check, the update start and the update
// job. The window calls only this seam; the program plugs in its updater, tests their own answers.
#include "app/updates/update_client.hpp"
#include "common/json_text.hpp"

#include <functional>
#include <string>

namespace velk::gui {

struct UpdateFeed {
    // Asks the feed (time-out in seconds). Never throws: a failure is an answer with
    // "update_available" false and "error" holding the message.
    std::function<Record(double timeout_seconds)> check_for_update;
    // Downloads and checks the package and starts the update job; throws on failure (and
    // velk::Cancelled when `watch` asked to stop). Runs off the Tk thread; the caller ends the
    // program right after it returns.
    std::function<void(const Record& manifest, const exe_updates::DownloadWatch& watch)> start_update;
    // Runs an update job from its job file (the "--velk-update" road); throws when the job file
    // cannot be read.
    std::function<void(const std::string& job_file)> run_job;
};

// The program's own updater: the signed feed check, the download and hand-over, the update job.
UpdateFeed program_update_feed();

}  // namespace velk::gui
