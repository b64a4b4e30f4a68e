#pragma once
// Operating-system services that the engine needs, behind one narrow interface.
#include <filesystem>
#include <string>

namespace velk::platform {

// The folder that holds the running program (links resolved).
std::filesystem::path program_dir();

// Restricts a file to owner read and write (0600 on POSIX). Returns false when the platform or the
// file system refused; callers that may go on without it ignore the answer.
bool set_owner_only(const std::filesystem::path& path) noexcept;

// Whether files can carry owner-only permissions here.
bool has_owner_permissions() noexcept;

// File name of the program on this platform ("velk_ksef"; "VELK_KSeF.exe" on Windows) and the
// platform tag that an update release must name ("linux-x64"; "windows-x64" on Windows).
std::string program_file_name();
std::string update_platform_tag();

// The name of the account the program runs under, from the system's user database; empty when
// it has none.
std::string account_name();

// Hands the memory the allocator keeps free back to the system, where the allocator allows it
// (glibc keeps freed pages of a long run of work in its arenas). Cheap enough to call once per
// unit of long work; does nothing where the platform has no such call.
void release_free_memory() noexcept;

}  // namespace velk::platform
