#include "image_disk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "sector_device.h"

namespace {

class ImageFile : public SectorDevice {
public:
    ImageFile(int fd, bool writable, uint32_t sectors) : fd_(fd), writable_(writable), sectors_(sectors) {}
    ~ImageFile() override { ::close(fd_); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    uint32_t sectors() const override { return sectors_; }
    bool writable() const override { return writable_; }
    bool read(uint32_t sector, uint32_t count, uint8_t* out) override
    {
        const size_t n = (size_t)count * kSectorSize;
        return pread(fd_, out, n, (off_t)sector * kSectorSize) == (ssize_t)n;
    }
    bool write(uint32_t sector, uint32_t count, const uint8_t* data) override
    {
        const size_t n = (size_t)count * kSectorSize;
        return pwrite(fd_, data, n, (off_t)sector * kSectorSize) == (ssize_t)n;
    }

private:
    int fd_;
    bool writable_;
    uint32_t sectors_;
};

std::unique_ptr<ImageFile> g_image;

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
    g_image = std::make_unique<ImageFile>(fd, writable, (uint32_t)(st.st_size / kSectorSize));
    card_disk::attach(g_image.get());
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
    card_disk::attach(nullptr);
    g_image.reset();
}

uint32_t sectors() { return g_image ? g_image->sectors() : 0; }

} // namespace image_disk
