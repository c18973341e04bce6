// Files and folders found entry by entry, by their names as stored, byte for
// byte: the FAT module's own path parser ends a path at a control character
// and splits it at a backslash, so a name made elsewhere that holds one (and
// that `ls` shows with \xHH) is reached this way. Paths are "0:/a/b" with the
// bytes themselves; the volume is drive 0, mounted.
#pragma once

#include <string>

#include "ff.h"

namespace card_entries {

// Opens the file at card_path for reading, as f_open with FA_READ does.
FRESULT open_file(const std::string& card_path, FIL* file);
// Opens the folder at card_path for f_readdir, as f_opendir does.
FRESULT open_folder(const std::string& card_path, DIR* folder);
// The entry at card_path, as f_stat gives it.
FRESULT stat(const std::string& card_path, FILINFO* info);
// Removes the file or empty folder at card_path, as f_unlink does.
FRESULT remove(const std::string& card_path);
// The same entry's path of 8.3 names, for calls that take a path (f_rename);
// FR_INVALID_NAME when an 8.3 name on the way holds a byte the parser misreads too.
FRESULT short_path(const std::string& card_path, std::string* out);

}  // namespace card_entries
