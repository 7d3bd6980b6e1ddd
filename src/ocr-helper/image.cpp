/*
 * Maps a file into memory, has leptonica read just its header, and decodes the pixels only once
 * the announced size is within kPixelBudget. The mapping belongs to read_image's frame, so header
 * check and decoding see the same mapped file, and it is released on each return. Failures come
 * back as one line naming the shown path.
 */
#include "image.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "budget.h"

namespace kiv::ocr {

void PixFree::operator()(Pix* p) const { pixDestroy(&p); }

namespace {

// The file's bytes, mapped read-only for as long as the object lives.
class Mapped {
 public:
  ~Mapped() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  // errno's text on failure.
  std::expected<void, std::string> open(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block us
    if (fd < 0) return std::unexpected(std::strerror(errno));
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      // No errno is negative, so -1 can mark this case; mmap would refuse a length of zero.
      err = -1;  // nothing to map: not an image either way
    } else {
      size_ = static_cast<size_t>(st.st_size);
      // A mapping outlives its descriptor, so the file can be closed straight after.
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data_ == MAP_FAILED) err = errno;
    }
    ::close(fd);
    if (err == -1) return std::unexpected("not a readable image");
    if (err != 0) return std::unexpected(std::strerror(err));
    return {};
  }
  const l_uint8* data() const { return static_cast<const l_uint8*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_ = MAP_FAILED;
  size_t size_ = 0;
};

}  // namespace

Outcome<PixPtr> read_image(const std::string& file, const std::string& shown) {
  Mapped m;
  if (auto r = m.open(file); !r) return std::unexpected(ocr_failed(shown, r.error()));
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(m.data(), m.size(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0)
    return std::unexpected(ocr_failed(shown, "not a readable image"));
  // Widened before multiplying, since 70000 x 70000 overflows 32 bits. Exactly 10000 x 10000 still
  // passes.
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kPixelBudget)
    return std::unexpected(ocr_failed(shown, "image too large (" + std::to_string(w) + "x" + std::to_string(h) + ")"));
  PixPtr pix(pixReadMem(m.data(), m.size()));
  if (!pix) return std::unexpected(ocr_failed(shown, "not a readable image"));
  return pix;
}

}  // namespace kiv::ocr
