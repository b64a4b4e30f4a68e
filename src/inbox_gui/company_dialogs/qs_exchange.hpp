#pragma once
// The exchange of a company's QS settings document with the service server ("Pobierz QS z
// serwera", "Zapisz QS na serwerze"). The server is asked and the document applied on background
// threads; the window stays responsive and the two buttons are disabled meanwhile.
#include "common/json_text.hpp"
#include "inbox_gui/tk/dispatch.hpp"

#include <string>

namespace velk::gui {

class CompanyWindow;

class QsExchange {
public:
    QsExchange(CompanyWindow& window, tk::PostQueue& queue);
    void download_qs_from_server();
    void upload_qs_to_server();
    bool busy() const { return task_.busy(); }

private:
    void set_buttons(bool enabled);
    // After the download: checks the document and asks before applying it.
    void offer_download(long long company_id, const Record& company, const Record& document);
    void apply(long long company_id, const Record& document, const std::string& done_text);
    // The end of an exchange: the buttons back, the table rebuilt and the outcome told.
    void finish(bool applied, const std::string& error, const std::string& done_text);
    // A failure: over the window while it is open, else over the main window.
    void fail(const std::string& text);

    CompanyWindow* window_;
    tk::BackgroundTask task_;
};

}  // namespace velk::gui
