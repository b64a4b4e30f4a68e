#pragma once
// The company profile form ("Profil firmy"): name, NIP, environment, automatic handling, KSeF
// token or certificate, the service API key, the older shared TALVERON folder with the paths it
// gives, the QS write mode and the company's branches. It holds the input grab while open; an
// empty secret field keeps the stored secret. Saving is `save`; the two check buttons are
// ProfileChecks.
#include "common/json_text.hpp"
#include "inbox_gui/company_dialogs/company_logic.hpp"
#include "inbox_gui/company_dialogs/window_kit.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velk::gui {

class CompanyWindow;
class ProfileForm;

// "Sprawdź certyfikat" and "Sprawdź strukturę / utwórz KSEF" of one form: they read its fields
// and save nothing.
class ProfileChecks {
public:
    explicit ProfileChecks(ProfileForm& form) : form_(&form) {}
    void check_certificate();
    void check_talveron();

private:
    ProfileForm* form_;
};

class ProfileForm {
public:
    ProfileForm(CompanyWindow& window, std::string top, std::optional<Record> existing);
    ~ProfileForm();
    ProfileForm(const ProfileForm&) = delete;
    ProfileForm& operator=(const ProfileForm&) = delete;

    const std::string& top() const { return top_; }
    bool exists() const;
    void close();

    void refresh_paths();
    void choose_talveron();
    void choose_cert();
    void choose_key();
    void choose_sql_writer();
    std::string get_cert_password();
    void save();
    ProfileChecks& checks() { return checks_; }

    // The fields as typed now.
    ProfileFields fields() const;
    const std::optional<Record>& existing() const { return existing_; }
    tk::Dialogs& dialogs() { return *dialogs_; }
    CompanyWindow& window() { return *window_; }

    // Variables and widgets (tests read and set them).
    std::optional<tk::StringVar> name_v, nip_v, env_v, automation_v, auth_method_v, token_v, certificate_path_v,
        private_key_path_v, certificate_password_v, license_api_key_v, talveron_v, qs_mode_v, qs_sql_v, cert_status_v,
        qs_dbf_info, qs_cdx_info, ksef_info, branch_heading_v;
    std::string branch_tree, body, save_button, cancel_button, env_combo, check_certificate_button,
        check_talveron_button;

private:
    void build();
    void build_write_mode(const std::string& body, int row);
    void build_branches(const std::string& body, int row);

    CompanyWindow* window_;
    std::string top_;
    std::optional<Record> existing_;
    OwnedCommands commands_;
    std::unique_ptr<tk::Dialogs> dialogs_;
    ProfileChecks checks_{*this};
};

}  // namespace velk::gui
