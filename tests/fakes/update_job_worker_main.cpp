// The program's update road without its window, signed with the tests' key, for tests that run
// the update as real processes:
//   update_job_worker --velk-update JOB    the update job, as the helper copy runs it. With
//       VELK_TEST_KILL_AT=written:<i> or replaced:<i> in the environment it ends itself with
//       SIGKILL at that step of entry i, as a crash or a kill -9 would end it.
//   update_job_worker start ROOT CHECK     the hand-over of the desktop: downloads and checks the
//       release of a check result (a JSON file) for the install folder ROOT, starts the helper
//       copy and ends; prints the job folder.
//   update_job_worker recover ROOT         what every start of the program does first; prints the
//       outcome's text.
#include "app/settings/config.hpp"
#include "app/updates/exe_updates.hpp"
#include "app/updates/update_client.hpp"
#include "common/canonical_json.hpp"
#include "common/fs.hpp"
#include "platform/platform.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

velk::exe_updates::JobObserver killer() {
    const char* at = std::getenv("VELK_TEST_KILL_AT");
    if (!at) return {};
    const std::string spec = at;
    const auto colon = spec.find(':');
    const auto step = spec.substr(0, colon) == "written" ? velk::exe_updates::JobStep::written : velk::exe_updates::JobStep::replaced;
    const std::size_t index = std::stoul(spec.substr(colon + 1));
    return [step, index](velk::exe_updates::JobStep now, std::size_t i) {
        if (now == step && i == index) std::raise(SIGKILL);
    };
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velk;
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "--velk-update" && argc == 3) {
            set_app_root(platform::program_dir());
            return exe_updates::run_update_job(argv[2], {}, killer());
        }
        if (mode == "start" && argc == 4) {
            set_app_root(argv[2]);
            const Record check = json::parse_exact(fs::read_file(argv[3]));
            const exe_updates::StartedUpdate started = start_update(check, argv[2]);
            std::printf("%s\n", started.job.c_str());
            return 0;
        }
        if (mode == "recover" && argc == 3) {
            const exe_updates::Recovery r = exe_updates::recover(argv[2]);
            std::printf("%s\n", r.text.c_str());
            return r.outcome == exe_updates::Recovery::Outcome::failed ? 1 : 0;
        }
        std::fprintf(stderr, "usage: update_job_worker --velk-update JOB | start ROOT CHECK | recover ROOT\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
