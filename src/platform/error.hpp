#pragma once
// Error kinds shared by every module. Each module derives its own error class from velk::Error;
// the message is the Polish sentence shown to the user unchanged.
#include <stdexcept>
#include <string>

namespace velk {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A refused argument or a value that does not fit.
class ValueError : public Error {
public:
    using Error::Error;
};

// A record, file or key that does not exist.
class NotFoundError : public Error {
public:
    using Error::Error;
};

// Access refused by the operating system or by a rule of the program.
class PermissionError : public Error {
public:
    using Error::Error;
};

// A deadline passed.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// An operating-system or file-system failure (a Polish sentence naming what and why).
class OSError : public Error {
public:
    using Error::Error;
};

// Cancellation of a running operation. Deliberately not a velk::Error, so that failure paths
// catching velk::Error never swallow it.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace velk
