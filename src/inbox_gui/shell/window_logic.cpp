/*
 * Turns company records, screen sizes, command-line arguments and update answers into the sizes,
 * texts and colours the window displays. Nothing here keeps state or touches a widget, so the
 * functions can be called in any order. The environment is read through one helper, so the label,
 * the banner and the information line agree on a company whose environment is blank.
 */
#include "inbox_gui/shell/window_logic.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <cmath>

namespace velk::gui {
namespace {

// A blank environment counts as test, so production has to be named before a text shows it.
std::string environment_of(const Record& company) {
    std::string env = unicode::trim(text_of(company, "environment"));
    return env.empty() ? "test" : env;
}

}  // namespace

// A 1366 × 768 screen gives 1220 × 678: the width meets its cap, while the height is what remains
// after 90 pixels.
WindowSize main_window_size(int screen_width, int screen_height) {
    return {std::min(1220, screen_width - 40), std::min(780, screen_height - 90)};
}

std::string header_title_text(const std::vector<Record>& all_companies) {
    if (all_companies.size() == 1) {
        std::string name = unicode::trim(text_of(all_companies.front(), "name"));
        if (!name.empty()) return "KSEF DLA SYSTEMU TALVERON — " + unicode::to_upper(name);
    }
    return "KSEF DLA SYSTEMU TALVERON FIRMY VELK";
}

std::string company_label(const Record& company) {
    return text_of(company, "name") + " — NIP " + text_of(company, "nip") + " — " +
           unicode::to_upper(environment_of(company));
}

BannerStyle environment_banner(const std::optional<Record>& company) {
    if (!company) return {"BRAK PROFILU FIRMY", "#dddddd", "black"};
    // Lower case lets "PROD" match as well; a value other than prod or demo ends in the test
    // banner.
    std::string env = unicode::to_lower(environment_of(*company));
    if (env == "prod") {
        if (truthy(company->value("prod_send_confirmed", Record())))
            return {"PRODUKCJA — WYSYŁKA ODBLOKOWANA", "#287d36", "white"};
        return {"PRODUKCJA — WYSYŁKA ZABLOKOWANA DO RĘCZNEGO POTWIERDZENIA", "#7a0015", "white"};
    }
    if (env == "demo") return {"ŚRODOWISKO DEMO / PRZEDPRODUKCYJNE", "#f0ad4e", "black"};
    return {"ŚRODOWISKO TESTOWE — BRAK MOCY PRODUKCYJNEJ", "#cfe8ff", "black"};
}

std::string company_info_text(const Record& company, const std::string& token_state, const std::string& config_error) {
    std::string auth = unicode::trim(text_of(company, "auth_method"));
    if (auth.empty()) auth = "token";
    std::string out = "AKTYWNA FIRMA: " + text_of(company, "name");
    out += " | NIP: " + text_of(company, "nip");
    out += " | ŚRODOWISKO: " + unicode::to_upper(environment_of(company));
    out += " | AUTH: " + unicode::to_upper(auth);
    // The token state is shown only for the method "token", which a blank auth_method has become
    // by now; another method gets a dash.
    out += " | TOKEN: " + (auth == "token" ? token_state : std::string("—"));
    out += " | ";
    out += config_error.empty() ? std::string("TRYB XML") : "KONFIGURACJA: " + config_error;
    return out;
}

StartRoad start_road(const std::vector<std::string>& argv) {
    if (argv.size() == 3 && argv[1] == "--velk-update") return {true, argv[2]};
    return {};
}

std::string update_title(const Record& answer) {
    return truthy(answer.value("required", Record())) ? "Wymagana aktualizacja" : "Dostępna aktualizacja";
}

std::string update_version(const Record& answer) {
    if (!answer.contains("version")) return "?";
    return text_of(answer, "version");
}

std::string update_progress_text(const std::string& version, std::uint64_t received, std::uint64_t size) {
    // One unit for both figures, chosen by the size, with one decimal after a comma.
    const bool megabytes = size >= 1024 * 1024;
    const double unit = megabytes ? 1024.0 * 1024.0 : 1024.0;
    const auto figure = [unit](std::uint64_t bytes) {
        // Rounding to whole tenths before splitting carries into the integer part: 1.96 units
        // become 20 tenths and print as "2,0", not "1,10".
        const long long tenths = std::llround(static_cast<double>(bytes) * 10.0 / unit);
        return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
    };
    // The division truncates, so 999 of 1000 bytes is 99% and 100% appears only once the full size
    // has arrived. An unknown size of 0 gives 0% instead of a division by zero, and surplus bytes
    // stay at 100%.
    const std::uint64_t percent = size > 0 ? std::min<std::uint64_t>(100, received * 100 / size) : 0;
    return "Pobieranie aktualizacji " + version + ": " + figure(received) + " z " + figure(size) +
           (megabytes ? " MB (" : " KB (") + std::to_string(percent) + "%). Aby przerwać, kliknij „" +
           kCancelDownloadLabel + "”.";
}

std::string update_question(const Record& answer, bool with_notes) {
    std::string text = "Dostępna wersja " + update_version(answer) + ".";
    if (with_notes) {
        text += "\n\n" + text_of(answer, "notes") + "\n\nZainstalować teraz?";
    } else {
        text += "\nZainstalować teraz?";
    }
    return text;
}

}  // namespace velk::gui
