// velk_ksef: the desktop program. The window is not built yet; for now the program prepares
// its install folder and database and reports that the engine is ready.
#include "app/config.hpp"
#include "app/db.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

int main() {
    try {
        auto root = velk::platform::program_dir();
        velk::set_app_root(root);
        std::filesystem::current_path(root);
        velk::init_db();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VELK KSeF — błąd uruchomienia: %s\n", e.what());
        return 1;
    }
    std::puts("VELK KSeF: silnik zbudowany; okno programu nie jest jeszcze dostępne.");
    return 0;
}
