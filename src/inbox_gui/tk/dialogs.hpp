#pragma once
// The one dialogs interface of the desktop: message boxes, yes/no questions, a string prompt and
// the file and folder pickers. The program uses TkDialogs (Tk's standard dialogs, Polish texts,
// modal over the main window); tests use ScriptedDialogs, which answers from a script and keeps
// every call for the test to read.
#include "inbox_gui/tk/bridge.hpp"

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::tk {

// File type filters: (label, patterns such as "*.pdf").
using FileTypes = std::vector<std::pair<std::string, std::string>>;

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void info(const std::string& title, const std::string& text) = 0;
    virtual void warning(const std::string& title, const std::string& text) = 0;
    virtual void error(const std::string& title, const std::string& text) = 0;
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    // The same question with the warning icon, for answers with consequences.
    virtual bool ask_warning_yes_no(const std::string& title, const std::string& text) { return ask_yes_no(title, text); }
    // The same question with "Nie" as its default button, for answers that remove something:
    // Enter does not confirm.
    virtual bool ask_yes_no_default_no(const std::string& title, const std::string& text) {
        return ask_yes_no(title, text);
    }
    // None when the user cancelled; an empty text when they confirmed an empty field.
    virtual std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                                  const std::string& initial = {}) = 0;
    // None when cancelled.
    virtual std::optional<std::filesystem::path> open_file(const std::string& title, const FileTypes& types) = 0;
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& initial_name,
                                                           const FileTypes& types) = 0;
    virtual std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                               const std::filesystem::path& initial = {}) = 0;
    // The same dialogs standing over another window (a Tk window path such as ".companies1"):
    // boxes are modal for that window and placed over it.
    virtual std::unique_ptr<Dialogs> over(const std::string& parent) = 0;
};

class TkDialogs : public Dialogs {
public:
    // `parent` is the window the dialogs belong to ("." for the main window).
    explicit TkDialogs(Interp& interp, std::string parent = ".") : interp_(&interp), parent_(std::move(parent)) {}
    void info(const std::string& title, const std::string& text) override;
    void warning(const std::string& title, const std::string& text) override;
    void error(const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    bool ask_warning_yes_no(const std::string& title, const std::string& text) override;
    bool ask_yes_no_default_no(const std::string& title, const std::string& text) override;
    std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                          const std::string& initial = {}) override;
    std::optional<std::filesystem::path> open_file(const std::string& title, const FileTypes& types) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& initial_name,
                                                   const FileTypes& types) override;
    std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                       const std::filesystem::path& initial = {}) override;
    std::unique_ptr<Dialogs> over(const std::string& parent) override;

private:
    void add_file_types(Args& words, const FileTypes& types);
    // `default_button` empty: Tk's own (the first button).
    std::string message_box(const char* icon, const char* type, const std::string& title, const std::string& text,
                            const char* default_button = "");
    Interp* interp_;
    std::string parent_;
};

// Answers from a script, in order; every call is recorded.
class ScriptedDialogs : public Dialogs {
public:
    struct Call {
        std::string kind;  // "info", "warning", "error", "yes_no", "string", "open", "save", "folder"
        std::string title;
        std::string text;
        std::string parent;  // "" for the dialogs themselves, else the window named in over()
    };
    std::vector<Call> calls;
    // Answers taken in order by ask_yes_no (default false when none is left).
    std::deque<bool> yes_no_answers;
    // Answers of ask_string and of the pickers (none = cancel; default cancel when none is left).
    std::deque<std::optional<std::string>> text_answers;

    void info(const std::string& title, const std::string& text) override { calls.push_back({"info", title, text}); }
    void warning(const std::string& title, const std::string& text) override {
        calls.push_back({"warning", title, text});
    }
    void error(const std::string& title, const std::string& text) override { calls.push_back({"error", title, text}); }
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                          const std::string& initial = {}) override;
    std::optional<std::filesystem::path> open_file(const std::string& title, const FileTypes& types) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& initial_name,
                                                   const FileTypes& types) override;
    std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                       const std::filesystem::path& initial = {}) override;
    // Answers from the same script and records into the same calls, each marked with `parent`.
    std::unique_ptr<Dialogs> over(const std::string& parent) override;

private:
    std::optional<std::string> next_text();
};

}  // namespace velk::tk
