// Stand-in for the install folder look-up until the settings module lands.
#include <filesystem>

namespace velk {
std::filesystem::path app_root() { return std::filesystem::current_path(); }
}  // namespace velk
