#pragma once
// The message of whatever a call throws, for tests that compare error texts.
#include <functional>
#include <string>

namespace velk::test {

// what() of the exception `fn` throws, "<no error>" when it returns normally.
std::string message_of(const std::function<void()>& fn);

}  // namespace velk::test
