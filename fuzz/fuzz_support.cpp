/*
 * Gives fuzz targets something on disk to work with: a scratch folder of the process, files
 * written into it, and a whole installation built beneath it. The folder and the installation are
 * each held in a static local, so the first call does the work and later calls return the same
 * result. What one input leaves in them is therefore still there for the next.
 */
#include "fuzz_support.hpp"

#include "app/companies/company_profiles.hpp"
#include "app/settings/config.hpp"
#include "app/database/db.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace velk::fuzz {

const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "velk_fuzz_XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
        std::filesystem::path made = pattern;
        // Removed at exit; a crash leaves it for inspection.
        static struct Cleanup {
            std::filesystem::path path;
            ~Cleanup() {
                std::error_code ec;
                // The error_code overload keeps a failed removal from throwing out of the
                // destructor, which would terminate the process.
                std::filesystem::remove_all(path, ec);
            }
        } cleanup{made};
        return made;
    }();
    return dir;
}

std::filesystem::path scratch_file(const std::string& name, std::string_view bytes) {
    std::filesystem::path path = scratch_dir() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes first, so the check below also catches a write that fails
    // only at the flush.
    out.close();
    if (!out) throw std::runtime_error("cannot write the scratch file " + path.string());
    return path;
}

long long sandbox_company() {
    static const long long id = [] {
        std::filesystem::path root = scratch_dir() / "install";
        std::filesystem::create_directories(root);
        std::filesystem::current_path(root);
        set_app_root(root);
        rebuild_settings({}, root / ".env");
        init_db();
        SaveCompanyOptions options;
        options.name = "Firma Fuzz";
        options.nip = "5260250274";
        options.environment = "test";
        options.token = "fuzz-token";
        options.talveron_dir = (root / "erp").string();
        Record company = save_company(options);
        long long company_id = company["id"].get<long long>();
        set_active_company(company_id);
        return company_id;
    }();
    return id;
}

}  // namespace velk::fuzz
