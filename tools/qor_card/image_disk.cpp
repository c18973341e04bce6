#include "image_disk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diskio.h"

namespace {
int g_fd = -1;
bool g_writable = false;
uint32_t g_sectors = 0;
constexpr DWORD kFatTime = 0x46210000; // 2015-01-01 00:00:00, as the firmware stamps files
} // namespace

namespace image_disk {

bool open(const std::string& path, bool writable, std::string* error)
{
    close();
    int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        ::close(fd);
        return false;
    }
    if (st.st_size < (off_t)kSectorSize || st.st_size / kSectorSize > 0xFFFFFFFFll) {
        *error = path + ": image size " + std::to_string(st.st_size) + " is not a usable card size";
        ::close(fd);
        return false;
    }
    g_fd = fd;
    g_writable = writable;
    g_sectors = (uint32_t)(st.st_size / kSectorSize);
    return true;
}

bool create(const std::string& path, uint64_t size, std::string* error)
{
    close();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (ftruncate(fd, (off_t)size) != 0) {
        *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return open(path, true, error);
}

void close()
{
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    g_sectors = 0;
}

uint32_t sectors() { return g_sectors; }

} // namespace image_disk

extern "C" {

DSTATUS disk_status(BYTE pdrv)
{
    if (pdrv != 0 || g_fd < 0) return STA_NOINIT;
    return g_writable ? 0 : STA_PROTECT;
}

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count)
{
    if (pdrv != 0 || g_fd < 0 || count == 0) return RES_PARERR;
    if ((uint64_t)sector + count > g_sectors) return RES_PARERR;
    const size_t n = (size_t)count * image_disk::kSectorSize;
    ssize_t got = pread(g_fd, buff, n, (off_t)sector * image_disk::kSectorSize);
    return got == (ssize_t)n ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count)
{
    if (pdrv != 0 || g_fd < 0 || count == 0) return RES_PARERR;
    if (!g_writable) return RES_WRPRT;
    if ((uint64_t)sector + count > g_sectors) return RES_PARERR;
    const size_t n = (size_t)count * image_disk::kSectorSize;
    ssize_t put = pwrite(g_fd, buff, n, (off_t)sector * image_disk::kSectorSize);
    return put == (ssize_t)n ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff)
{
    if (pdrv != 0 || g_fd < 0) return RES_PARERR;
    switch (cmd) {
    case CTRL_SYNC: return RES_OK; // pwrite has handed every sector to the host already
    case GET_SECTOR_COUNT: *(DWORD*)buff = g_sectors; return RES_OK;
    case GET_SECTOR_SIZE: *(WORD*)buff = (WORD)image_disk::kSectorSize; return RES_OK;
    case GET_BLOCK_SIZE: *(DWORD*)buff = 1; return RES_OK;
    default: return RES_PARERR;
    }
}

DWORD get_fattime(void) { return kFatTime; }

} // extern "C"
