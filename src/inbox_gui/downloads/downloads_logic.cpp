#include "inbox_gui/downloads/downloads_logic.hpp"

#include "app/downloads/downloads.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "inbox_gui/invoice_list/invoice_rows.hpp"
#include "platform/error.hpp"

namespace velk::gui::downloads {

const std::vector<tk::Treeview::Column>& downloaded_columns() {
    static const std::vector<tk::Treeview::Column> columns{
        {"id", "ID", 50},           {"branch", "Oddział", 110},     {"qualification", "Kwalifikacja", 125},
        {"ksef", "Numer KSeF", 250}, {"invoice", "Nr faktury", 150}, {"seller", "Sprzedawca", 190},
        {"buyer", "Nabywca", 190},   {"gross", "Brutto", 95},        {"status", "Status", 130},
        {"error", "Błąd", 260},
    };
    return columns;
}

std::string qualification_label(const Record& stored) {
    const std::string value = stored.is_string() ? stored.get<std::string>() : std::string();
    if (value == "kosztowa") return "KOSZTOWA";
    if (value == "towarowa") return "TOWAROWA";
    if (value.empty() || value == "niezakwalifikowana") return "DO DECYZJI";
    return unicode::to_upper(value);
}

tk::TreeRow downloaded_row(const Record& row, const std::vector<Record>& branches) {
    const std::string gross = unicode::trim(text_of(row, "gross_amount") + " " + text_of(row, "currency"));
    const Record qualification = row.contains("qualification") ? row["qualification"] : Record();
    return tk::TreeRow{text_of(row, "id"),
                       {text_of(row, "id"), branch_label_from(branches, text_of(row, "branch")),
                        qualification_label(qualification), text_of(row, "ksef_number"), text_of(row, "invoice_number"),
                        unicode::slice(text_of(row, "seller_name"), 0, 40),
                        unicode::slice(text_of(row, "buyer_name"), 0, 40), gross, text_of(row, "status"),
                        shorten_text(text_of(row, "error_message"), 120)},
                       {}};
}

std::string typed_ksef_number(const std::string& answer) { return unicode::to_upper(unicode::trim(answer)); }

namespace {

// The instant a period's date stands for, read as the download reads it (a bare date from the
// start, or to the end, of its day in Warsaw; a time without an offset in Warsaw time); none when
// the text is not a date written RRRR-MM-DD that exists, with or without a time.
std::optional<time::TimePoint> period_bound(const std::string& text, bool end_of_day) {
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !time::read_iso_date(text.substr(0, 10))) return std::nullopt;
    if (text.size() > 10 && text[10] != 'T') return std::nullopt;
    // Also refused: a day an instant cannot hold (before 1678, after 2261).
    time::TimePoint as_written;
    try {
        as_written = time::parse_iso8601(text.size() == 10 ? text + (end_of_day ? "T23:59:59" : "T00:00:00") : text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    // Without the zone database the download sends the text as typed: then it is compared as written.
    return KsefDownloadAutomation::_period_instant(end_of_day ? KsefDownloadAutomation::_period_end(text)
                                                              : KsefDownloadAutomation::_period_start(text))
        .value_or(as_written);
}

}  // namespace

std::optional<std::string> period_dates_problem(const std::string& date_from, const std::string& date_to) {
    const auto from = period_bound(date_from, false);
    if (!from) return "Nieprawidłowa data w polu „Data od”: \"" + date_from + "\". Podaj istniejącą datę w postaci RRRR-MM-DD.";
    const auto to = period_bound(date_to, true);
    if (!to) return "Nieprawidłowa data w polu „Data do”: \"" + date_to + "\". Podaj istniejącą datę w postaci RRRR-MM-DD.";
    if (*from > *to)
        return "„Data od” (" + date_from + ") jest późniejsza niż „Data do” (" + date_to + "). Popraw okres pobierania.";
    return std::nullopt;
}

long long period_limit(const std::optional<std::string>& answer) {
    if (!answer) return 500;
    return text::parse_whole(unicode::trim(*answer)).value_or(500);
}

std::string result_json(const Record& result, std::size_t limit) {
    const std::string text = to_compact(result);
    return limit ? unicode::slice(text, 0, limit) : text;
}

std::string period_status_text(const Record& result) {
    auto count = [&](const char* key) {
        const std::string text = result.is_object() ? text_of(result, key) : std::string();
        return text.empty() ? std::string("0") : text;
    };
    return "Pobrano: " + count("downloaded_ok") + " XML, błędy: " + count("downloaded_error");
}

}  // namespace velk::gui::downloads
