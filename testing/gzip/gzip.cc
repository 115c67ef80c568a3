/*
 * Inflates exactly one gzip member with zlib, 16 KiB of output at a time, appending each piece to
 * the result. It fails on corrupt input, on input that ends before the member does, on output
 * above max, and on bytes left over after the member.
 */
#include "testing/gzip/gzip.h"

#include <zlib.h>

namespace bw::testing::gzip {

Result<std::string> Gunzip(std::string_view in, size_t max) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, not a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("inflateInit2 failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : "truncated gzip data";
      inflateEnd(&zs);
      return Fail("gunzip: " + why);
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each piece, so exactly max bytes passes and max + 1 fails.
    if (out.size() > max) {
      inflateEnd(&zs);
      return Fail("gunzip: body above the size limit");
    }
    // Everything read and nothing more written: the member ends early.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail("gunzip: truncated gzip data");
    }
  }
  // Input still unread at stream end fails the call; two concatenated members, for example, are
  // rejected.
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return Fail("gunzip: bytes after the gzip member");
  return out;
}

}  // namespace bw::testing::gzip
