/*
 * Runs a call and gives back its std::exception text; other thrown types pass through.
 */
#include "support/error_message.hpp"

#include <exception>

namespace velk::test {

std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace velk::test
