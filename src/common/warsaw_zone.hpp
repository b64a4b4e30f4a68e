#pragma once
// The Europe/Warsaw zone, the one zone the program's dates are kept in: from the system zone
// database, else from the TZif file "app/warsaw.tzif" shipped with the program.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <date/date.h>

namespace velk {

class WarsawZone {
public:
    virtual ~WarsawZone() = default;
    // Offset from UTC, in seconds, in force at the instant.
    virtual std::chrono::seconds offset_at(date::sys_seconds instant) const = 0;
    date::local_days local_day(date::sys_seconds instant) const;
    std::string key() const { return "Europe/Warsaw"; }
};

// Loaded once per process; a failed load is not remembered. Throws velk::OSError when the system
// lacks the zone and the fallback file cannot be opened, velk::ValueError when it is not TZif.
std::shared_ptr<const WarsawZone> warsaw();
// A zone read from TZif bytes (RFC 8536, versions 1 to 4, with the POSIX footer rule).
std::shared_ptr<const WarsawZone> zone_from_tzif(std::string_view bytes);
// Where the fallback TZif file is looked for.
std::filesystem::path warsaw_tzif_path();

}  // namespace velk
