// The documents area of the main window: its context, and the list's document actions by label.
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/shell/main_window.hpp"

namespace velk::gui {

// The area is built on the first call and kept, so later calls return the same object. The
// callbacks capture this window and read its state when they run, not when the context is filled.
// fonts_ is dereferenced here without a check, so it must be set before the first call.
DocumentsArea& InboxGui::documents() {
    if (!documents_) {
        DocumentsContext ctx;
        ctx.interp = interp_;
        ctx.dialogs = dialogs_;
        ctx.queue = &queue_;
        ctx.service = service.get();
        // Asked anew at each call, so a later change of company is seen. No active company gives
        // nullopt, while a record without an "id" gives 0.
        ctx.company_id = [this]() -> std::optional<long long> {
            if (!active_company) return std::nullopt;
            return active_company->value("id", 0LL);
        };
        ctx.selected_invoice = [this] { return _selected_invoice(); };
        ctx.selected_ids = [this] {
            std::vector<long long> ids;
            if (!invoice_tree_) return ids;
            // Row names carry the ids as text: a row named "12" yields 12, and one that does not
            // parse is skipped.
            for (const auto& item : invoice_tree_->selection())
                if (auto id = text::parse_whole(unicode::trim(item))) ids.push_back(*id);
            return ids;
        };
        ctx.log = [this](const std::string& line) { _log(line); };
        // Touches no state of the window (its own connection per call): safe on the print worker.
        ctx.ksef_number = [this](const Record& inv) { return _find_ksef_number_for_invoice(inv); };
        ctx.sent_at = [this](const Record& inv) { return _find_sent_datetime_for_invoice(inv); };
        ctx.text_font = fonts_->mono(10);
        documents_ = std::make_unique<DocumentsArea>(std::move(ctx));
    }
    return *documents_;
}

void InboxGui::document_action(const std::string& label) {
    // Labels are compared whole and exactly, so a caller's text must match its entry here to the
    // letter.
    static const std::pair<const char*, void (DocumentsArea::*)()> actions[] = {
        {"Podgląd dokumentu", &DocumentsArea::preview_invoice},
        {"Drukuj zaznaczone", &DocumentsArea::print_selected_documents},
        {"Eksport PDF", &DocumentsArea::export_invoice_pdf},
        {"Otwórz XML", &DocumentsArea::open_invoice_file},
        {"Podgląd UPO", &DocumentsArea::preview_upo},
        {"Eksport UPO PDF", &DocumentsArea::export_upo_pdf},
        {"Otwórz UPO", &DocumentsArea::open_upo_file},
        {"Logi faktury", &DocumentsArea::preview_invoice_logs},
    };
    for (const auto& [name, action] : actions) {
        if (label == name) {
            (documents().*action)();
            return;
        }
    }
    // An unlisted label ends here without building the documents area.
    not_available(label);
}

}  // namespace velk::gui
