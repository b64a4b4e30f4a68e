// velk_ksef: the desktop program (and, with "--velk-update <job file>", the update job).
#include "inbox_gui/shell/main_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int status = velk::gui::run_program(args);
    // Background threads of the window never keep the process alive, and static objects must not
    // be torn down under them: flush and leave without running static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
