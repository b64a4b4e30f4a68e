// Translation of foreign exceptions into the engine's error kinds.
#include "app/settings/engine_errors.hpp"
#include "platform/system_error.hpp"

#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace velk {

namespace {

[[noreturn]] void throw_for_code(const std::error_code& code, const std::string& text) {
    // A comparison with std::errc goes through the code's category, so a native system code
    // matches by its generic meaning, not its number.
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        throw SystemPermissionError(text, code);
    if (code == std::errc::timed_out) throw SystemTimeoutError(text, code);
    throw SystemCallError(text, code);
}

}  // namespace

// The bare throw raises the exception in flight again so the handlers can sort it by type; with
// none in flight it ends in std::terminate. Handlers are tried in order, so the narrower kinds
// must stay above std::exception, which would otherwise turn std::bad_alloc or a system error into
// a plain Error.
void rethrow_as_engine_error() {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::system_error& e) {  // a std::filesystem::filesystem_error too
        throw_for_code(e.code(), user_error_text(e));
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(user_error_text(e));
    } catch (const std::exception& e) {
        throw Error(user_error_text(e));
    }
}

std::string user_error_text(const std::exception& error) {
    if (dynamic_cast<const nlohmann::json::exception*>(&error))
        return std::string("Nieprawidłowe dane JSON (") + error.what() + ").";
    return platform::exception_text(error);
}

std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return user_error_text(e);
    } catch (...) {
        return "Wystąpił nieoczekiwany błąd programu.";
    }
}

}  // namespace velk
