#pragma once
// The branches of one company ("Oddziały firmy: …"): the table of its branches and the branch
// editor ("Oddział firmy") with a live preview of the register files and the KSeF folder.
#include "common/json_text.hpp"
#include "inbox_gui/company_dialogs/window_kit.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velk::gui {

class CompanyWindow;
class BranchesDialog;

class BranchEditor {
public:
    BranchEditor(BranchesDialog& dialog, std::string top, std::optional<Record> branch);
    ~BranchEditor();
    BranchEditor(const BranchEditor&) = delete;
    BranchEditor& operator=(const BranchEditor&) = delete;

    const std::string& top() const { return top_; }
    bool exists() const;
    void update_path_preview();
    void save_branch();

    std::optional<tk::StringVar> code_v, name_v, active_v, folder_v, preview_v;
    std::string save_button;

private:
    void build();

    BranchesDialog* dialog_;
    std::string top_;
    std::optional<Record> branch_;
    OwnedCommands commands_;
    std::unique_ptr<tk::Dialogs> dialogs_;
};

class BranchesDialog {
public:
    BranchesDialog(CompanyWindow& window, std::string top, long long company_id, Record company);
    ~BranchesDialog();
    BranchesDialog(const BranchesDialog&) = delete;
    BranchesDialog& operator=(const BranchesDialog&) = delete;

    const std::string& top() const { return top_; }
    bool exists() const;
    void reload_branches();
    void edit_branch(std::optional<Record> branch = std::nullopt);
    // Runs refresh_after_save once Tk is idle (after the editor has closed).
    void schedule_refresh(long long saved_id);
    void refresh_after_save(long long saved_id);
    std::optional<long long> selected_branch_id();
    void edit_selected_branch();
    void delete_selected_branch();

    long long company_id() const { return company_id_; }
    const Record& company() const { return company_; }
    CompanyWindow& window() { return *window_; }
    tk::Dialogs& dialogs() { return *dialogs_; }
    BranchEditor* editor() { return editor_.get(); }

    std::string tree;

private:
    void build();

    CompanyWindow* window_;
    std::string top_;
    long long company_id_;
    Record company_;
    OwnedCommands commands_;
    std::unique_ptr<tk::Dialogs> dialogs_;
    std::unique_ptr<BranchEditor> editor_;
    int editors_ = 0;
};

}  // namespace velk::gui
