#pragma once
// What the automation control decides without a display: the pause read from an interval field,
// the current-work banner's text and colours for each progress event, the length of a timed stop
// and the audit record of an answer to the stop question.
#include "common/json_text.hpp"
#include "common/time.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velk::gui {

// Longest pause between two cycles or two monitor checks, in seconds.
inline constexpr long long kLongestPauseSeconds = 86400;

// The pause an interval field asks for, in tenths of a second (rounded down): the text read as
// a plain decimal number (blanks around it allowed, a decimal point only, an optional sign; no
// exponent, no "inf", no "0x10", nothing that depends on the locale), at least `minimum_seconds`
// and at most kLongestPauseSeconds; `fallback_seconds` when the text is not such a number.
long long pause_tenths(std::string_view text, long long minimum_seconds, long long fallback_seconds);

// One look of the banner.
struct BannerLook {
    std::string text, background, foreground;
};

// The banner's company and branch context, fed with every progress event on the Tk thread.
class CurrentWork {
public:
    // The banner's new look for the event, or none when the event is none of the banner's.
    std::optional<BannerLook> apply(const std::string& name, const std::string& status, const Record& payload);

    const std::string& company_text() const { return company_; }
    const std::string& branch_text() const { return branch_; }

private:
    std::string company_, branch_;
};

// The starting look of the banner.
BannerLook starting_banner();

// Length of a timed stop in whole minutes from the setting: 0 counts as 5; then 1 to 60.
long long stop_pause_minutes(long long setting);

// The user named in the stop audit: LOGNAME, USER, LNAME, USERNAME (the first that is set and
// not empty), else the name of the account the program runs under, else "nieznany".
std::string audit_user_name();

// The audit record of one answer to the stop question, keys in their fixed order.
Record audit_record(const std::string& action, time::TimePoint now, long long pause_minutes,
                    time::TimePoint restart_at);

// A progress event as one log message: name, ": ", status, a blank and the payload (compact
// JSON for objects and lists, the plain text of anything else, nothing for null), trimmed.
std::string progress_message(const std::string& name, const std::string& status, const Record& payload);

}  // namespace velk::gui
