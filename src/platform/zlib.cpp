#include "platform/zlib.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace skarnolith::platform {

namespace {

// One inflate state per thread, reset between streams: setting one up costs more than inflating a small object.
struct InflateState {
  z_stream zs{};
  bool ready = false;
  ~InflateState() {
    if (ready) inflateEnd(&zs);
  }
  z_stream* Get() {
    if (!ready) {
      if (inflateInit(&zs) != Z_OK) return nullptr;
      ready = true;
    } else if (inflateReset(&zs) != Z_OK) {
      return nullptr;
    }
    return &zs;
  }
};

}  // namespace

Result<Inflated> Inflate(std::string_view input, size_t limit, size_t size_hint) {
  thread_local InflateState state;
  z_stream* stream = state.Get();
  if (stream == nullptr) return Fail("zlib: cannot initialise");
  z_stream& zs = *stream;

  Inflated out;
  // One byte past the limit tells "exactly at the limit" from "beyond it".
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  // One byte beyond the expected size lets the stream end without the buffer growing; an untrusted hint reserves
  // at most 1 MiB ahead.
  const size_t first = size_hint < (size_t{1} << 20) ? size_hint + 1 : size_t{1} << 20;
  out.Data.resize(std::min({std::max<size_t>(first, 64), cap}));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = 0;
  size_t in_left = input.size();
  size_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && in_left > 0) {
      zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      in_left -= zs.avail_in;
    }
    if (produced == out.Data.size()) {
      if (produced >= cap) return Fail(Error("inflated data exceeds its limit", &kInflateLimit));
      out.Data.resize(std::min(cap, std::max<size_t>(produced * 2, 64)));
    }
    size_t room = std::min<size_t>(out.Data.size() - produced, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.Data.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (produced > limit) return Fail(Error("inflated data exceeds its limit", &kInflateLimit));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) return Fail("zlib: unexpected end of stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(Errorf("zlib: {}", zs.msg != nullptr ? zs.msg : "corrupt stream"));
    }
  }
  out.Data.resize(produced);
  out.Consumed = input.size() - in_left - zs.avail_in;
  return out;
}

std::string Deflate(std::string_view data) {
  z_stream zs{};
  deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace skarnolith::platform
