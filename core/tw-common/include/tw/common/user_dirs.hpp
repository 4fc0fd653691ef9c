#pragma once
/// The user's named folders (Desktop, Documents, Downloads, Videos, ...) as the desktop's
/// user-dirs.dirs file places them, so that a localised desktop's folders are found.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::common {

/// The folder `XDG_<kind>_DIR` names in the text of a user-dirs.dirs file, for the home folder
/// `home` ("$HOME/..." is relative to it, "/..." absolute; the shell escapes \" \\ \$ \` are
/// undone). The last valid line wins; none when no line names it.
std::optional<std::filesystem::path> user_dir_from(std::string_view text, const std::filesystem::path& home,
                                                   std::string_view kind);

/// This user's user-dirs.dirs text: $XDG_CONFIG_HOME/user-dirs.dirs (an empty variable counts as
/// unset), else `home`/.config/user-dirs.dirs; empty when there is none.
std::string read_user_dirs(const std::filesystem::path& home);

}  // namespace tw::common
