#pragma once
// The engine's failure paths catch velk::Error only. Work that reaches into the standard
// library or a third-party library (file system, JSON) passes its foreign exceptions through
// here at the module edge, so they arrive as the engine's own kinds (system errors in Polish).
#include <exception>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace velk {

// Called inside a catch block: rethrows the exception being handled as an engine error.
// velk::Error and velk::Cancelled leave unchanged; a file-system or system error becomes
// PermissionError (access refused), TimeoutError (time-out) or OSError; a JSON error becomes
// ValueError; any other std::exception becomes velk::Error. Exhaustion (std::bad_alloc) and
// exceptions of no standard kind leave unchanged.
[[noreturn]] void rethrow_as_engine_error();

// The one text a user reads for a caught exception, wherever an error's text is stored or shown
// (cycle results, archive results, boxes, the API's detail): an engine error's own Polish
// sentence; a file-system or system failure said in Polish; anything else a Polish sentence with
// the library's own text following as detail.
std::string user_error_text(const std::exception& error);

// The same for the exception being handled; call only inside a catch block. An exception of no
// standard kind gets a general Polish sentence.
std::string current_error_text();

// Runs `work` and hands back its result; a foreign exception leaves it as an engine error.
template <class Work>
decltype(auto) at_engine_edge(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        rethrow_as_engine_error();
    }
}

}  // namespace velk
