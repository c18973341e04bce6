// qor-card: makes and edits SD card images with the firmware's own FAT module,
// and converts pictures to the layout the firmware's viewer reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

#include "card_files.h"
#include "demo_pictures.h"
#include "ff.h"
#include "image_disk.h"
#include "picture.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr uint64_t kDemoCardBytes = 64ull << 20; // FAT16 with 2 KiB clusters
constexpr UINT kChunk = 64 * 1024;
constexpr int kMaxViewerWidth = 4095 / 3; // the viewer reads one row into 4096 bytes

const char* const kUsage =
    "usage: qor-card COMMAND ARGS\n"
    "  create IMAGE --size N[K|M|G] [--fat 12|16|32] [--no-partition]\n"
    "  put IMAGE SRC DEST       copy a host file onto the card (folders are made)\n"
    "  get IMAGE SRC DEST       copy a file from the card to the host\n"
    "  ls IMAGE [PATH]          list a folder of the card\n"
    "  rm IMAGE PATH            delete a file or an empty folder\n"
    "  mkdir IMAGE PATH         make a folder\n"
    "  bmp SRC DEST --size WxH  convert a PNG or BMP to the firmware's BMP layout\n"
    "  demo IMAGE               write the demo card\n";

struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& msg) { throw Failure{msg}; }

void check(FRESULT r, const std::string& what)
{
    if (r != FR_OK) fail(what + ": " + fresult_text(r));
}

// Card names are GBK; the host's are UTF-8.
std::string convert(const std::string& in, const char* to, const char* from, const std::string& what)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) fail(std::string("iconv cannot convert ") + from + " to " + to);
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == (size_t)-1) fail(what + ": '" + in + "' has characters without a " + to + " form");
    out.resize(out.size() - dst_left);
    return out;
}

std::string to_card(const std::string& path) { return "0:" + convert(path, "GBK", "UTF-8", "card path"); }
std::string to_host(const std::string& name) { return convert(name, "UTF-8", "GBK", "card name"); }

class Card {
public:
    Card(const std::string& image, bool writable)
    {
        std::string err;
        if (!image_disk::open(image, writable, &err)) fail(err);
        check(f_mount(&fs_, "0:", 1), image);
    }
    ~Card()
    {
        f_mount(nullptr, "0:", 0);
        image_disk::close();
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    FATFS& fs() { return fs_; }

private:
    FATFS fs_{};
};

uint64_t parse_size(const std::string& s)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || !std::isdigit((unsigned char)s[0]) || errno) fail("--size " + s + ": not a size");
    uint64_t mul = 1;
    std::string suffix = end;
    if (suffix == "K" || suffix == "k") mul = 1ull << 10;
    else if (suffix == "M" || suffix == "m") mul = 1ull << 20;
    else if (suffix == "G" || suffix == "g") mul = 1ull << 30;
    else if (!suffix.empty()) fail("--size " + s + ": unknown unit '" + suffix + "' (use K, M or G)");
    if (n > (0xFFFFFFFFull * image_disk::kSectorSize) / mul) fail("--size " + s + ": larger than 2 TiB");
    return n * mul;
}

// Formats the open image; with want_fat the cluster size is chosen so that the type comes out.
void format_card(const std::string& image, uint64_t size, const std::string& size_text, BYTE sfd, int want_fat)
{
    FATFS fs{};
    check(f_mount(&fs, "0:", 0), image);
    const BYTE want = want_fat == 12 ? FS_FAT12 : want_fat == 16 ? FS_FAT16 : want_fat == 32 ? FS_FAT32 : 0;
    const UINT tries[] = {0, 1, 2, 4, 8, 16, 32, 64, 128};
    FRESULT last = FR_OK;
    for (UINT au : tries) {
        last = f_mkfs("0:", sfd, au);
        if (last != FR_OK) continue;
        check(f_mount(&fs, "0:", 1), image + ": mounting the new volume");
        if (!want || fs.fs_type == want) {
            f_mount(nullptr, "0:", 0);
            return;
        }
    }
    f_mount(nullptr, "0:", 0);
    if (last == FR_MKFS_ABORTED && !want) fail("--size " + size_text + ": too small for a FAT volume");
    if (last != FR_OK && !want) fail("--size " + size_text + ": " + fresult_text(last));
    fail("--fat " + std::to_string(want_fat) + ": a card of " + size_text + " (" + std::to_string(size) + " bytes)" +
         " cannot hold that FAT type (FAT12 below 4086 clusters, FAT16 below 65526, FAT32 above)");
}

void put_bytes(const std::string& card_path, const std::vector<uint8_t>& data, const std::string& what)
{
    const CardWrite written = put_file(card_path, data.data(), data.size(), Folders::kMake);
    if (written.ok()) return;
    const std::string where = written.where == card_path ? what : written.where.substr(2);
    if (written.full) fail(where + ": the card is full");
    check(written.result, where);
}

std::vector<uint8_t> read_host(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail(path + ": " + std::strerror(errno));
    std::vector<uint8_t> data;
    uint8_t buf[kChunk];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) fail(path + ": read error");
    return data;
}

void write_host(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail(path + ": " + std::strerror(errno));
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (std::fclose(f) != 0 || !ok) fail(path + ": write error");
}

int cmd_create(const std::vector<std::string>& a)
{
    if (a.empty()) fail("create: IMAGE missing");
    std::string image = a[0];
    uint64_t size = 0;
    std::string size_text;
    int fat = 0;
    BYTE sfd = 0;
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--size" && i + 1 < a.size()) {
            size_text = a[++i];
            size = parse_size(size_text);
        } else if (a[i] == "--fat" && i + 1 < a.size()) {
            const std::string v = a[++i];
            if (v != "12" && v != "16" && v != "32") fail("--fat " + v + ": use 12, 16 or 32");
            fat = std::atoi(v.c_str());
        } else if (a[i] == "--no-partition") {
            sfd = 1;
        } else {
            fail("create: unexpected argument '" + a[i] + "'");
        }
    }
    if (!size) fail("create: --size missing");
    if (size % image_disk::kSectorSize) fail("--size " + size_text + ": not a whole number of 512-byte sectors");
    // Built beside the target and renamed at the end, so a failure leaves
    // an existing IMAGE as it was.
    const std::string partial = image + ".partial";
    std::string err;
    if (!image_disk::create(partial, size, &err)) fail(err);
    try {
        format_card(image, size, size_text, sfd, fat);
    } catch (const Failure&) {
        image_disk::close();
        std::remove(partial.c_str());
        throw;
    }
    image_disk::close();
    if (std::rename(partial.c_str(), image.c_str()) != 0) {
        std::remove(partial.c_str());
        fail(image + ": " + std::strerror(errno));
    }
    return 0;
}

int cmd_put(const std::vector<std::string>& a)
{
    if (a.size() != 3) fail("put: expects IMAGE SRC DEST");
    const std::vector<uint8_t> data = read_host(a[1]);
    Card card(a[0], true);
    put_bytes(to_card(a[2]), data, a[2]);
    return 0;
}

int cmd_get(const std::vector<std::string>& a)
{
    if (a.size() != 3) fail("get: expects IMAGE SRC DEST");
    Card card(a[0], false);
    FIL f;
    check(f_open(&f, to_card(a[1]).c_str(), FA_READ), a[1]);
    std::vector<uint8_t> data(f_size(&f));
    UINT br = 0;
    check(f_read(&f, data.data(), (UINT)data.size(), &br), a[1]);
    f_close(&f);
    if (br != data.size()) fail(a[1] + ": short read");
    write_host(a[2], data);
    return 0;
}

void print_entry(const FILINFO& fi)
{
    const std::string name = to_host(fi.lfname && fi.lfname[0] ? fi.lfname : fi.fname);
    std::printf("%c %10lu %04u-%02u-%02u %02u:%02u %s\n", (fi.fattrib & AM_DIR) ? 'd' : '-', (unsigned long)fi.fsize,
                1980u + (fi.fdate >> 9), (fi.fdate >> 5) & 15u, fi.fdate & 31u, fi.ftime >> 11, (fi.ftime >> 5) & 63u,
                name.c_str());
}

int cmd_ls(const std::vector<std::string>& a)
{
    if (a.empty() || a.size() > 2) fail("ls: expects IMAGE [PATH]");
    Card card(a[0], false);
    const std::string shown = a.size() == 2 ? a[1] : "/";
    const std::string path = to_card(shown);
    char lfn[512];
    FILINFO fi{};
    fi.lfname = lfn;
    fi.lfsize = sizeof lfn;
    DIR d;
    FRESULT r = f_opendir(&d, path.c_str());
    if (r == FR_NO_PATH && f_stat(path.c_str(), &fi) == FR_OK) {
        print_entry(fi); // a file
        return 0;
    }
    check(r, shown);
    for (;;) {
        check(f_readdir(&d, &fi), shown);
        if (!fi.fname[0]) break;
        print_entry(fi);
    }
    f_closedir(&d);
    return 0;
}

int cmd_rm(const std::vector<std::string>& a)
{
    if (a.size() != 2) fail("rm: expects IMAGE PATH");
    Card card(a[0], true);
    const FRESULT r = f_unlink(to_card(a[1]).c_str());
    if (r == FR_DENIED) fail(a[1] + ": a folder that is not empty, or a read-only file");
    check(r, a[1]);
    return 0;
}

int cmd_mkdir(const std::vector<std::string>& a)
{
    if (a.size() != 2) fail("mkdir: expects IMAGE PATH");
    Card card(a[0], true);
    check(f_mkdir(to_card(a[1]).c_str()), a[1]);
    return 0;
}

int cmd_bmp(const std::vector<std::string>& a)
{
    if (a.size() != 4 || a[2] != "--size") fail("bmp: expects SRC DEST --size WxH");
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(a[3].c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 || w > kMaxPictureSide ||
        h > kMaxPictureSide)
        fail("--size " + a[3] + ": expects WIDTHxHEIGHT, for example 800x480");
    if (w > kMaxViewerWidth)
        fail("--size " + a[3] + ": wider than the " + std::to_string(kMaxViewerWidth) + " pixels the viewer can show");
    std::vector<uint8_t> bmp;
    std::string err;
    if (!convert_to_firmware_bmp(a[0], w, h, &bmp, &err)) fail(err);
    write_host(a[1], bmp);
    return 0;
}

int cmd_demo(const std::vector<std::string>& a)
{
    if (a.size() != 1) fail("demo: expects IMAGE");
    std::string err;
    if (!image_disk::create(a[0], kDemoCardBytes, &err)) fail(err);
    format_card(a[0], kDemoCardBytes, "64M", 0, 0);
    image_disk::close();
    Card card(a[0], true);
    for (const DemoPicture& d : demo_pictures()) put_bytes("0:" + d.path, encode_firmware_bmp(d.picture), d.path);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : 0;
    }
    const std::string cmd = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    struct Command {
        const char* name;
        int (*run)(const std::vector<std::string>&);
    };
    const Command commands[] = {{"create", cmd_create}, {"put", cmd_put}, {"get", cmd_get},   {"ls", cmd_ls},
                                {"rm", cmd_rm},         {"mkdir", cmd_mkdir}, {"bmp", cmd_bmp}, {"demo", cmd_demo}};
    for (const Command& c : commands) {
        if (cmd != c.name) continue;
        try {
            return c.run(args);
        } catch (const Failure& f) {
            std::fprintf(stderr, "qor-card: %s\n", f.message.c_str());
            return kExitError;
        }
    }
    std::fprintf(stderr, "qor-card: unknown command '%s'\n%s", cmd.c_str(), kUsage);
    return kExitUsage;
}
