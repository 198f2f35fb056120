/*
 * Compresses bytes into a Zstandard frame with a single call, and decodes a frame chunk by chunk
 * into a growing string. Each library context is held by a unique_ptr, so the early error returns
 * free it too.
 */
#include "zelvo-common/zstd.hpp"

#include <memory>

#include <zstd.h>

namespace zelvo_common {

std::expected<std::string, std::string> zstd_compress(std::string_view bytes, int level) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return std::unexpected(std::string("out of memory"));
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  // The bound is the largest size this input can compress to, so one call has room to finish the
  // frame; the string is then cut to the bytes written.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  auto n = ZSTD_compress2(cctx.get(), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, std::string> zstd_decompress(std::span<const std::byte> frame) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream) return std::unexpected(std::string("out of memory"));
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // The decoder's latest result: 0 once a frame is fully decoded and flushed, nonzero while more
  // is due. Empty input skips both loops and gives an empty string.
  std::size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    out.append(chunk.data(), o.pos);
  }
  // All input is consumed: drain what the decoder still holds. Room left in the output with
  // the frame still unfinished means the input was cut short.
  while (last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    out.append(chunk.data(), o.pos);
    // A chunk filled to the end may just mean that more output is waiting, so only a partly filled
    // one counts as cut short.
    if (last != 0 && o.pos < o.size) return std::unexpected(std::string("incomplete frame"));
  }
  return out;
}

}  // namespace zelvo_common
