#pragma once
// The notification settings of one company ("Powiadomienia e-mail — <firma>"): the recipient and
// the four kinds of event that send a notice, saved through the notice store; "Wyślij test"
// mails a test notice on a background thread.
#include "common/json_text.hpp"
#include "inbox_gui/company_dialogs/window_kit.hpp"
#include "inbox_gui/tk/dispatch.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velk::gui {

class CompanyWindow;

class NotificationDialog {
public:
    NotificationDialog(CompanyWindow& window, std::string top, long long company_id, const Record& company,
                       const Record& settings);
    ~NotificationDialog();
    NotificationDialog(const NotificationDialog&) = delete;
    NotificationDialog& operator=(const NotificationDialog&) = delete;

    const std::string& top() const { return top_; }
    bool exists() const;
    bool busy() const { return test_task_.busy(); }

    // Saves the form; with `show_message` confirms in a box. Returns the stored settings, or none
    // when the store refused (the error has been shown).
    std::optional<Record> save_prefs(bool show_message = true);
    void send_test();

    std::optional<tk::StringVar> email_v, validation_v, send_error_v, success_v, ksef_events_v;
    std::string save_button, test_button, close_button;

private:
    void build(const Record& company, const Record& settings);

    CompanyWindow* window_;
    std::string top_;
    long long company_id_;
    OwnedCommands commands_;
    std::unique_ptr<tk::Dialogs> dialogs_;
    tk::BackgroundTask test_task_;
};

}  // namespace velk::gui
