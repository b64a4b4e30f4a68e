#pragma once
// What the company window and its dialogs show and decide without a display: the company table's
// rows and the paths line, the branch labels, the texts of the questions and prompts, the profile
// form's starting values and what a save sends, the certificate and TALVERON folder checks, the
// production unlock confirmations, the QS document checks and the branch editor's preview.
//
// These read the company store where a label needs it (branches, working folders) but change
// nothing, except `talveron_check`, which creates the KSEF working folders as its button says.
#include "app/companies/company_profiles.hpp"
#include "common/json_text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::gui {

// ------------------------------------------------------------------ company table
// The company's environment as the window reads it: "test" when empty, lower case.
std::string environment_text(const Record& company);
// The authentication method: "token" when empty, lower case.
std::string auth_method_text(const Record& company);
// The decimal digits of the record's NIP.
std::string nip_digits(const Record& company);

// The eleven values of the company's table row (name, NIP, environment, authentication, PROD,
// branch folders, QS.DBF, inbox, branch count, automation, active). `branches`: every branch of
// the company, enabled or not, in the store's order.
std::vector<std::string> company_row_values(const Record& company, const std::vector<Record>& branches);
// The full working paths of the company, shown under the table.
std::string selected_paths_text(const Record& company, const std::vector<Record>& branches);
inline constexpr const char* kNoSelectionPaths = "Zaznacz firmę, aby zobaczyć pełne ścieżki.";

// (QS.DBF label, inbox label) of a branch. `company` may be an empty record (a profile not yet
// saved).
std::pair<std::string, std::string> branch_path_labels(const Record& company, const Record& branch);

// The yes/no question before a profile is removed; `company_count`: every profile, enabled or not.
std::string removal_question(const Record& company, std::size_t company_count);
inline constexpr const char* kRemovalDone =
    "Lokalny profil firmy został usunięty.\nFaktury, pliki XML, UPO i PDF oraz katalog danych firmy pozostały bez "
    "zmian.";
// Refusals while a cycle or a KSeF check holds the company work lock.
inline constexpr const char* kBusyActivate =
    "Trwa przetwarzanie lub sprawdzanie KSeF. Zmień firmę po zakończeniu bieżącej pracy.";
// Refusal of "Ustaw jako aktywną" while the window waits to learn which company is active.
inline constexpr const char* kActivateWhileWaiting =
    "Okno czeka, aż baza danych się zwolni, by sprawdzić, która firma jest aktywna. Spróbuj za chwilę.";
inline constexpr const char* kBusyRemove =
    "Trwa przetwarzanie lub sprawdzanie KSeF. Usuń firmę po zakończeniu bieżącej pracy.";
inline constexpr const char* kBusySave =
    "Trwa przetwarzanie lub sprawdzanie KSeF. Ta zmiana dotyczy aktywnej firmy — zapisz profil po zakończeniu "
    "bieżącej pracy.";

// ------------------------------------------------------------------ company profile form
struct FormSize {
    int width;
    int height;
    bool operator==(const FormSize&) const = default;
};
// min(1080, max(760, W − 60)) × min(860, max(580, H − 120)).
FormSize profile_form_size(int screen_width, int screen_height);

// The texts of the form's fields.
struct ProfileFields {
    std::string name, nip, environment = "test";
    bool automation = true;
    std::string auth_method = "token";
    std::string token, certificate_path, private_key_path, certificate_password, license_api_key;
    std::string talveron_dir, qs_mode = "legacy", qs_sql;
};
// The values the form opens with: empty secrets always; for a stored profile its own values.
ProfileFields initial_profile_fields(const std::optional<Record>& existing);

// Whether the form moves the stored profile to another environment.
bool environment_changes(const std::optional<Record>& existing, const ProfileFields& fields);
// The fields a save writes: each field the user changed since the form opened with `opened`, and
// for every other field what the store holds now (`stored`), so that a change made meanwhile
// elsewhere (a QS settings download, another window) is not written back over.
ProfileFields fields_to_save(const ProfileFields& opened, const ProfileFields& typed, const ProfileFields& stored);
// The password for the certificate: the typed one; else, while the profile stays in its
// environment, the stored one (`stored_password`); else empty (a change of environment drops the
// stored password).
std::string certificate_password_to_use(const std::optional<Record>& existing, const ProfileFields& fields,
                                        const std::string& stored_password);

// What pressing "Zapisz" does with the fields, in order: the production question, a refusal of a
// missing production token, the certificate check, then the save itself.
struct ProfileSavePlan {
    bool ask_production = false;
    std::optional<std::string> refusal;
    bool check_certificate = false;
    SaveCompanyOptions options;
};
ProfileSavePlan plan_profile_save(const std::optional<Record>& existing, const ProfileFields& fields);
inline constexpr const char* kProductionQuestion =
    "Przełączasz firmę na środowisko PRODUKCYJNE.\n\nToken i certyfikat z TEST/DEMO nie zostaną automatycznie "
    "przeniesione.\nWskaż dane uwierzytelniające wystawione dla PROD.\n\nPo zapisaniu wysyłka PROD pozostanie "
    "ZABLOKOWANA do ręcznego odblokowania.\n\nKontynuować?";

// The question before a save moves the stored profile `stored` to another KSeF environment with
// the token method and no new token: the save drops the stored token and the certificate's
// stored password (or, with its path field emptied, the certificate itself), since credentials
// never pass between environments, and the company cannot send until new ones are entered. It
// names what goes. None when nothing stored goes, the environment stays, a token is typed, or the
// method is the certificate one (the form then checks the certificate it saves).
std::optional<std::string> environment_change_question(const Record& stored, const ProfileFields& fields);
inline constexpr const char* kEnvironmentChangeTitle = "Zmiana środowiska KSeF";

// One row of the form's branch table (code, name, folder, QS.DBF, inbox, active).
std::vector<std::string> profile_branch_row(const Record& company, const Record& branch);

// ------------------------------------------------------------------ checks of the form
// "OK | ważny do <date> | pozostało <n> dni" for a certificate_info record.
std::string certificate_status_ok(const Record& info);
// The lines of the certificate box.
std::string certificate_details(const Record& info);

struct TalveronCheck {
    std::optional<std::string> warning;  // the folder field is empty: nothing checked
    std::string report;                  // three or four lines
};
// Checks the folder, its QS.DBF and QS.CDX and creates the twelve KSEF working folders in it
// when it exists.
TalveronCheck talveron_check(const std::string& folder_field);

// ------------------------------------------------------------------ production lock
std::string unlock_prompt(const Record& company);
std::string nip_prompt(const Record& company);
// The typed word, trimmed and upper case, is PRODUKCJA.
bool production_word_confirmed(const std::string& answer);
// The digits of the answer are the company's NIP digits.
bool nip_confirmed(const std::string& answer, const Record& company);

// ------------------------------------------------------------------ QS configuration exchange
std::size_t qs_branch_count(const Record& document);
// The register paths that applying `server` would change, as "old → new" lines (at most
// `limit`, then one line saying how many more). `local` is the company's own document.
std::vector<std::string> qs_change_lines(const Record& local, const Record& server, std::size_t limit = 14);
std::string qs_download_question(const Record& company, const Record& local, const Record& server);
std::string qs_upload_question(const Record& company, const Record& document);
inline constexpr const char* kQsNoApiKey =
    "Firma nie ma klucza API serwera serwisowego VELK. Wpisz klucz w profilu firmy (pole klucza API serwera "
    "serwisowego) i spróbuj ponownie.";
inline constexpr const char* kQsDownloaded = "Ustawienia QS pobrano z serwera serwisowego VELK i zastosowano.";
inline constexpr const char* kQsUploaded = "Ustawienia QS zapisano na serwerze serwisowym VELK.";

// ------------------------------------------------------------------ notification settings
// "<name> | NIP <nip>".
std::string notification_company_line(const Record& company);
// The four switches as the dialog opens them (validation, send errors, success, KSeF events).
std::vector<bool> notification_switches(const Record& settings);

// ------------------------------------------------------------------ branches
// The branch table's folder column.
std::string branch_folder_label(const Record& branch, const Record& company);
// The six values of a branch row (code, name, folder, QS.DBF, inbox, active).
std::vector<std::string> branch_row_values(const Record& company, const Record& branch);
// The editor's three preview lines: a folder typed shows its own register; without one, the
// paths the save keeps of `stored`, the branch being edited as stored (none for a new one).
std::string branch_preview(const std::string& folder, const std::string& code, const std::string& name,
                           const std::optional<Record>& stored = std::nullopt);
// Why an active branch cannot be saved without a folder; none when it can.
std::optional<std::string> branch_save_refusal(bool active, const std::string& folder, const Record& company);

}  // namespace velk::gui
