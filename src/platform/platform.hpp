#pragma once
// Operating-system services that the engine needs, behind one narrow interface.
#include <filesystem>

namespace velk::platform {

// The folder that holds the running program (links resolved).
std::filesystem::path program_dir();

// Restricts a file to owner read and write (0600 on POSIX). Returns false when the platform or the
// file system refused; callers that may go on without it ignore the answer.
bool set_owner_only(const std::filesystem::path& path) noexcept;

// Whether files can carry owner-only permissions here.
bool has_owner_permissions() noexcept;

}  // namespace velk::platform
