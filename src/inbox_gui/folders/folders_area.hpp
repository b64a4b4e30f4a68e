#pragma once
// The working folders of the window's company and the branch view: the folders are kept in
// existence, the branch box of the invoice list offers the company's enabled branches, the inbox
// field follows the chosen branch, and the buttons "Otwórz folder inbox" and "Otwórz UPO" open
// the chosen branch's folders in the file manager.
//
// Everything here works on the window's own company (WindowContext::active_company), read anew
// from the database at each use, never on whichever company a running cycle has made active.
// Tk thread only.
#include "common/json_text.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velk::gui {

// The branch code a text of the branch box selects: the part before the first em dash, trimmed
// and upper-cased; empty for "Wszystkie", "Nierozpoznany", an empty text and a text without a
// dash.
std::string branch_code_of_choice(const std::string& text);

class FoldersArea {
public:
    explicit FoldersArea(WindowContext& context);

    // The branch box whose values the refresh replaces (the invoice list builds it).
    std::string branch_combo;
    // Creates the folders now and refreshes the branch box after `refresh_ms`.
    void start(int refresh_ms);

    void _ensure_dirs();
    std::string _selected_branch_code();
    // The path map of the chosen branch, or of the company when none is chosen or the branch
    // has no tree of its own. ValueError when the window has no company or nothing is configured.
    Record _selected_branch_paths();
    void _sync_selected_branch_paths();
    // Follows a choice in the branch box (the list reloads on its own): inbox field and status.
    void _branch_filter_selected();
    void _refresh_branch_filter_values();
    // The same 100 ms from now (after a company was removed).
    void refresh_branch_filter_values_later();
    void open_inbox();
    void open_selected_upo();
    // Creates `folder`, makes it absolute and hands it to the desktop's opener; its end is waited
    // for on a worker, and an opener that could not open the folder is told in a box titled
    // `title`, with where the folder is.
    void _open_folder(const std::string& folder, const std::string& title = "KSeF QEV");

private:
    // The window's company as the database holds it now; none when it has none (or it is gone).
    std::optional<Record> window_company();
    // Codes of the window company's enabled branches, lower case, in code order.
    std::vector<std::string> folder_codes(const std::optional<Record>& company);
    std::vector<std::string> filter_values(const std::optional<Record>& company);

    WindowContext& ctx_;
    tk::Timers timers_;
};

}  // namespace velk::gui
