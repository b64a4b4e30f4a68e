#pragma once
// Texts shortened to the room their widget has, so that a long company or branch name neither
// takes line after line of the window's height nor runs past a box's edge. The variable behind
// each widget keeps the whole text; only what the widget shows is shortened, with "…". The part
// of a text that says most (a NIP and the environment after a company's name) can be kept whole
// at its end while the part before it gives way.
#include "inbox_gui/tk/bridge.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velk::tk {

inline constexpr const char* kEllipsis = "…";

// Where the part of a text that stays whole starts (a byte offset into the text); npos: the text
// is shortened at its end.
using KeepTail = std::function<std::size_t(std::string_view text)>;
// The part from the last `marker` on stays whole (the whole text gives way when it has none).
KeepTail keep_from_last(std::string marker);

// Pure: `text` itself when `fits` holds for it; else the longest start of the part before
// `tail_start` (blanks at its end dropped) followed by "…" and the tail, that `fits`; "…" and
// the tail when no start fits. Never cuts inside a character.
std::string shorten_to_fit(std::string_view text, std::size_t tail_start,
                           const std::function<bool(const std::string&)>& fits);

// A label that shows `source` in at most `lines` lines of its width, shortened when need be;
// past that, with the tail alone too long, it wraps.
class FittedLabel {
public:
    FittedLabel(Interp& interp, std::string label, const StringVar& source, int lines, KeepTail keep = {});
    ~FittedLabel();
    FittedLabel(const FittedLabel&) = delete;
    FittedLabel& operator=(const FittedLabel&) = delete;
    void set_lines(int lines);
    // Shows the source again for the label's width (its <Configure> and the source's writes call it).
    void refit();

private:
    Interp* interp_;
    std::string label_;
    std::string source_;
    int lines_;
    KeepTail keep_;
    std::string fit_command_;
    std::string fitted_for_;  // the width, lines and text of the last fit
};

// A read-only combobox that shows `source` shortened to its width. Its list keeps the whole
// values and opens as wide as the longest needs (up to the screen's edge); a value chosen from
// the list, or by the mouse wheel, is written to `source` before the box's own
// <<ComboboxSelected>> bindings run. The box is made without a -textvariable.
class FittedCombobox {
public:
    FittedCombobox(Interp& interp, std::string combo, const StringVar& source, KeepTail keep = {});
    ~FittedCombobox();
    FittedCombobox(const FittedCombobox&) = delete;
    FittedCombobox& operator=(const FittedCombobox&) = delete;
    void refit();

private:
    void chosen();
    void post();
    void scroll(int step);
    int room();

    Interp* interp_;
    std::string combo_;
    std::string source_;
    KeepTail keep_;
    std::string tag_, style_;
    std::vector<std::string> commands_;
};

}  // namespace velk::tk
