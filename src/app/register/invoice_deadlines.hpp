#pragma once
// The offline-send deadline of an invoice ("offline24": the first Polish business day after the
// issue date, in Warsaw time), the Polish public-holiday calendar, the Europe/Warsaw zone, and
// the two dates the register takes from an invoice file.
#include "common/json_text.hpp"
#include "common/time.hpp"
#include "common/warsaw_zone.hpp"
#include "common/xml.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <date/date.h>

namespace velk {

// The Europe/Warsaw zone (WarsawZone, warsaw(), zone_from_tzif(), warsaw_tzif_path()) lives in
// common/warsaw_zone.hpp.

// Easter Sunday of the year (anonymous Gregorian algorithm).
date::year_month_day easter_sunday(int year);
// Polish public holidays of the year; shared, read-only, cached for 32 years.
std::shared_ptr<const std::set<date::sys_days>> holidays(int year);
// First later day that is neither Saturday, Sunday nor a holiday of its own year.
date::sys_days next_business_day(date::sys_days day);

// The ISO 8601 readers the deadlines are worked out with (see common/time.hpp).
using time::IsoDateTime;
using time::read_iso_date;
using time::read_iso_datetime;

// One of the twelve Polish texts describing the invoice's sending against its reference date.
// `today` absent: the current day in Warsaw.
std::string assessment(const Record& invoice, std::optional<date::sys_days> today = std::nullopt);

// (issue date P_1, generation time DataWytworzeniaFa) as written in the invoice; both absent when
// the content is not well-formed or P_1 is not an ISO date. Never throws.
std::pair<std::optional<std::string>, std::optional<std::string>> xml_dates(std::string_view content);
// The same from a document already parsed.
std::pair<std::optional<std::string>, std::optional<std::string>> xml_dates(const xml::Document& doc);

}  // namespace velk
