#pragma once
// A system error (errno, std::error_code, a std::filesystem exception) said in Polish for the
// user: every message that reports a refused file, folder or socket operation is built here.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace velk {

// The engine's error kinds for a failed system call: the message is a Polish sentence, the
// system's error code stays on the error for callers that decide by it.
template <class Kind>
class WithSystemCode : public Kind {
public:
    WithSystemCode(const std::string& message, std::error_code code) : Kind(message), code_(code) {}
    const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

using SystemCallError = WithSystemCode<OSError>;
using SystemPermissionError = WithSystemCode<PermissionError>;
using SystemTimeoutError = WithSystemCode<TimeoutError>;

}  // namespace velk

namespace velk::platform {

// The system's error code an error carries (the three kinds above, std::system_error and
// std::filesystem::filesystem_error); empty when none.
std::error_code system_code_of(const std::exception& error);

// True for the program's error of a failed system call (the kinds above) whose reason the program
// says in its own words: its whole message is then a Polish sentence without the system's text.
bool said_in_own_words(const std::exception& error);

// The reason in Polish ("brak uprawnień", "brak miejsca na dysku", ...). An error the program has
// no words of its own for is named by its number, with the system's text following as detail.
std::string system_error_text(int err);
std::string system_error_text(const std::error_code& error);

// "<failed> <path>: <reason>", e.g. "Nie można utworzyć folderu /a/b: brak uprawnień".
std::string system_error_sentence(std::string_view failed, const std::filesystem::path& path,
                                  const std::error_code& error);

// A caught file-system exception as a Polish sentence naming its path. The exception names its
// operation only in English, so the sentence says it in general words; a caller that knows what
// it was doing builds the sentence with the form above.
std::string system_error_sentence(const std::filesystem::filesystem_error& error);

// The text a user reads for a caught exception: the program's own error's Polish sentence; a
// file-system or system failure said in Polish; anything else a general Polish sentence with the
// library's own text following as detail. The engine adds its own kinds on top
// (velk::user_error_text); the window's layer uses this one.
std::string exception_text(const std::exception& error);

// The same for the exception being handled; call only inside a catch block.
std::string current_exception_text();

// Throws velk::SystemCallError with system_error_sentence(failed, path, error).
[[noreturn]] void throw_system_error(std::string_view failed, const std::filesystem::path& path,
                                     const std::error_code& error);
[[noreturn]] void throw_system_error(std::string_view failed, const std::filesystem::path& path, int err);

// Makes the folder and any missing parents; an existing folder is fine. Throws
// velk::SystemCallError "Nie można utworzyć folderu <path>: <reason>".
void make_folders(const std::filesystem::path& folder);

}  // namespace velk::platform
