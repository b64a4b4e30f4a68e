// Translation of foreign exceptions into the engine's error kinds.
#include "app/settings/engine_errors.hpp"
#include "platform/system_error.hpp"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace velk {

namespace {

[[noreturn]] void throw_for_code(const std::error_code& code, const std::string& text) {
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        throw SystemPermissionError(text, code);
    if (code == std::errc::timed_out) throw SystemTimeoutError(text, code);
    throw SystemCallError(text, code);
}

}  // namespace

void rethrow_as_engine_error() {
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::filesystem::filesystem_error& e) {
        throw_for_code(e.code(), platform::system_error_sentence(e));
    } catch (const std::system_error& e) {
        throw_for_code(e.code(), "Operacja systemowa nie powiodła się: " + platform::system_error_text(e.code()));
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what());
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace velk
