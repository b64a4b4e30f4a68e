/*
 * Puts each dialog up by building a Tcl command as a list of words, running it through the Interp
 * and turning the text Tk returns into a bool or an optional, where none stands for cancel. The
 * string prompt is assembled from widgets and waits in a nested event loop. The scripted half
 * shows nothing: it records the call first and then takes the next answer from its queues.
 * Wrappers made by its over() forward to that same script and then write their window into the
 * record just added.
 */
#include "inbox_gui/tk/dialogs.hpp"

namespace velk::tk {
namespace {

// Tk's pickers return an empty string when the user cancels, so "" becomes none and "/tmp/a.pdf"
// becomes that path.
std::optional<std::filesystem::path> path_answer(const std::string& answer) {
    if (answer.empty()) return std::nullopt;
    return std::filesystem::path(answer);
}

}  // namespace

// Blocks until the user answers and returns the name of the pressed button, such as "ok" or "yes".
// The yes/no methods compare it with "yes", so every other answer counts as a refusal.
std::string TkDialogs::message_box(const char* icon, const char* type, const std::string& title,
                                   const std::string& text, const char* default_button) {
    Args words{"tk_messageBox", "-icon", icon, "-type", type, "-title", title, "-message", text};
    if (*default_button) {
        words.push_back("-default");
        words.push_back(default_button);
    }
    // Tk fails on a -parent window that does not exist, so the option is added only while the main
    // window is there.
    if (interp_->has_main_window()) {
        words.push_back("-parent");
        words.push_back(parent_);
    }
    return interp_->call(words);
}

void TkDialogs::info(const std::string& title, const std::string& text) { message_box("info", "ok", title, text); }

void TkDialogs::warning(const std::string& title, const std::string& text) {
    message_box("warning", "ok", title, text);
}

void TkDialogs::error(const std::string& title, const std::string& text) { message_box("error", "ok", title, text); }

bool TkDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    return message_box("question", "yesno", title, text) == "yes";
}

bool TkDialogs::ask_warning_yes_no(const std::string& title, const std::string& text) {
    return message_box("warning", "yesno", title, text) == "yes";
}

bool TkDialogs::ask_yes_no_default_no(const std::string& title, const std::string& text) {
    return message_box("question", "yesno", title, text, "no") == "yes";
}

// The button commands capture locals by reference: tkwait keeps this frame alive while the buttons
// can be pressed, and both commands are deleted before the answer is returned.
std::optional<std::string> TkDialogs::ask_string(const std::string& title, const std::string& prompt,
                                                 const std::string& initial) {
    // Tk has no string prompt: a small modal toplevel with a label, an entry and two buttons.
    static unsigned long long counter = 0;
    // The first prompt gets .velk_prompt1 and ::velk_prompt_value_1. Fresh numbers keep a prompt
    // opened from inside another one's event loop from reusing its window or variable.
    std::string top = ".velk_prompt" + std::to_string(++counter);
    std::string var = "::velk_prompt_value_" + std::to_string(counter);
    std::optional<std::string> answer;
    bool done = false;
    // Set before the entry is created, so the field opens with the initial text.
    interp_->set_var(var, initial);
    interp_->call({"toplevel", top});
    interp_->call({"wm", "title", top, title});
    interp_->call({"wm", "transient", top, parent_});
    interp_->call({"wm", "resizable", top, "0", "0"});
    interp_->call({"ttk::label", top + ".l", "-text", prompt, "-justify", "left", "-wraplength", "420"});
    interp_->call({"ttk::entry", top + ".e", "-textvariable", var, "-width", "48"});
    interp_->call({"ttk::frame", top + ".b"});
    // Destroying the window is what ends the tkwait below.
    std::string ok = interp_->command("prompt_ok", [&](const CommandArgs&) {
        answer = interp_->get_var(var);
        done = true;
        interp_->call({"destroy", top});
    });
    std::string cancel = interp_->command("prompt_cancel", [&](const CommandArgs&) {
        answer.reset();
        done = true;
        interp_->call({"destroy", top});
    });
    interp_->call({"ttk::button", top + ".b.ok", "-text", "OK", "-command", ok});
    interp_->call({"ttk::button", top + ".b.cancel", "-text", "Anuluj", "-command", cancel});
    // A two-part -pady is the space above and below: 8 pixels over the label, 4 under it.
    interp_->call({"pack", top + ".l", "-fill", "x", "-padx", "10", "-pady", "8 4"});
    interp_->call({"pack", top + ".e", "-fill", "x", "-padx", "10", "-pady", "4"});
    interp_->call({"pack", top + ".b", "-fill", "x", "-padx", "10", "-pady", "8"});
    // Cancel is packed first and takes the right edge, so OK lands to its left.
    interp_->call({"pack", top + ".b.cancel", "-side", "right", "-padx", "4"});
    interp_->call({"pack", top + ".b.ok", "-side", "right", "-padx", "4"});
    interp_->call({"bind", top + ".e", "<Return>", ok});
    interp_->call({"bind", top + ".e", "<Escape>", cancel});
    // Closing the window from its title bar takes the same path as the cancel button.
    interp_->call({"wm", "protocol", top, "WM_DELETE_WINDOW", cancel});
    interp_->call({"focus", top + ".e"});
    // Tk refuses a grab on a window that is not yet viewable; call_quiet reports that and the
    // prompt carries on without the grab.
    interp_->call_quiet({"grab", top});
    // Events keep being served while this waits, so timers and posted closures can run before the
    // answer is there.
    interp_->call({"tkwait", "window", top});
    interp_->delete_command(ok);
    interp_->delete_command(cancel);
    interp_->call({"unset", "-nocomplain", var});
    // Neither command ran when the window went some other way, for example together with the main
    // window; that counts as cancelled.
    if (!done) return std::nullopt;
    return answer;
}

void TkDialogs::add_file_types(Args& words, const FileTypes& types) {
    if (types.empty()) return;
    // -filetypes takes a list of {label patterns} pairs, each built by Tcl's own list command.
    std::vector<std::string> pairs;
    // Tcl quotes each pair: ("Pliki PDF", "*.pdf") becomes "{Pliki PDF} *.pdf", so a label with
    // spaces stays one element.
    for (const auto& [label, pattern] : types) pairs.push_back(interp_->call({"list", label, pattern}));
    words.push_back("-filetypes");
    words.push_back(Arg(pairs));
}

std::optional<std::filesystem::path> TkDialogs::open_file(const std::string& title, const FileTypes& types) {
    Args words{"tk_getOpenFile", "-title", title, "-parent", parent_};
    add_file_types(words, types);
    return path_answer(interp_->call(words));
}

std::optional<std::filesystem::path> TkDialogs::save_file(const std::string& title, const std::string& initial_name,
                                                          const FileTypes& types) {
    Args words{"tk_getSaveFile", "-title", title, "-parent", parent_, "-initialfile", initial_name};
    add_file_types(words, types);
    return path_answer(interp_->call(words));
}

std::optional<std::filesystem::path> TkDialogs::choose_folder(const std::string& title,
                                                              const std::filesystem::path& initial) {
    Args words{"tk_chooseDirectory", "-title", title, "-parent", parent_, "-mustexist", "1"};
    // Without a starting folder the option is left out and Tk picks its own.
    if (!initial.empty()) {
        words.push_back("-initialdir");
        words.push_back(initial.string());
    }
    return path_answer(interp_->call(words));
}

// The new object shares only the Interp pointer with this one, so the Interp must outlive both.
std::unique_ptr<Dialogs> TkDialogs::over(const std::string& parent) {
    return std::make_unique<TkDialogs>(*interp_, parent);
}

namespace {

// ScriptedDialogs seen from another window: every call lands in the script's record, marked.
class ScriptedOver : public Dialogs {
public:
    // Keeps a plain pointer to the script, which must outlive this wrapper.
    ScriptedOver(ScriptedDialogs& base, std::string parent) : base_(&base), parent_(std::move(parent)) {}
    void info(const std::string& title, const std::string& text) override { mark(&Dialogs::info, title, text); }
    void warning(const std::string& title, const std::string& text) override { mark(&Dialogs::warning, title, text); }
    void error(const std::string& title, const std::string& text) override { mark(&Dialogs::error, title, text); }
    // The base adds exactly one record per call, so back() is the record of this question. The
    // warning and default-no variants are not overridden and arrive here too, recorded as
    // "yes_no".
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        bool answer = base_->ask_yes_no(title, text);
        base_->calls.back().parent = parent_;
        return answer;
    }
    std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                          const std::string& initial) override {
        auto answer = base_->ask_string(title, prompt, initial);
        base_->calls.back().parent = parent_;
        return answer;
    }
    std::optional<std::filesystem::path> open_file(const std::string& title, const FileTypes& types) override {
        auto answer = base_->open_file(title, types);
        base_->calls.back().parent = parent_;
        return answer;
    }
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& initial_name,
                                                   const FileTypes& types) override {
        auto answer = base_->save_file(title, initial_name, types);
        base_->calls.back().parent = parent_;
        return answer;
    }
    std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                       const std::filesystem::path& initial) override {
        auto answer = base_->choose_folder(title, initial);
        base_->calls.back().parent = parent_;
        return answer;
    }
    // Wraps the script itself, not this wrapper: over(".b") called on a wrapper for ".a" marks its
    // calls ".b".
    std::unique_ptr<Dialogs> over(const std::string& parent) override { return base_->over(parent); }

private:
    // The member pointer names the interface method, but the call is virtual and so reaches the
    // script's own override.
    void mark(void (Dialogs::*box)(const std::string&, const std::string&), const std::string& title,
              const std::string& text) {
        (base_->*box)(title, text);
        base_->calls.back().parent = parent_;
    }
    ScriptedDialogs* base_;
    std::string parent_;
};

}  // namespace

std::unique_ptr<Dialogs> ScriptedDialogs::over(const std::string& parent) {
    return std::make_unique<ScriptedOver>(*this, parent);
}

bool ScriptedDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    // Recorded before the queue is looked at, so a question with no scripted answer still leaves a
    // record for the wrapper to mark.
    calls.push_back({"yes_no", title, text});
    if (yes_no_answers.empty()) return false;
    bool answer = yes_no_answers.front();
    yes_no_answers.pop_front();
    return answer;
}

// A scripted none is used up as one cancel. With {"a", none} the calls give "a", cancel, and then
// cancel for good.
std::optional<std::string> ScriptedDialogs::next_text() {
    if (text_answers.empty()) return std::nullopt;
    auto answer = text_answers.front();
    text_answers.pop_front();
    return answer;
}

// The initial text is neither recorded nor returned; a test that wants it back has to script it.
std::optional<std::string> ScriptedDialogs::ask_string(const std::string& title, const std::string& prompt,
                                                       const std::string&) {
    calls.push_back({"string", title, prompt});
    return next_text();
}

std::optional<std::filesystem::path> ScriptedDialogs::open_file(const std::string& title, const FileTypes&) {
    calls.push_back({"open", title, ""});
    // Prompts and pickers draw on one queue, so answers must be scripted in the order the calls
    // come. A scripted "" gives an empty path here, not a cancel.
    auto answer = next_text();
    if (!answer) return std::nullopt;
    return std::filesystem::path(*answer);
}

std::optional<std::filesystem::path> ScriptedDialogs::save_file(const std::string& title,
                                                                const std::string& initial_name, const FileTypes&) {
    // The proposed file name is kept in the record's text field.
    calls.push_back({"save", title, initial_name});
    auto answer = next_text();
    if (!answer) return std::nullopt;
    return std::filesystem::path(*answer);
}

std::optional<std::filesystem::path> ScriptedDialogs::choose_folder(const std::string& title,
                                                                    const std::filesystem::path& initial) {
    calls.push_back({"folder", title, initial.string()});
    auto answer = next_text();
    if (!answer) return std::nullopt;
    return std::filesystem::path(*answer);
}

}  // namespace velk::tk
