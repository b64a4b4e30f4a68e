#pragma once
// Texts shortened to the room their widget has, so that a long company or branch name neither
// takes line after line of the window's height nor runs past a box's edge. The variable behind
// each widget keeps the whole text; only what the widget shows is shortened, with "…", and only
// in the parts that may give way (a company's name), never in what says most (its NIP).
#include "inbox_gui/tk/bridge.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::tk {

inline constexpr const char* kEllipsis = "…";

// A part of a text that may give way: the bytes [begin, end).
struct Span {
    std::size_t begin, end;
};
// The parts of a text that give way, in the order they give way (the first down to "…" before
// the next starts); none: the text is shown whole.
using GiveWay = std::function<std::vector<Span>(std::string_view text)>;
// The text from its start up to the last `marker` (a company's name before " — NIP ").
GiveWay before_last(std::string marker);
// Each text between a `begin` and the next `end` after it, for each pair in order ("FIRMA: "
// and " | NIP: ": the company's name).
GiveWay between(std::vector<std::pair<std::string, std::string>> markers);

// Pure: `text` itself when `fits` holds for it; else, span after span, the longest start of the
// span (blanks at its end dropped) followed by "…", until the whole `fits`; the shortest form
// when nothing fits. Never cuts inside a character.
std::string shorten_to_fit(std::string_view text, std::vector<Span> spans,
                           const std::function<bool(const std::string&)>& fits);

// A label that shows `source` in at most `lines` lines of its width, shortened when need be
// (without `give_way` at its end); past that it wraps.
class FittedLabel {
public:
    FittedLabel(Interp& interp, std::string label, const StringVar& source, int lines, GiveWay give_way = {});
    ~FittedLabel();
    FittedLabel(const FittedLabel&) = delete;
    FittedLabel& operator=(const FittedLabel&) = delete;
    void set_lines(int lines);
    // Lines `pixels` wide whatever the label's own width (a label as wide as its text: the room
    // its row leaves it); 0: the label's own width.
    void set_room(int pixels);
    // Shows the source again for the label's width (its <Configure> and the source's writes call it).
    void refit();

private:
    Interp* interp_;
    std::string label_;
    std::string source_;
    int lines_;
    int room_ = 0;
    GiveWay give_way_;
    std::string fit_command_;
    std::string fitted_for_;  // the width, lines and text of the last fit
};

// A read-only combobox that shows `source` shortened to its width. Its list keeps the whole
// values and opens as wide as the longest needs (up to the screen's edge); a value chosen from
// the list, or by the mouse wheel, is written to `source` before the box's own
// <<ComboboxSelected>> bindings run. The box is made without a -textvariable.
class FittedCombobox {
public:
    FittedCombobox(Interp& interp, std::string combo, const StringVar& source, GiveWay give_way = {});
    ~FittedCombobox();
    FittedCombobox(const FittedCombobox&) = delete;
    FittedCombobox& operator=(const FittedCombobox&) = delete;
    void refit();

private:
    void chosen();
    void post();
    void scroll(int step);
    // The box's font, and the room its text has beside the arrow, in pixels.
    std::string font();
    int room();

    Interp* interp_;
    std::string combo_;
    std::string source_;
    GiveWay give_way_;
    std::string tag_, style_;
    std::vector<std::string> commands_;
};

}  // namespace velk::tk
