/*
 * Turns an errno value into Polish wording for the user through a single switch, keeping no state
 * between calls.
 */
#include "common/system_errors.hpp"

#include <cerrno>
#include <cstring>

namespace velk {

std::string system_error_text(int err) {
    switch (err) {
        case EEXIST: return "plik lub folder o tej nazwie już istnieje";
        case EACCES:
        case EPERM: return "brak uprawnień";
        case ENOSPC: return "brak miejsca na dysku";
        case EDQUOT: return "wyczerpany przydział miejsca na dysku";
        case ENOENT: return "nie ma takiego pliku ani folderu";
        case ENOTDIR: return "część ścieżki nie jest folderem";
        case EROFS: return "dysk tylko do odczytu";
        case ENAMETOOLONG: return "za długa nazwa lub ścieżka";
        case EIO: return "błąd odczytu lub zapisu dysku";
        // Unlisted numbers keep both the number and strerror's text, so an unusual failure can
        // still be identified from the message.
        default: return "błąd systemu nr " + std::to_string(err) + " (" + std::strerror(err) + ")";
    }
}

}  // namespace velk
