// A second running copy of the program as far as a company's inbox is concerned:
// `inbox_pass_worker ROOT PASSES` works in the install folder ROOT (settings from ROOT/.env, its
// database and active company) and runs PASSES inbox passes of the active company, taking any
// working file of another copy for a leftover at once. Prints the number of files it handled;
// exit 1 on an error.
#include "app/sending/automation.hpp"
#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: inbox_pass_worker ROOT PASSES\n");
        return 2;
    }
    try {
        const std::filesystem::path root = argv[1];
        std::filesystem::current_path(root);
        velk::set_app_root(root);
        velk::rebuild_settings({}, root / ".env");
        const velk::Record company = *velk::get_active_company(true);
        velk::set_active_company(company["id"].get<long long>());
        const velk::Record paths = velk::company_paths(company);

        velk::KsefAutomation automation;
        automation.sleeper = [](double) {};
        automation.auth_poll_interval_seconds = 0;
        automation.stale_working_file_seconds = 0;
        automation.working_file_refresh_seconds = 0.05;
        velk::InboxOptions options;
        options.inbox_dir = velk::text_of(paths, "inbox");
        options.processed_dir = velk::text_of(paths, "processed");
        options.failed_dir = velk::text_of(paths, "failed");
        size_t handled = 0;
        for (int i = 0, passes = std::stoi(argv[2]); i < passes; ++i)
            handled += automation.process_inbox_once(options).results.size();
        std::printf("%zu\n", handled);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
