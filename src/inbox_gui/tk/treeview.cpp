/*
 * Brings a Tk tree from the rows it shows to a wanted list, by a diff or by replacing everything.
 * `diff_rows` works out the plan and `show` carries it out in one go. The two sliced calls store
 * their work in `pending_`, and `run_slice` takes it forward, rearming itself with a timer until
 * nothing is left. `shown_` is the base of the next diff, so it has to mirror the widget: it takes
 * the new rows only after the last widget call.
 */
#include "inbox_gui/tk/treeview.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velk::tk {

namespace {

// Keeps the first row of each id, the same choice `diff_rows` makes, so `shown_` records the rows
// that really went into the widget.
std::vector<TreeRow> unique_rows(std::vector<TreeRow> rows) {
    std::unordered_set<std::string> seen;
    seen.reserve(rows.size());
    std::vector<TreeRow> out;
    out.reserve(rows.size());
    for (auto& row : rows)
        if (seen.insert(row.id).second) out.push_back(std::move(row));
    return out;
}

// Item ids deleted by one widget call.
constexpr std::size_t kDeleteBatch = 200;

}  // namespace

// Example: shown a, b, c and wanted c, a, d gives removed b and added d. The tree would then read
// a, c, d, which is not c, a, d, so `order` is filled too.
RowDiff diff_rows(const std::vector<TreeRow>& shown, const std::vector<TreeRow>& wanted) {
    RowDiff diff;
    std::unordered_map<std::string, const TreeRow*> shown_by_id;
    // The map points into `shown` rather than copying its rows; `shown` must stay unchanged until
    // the diff is done.
    for (const auto& row : shown) shown_by_id.emplace(row.id, &row);
    std::unordered_set<std::string> wanted_ids;
    std::vector<std::string> wanted_order;
    for (const auto& row : wanted) {
        if (!wanted_ids.insert(row.id).second) continue;
        wanted_order.push_back(row.id);
        auto it = shown_by_id.find(row.id);
        if (it == shown_by_id.end()) {
            diff.added.push_back(row);
        } else if (!(*it->second == row)) {
            diff.changed.push_back(row);
        }
    }
    std::vector<std::string> kept_order;
    for (const auto& row : shown) {
        if (wanted_ids.count(row.id)) {
            kept_order.push_back(row.id);
        } else {
            diff.removed.push_back(row.id);
        }
    }
    // After removing and appending, the tree holds the kept rows in their old order followed by
    // the added rows; only when that differs from the wanted order must rows be moved.
    std::vector<std::string> after = kept_order;
    for (const auto& row : diff.added) after.push_back(row.id);
    // The order is all or nothing: shown a, c and wanted a, b, c leaves a, c, b after the insert,
    // so all three ids are listed.
    if (after != wanted_order) diff.order = wanted_order;
    return diff;
}

void Treeview::set_columns(const std::vector<Column>& columns) {
    std::vector<std::string> ids;
    for (const auto& c : columns) ids.push_back(c.id);
    // The columns must exist before the loop, since Tk refuses a heading or width for a column it
    // does not know.
    interp_->call({path_, "configure", "-columns", Arg(ids), "-show", "headings"});
    for (const auto& c : columns) {
        interp_->call({path_, "heading", c.id, "-text", c.heading});
        interp_->call({path_, "column", c.id, "-width", c.width, "-stretch", "1"});
    }
}

// Inserts come before moves because `order` also names the added rows.
void Treeview::show(const std::vector<TreeRow>& rows) {
    RowDiff diff = diff_rows(shown_, rows);
    if (!diff.removed.empty()) interp_->call({path_, "delete", Arg(diff.removed)});
    for (const auto& row : diff.changed) {
        interp_->call({path_, "item", row.id, "-values", Arg(row.values), "-tags", Arg(row.tags)});
    }
    for (const auto& row : diff.added) {
        interp_->call({path_, "insert", "", "end", "-id", row.id, "-values", Arg(row.values), "-tags", Arg(row.tags)});
    }
    if (!diff.order.empty()) {
        // Filling places from 0 upwards leaves each placed row final: with a, c, d and the order
        // c, a, d, moving c to 0 already gives the result, and the later moves change nothing.
        int index = 0;
        for (const auto& id : diff.order) interp_->call({path_, "move", id, "", index++});
    }
    shown_ = unique_rows(rows);
}


// One sliced change, kept between timer runs. Each counter is the index of the next item of its
// step, so a run resumes where the last one stopped.
struct Treeview::Pending {
    RowDiff diff;
    std::vector<TreeRow> target;
    Timers* timers = nullptr;
    std::chrono::microseconds slice{0};
    std::function<void(std::exception_ptr)> done;
    std::size_t removed = 0, changed = 0, added = 0, moved = 0;  // how far each step has come
    // replace_in_slices: the rows shown before, deleted (and freed) from the back, then `target`
    // inserted in order.
    bool replace = false;
    std::vector<TreeRow> old;
};

void Treeview::replace_in_slices(std::vector<TreeRow> rows, Timers& timers, std::chrono::microseconds slice,
                                 std::function<void(std::exception_ptr)> done) {
    auto pending = std::make_shared<Pending>();
    pending->replace = true;
    pending->old = std::move(shown_);
    // A moved-from vector has no promised content; clearing it makes `rows()` empty while the
    // replacement runs.
    shown_.clear();
    pending->target = std::move(rows);
    pending->timers = &timers;
    pending->slice = slice;
    pending->done = std::move(done);
    pending_ = std::move(pending);
    run_slice();
}

void Treeview::show_in_slices(std::vector<TreeRow> rows, Timers& timers, std::chrono::microseconds slice,
                              std::function<void(std::exception_ptr)> done) {
    auto pending = std::make_shared<Pending>();
    pending->target = std::move(rows);
    // Compared with `target`, as `rows` has been moved from by now. The diff holds its own copies,
    // so `target` can be moved into `shown_` at the end.
    pending->diff = diff_rows(shown_, pending->target);
    pending->timers = &timers;
    pending->slice = slice;
    pending->done = std::move(done);
    pending_ = std::move(pending);
    run_slice();
}

void Treeview::run_slice() {
    // This copy keeps the state alive after `pending_.reset()`, so `done` can still be called from
    // it.
    std::shared_ptr<Pending> p = pending_;
    if (!p) return;
    const auto until = std::chrono::steady_clock::now() + p->slice;
    // Asked before each widget call, never during one, so a slice can overrun by the call in
    // progress.
    const auto time_left = [&] { return std::chrono::steady_clock::now() < until; };
    try {
        if (p->replace) {
            while (!p->old.empty() && time_left()) {
                // With 450 old rows the batches start at 250, 50 and 0, deleting 200, 200 and 50.
                // Working from the back lets `resize` drop the tail without shifting the remaining
                // rows.
                const std::size_t begin = p->old.size() > kDeleteBatch ? p->old.size() - kDeleteBatch : 0;
                std::vector<std::string> batch;
                batch.reserve(p->old.size() - begin);
                for (std::size_t i = begin; i < p->old.size(); ++i) batch.push_back(std::move(p->old[i].id));
                interp_->call({path_, "delete", Arg(batch)});
                p->old.resize(begin);
            }
            // Inserting waits until every old row is gone: old and new rows may share ids, and Tk
            // refuses an id that is already in the tree.
            for (; p->old.empty() && p->added < p->target.size() && time_left(); ++p->added) {
                const TreeRow& row = p->target[p->added];
                interp_->call({path_, "insert", "", "end", "-id", row.id, "-values", Arg(row.values), "-tags", Arg(row.tags)});
            }
            if (!p->old.empty() || p->added < p->target.size()) {
                p->timers->after(0, [this] { run_slice(); });
                return;
            }
            shown_ = std::move(p->target);
            // Reset before `done`, so the callback finds `updating()` false and may start the next
            // change.
            pending_.reset();
            p->done(nullptr);
            return;
        }
        RowDiff& d = p->diff;
        while (p->removed < d.removed.size() && time_left()) {
            const std::size_t end = std::min(d.removed.size(), p->removed + kDeleteBatch);
            std::vector<std::string> batch(d.removed.begin() + static_cast<std::ptrdiff_t>(p->removed),
                                           d.removed.begin() + static_cast<std::ptrdiff_t>(end));
            interp_->call({path_, "delete", Arg(batch)});
            p->removed = end;
        }
        // Each step starts only once the one before it is complete. When time runs out midway, the
        // later loops are passed over and the check below arms the next run.
        for (; p->removed == d.removed.size() && p->changed < d.changed.size() && time_left(); ++p->changed) {
            const TreeRow& row = d.changed[p->changed];
            interp_->call({path_, "item", row.id, "-values", Arg(row.values), "-tags", Arg(row.tags)});
        }
        for (; p->changed == d.changed.size() && p->added < d.added.size() && time_left(); ++p->added) {
            const TreeRow& row = d.added[p->added];
            interp_->call({path_, "insert", "", "end", "-id", row.id, "-values", Arg(row.values), "-tags", Arg(row.tags)});
        }
        // `moved` is both the position in `order` and the row's final index, so a move resumed in
        // a later slice still lands in the right place.
        for (; p->added == d.added.size() && p->moved < d.order.size() && time_left(); ++p->moved)
            interp_->call({path_, "move", d.order[p->moved], "", static_cast<long long>(p->moved)});
        if (p->moved < d.order.size() || p->added < d.added.size() || p->changed < d.changed.size() ||
            p->removed < d.removed.size()) {
            p->timers->after(0, [this] { run_slice(); });
            return;
        }
        shown_ = unique_rows(std::move(p->target));
    } catch (...) {
        // Half a change would leave the widget and rows() apart: start again from an empty tree.
        shown_.clear();
        // Emptying may fail as well, for instance when the widget is gone. That error is dropped,
        // and `current_exception` below again gives the one that ended the change.
        try {
            interp_->call({path_, "delete", interp_->call({path_, "children", ""})});
        } catch (...) {
        }
        pending_.reset();
        p->done(std::current_exception());
        return;
    }
    pending_.reset();
    p->done(nullptr);
}

std::vector<std::string> Treeview::selection() const {
    std::string list = interp_->call({path_, "selection"});
    std::vector<std::string> out;
    // Split the Tcl list with Tcl itself: item ids may hold blanks or braces.
    std::string count = interp_->call({"llength", list});
    for (int i = 0, n = std::stoi(count); i < n; ++i) out.push_back(interp_->call({"lindex", list, i}));
    return out;
}

void Treeview::select(const std::vector<std::string>& ids) { interp_->call({path_, "selection", "set", Arg(ids)}); }

void Treeview::tag_colors(const std::string& tag, const std::string& background, const std::string& foreground) {
    interp_->call({path_, "tag", "configure", tag, "-background", background, "-foreground", foreground});
}

}  // namespace velk::tk
