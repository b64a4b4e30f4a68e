#pragma once
// A row of controls that wraps: the controls keep their order from left to right and go on to a
// further line when the row is narrower than they are, so none is ever cut or pushed out of the
// window. Adding a control is one add() call.
#include "inbox_gui/tk/bridge.hpp"

#include <string>
#include <vector>

namespace velk::tk {

class FlowRow {
public:
    // Makes the container frame `path` (a ttk::frame); pack or grid it as any frame.
    FlowRow(Interp& interp, std::string path, int padx = 4, int pady = 2);
    ~FlowRow();
    FlowRow(const FlowRow&) = delete;
    FlowRow& operator=(const FlowRow&) = delete;
    const std::string& path() const { return path_; }

    // Adds an existing widget, a child of path(), after the others. With `keep_with_next` it
    // never ends a line: a label stays on the line of the box it names.
    void add(const std::string& widget, bool keep_with_next = false);
    // The one control kept at the right edge of the last line (alone on a line of its own when
    // it does not fit beside the others).
    void add_trailing(const std::string& widget);
    // Places the controls for `width` pixels (the container's <Configure> calls it).
    void layout(int width);
    // The line each control is on, in the order added (the trailing one last).
    const std::vector<int>& lines() const { return lines_; }

private:
    Interp* interp_;
    std::string path_;
    int padx_, pady_;
    std::vector<std::string> widgets_;
    std::vector<bool> keep_with_next_;
    std::string trailing_;
    std::vector<int> lines_;
    int line_frames_ = 0;
    std::string configure_command_;
};

}  // namespace velk::tk
