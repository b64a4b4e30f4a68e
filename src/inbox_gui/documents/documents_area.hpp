#pragma once
// The documents area of the main window: opening an invoice's XML or UPO, exporting the invoice
// or its UPO as a PDF, the read-only text window with the invoice, UPO and action-log previews,
// and printing the selected invoices into one PDF.
//
// Threads: every method runs on the Tk thread. Printing renders on a worker behind a progress
// dialog with cancel; its one completion comes back through the post queue.
#include "common/json_text.hpp"
#include "inbox_gui/documents/document_pdfs.hpp"
#include "inbox_gui/documents/document_texts.hpp"
#include "inbox_gui/tk/dispatch.hpp"
#include "inbox_gui/window/window_context.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

// What the area takes from the invoice list (the main window wires them; areas never include
// each other).
struct DocumentsLinks {
    // The first selected invoice, read through the register; none after telling the user why.
    std::function<std::optional<Record>()> selected_invoice;
    // The ids of every selected row, in the order the rows stand in the list.
    std::function<std::vector<long long>()> selected_ids;
    // The register's look-ups the list shows (any thread).
    documents::KsefNumberLookup ksef_number;
    documents::SentDateTime sent_at;
};

class DocumentsArea {
public:
    DocumentsArea(WindowContext& context, DocumentsLinks links);
    ~DocumentsArea();
    DocumentsArea(const DocumentsArea&) = delete;
    DocumentsArea& operator=(const DocumentsArea&) = delete;

    // Opening and export. `_open_file` hands a file to the desktop's opener and waits for its end
    // on a worker; what is wrong is told in the boxes of the window `over` ("" the main window):
    // no path or no file now, an opener that cannot be started (thrown), and once it has ended,
    // an opener that could not open the file (in a box, with where the file is).
    void _open_file(const std::string& path_value, const std::string& over = "");
    void open_invoice_file();
    void open_upo_file();
    void export_invoice_pdf();
    void export_upo_pdf();

    // Text window and previews. `_show_text_window` returns the new window's path.
    std::string _show_text_window(const std::string& title, const std::string& text);
    void preview_invoice();
    void preview_upo();
    void preview_invoice_logs();

    // Runs the action of a list button or menu entry by its label; false for a label that is
    // not one of the documents area's.
    bool document_action(const std::string& label);

    // Printing the selected invoices into one PDF the user chooses.
    void print_selected_documents();
    // True until the run has ended and its file has been handed to the opener.
    bool printing() const { return print_task_.busy() || open_task_.busy(); }
    // The progress dialog while printing runs ("" otherwise).
    const std::string& print_dialog() const { return print_dialog_; }

    // The invoice PDF of the window (the area's PDF folder and the register's KSeF number).
    std::filesystem::path _export_invoice_pdf_file(const std::filesystem::path& path, const Record& inv,
                                                   std::vector<pdf::Block>* combined_story = nullptr);
    std::filesystem::path _export_upo_pdf_file(const std::filesystem::path& path, const Record& inv);

    // Where a company's PDFs go, the invoice's branch folder being made inside it: the PDF working
    // folder of the branch's own tree, else of the company's; a company without working folders
    // has a folder of its own under data/pdf, named by its id. So one company's PDF never
    // replaces another's. Any thread (reads the company and its branches anew).
    static std::filesystem::path company_pdf_root(long long company_id, const Record& inv);
    // Called on the print worker at every step of laying out the combined file, before "Anuluj"
    // is looked at (tests hold a run there).
    std::function<void()> print_layout_step;

private:
    struct PrintProgress;
    // The selected invoice and its UPO file; none after telling the user there is none.
    std::optional<std::pair<Record, std::string>> selected_upo();
    // The selected invoice and its XML file; none after telling the user the file is gone.
    std::optional<std::pair<Record, std::string>> selected_xml();
    void close_print_dialog();
    std::string command(const std::string& hint, std::function<void()> fn);
    void delete_commands();
    // The boxes of the window `over` ("" the main window; a window closed meanwhile: the main).
    std::unique_ptr<tk::Dialogs> boxes_over(const std::string& over);

    WindowContext& ctx_;
    DocumentsLinks links_;
    tk::BackgroundTask print_task_;
    tk::BackgroundTask open_task_;  // opening the finished print file
    tk::Timers timers_;
    std::string print_dialog_;
    std::shared_ptr<PrintProgress> print_progress_;
    std::vector<std::string> commands_;
    int windows_ = 0;
};

}  // namespace velk::gui
