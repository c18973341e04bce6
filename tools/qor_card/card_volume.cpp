/*
 * Mounts the device as drive 0 for one call, writes one file into a folder that must exist, and
 * turns each kind of failure into one line of text. Mounted ties attaching and mounting to a
 * scope, so each return undoes both.
 */
#include "card_volume.h"

#include "card_files.h"
#include "ff.h"

namespace {

constexpr const char* kDrive = "0:";

// Drive 0 is the device for the lifetime of one call.
class Mounted {
 public:
  explicit Mounted(SectorDevice& device) {
    // Attached first, because the 1 makes f_mount() read the volume at once.
    card_disk::attach(&device);
    result_ = f_mount(&fs_, kDrive, 1);
  }
  ~Mounted() {
    // Unmounted while the device is still attached, the reverse of the constructor.
    f_mount(nullptr, kDrive, 0);
    card_disk::attach(nullptr);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  FRESULT result() const { return result_; }

 private:
  FATFS fs_{};
  FRESULT result_ = FR_OK;
};

}  // namespace

bool put_card_file(SectorDevice& device, const std::string& path, const std::vector<uint8_t>& data,
                   std::string& error) {
  Mounted volume(device);
  if (volume.result() == FR_NO_FILESYSTEM) {
    error = "the card has no FAT volume";
    return false;
  }
  if (volume.result() != FR_OK) {
    error = std::string("the card's volume cannot be mounted: ") + fresult_text(volume.result());
    return false;
  }
  const std::string card_path = kDrive + path;
  const CardWrite written = put_file(card_path, data.data(), data.size(), Folders::kMustExist);
  if (written.ok()) return true;
  // Drops the "0:" that was put in front, so messages show the path as the caller gave it.
  const std::string where = written.where.substr(2);
  if (written.result == FR_NO_PATH && written.where != card_path) {
    error = "the card has no folder " + where +
            ", and the running firmware would not see one made now (make it with qor-card mkdir before the run)";
    return false;
  }
  error = where + ": " + written.problem();
  return false;
}
