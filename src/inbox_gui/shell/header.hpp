#pragma once
// The top of the main window: header title, environment banner, version row with the update
// check, and the company frame with the company selector and its information line. It owns the
// window's company switch: it writes the window's company record, its register and the inbox
// line, and tells the other areas through WindowContext::company_switched.
#include "common/json_text.hpp"
#include "inbox_gui/shell/updates.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

class HeaderArea {
public:
    // `close_window` ends the window (after an update was handed over).
    HeaderArea(WindowContext& context, UpdateFeed updates, int selector_retry_ms, std::function<void()> close_window);

    // Builds the title, banner, version row and company frame into `root`, packed from the top.
    void build(const std::string& root);
    // Arms the update check that runs once after start.
    void start(int startup_update_check_ms);

    std::string _header_title_text();
    void _refresh_header_title();
    static std::string _company_label(const Record& company);
    void _refresh_company_selector();
    void _company_selected();
    void check_updates_now();
    void _startup_update_check();

    std::optional<tk::StringVar> header_title_var, environment_banner_var, app_version_var, company_var,
        company_info_var;
    std::string environment_banner, company_combo, check_updates_btn, manage_companies_btn;
    std::vector<std::pair<std::string, Record>> _company_map;

private:
    void apply_banner(const std::optional<Record>& company);
    void handle_update_answer(const Record& answer, bool on_demand);
    void start_update(const Record& answer, bool on_demand);

    WindowContext& ctx_;
    UpdateFeed updates_;
    int selector_retry_ms_;
    std::function<void()> close_window_;
    tk::Timers timers_;
    tk::Timers::Id selector_retry_ = 0;
    tk::BackgroundTask update_check_task_;
    tk::BackgroundTask update_start_task_;
};

}  // namespace velk::gui
