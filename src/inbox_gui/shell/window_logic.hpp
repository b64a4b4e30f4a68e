#pragma once
// What the main window shows that can be worked out without a display: its size, the header
// title, company labels, the company information line, the environment banner and the road the
// program takes from its command line. Pure functions, tested as tables.
#include "common/json_text.hpp"

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::gui {

struct WindowSize {
    int width;
    int height;
    bool operator==(const WindowSize&) const = default;
};
// min(1220, screen width − 40) × min(780, screen height − 90).
WindowSize main_window_size(int screen_width, int screen_height);

// "KSEF DLA SYSTEMU TALVERON — <NAME>" for exactly one company with a non-blank name (enabled
// or not), else "KSEF DLA SYSTEMU TALVERON FIRMY VELK".
std::string header_title_text(const std::vector<Record>& all_companies);

// name + " — NIP " + NIP + " — " + environment in upper case ("TEST" when empty).
std::string company_label(const Record& company);

struct BannerStyle {
    std::string text;
    std::string background;
    std::string foreground;
    bool operator==(const BannerStyle&) const = default;
};
// The environment banner of the active company (none: no company profile).
BannerStyle environment_banner(const std::optional<Record>& company);

// "AKTYWNA FIRMA: … | NIP: … | ŚRODOWISKO: … | AUTH: … | TOKEN: … | KONFIGURACJA: …" (or
// "TRYB XML" at the end when `config_error` is empty).
std::string company_info_text(const Record& company, const std::string& token_state, const std::string& config_error);
inline constexpr const char* kNoCompanyInfo = "AKTYWNA FIRMA: brak profilu — dodaj firmę i token KSeF";
inline constexpr const char* kConfigFallbackInbox = "data/companies/KONFIGURACJA/inbox";
inline constexpr const char* kNoProfileInbox = "data/companies/BRAK_PROFILU/inbox";

// The program's road from its arguments (program path first): an update job needs exactly
// "--velk-update" and a job file after the program path; anything else opens the window.
struct StartRoad {
    bool update_job = false;
    std::string job_file;
    bool operator==(const StartRoad&) const = default;
};
StartRoad start_road(const std::vector<std::string>& argv);

// Texts of the update questions.
std::string update_title(const Record& answer);             // "Wymagana aktualizacja" / "Dostępna aktualizacja"
std::string update_version(const Record& answer);           // "version", "?" when missing
std::string update_question(const Record& answer, bool with_notes);
// The status line while a package downloads: "Pobieranie aktualizacji 2.0.45: 0,5 z 1,0 MB (50%)."
// and how to stop it.
std::string update_progress_text(const std::string& version, std::uint64_t received, std::uint64_t size);
inline constexpr const char* kCancelDownloadLabel = "Przerwij pobieranie";

}  // namespace velk::gui
