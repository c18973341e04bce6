#include "card_files.h"

#include <algorithm>

namespace {

constexpr UINT kChunk = 64 * 1024;
constexpr size_t kFirstSeparator = 3; // after the drive prefix "0:/"

CardWrite failed(FRESULT result, const std::string& where) { return CardWrite{result, false, where}; }

CardWrite find_parents(const std::string& card_path, Folders folders)
{
    for (size_t i = kFirstSeparator; i < card_path.size(); i++) {
        if (card_path[i] != '/') continue;
        const std::string folder = card_path.substr(0, i);
        FILINFO info{};
        const bool make = folders == Folders::kMake;
        const FRESULT r = make ? f_mkdir(folder.c_str()) : f_stat(folder.c_str(), &info);
        if (r == FR_OK || (make && r == FR_EXIST)) continue;
        return failed(r == FR_NO_FILE ? FR_NO_PATH : r, folder);
    }
    return {};
}

} // namespace

CardWrite put_file(const std::string& card_path, const uint8_t* data, size_t size, Folders folders)
{
    const CardWrite found = find_parents(card_path, folders);
    if (!found.ok()) return found;
    FIL f;
    FRESULT r = f_open(&f, card_path.c_str(), FA_WRITE | FA_OPEN_ALWAYS);
    if (r != FR_OK) return failed(r, card_path);
    for (size_t at = 0; at < size && r == FR_OK; at += kChunk) {
        const UINT n = (UINT)std::min<size_t>(kChunk, size - at);
        UINT bw = 0;
        r = f_write(&f, data + at, n, &bw);
        if (r == FR_OK && bw != n) {
            f_close(&f);
            f_unlink(card_path.c_str());
            return CardWrite{FR_OK, true, card_path};
        }
    }
    if (r == FR_OK) r = f_truncate(&f);
    const FRESULT closed = f_close(&f);
    return failed(r != FR_OK ? r : closed, card_path);
}

const char* fresult_text(FRESULT result)
{
    static const char* const kText[] = {
        "ok", "disk error", "inconsistent file system", "drive not ready", "no such file", "no such folder",
        "invalid name", "access denied (full, not empty or read-only)", "already exists", "invalid object",
        "write protected", "invalid drive", "no work area", "no FAT file system", "format aborted (size unusable)",
        "timeout", "locked", "out of memory", "too many open files", "invalid parameter"};
    return (unsigned)result < sizeof kText / sizeof kText[0] ? kText[result] : "unknown error";
}
