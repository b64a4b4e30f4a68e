#include "inbox_gui/tk/fitted_text.hpp"

#include "common/unicode.hpp"

#include <algorithm>

namespace velk::tk {
namespace {

int count_of(Interp& interp, const std::string& list) { return std::stoi(interp.call({"llength", list})); }

std::string item(Interp& interp, const std::string& list, int i) { return interp.call({"lindex", list, i}); }

// Follows writes to the global variable `name` with `command` (called with Tcl's trace words).
void trace_writes(Interp& interp, const std::string& name, const std::string& command, bool add) {
    interp.call({"trace", add ? "add" : "remove", "variable", "::" + name, "write", command});
}

// The spans of `text` that give way: the whole text without a rule.
std::vector<Span> spans_of(const GiveWay& give_way, std::string_view text) {
    if (!give_way) return {{0, text.size()}};
    return give_way(text);
}

}  // namespace

GiveWay before_last(std::string marker) {
    return [marker = std::move(marker)](std::string_view text) {
        const std::size_t at = text.rfind(marker);
        return at == std::string_view::npos ? std::vector<Span>{} : std::vector<Span>{{0, at}};
    };
}

GiveWay between(std::vector<std::pair<std::string, std::string>> markers) {
    return [markers = std::move(markers)](std::string_view text) {
        std::vector<Span> spans;
        for (const auto& [begin, end] : markers) {
            const std::size_t from = text.find(begin);
            if (from == std::string_view::npos) continue;
            const std::size_t to = text.find(end, from + begin.size());
            if (to != std::string_view::npos) spans.push_back({from + begin.size(), to});
        }
        return spans;
    };
}

std::string shorten_to_fit(std::string_view text, std::vector<Span> spans,
                           const std::function<bool(const std::string&)>& fits) {
    std::string whole(text);
    if (fits(whole)) return whole;
    // Characters kept of each span; npos: the span whole.
    std::vector<std::size_t> kept(spans.size(), std::string::npos);
    std::vector<std::size_t> order(spans.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return spans[a].begin < spans[b].begin; });
    auto build = [&] {
        std::string out;
        std::size_t at = 0;
        for (std::size_t i : order) {
            const Span span = spans[i];
            if (span.begin < at || span.end < span.begin || span.end > text.size()) continue;  // overlapping or stray
            out.append(text.substr(at, span.begin - at));
            const std::string_view part = text.substr(span.begin, span.end - span.begin);
            if (kept[i] == std::string::npos) {
                out.append(part);
            } else {
                std::string start = unicode::prefix(part, kept[i]);
                while (!start.empty() && (start.back() == ' ' || start.back() == '\t')) start.pop_back();
                out += start + kEllipsis;
            }
            at = span.end;
        }
        out.append(text.substr(std::min(at, text.size())));
        return out;
    };
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].end <= spans[i].begin || spans[i].end > text.size()) continue;
        // The widest start that fits: a longer start never fits where a shorter one does not.
        std::size_t low = 0, high = unicode::length(text.substr(spans[i].begin, spans[i].end - spans[i].begin)) - 1;
        while (low < high) {
            const std::size_t mid = (low + high + 1) / 2;
            kept[i] = mid;
            if (fits(build())) low = mid;
            else high = mid - 1;
        }
        kept[i] = low;
        std::string shown = build();
        if (fits(shown)) return shown;
    }
    return build();
}

FittedLabel::FittedLabel(Interp& interp, std::string label, const StringVar& source, int lines, GiveWay give_way)
    : interp_(&interp),
      label_(std::move(label)),
      source_(source.name()),
      lines_(std::max(1, lines)),
      give_way_(std::move(give_way)) {
    fit_command_ = interp_->command("fitted_label", [this](const CommandArgs&) { refit(); });
    interp_->call({"bind", label_, "<Configure>", fit_command_});
    trace_writes(*interp_, source_, fit_command_, true);
    refit();
}

FittedLabel::~FittedLabel() {
    try {
        trace_writes(*interp_, source_, fit_command_, false);
        if (interp_->has_main_window() && interp_->call({"winfo", "exists", label_}) == "1")
            interp_->call({"bind", label_, "<Configure>", ""});
    } catch (...) {
    }
    interp_->delete_command(fit_command_);
}

void FittedLabel::set_lines(int lines) {
    lines_ = std::max(1, lines);
    refit();
}

void FittedLabel::set_room(int pixels) {
    room_ = std::max(0, pixels);
    refit();
}

void FittedLabel::refit() {
    Interp& tcl = *interp_;
    const std::string text = tcl.get_var(source_);
    const int width = room_ > 0 ? room_ + 6 : std::stoi(tcl.call({"winfo", "width", label_}));
    // Before the label is shown its width is unknown: the whole text, on one line.
    if (width <= 1) {
        tcl.call({label_, "configure", "-text", text, "-wraplength", 0});
        fitted_for_.clear();
        return;
    }
    const std::string key = std::to_string(width) + "/" + std::to_string(lines_) + "/" + text;
    if (key == fitted_for_) return;  // nothing changed: no new geometry, no flicker
    fitted_for_ = key;
    // The lines are a little narrower than the label: its border and padding take a few pixels.
    tcl.call({label_, "configure", "-wraplength", std::max(1, width - 6)});
    auto height_of = [&](const std::string& candidate) {
        tcl.call({label_, "configure", "-text", candidate});
        return std::stoi(tcl.call({"winfo", "reqheight", label_}));
    };
    const int one_line = height_of("X");
    const int most = one_line + (lines_ - 1) * (height_of("X\nX") - one_line);
    const std::string shown = shorten_to_fit(text, spans_of(give_way_, text),
                                             [&](const std::string& candidate) { return height_of(candidate) <= most; });
    tcl.call({label_, "configure", "-text", shown});
}

FittedCombobox::FittedCombobox(Interp& interp, std::string combo, const StringVar& source, GiveWay give_way)
    : interp_(&interp), combo_(std::move(combo)), source_(source.name()), give_way_(std::move(give_way)) {
    Interp& tcl = *interp_;
    const std::string fit = tcl.command("fitted_combobox", [this](const CommandArgs&) { refit(); });
    const std::string chosen_command = tcl.command("fitted_combobox_chosen", [this](const CommandArgs&) { chosen(); });
    const std::string post_command = tcl.command("fitted_combobox_post", [this](const CommandArgs&) { post(); });
    const std::string scroll_command = tcl.command("fitted_combobox_scroll", [this](const CommandArgs& args) {
        if (!args.empty()) scroll(std::stoi(args[0]));
    });
    commands_ = {fit, chosen_command, post_command, scroll_command};
    // The box's own bindings come after these: the chosen value is in the source by then.
    tag_ = fit + "_tag";
    style_ = fit + ".TCombobox";
    tcl.call({"bindtags", combo_, tcl.call({"linsert", tcl.call({"bindtags", combo_}), 0, tag_})});
    tcl.call({"bind", tag_, "<<ComboboxSelected>>", chosen_command});
    // The wheel moves from the value the source holds (the box's shown text is not in its list).
    tcl.call({"bind", tag_, "<MouseWheel>", scroll_command + " [expr {%D > 0 ? -1 : 1}]; break"});
    tcl.call({"bind", tag_, "<ButtonPress-4>", scroll_command + " -1; break"});
    tcl.call({"bind", tag_, "<ButtonPress-5>", scroll_command + " 1; break"});
    tcl.call({combo_, "configure", "-style", style_, "-postcommand", post_command});
    trace_writes(tcl, source_, fit, true);
    refit();
}

FittedCombobox::~FittedCombobox() {
    try {
        trace_writes(*interp_, source_, commands_.front(), false);
        if (interp_->has_main_window() && interp_->call({"winfo", "exists", combo_}) == "1")
            interp_->call({combo_, "configure", "-postcommand", ""});
    } catch (...) {
    }
    for (const auto& command : commands_) interp_->delete_command(command);
}

std::string FittedCombobox::font() {
    const std::string font = interp_->call({combo_, "cget", "-font"});
    return font.empty() ? "TkTextFont" : font;
}

int FittedCombobox::room() {
    Interp& tcl = *interp_;
    // The box asks for its width in characters of "0" and for its arrow and border beside them.
    const int text_width = std::stoi(tcl.call({combo_, "cget", "-width"})) *
                           std::stoi(tcl.call({"font", "measure", font(), "0"}));
    const int requested = std::stoi(tcl.call({"winfo", "reqwidth", combo_}));
    const int width = std::max(requested, std::stoi(tcl.call({"winfo", "width", combo_})));
    // A few pixels kept free, so that the text does not touch the arrow.
    return width - (requested - text_width) - 6;
}

void FittedCombobox::refit() {
    Interp& tcl = *interp_;
    const std::string text = tcl.get_var(source_);
    const std::string font = this->font();
    const int space = room();
    const std::string shown = shorten_to_fit(text, spans_of(give_way_, text), [&](const std::string& candidate) {
        return std::stoi(tcl.call({"font", "measure", font, candidate})) <= space;
    });
    tcl.call({combo_, "set", shown});
}

void FittedCombobox::chosen() {
    Interp& tcl = *interp_;
    // Chosen from the list (or by the wheel): the box holds the whole value it took from its list.
    const int index = std::stoi(tcl.call({combo_, "current"}));
    const std::string values = tcl.call({combo_, "cget", "-values"});
    if (index < 0 || index >= count_of(tcl, values)) return;
    const std::string value = item(tcl, values, index);
    if (tcl.call({combo_, "get"}) == value) tcl.set_var(source_, value);
}

void FittedCombobox::post() {
    Interp& tcl = *interp_;
    const std::string values = tcl.call({combo_, "cget", "-values"});
    const std::string list = tcl.call({"ttk::combobox::PopdownWindow", combo_}) + ".f.l";
    const std::string font = tcl.call({list, "cget", "-font"});
    int longest = 0, current = -1;
    const std::string value = tcl.get_var(source_);
    for (int i = 0, n = count_of(tcl, values); i < n; ++i) {
        const std::string entry = item(tcl, values, i);
        longest = std::max(longest, std::stoi(tcl.call({"font", "measure", font, entry})));
        if (current < 0 && entry == value) current = i;
    }
    // The list is as wide as the box; wider where its longest value needs it, never past the
    // screen's right edge.
    const int width = std::stoi(tcl.call({"winfo", "width", combo_}));
    const int chrome = std::stoi(tcl.call({"winfo", "reqwidth", combo_})) - room() + 2;
    const int right = std::stoi(tcl.call({"winfo", "screenwidth", combo_})) -
                      std::stoi(tcl.call({"winfo", "rootx", combo_})) - width;
    const int extra = std::clamp(longest + chrome - width, 0, std::max(0, right));
    tcl.call({"ttk::style", "configure", style_, "-postoffset",
              Arg(std::vector<std::string>{"0", "0", std::to_string(extra), "0"})});
    // The list marks the value the source holds: once the box has set up its list (the box's
    // text is not among the values, so it would mark the first).
    if (current >= 0) {
        const std::string at = std::to_string(current);
        tcl.call({"after", "idle", list, "selection", "clear", 0, "end"});
        tcl.call({"after", "idle", list, "selection", "set", at});
        tcl.call({"after", "idle", list, "activate", at});
        tcl.call({"after", "idle", list, "see", at});
    }
}

void FittedCombobox::scroll(int step) {
    Interp& tcl = *interp_;
    if (tcl.call({combo_, "instate", "disabled"}) == "1") return;
    const std::string values = tcl.call({combo_, "cget", "-values"});
    const int n = count_of(tcl, values);
    const std::string value = tcl.get_var(source_);
    int current = -1;
    for (int i = 0; i < n; ++i)
        if (item(tcl, values, i) == value) {
            current = i;
            break;
        }
    const int next = current + step;
    if (next < 0 || next >= n) return;
    tcl.call({combo_, "current", next});
    tcl.call({"event", "generate", combo_, "<<ComboboxSelected>>"});
}

}  // namespace velk::tk
