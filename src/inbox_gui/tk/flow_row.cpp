/*
 * Wraps a row of controls by giving each a line number from its requested width, then packing it
 * into a frame for that line. Adding a control and resizing the container both end in the same
 * layout pass, which stops early when the line numbers equal those of the previous pass.
 */
#include "inbox_gui/tk/flow_row.hpp"

#include <algorithm>

namespace velk::tk {

FlowRow::FlowRow(Interp& interp, std::string path, int padx, int pady)
    : interp_(&interp), path_(std::move(path)), padx_(padx), pady_(pady) {
    interp_->call({"ttk::frame", path_});
    configure_command_ = interp_->command("flow_row_layout", [this](const CommandArgs& args) {
        if (!args.empty()) layout(std::stoi(args[0]));
    });
    // Tk replaces %w with the container's new width, which reaches layout() as args[0].
    interp_->call({"bind", path_, "<Configure>", Arg(std::vector<std::string>{configure_command_, "%w"})});
}

FlowRow::~FlowRow() {
    try {
        if (interp_->has_main_window() && interp_->call({"winfo", "exists", path_}) == "1")
            interp_->call({"bind", path_, "<Configure>", ""});
    } catch (...) {
    }
    // The command captures this, so it is deleted even when the Tcl calls above threw.
    interp_->delete_command(configure_command_);
}

void FlowRow::add(const std::string& widget, bool keep_with_next) {
    widgets_.push_back(widget);
    keep_with_next_.push_back(keep_with_next);
    layout(std::stoi(interp_->call({"winfo", "width", path_})));
}

void FlowRow::add_trailing(const std::string& widget) {
    trailing_ = widget;
    layout(std::stoi(interp_->call({"winfo", "width", path_})));
}

void FlowRow::layout(int width) {
    // Before the row is shown its width is unknown (1): one line, as wide as it needs.
    const bool unknown = width <= 1;
    std::vector<int> lines;
    int line = 0, used = 0;
    auto width_of = [&](const std::string& widget) {
        return std::stoi(interp_->call({"winfo", "reqwidth", widget})) + 2 * padx_;
    };
    // Runs of controls kept together go onto a line as one.
    for (std::size_t i = 0; i < widgets_.size();) {
        // The bounds check ends a run at the last widget even if its flag is set; the trailing
        // control never joins a run.
        std::size_t end = i;
        int w = width_of(widgets_[i]);
        while (keep_with_next_[end] && end + 1 < widgets_.size()) w += width_of(widgets_[++end]);
        if (!unknown && used > 0 && used + w > width) {
            ++line;
            used = 0;
        }
        used += w;
        for (; i <= end; ++i) lines.push_back(line);
    }
    if (!trailing_.empty()) {
        const int w = width_of(trailing_);
        if (!unknown && used > 0 && used + w > width) ++line;
        lines.push_back(line);
    }
    if (lines == lines_) return;  // nothing moves: no new <Configure>, no flicker
    lines_ = lines;

    const int needed = lines.empty() ? 0 : lines.back() + 1;
    // Line frames are kept for reuse: a pass that needs fewer only unpacks the surplus.
    for (; line_frames_ < needed; ++line_frames_)
        interp_->call({"ttk::frame", path_ + ".line" + std::to_string(line_frames_)});
    std::vector<std::string> all = widgets_;
    if (!trailing_.empty()) all.push_back(trailing_);
    if (!all.empty()) {
        // Unpacking everything first makes the packing order below, and so the order on each line,
        // follow all.
        Args forget{"pack", "forget"};
        for (const auto& w : all) forget.emplace_back(w);
        interp_->call(forget);
    }
    for (int i = 0; i < line_frames_; ++i) {
        const std::string frame = path_ + ".line" + std::to_string(i);
        if (i < needed) interp_->call({"pack", frame, "-fill", "x", "-side", "top"});
        else interp_->call({"pack", "forget", frame});
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        const bool right = !trailing_.empty() && i + 1 == all.size();
        interp_->call({"pack", all[i], "-in", path_ + ".line" + std::to_string(lines[i]), "-side", right ? "right" : "left",
                       "-padx", padx_, "-pady", pady_});
        // Made before the line frames, the control would lie beneath the frame it is packed in.
        interp_->call({"raise", all[i]});
    }
}

}  // namespace velk::tk
