#pragma once
// A world of its own for a child process of a test: a small fresh disk (a tmpfs in a mount
// namespace of the child's own), or a user without rights to a folder. The test's own process and
// the machine are left as they were.
#include <filesystem>
#include <functional>
#include <string>

namespace velk::test {

// Forks: `setup` in the child makes its world and returns "" when it worked or says why it could
// not; the child then runs `work` and hands back what it returns. The answer starts with "setup: "
// when the world could not be made.
std::string report_from_child(const std::function<std::string()>& setup, const std::function<std::string()>& work);

// The same, handing back the message of what `work` threw ("<no error>" when nothing).
std::string in_child(const std::function<std::string()>& setup, const std::function<void()>& work);

// Setup: `folder` becomes a fresh tmpfs of `size` (with a user namespace for a user who may not
// mount), mounted with `flags` (MS_RDONLY for a read-only disk).
std::function<std::string()> small_disk(const std::filesystem::path& folder, unsigned long flags = 0,
                                        const std::string& size = "64k");

// Setup: the child works as a user without rights to `folder` (root gives them up; any other user
// is refused by the folder's mode already).
std::function<std::string()> without_rights(const std::filesystem::path& folder);

// Fills the disk that holds `folder` up to its last block.
void fill_disk(const std::filesystem::path& folder);

}  // namespace velk::test
