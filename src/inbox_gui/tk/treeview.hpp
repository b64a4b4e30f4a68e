#pragma once
// A ttk::treeview used as a flat list of rows, and the pure diff that brings it from the rows it
// shows to the rows it should show with the fewest widget calls (rows that did not change are
// not touched, so the selection and the scroll position survive a refresh).
#include "inbox_gui/tk/bridge.hpp"
#include "inbox_gui/tk/dispatch.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <string>
#include <vector>

namespace velk::tk {

struct TreeRow {
    std::string id;                   // item id (unique within the tree)
    std::vector<std::string> values;  // one text per column
    std::vector<std::string> tags;
    bool operator==(const TreeRow&) const = default;
};

struct RowDiff {
    std::vector<std::string> removed;  // ids to delete
    std::vector<TreeRow> added;        // rows to insert (at the end; `order` then places them)
    std::vector<TreeRow> changed;      // rows whose values or tags differ
    std::vector<std::string> order;    // the wanted order of ids; empty when it already matches
    bool empty() const { return removed.empty() && added.empty() && changed.empty() && order.empty(); }
};

// Pure: what turns `shown` into `wanted`. Ids of `wanted` must be unique (a repeated id keeps
// its first row).
RowDiff diff_rows(const std::vector<TreeRow>& shown, const std::vector<TreeRow>& wanted);

class Treeview {
public:
    // Wraps an existing ttk::treeview widget at `path`.
    Treeview(Interp& interp, std::string path) : interp_(&interp), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Columns: (id, heading, width in pixels). The tree column (#0) is hidden.
    struct Column {
        std::string id;
        std::string heading;
        int width = 100;
    };
    void set_columns(const std::vector<Column>& columns);
    // Shows exactly `rows`, in order, through diff_rows against what is shown now.
    void show(const std::vector<TreeRow>& rows);
    // The same change made in slices of about `slice` of work each, the later ones from timers
    // of `timers`, so a change of thousands of rows never holds the event loop up for long.
    // `done` runs after the last slice (within this call when the change fits one slice) with
    // none, or with the error that ended the change; the tree is then emptied, so what it shows
    // and rows() stay the same. While a change is under way updating() is true and no other
    // show may start.
    void show_in_slices(std::vector<TreeRow> rows, Timers& timers, std::chrono::microseconds slice,
                        std::function<void(std::exception_ptr)> done);
    // Empties the tree and shows `rows` instead, in slices like show_in_slices, for a list rebuilt
    // whole. The ids of `rows` must be unique; nothing is copied or compared, so tens of thousands
    // of rows cost the Tk thread only the widget calls (and the old rows are freed in the slices).
    void replace_in_slices(std::vector<TreeRow> rows, Timers& timers, std::chrono::microseconds slice,
                           std::function<void(std::exception_ptr)> done);
    bool updating() const { return pending_ != nullptr; }
    const std::vector<TreeRow>& rows() const { return shown_; }
    // Selected item ids, in the tree's order.
    std::vector<std::string> selection() const;
    void select(const std::vector<std::string>& ids);
    void tag_colors(const std::string& tag, const std::string& background, const std::string& foreground);

private:
    struct Pending;
    void run_slice();
    Interp* interp_;
    std::string path_;
    std::vector<TreeRow> shown_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace velk::tk
