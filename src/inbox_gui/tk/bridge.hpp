#pragma once
// The thin typed bridge over the Tcl/Tk 8.6 C API.
//
// Rules every caller relies on:
// - Only the thread that created the Interp calls into it (the Tk thread). Other threads hand
//   work over through PostQueue (dispatch.hpp).
// - Every command is built as a list of Tcl objects and run with Tcl_EvalObjv: values that come
//   from files, the database or servers are never pasted into script text, so they cannot change
//   what a command does.
// - Every text on its way into Tcl is cleaned (malformed UTF-8 becomes U+FFFD, NUL becomes
//   U+FFFD) and cut to at most kMaxTextChars characters, never in the middle of a character.
// - C++ callbacks become Tcl commands through one catch-all wrapper: no exception crosses a Tcl
//   frame; an error goes to the error sink instead (the window writes it to its log pane as
//   "BŁĄD: …" and to the error log). Tcl background errors go to the same sink, never to Tk's
//   English error dialog.
#include "platform/error.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;
struct Tcl_Obj;

namespace velk::tk {

// A Tcl command or Tk call that failed; the message is Tcl's own text.
class TclError : public Error {
public:
    using Error::Error;
};

// Longest text handed to one widget option or variable, in characters.
inline constexpr std::size_t kMaxTextChars = 200000;

// Cleans a text for Tk: malformed UTF-8 and NUL become U+FFFD, then the text is cut to at most
// `max_chars` characters.
std::string clean_text(std::string_view text, std::size_t max_chars = kMaxTextChars);

// One word of a command: a text (cleaned on the way in) or a list of texts (a Tcl list).
class Arg {
public:
    Arg(std::string_view text) : text_(text) {}
    Arg(const std::string& text) : text_(text) {}
    Arg(const char* text) : text_(text) {}
    Arg(int value) : text_(std::to_string(value)) {}
    Arg(long value) : text_(std::to_string(value)) {}
    Arg(long long value) : text_(std::to_string(value)) {}
    Arg(std::vector<std::string> list) : list_(std::move(list)), is_list_(true) {}

    Tcl_Obj* make() const;  // a new object with reference count 0

private:
    std::string text_;
    std::vector<std::string> list_;
    bool is_list_ = false;
};

using Args = std::vector<Arg>;
// Arguments a command receives from Tcl (the command's own name left out), as UTF-8.
using CommandArgs = std::vector<std::string>;
using CommandFn = std::function<void(const CommandArgs&)>;
// `message` is the error's own text (what the user reads after "BŁĄD: "); `report` adds the
// error's type for the error log.
using ErrorSink = std::function<void(const std::string& message, const std::string& report)>;

class Interp {
public:
    // Creates an interpreter and loads Tcl's library. `with_tk` also starts Tk on the display of
    // $DISPLAY: the main window "." exists afterwards, the application is named `app_name`
    // (Tk's `send` stays on), and Tk's own dialogs speak Polish. Throws TclError when Tk cannot
    // start (no display).
    explicit Interp(bool with_tk = true, const std::string& app_name = "velk_ksef");
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // Runs one command; returns its result as UTF-8. Throws TclError on a Tcl error.
    std::string call(const Args& words);
    // Same, but reports a failure to the error sink instead of throwing; returns "" then.
    std::string call_quiet(const Args& words);

    // Global variables (Tk "textvariable"s are global variables).
    void set_var(const std::string& name, std::string_view value);
    std::string get_var(const std::string& name) const;  // "" when unset

    // Registers a C++ callback as a Tcl command, wrapped so that nothing escapes into Tcl.
    // `name_hint` becomes part of the command's unique name; returns that name. The command
    // lives until the interpreter is deleted or `delete_command` is called.
    std::string command(const std::string& name_hint, CommandFn fn);
    void delete_command(const std::string& name);

    // Where wrapped callbacks and background errors report ("" sink: standard error).
    void set_error_sink(ErrorSink sink);
    // Reports an error through the sink (used by the other desktop pieces). Never throws.
    void report_error(const std::string& message, const std::string& report);
    // Reports the exception being handled (call inside a catch block). Never throws.
    void report_current_exception();

    // Whether Tk was started and the main window still exists.
    bool has_main_window() const;
    // Processes pending events without waiting (tests and start-up).
    void update();
    // Runs Tk's main loop until the main window is destroyed.
    void main_loop();

    Tcl_Interp* raw() const { return interp_; }

    // The Interp that owns the Tk thread (the last one created with Tk), or null.
    static Interp* current();

private:
    Tcl_Interp* interp_ = nullptr;
    ErrorSink sink_;
    unsigned long long next_command_ = 0;
    bool with_tk_ = false;
};

// A Tk string variable: a global Tcl variable with a fixed unique name.
class StringVar {
public:
    StringVar(Interp& interp, const std::string& name, std::string_view initial = {});
    const std::string& name() const { return name_; }
    void set(std::string_view value) { interp_->set_var(name_, value); }
    std::string get() const { return interp_->get_var(name_); }

private:
    Interp* interp_;
    std::string name_;
};

// The exception being handled (call inside a catch block): its message, and a report of its
// type and message ("velk::ValueError: Brak ..."). Never throws.
struct ExceptionText {
    std::string message;
    std::string report;
};
ExceptionText describe_current_exception();

}  // namespace velk::tk
