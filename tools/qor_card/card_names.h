// Names between the host (UTF-8) and the card (GBK, as the firmware's FAT
// module stores them), and names shown to the user.
#pragma once

#include <string>

namespace card_names {

// A host path as the FAT module takes it ("0:" and the GBK bytes); false with
// a reason when it holds a control character or a character GBK cannot hold.
bool to_card(const std::string& host_path, std::string* card_path, std::string* error);
// A card name (GBK) for the terminal: UTF-8, with control characters, bytes
// that are no GBK and the backslash itself shown as \xHH.
std::string shown(const std::string& card_name);
// A host name for a message: control characters and the backslash as \xHH.
std::string shown_host(const std::string& host_name);

}  // namespace card_names
