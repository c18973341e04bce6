// Names between the host (UTF-8) and the card (GBK, as the firmware's FAT
// module stores them), and names shown to the user.
#pragma once

#include <string>

namespace card_names {

// How a card path given by the user is to be used.
enum class Use {
  kExisting,  // names something already on the card: `\xHH` as `ls` prints it reaches any byte
  kNew,       // names something to be made: it must be stored exactly as given
};

// A host path as the FAT module takes it ("0:" and the GBK bytes); false with
// a reason naming the path when it cannot be. Refused: control characters
// typed as they are; a backslash (the card takes it for a folder separator)
// and a name ending in a dot or a space (the card drops them) with the form
// the card would give them; "." and ".." as names; characters GBK cannot
// hold. `\xHH` stands for the byte HH, as `ls` shows names; for a new name it
// must be a byte the card can store in a name.
// With *escaped set, the path holds bytes the FAT module's own path parser
// would misread: it is to be found entry by entry (card_entries.h).
bool to_card(const std::string& host_path, Use use, std::string* card_path, std::string* error,
             bool* escaped = nullptr);
// A card name (GBK) for the terminal: UTF-8, with control characters, bytes
// that are no GBK, the backslash itself and trailing dots and spaces shown as
// \xHH; to_card(Use::kExisting) takes the shown form back to the name.
std::string shown(const std::string& card_name);
// A host name for a message: control characters and the backslash as \xHH.
std::string shown_host(const std::string& host_name);

}  // namespace card_names
