// velk_ksef: the desktop program. The window is not built yet; for now the program prepares
// its install folder and database and reports that the engine is ready.
#include "app/config.hpp"
#include "app/db.hpp"
#include "app/exe_updates.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    try {
        auto root = velk::platform::program_dir();
        velk::set_app_root(root);
        std::filesystem::current_path(root);
        if (auto code = velk::exe_updates::run_update_road(argc, argv)) return *code;
        velk::init_db();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VELK KSeF — błąd uruchomienia: %s\n", e.what());
        return 1;
    }
    std::puts("VELK KSeF: silnik zbudowany; okno programu nie jest jeszcze dostępne.");
    return 0;
}
