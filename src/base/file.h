// Plain files and folders by path, outside any confined root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::base {

// A file longer than its reader's cap.
inline constexpr Sentinel ErrFileTooLarge{"file too large"};

// What a reader takes at most unless it says otherwise.
inline constexpr size_t kReadCap = size_t{16} << 20;

// Reads an open file to its end. Errors read "read <shown>: <strerror>";
// more than max bytes fail with ErrFileTooLarge ("read <shown>: larger
// than <max> bytes") after reading at most max + 1 of them. hint is the
// size to reserve (0: none); never more than max is reserved, since a
// sparse file can claim any size.
Result<std::string> read_fd(int fd, std::string_view shown, size_t max, size_t hint = 0);

// Writes all of data, retrying short writes and interruptions; 0 or the
// errno of the write that failed, for the caller to name the file.
int write_all(int fd, std::string_view data);

// The whole content of the file at path. Errors read "open <path>: ..." or
// "read <path>: ...", tagged like path_error (a missing file: ErrNotExist).
// A path holding a NUL byte is refused (EINVAL) rather than cut short.
Result<std::string> read_file(const std::string& path, size_t max = kReadCap);

// Creates a folder and its missing parents, each with mode (before the
// umask). An existing folder, or a link to one, is success; anything else in
// the way fails with "mkdir <that path>: Not a directory". A path holding a
// NUL byte is refused (EINVAL) rather than cut short.
Status make_dirs(std::string_view path, mode_t mode);

// Whether the path (links followed) is an existing folder; a path holding a
// NUL byte is none, since the system would look at the text before it.
bool is_dir(const std::string& path);

// $HOME, else the user database's home folder of the real user; empty when
// neither gives one.
std::string home_dir();

}  // namespace kiv::base
