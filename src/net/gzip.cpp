/*
 * Packs and unpacks whole buffers as gzip through zlib. Compress checks its arguments, then hands
 * the data to a Deflater that the thread keeps between calls and rebuilds when the level changes;
 * each run resets that stream first. Decompress shares nothing: it sets up a stream for the one
 * call and inflates piece by piece, so it can stop once the output passes the limit.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <memory>

namespace net::gzip {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32K window, gzip wrapper
constexpr int kMemLevel = 8;

// One deflate stream per thread and level: deflateReset is far cheaper than deflateInit2.
class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state points back at its z_stream, so a copied or moved stream would not work.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int level() const { return level_; }
  bool ok() const { return ok_; }

  base::Result<std::string> Run(std::string_view data) {
    if (deflateReset(&z_) != Z_OK) return base::Fail("gzip: deflateReset failed");
    std::string out;
    out.resize(deflateBound(&z_, static_cast<uLong>(data.size())));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // deflateBound covers the whole output, so one call with Z_FINISH completes.
    const int rc = deflate(&z_, Z_FINISH);
    if (rc != Z_STREAM_END) return base::Fail("gzip: deflate failed: " + std::to_string(rc));
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
  int level_;
  bool ok_ = false;
};

}  // namespace

base::Result<std::string> Compress(std::string_view data, int level) {
  if (level < -1 || level > 9) return base::Fail("gzip: invalid level " + std::to_string(level));
  // The cap of 1 << 30 bytes keeps the input size, and the deflateBound of it, within zlib's
  // 32-bit uInt.
  if (data.size() > (1u << 30)) return base::Fail("gzip: input too large");
  thread_local std::unique_ptr<Deflater> deflater;
  if (!deflater || deflater->level() != level) {
    deflater = std::make_unique<Deflater>(level);
    if (!deflater->ok()) {
      deflater.reset();
      return base::Fail("gzip: deflateInit2 failed");
    }
  }
  return deflater->Run(data);
}

base::Result<std::string> Decompress(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return base::Fail("gzip: inflateInit2 failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) return base::Fail("gzip: truncated data");
    if (rc != Z_OK && rc != Z_STREAM_END) return base::Fail("gzip: malformed data");
    out.append(chunk, sizeof chunk - z.avail_out);
    // Tested before the end of the stream, so a complete stream over the limit fails too; `out`
    // overshoots by at most one 16 KiB chunk.
    if (out.size() > limit) return base::Fail("gzip: data exceeds the limit");
    if (rc == Z_STREAM_END) return out;
    // No input left but room in the chunk means the stream wanted more. A full chunk may leave
    // output pending, so that case goes round again.
    if (z.avail_in == 0 && z.avail_out != 0) return base::Fail("gzip: truncated data");
  }
}

}  // namespace net::gzip
