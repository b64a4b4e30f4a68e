/*
 * Embeds a Tcl/Tk interpreter and carries text and control across its C interface. Calls go out as
 * lists of words turned into Tcl objects, and results come back as UTF-8 strings or a TclError. In
 * the other direction, C++ functions are registered as Tcl commands, and an exception they throw
 * stops at the boundary and goes to the error sink, or to standard error when there is none. Texts
 * sent to Tcl are cleaned first, so bad bytes from outside cannot reach a widget.
 */
#include "inbox_gui/tk/bridge.hpp"
#include "platform/system_error.hpp"

#include "common/unicode.hpp"

#include <cxxabi.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace velk::tk {
namespace {

// The interpreter whose Tk started last; set once its constructor has nothing left that can fail,
// and cleared by that interpreter's destructor.
Interp* g_current = nullptr;

// Tcl_FindExecutable initialises the Tcl library and has to precede its other calls, so the Interp
// constructor comes here before creating an interpreter. The static runs this once and keeps the
// encoding for the life of the process.
Tcl_Encoding utf8_encoding() {
    static Tcl_Encoding encoding = [] {
        Tcl_FindExecutable(nullptr);
        return Tcl_GetEncoding(nullptr, "utf-8");
    }();
    return encoding;
}

// Proper UTF-8 into Tcl's internal form (which differs for NUL and characters past U+FFFF).
Tcl_Obj* new_text_obj(std::string_view text) {
    std::string clean = clean_text(text);
    // Without NUL (cleaned away) and without four-byte characters both forms are the same bytes.
    const bool same_form = std::none_of(clean.begin(), clean.end(), [](char c) {
        // A UTF-8 lead byte of 0xF0 or more starts a four-byte character; shorter ones need no
        // conversion.
        return static_cast<unsigned char>(c) >= 0xF0;
    });
    if (same_form) return Tcl_NewStringObj(clean.data(), static_cast<int>(clean.size()));
    Tcl_DString ds;
    Tcl_ExternalToUtfDString(utf8_encoding(), clean.data(), static_cast<int>(clean.size()), &ds);
    // Tcl_NewStringObj copies the bytes, so the buffer can be freed right after. The object starts
    // with no references: the caller has to take one or hand it to a list.
    Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return obj;
}

std::string obj_text(Tcl_Obj* obj) {
    // A null object reads as empty text, which is how get_var answers for a variable that does not
    // exist.
    if (!obj) return {};
    int length = 0;
    const char* bytes = Tcl_GetStringFromObj(obj, &length);
    Tcl_DString ds;
    Tcl_UtfToExternalDString(utf8_encoding(), bytes, length, &ds);
    std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
    Tcl_DStringFree(&ds);
    return out;
}

// Owned by Tcl once the command is registered: delete_command_data frees it when the command or
// its interpreter is deleted.
struct CommandData {
    Interp* owner;
    CommandFn fn;
};

// A C++ exception must not unwind through Tcl's C frames, so everything is caught here. The answer
// is TCL_OK even after a failure: the calling script carries on, and the error is seen only
// through report_error. objv[0] is the command's own name and is left out of the arguments.
int command_proc(ClientData data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    auto* command = static_cast<CommandData*>(data);
    try {
        CommandArgs args;
        args.reserve(objc > 1 ? static_cast<std::size_t>(objc - 1) : 0);
        for (int i = 1; i < objc; ++i) args.push_back(obj_text(objv[i]));
        command->fn(args);
    } catch (...) {
        command->owner->report_current_exception();
    }
    return TCL_OK;
}

void delete_command_data(ClientData data) { delete static_cast<CommandData*>(data); }

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && demangled) ? demangled : type.name();
    // The demangler allocates its result with malloc; freeing null after a failed attempt is
    // harmless.
    std::free(demangled);
    return out;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(text.size());
    // Runs of good characters are copied whole; plain ASCII is checked a byte at a time, so a
    // megabyte of log text costs little.
    std::size_t pos = 0, run = 0, count = 0;
    // The limit counts characters, not bytes, and a replaced one counts too. For "a", NUL, "b" the
    // run "a" is copied, U+FFFD is added and a new run starts at "b"; the append after the loop
    // writes that last run.
    while (pos < text.size() && count < max_chars) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c != 0 && c < 0x80) {
            ++pos;
            ++count;
            continue;
        }
        const auto ch = unicode::next_code_point(text, pos);
        if (!ch.valid || ch.code_point == 0) {
            out.append(text.substr(run, pos - run));
            unicode::append_utf8(out, U'\uFFFD');
            pos += ch.length;
            run = pos;
        } else {
            pos += ch.length;
        }
        ++count;
    }
    out.append(text.substr(run, pos - run));
    return out;
}

Tcl_Obj* Arg::make() const {
    if (!is_list_) return new_text_obj(text_);
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    // Each item is an element of its own, so spaces and braces in it need no quoting.
    for (const auto& item : list_) Tcl_ListObjAppendElement(nullptr, list, new_text_obj(item));
    return list;
}

// Call only while an exception is being handled: rethrowing with none active ends the program. The
// first text is the message for the user, the second adds the exception's type.
ExceptionText describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return {platform::exception_text(e), type_name(typeid(e)) + ": " + e.what()};
    } catch (...) {
        return {"nieznany błąd", "nieznany wyjątek: nieznany błąd"};
    }
}

Interp::Interp(bool with_tk, const std::string& app_name) : with_tk_(with_tk) {
    utf8_encoding();
    interp_ = Tcl_CreateInterp();
    try {
        if (Tcl_Init(interp_) != TCL_OK) throw TclError(obj_text(Tcl_GetObjResult(interp_)));
        // Polish texts in Tk's own dialogs: the locale has to be chosen before Tk loads its
        // message catalogue.
        call({"package", "require", "msgcat"});
        call({"::msgcat::mclocale", "pl"});
        // Errors in event handlers and timers have no C++ caller to throw to; this handler sends
        // them to report_error as well.
        std::string bgerror = command("bgerror", [this](const CommandArgs& args) {
            std::string message = args.empty() ? std::string("nieznany błąd") : args[0];
            report_error(message, "błąd w tle Tcl: " + message);
        });
        call({"interp", "bgerror", "", bgerror});
        if (with_tk) {
            set_var("argv0", app_name);
            set_var("argv", "");
            set_var("argc", "0");
            if (Tk_Init(interp_) != TCL_OK) throw TclError(obj_text(Tcl_GetObjResult(interp_)));
            call({"tk", "appname", app_name});
            g_current = this;
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the interpreter has to be
        // deleted here.
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw;
    }
}

Interp::~Interp() {
    if (!interp_) return;
    if (g_current == this) g_current = nullptr;
    if (with_tk_ && Tk_MainWindow(interp_)) {
        // Evaluated directly and not through call(), which throws on a Tcl error; here the outcome
        // is ignored, since a destructor must not throw. The window goes before the interpreter
        // that its widgets' commands live in.
        Tcl_Obj* words[] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
        for (auto* w : words) Tcl_IncrRefCount(w);
        Tcl_EvalObjv(interp_, 2, words, TCL_EVAL_GLOBAL);
        for (auto* w : words) Tcl_DecrRefCount(w);
    }
    Tcl_DeleteInterp(interp_);
}

Interp* Interp::current() { return g_current; }

std::string Interp::call(const Args& words) {
    std::vector<Tcl_Obj*> objs;
    objs.reserve(words.size());
    for (const auto& word : words) {
        Tcl_Obj* obj = word.make();
        Tcl_IncrRefCount(obj);
        objs.push_back(obj);
    }
    // The words are passed as ready objects, so Tcl does no substitution on them: a "$" or "[" in
    // a company name stays plain text. Tcl requires the caller to hold a reference to each during
    // the evaluation.
    int rc = Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
    for (auto* obj : objs) Tcl_DecrRefCount(obj);
    std::string result = obj_text(Tcl_GetObjResult(interp_));
    Tcl_ResetResult(interp_);
    if (rc == TCL_ERROR) throw TclError(result);
    return result;
}

// A failure is reported and gives empty text, which the caller cannot tell from a command that
// returned nothing.
std::string Interp::call_quiet(const Args& words) {
    try {
        return call(words);
    } catch (...) {
        report_current_exception();
        return {};
    }
}

void Interp::set_var(const std::string& name, std::string_view value) {
    Tcl_Obj* obj = new_text_obj(value);
    Tcl_IncrRefCount(obj);
    // TCL_LEAVE_ERR_MSG puts the reason in the interpreter's result, where the branch below reads
    // it for the exception.
    Tcl_Obj* result = Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(obj);
    if (!result) {
        std::string message = obj_text(Tcl_GetObjResult(interp_));
        Tcl_ResetResult(interp_);
        throw TclError(message);
    }
}

std::string Interp::get_var(const std::string& name) const {
    return obj_text(Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY));
}

std::string Interp::command(const std::string& name_hint, CommandFn fn) {
    // The counter keeps names apart when a hint is used twice; the returned name is what scripts
    // call and delete_command takes.
    std::string name = "::velk_" + name_hint + "_" + std::to_string(++next_command_);
    auto* data = new CommandData{this, std::move(fn)};
    Tcl_CreateObjCommand(interp_, name.c_str(), command_proc, data, delete_command_data);
    return name;
}

void Interp::delete_command(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

void Interp::set_error_sink(ErrorSink sink) { sink_ = std::move(sink); }

// Lets no exception out, which command_proc relies on. If the sink itself throws, the report still
// reaches standard error.
void Interp::report_error(const std::string& message, const std::string& report) {
    try {
        if (sink_) {
            sink_(message, report);
            return;
        }
    } catch (...) {
    }
    std::fprintf(stderr, "BŁĄD: %s\n", report.c_str());
}

void Interp::report_current_exception() {
    auto text = describe_current_exception();
    report_error(text.message, text.report);
}

bool Interp::has_main_window() const { return with_tk_ && interp_ && Tk_MainWindow(interp_) != nullptr; }

// Handles events until none is ready, without waiting. Callbacks run inside this call, so the
// caller's state may have changed when it returns.
void Interp::update() {
    while (Tcl_DoOneEvent(TCL_DONT_WAIT)) {
    }
}

// Tk_MainLoop returns once no main window is left, so destroying "." ends it.
void Interp::main_loop() { Tk_MainLoop(); }

// The name is global in the interpreter: two objects made with the same one share a variable, and
// the later overwrites its value with its own initial text.
StringVar::StringVar(Interp& interp, const std::string& name, std::string_view initial)
    : interp_(&interp), name_("::velk_var_" + name) {
    interp_->set_var(name_, initial);
}

}  // namespace velk::tk
