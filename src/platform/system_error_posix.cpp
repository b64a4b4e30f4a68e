/*
 * Turns errno values, error codes and caught exceptions into Polish text for the user. The table
 * in own_reason decides the wording: a value found there gets the program's own words, another
 * gets a phrase or its number with the system's text in parentheses, and said_in_own_words asks
 * the same table. The sentence builders put the operation and the path before that reason, and
 * throw_system_error throws the result together with its code, which system_code_of can read back.
 */
#include "platform/system_error.hpp"

#include "platform/error.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace velk::platform {

namespace {

// The reason in the program's own words; none when it has no words of its own for `err`.
const char* own_reason(int err) {
    // A new case here also changes what said_in_own_words answers. ETIMEDOUT and ECONNREFUSED are
    // worded in system_error_text instead, with the system's text attached, so they do not count
    // as said in own words.
    switch (err) {
        case EEXIST: return "plik lub folder o tej nazwie już istnieje";
        case EACCES: return "brak uprawnień";
        case EPERM: return "system nie zezwala na tę operację";
        case ENOSPC: return "brak miejsca na dysku";
        case EDQUOT: return "wyczerpany przydział miejsca na dysku";
        case EFBIG: return "plik przekroczył największy dozwolony rozmiar";
        case ENOENT: return "nie ma takiego pliku ani folderu";
        case ENOTDIR: return "część ścieżki nie jest folderem";
        case EISDIR: return "to jest folder, nie plik";
        case EROFS: return "dysk tylko do odczytu";
        case ENAMETOOLONG: return "za długa nazwa lub ścieżka";
        case EIO: return "błąd odczytu lub zapisu dysku";
        case EBUSY:
        case ETXTBSY: return "plik lub folder jest używany przez inny program";
        case ENOTEMPTY: return "folder nie jest pusty";
        case EXDEV: return "nie można przenieść między różnymi dyskami";
        case EMFILE:
        case ENFILE: return "za dużo otwartych plików";
        case ELOOP: return "za dużo dowiązań w ścieżce";
        case EADDRINUSE: return "adres i port są już zajęte przez inny program";
        default: return nullptr;
    }
}

bool own_words_for(const std::error_code& error) {
    // Only in these two categories is the value an errno number; the same number from another
    // category means something else and must not be looked up in the table.
    return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
           own_reason(error.value()) != nullptr;
}

}  // namespace

std::string system_error_text(int err) {
    if (const char* reason = own_reason(err)) return reason;
    switch (err) {
        case ETIMEDOUT: return "przekroczony czas oczekiwania (" + std::string(std::strerror(err)) + ")";
        case ECONNREFUSED: return "połączenie odrzucone (" + std::string(std::strerror(err)) + ")";
        default: return "błąd systemu nr " + std::to_string(err) + " (" + std::strerror(err) + ")";
    }
}

std::string system_error_text(const std::error_code& error) {
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return system_error_text(error.value());
    return "błąd " + std::to_string(error.value()) + " (" + error.message() + ")";
}

std::string exception_text(const std::exception& error) {
    // The text of an Error goes out unchanged, so whoever throws one must already have written it
    // for the user.
    if (dynamic_cast<const Error*>(&error)) return error.what();
    if (dynamic_cast<const Cancelled*>(&error)) return "Operację anulowano.";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "Zabrakło pamięci operacyjnej.";
    // Asked before std::system_error, its base class: the other way round this branch would never
    // be reached and the paths would be lost from the message.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return system_error_sentence(*fs_error);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return "Operacja systemowa nie powiodła się: " + system_error_text(system->code());
    return std::string("Wystąpił nieoczekiwany błąd programu (") + error.what() + ").";
}

std::string current_exception_text() {
    try {
        // Throws the exception in flight once more to recover its type. With none in flight a bare
        // throw ends the program through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return exception_text(e);
    } catch (...) {
        return "Wystąpił nieoczekiwany błąd programu.";
    }
}

std::string system_error_sentence(std::string_view failed, const std::filesystem::path& path,
                                  const std::error_code& error) {
    return std::string(failed) + " " + path.string() + ": " + system_error_text(error);
}

std::string system_error_sentence(const std::filesystem::filesystem_error& error) {
    // The exception may carry two paths, one or none: two are joined as "a → b", one stands alone,
    // and with none the sentence leaves the place out.
    std::string where = error.path1().string();
    if (!error.path2().empty()) where += " → " + error.path2().string();
    if (where.empty()) return "Operacja na pliku lub folderze nie powiodła się: " + system_error_text(error.code());
    return "Operacja na pliku lub folderze " + where + " nie powiodła się: " + system_error_text(error.code());
}

void throw_system_error(std::string_view failed, const std::filesystem::path& path, const std::error_code& error) {
    throw SystemCallError(system_error_sentence(failed, path, error), error);
}

void throw_system_error(std::string_view failed, const std::filesystem::path& path, int err) {
    // err is an errno number, so the generic category fits, and it is one of those the table is
    // consulted for.
    throw_system_error(failed, path, std::error_code(err, std::generic_category()));
}

bool said_in_own_words(const std::exception& error) {
    // The three kinds are separate instances of a template with no common base that has code(), so
    // each must be asked for by itself, here and in system_code_of.
    if (const auto* e = dynamic_cast<const SystemCallError*>(&error)) return own_words_for(e->code());
    if (const auto* e = dynamic_cast<const SystemPermissionError*>(&error)) return own_words_for(e->code());
    if (const auto* e = dynamic_cast<const SystemTimeoutError*>(&error)) return own_words_for(e->code());
    return false;
}

std::error_code system_code_of(const std::exception& error) {
    if (const auto* e = dynamic_cast<const SystemCallError*>(&error)) return e->code();
    if (const auto* e = dynamic_cast<const SystemPermissionError*>(&error)) return e->code();
    if (const auto* e = dynamic_cast<const SystemTimeoutError*>(&error)) return e->code();
    // Covers std::filesystem::filesystem_error too, which derives from it.
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) return e->code();
    return {};
}

void make_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder made meanwhile by someone else is fine. The look is asked for its own error code:
    // a parent that cannot be searched must fail as this function's error, not as the library's.
    std::error_code look;
    // When someone else made the folder first, ec may be set although the folder is there, and the
    // function returns normally. A failed look gives false, and the error thrown then carries ec,
    // the reason of the creation, not that of the look.
    if (ec && !std::filesystem::is_directory(folder, look)) throw_system_error("Nie można utworzyć folderu", folder, ec);
}

}  // namespace velk::platform
