/*
 * Turns file metadata and content into comparable texts: a physical identity, a revision token and
 * a line-ending class. A stat result is first reduced to a FileMetadata, from which the identity
 * is formatted, and the token then joins that identity with the path digest, size, time and
 * content digest. The numeric fields are zero-padded hex, so equal states give equal strings and
 * tokens can be compared as plain text. No state is kept between calls.
 */
#include "manuscripts/identity.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/fnv.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// Pads with zeros to at least `digits`, so 255 with 8 digits gives "000000ff". The buffer holds
// the 16 digits of a full 64-bit value plus the terminator.
std::string hex_fixed(std::uint64_t value, int digits) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buffer;
}

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t epoch_gap_seconds = 11644473600;

}  // namespace

// Major 8, minor 1 gives 0x801. Minor 256 does not fit the low byte, so its upper bits move above
// the major: major 8, minor 256 gives 0x100800.
std::uint32_t encode_device_32(std::uint64_t device) {
  std::uint64_t ma = major(device);
  std::uint64_t mi = minor(device);
  return static_cast<std::uint32_t>((mi & 0xff) | (ma << 8) | ((mi & ~std::uint64_t{0xff}) << 12));
}

std::uint64_t filetime_of(const struct timespec& ts) {
  std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + epoch_gap_seconds;
  // Checked before the cast, since a negative value would wrap to a huge unsigned time.
  if (seconds < 0) return 0;
  // The Unix epoch gives 116444736000000000, and 1 s 250 ns after it gives 116444736010000002. The
  // division drops the remainder, so times within the same 100 ns look equal.
  return static_cast<std::uint64_t>(seconds) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
}

FileMetadata metadata_of(const struct stat& st) {
  FileMetadata m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.last_write_time = filetime_of(st.st_mtim);
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.links = st.st_nlink;
  m.mode = st.st_mode;
  return m;
}

std::expected<std::string, std::string> physical_identity_of_metadata(const FileMetadata& metadata) {
  // With several links one inode answers to several paths, so it cannot stand for a single
  // manuscript. A count of 0, an open file already unlinked, is refused as well.
  if (metadata.links != 1) return std::unexpected("MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS");
  return "lnx:" + hex_fixed(encode_device_32(metadata.device), 8) + ":" + hex_fixed(metadata.inode, 16);
}

// Asks the descriptor rather than a path, so the identity belongs to the file actually open even
// if its name now leads elsewhere.
std::expected<std::string, std::string> physical_identity_of_handle(int fd) {
  auto st = platform::fs().fstat(fd);
  if (!st) return std::unexpected("MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS");
  return physical_identity_of_metadata(metadata_of(*st));
}

std::string format_manuscript_physical_revision(std::string_view path_identity_key, std::string_view physical_identity,
                                                const FileMetadata& metadata, std::string_view content) {
  return format_manuscript_physical_revision_from_digest(path_identity_key, physical_identity, metadata, content.size(),
                                                         fnv1a64_text(content));
}

// Does not check that size and digest belong together; that is the caller's duty. The lengths add
// up as 23 + 24 + 1 + 29 + 1 + 16 + 1 + 16 + 1 + 24 = 136. The content digest has to stay last,
// because revision_matches_content_digest looks for it at the end.
std::string format_manuscript_physical_revision_from_digest(std::string_view path_identity_key,
                                                            std::string_view physical_identity,
                                                            const FileMetadata& metadata, std::uint64_t content_size,
                                                            std::string_view content_digest_text) {
  std::string out = "manuscript-physical-v2:";
  out += fnv1a64_text(path_identity_key);
  out += ':';
  out += physical_identity;
  out += ':';
  out += hex_fixed(content_size, 16);
  out += ':';
  out += hex_fixed(metadata.last_write_time, 16);
  out += ':';
  out += content_digest_text;
  return out;
}

// Looks at the content part only: a token with another path, identity or time still matches if its
// content digest is the same.
bool revision_matches_content_digest(std::string_view content, std::string_view revision) {
  return revision.ends_with(std::string(":").append(fnv1a64_text(content)));
}

// "a\r\nb\n" counts two line feeds and one pair, hence "mixed". A carriage return without a line
// feed is not counted, so "a\rb" is "none", as is empty text.
std::string classify_line_ending(std::string_view text) {
  // Line feeds, and those a carriage return precedes, counted many bytes at a time: every read of
  // a manuscript classifies it, and Markdown has a line break every few dozen bytes.
  std::size_t lf = 0, crlf = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // The first byte has none before it; every later one is looked at with the byte before it.
  if (!text.empty() && bytes[0] == '\n') ++lf;
  // Starting at 1 keeps `bytes[i - 1]` in range in both loops; for empty text neither loop runs.
  std::size_t i = 1;
#if defined(__SSE2__)
  // Sixty-four bytes a step, their matches added up in byte counters that are summed before any
  // can pass 255. Pairs are looked for only where a carriage return is near: most files have none.
  const auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)); };
  // The SAD against zero adds up the bytes of each 8-byte half, and the two halves are then added
  // together.
  const auto total = [](__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  };
  const __m128i feed = _mm_set1_epi8('\n'), ret = _mm_set1_epi8('\r');
  while (i + 64 <= text.size()) {
    __m128i feeds = _mm_setzero_si128(), pairs = _mm_setzero_si128();
    // Each round can raise a byte counter by 4, once per 16-byte vector, so 63 rounds reach at
    // most 252. A 64th could reach 256 and wrap to 0.
    for (int round = 0; round < 63 && i + 64 <= text.size(); ++round, i += 64) {
      __m128i returns = _mm_setzero_si128();
      for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i v = load(i + k);
        // A match is 0xff, which is -1 as a byte, so subtracting it adds one.
        feeds = _mm_sub_epi8(feeds, _mm_cmpeq_epi8(v, feed));
        returns = _mm_or_si128(returns, _mm_cmpeq_epi8(v, ret));
      }
      // The byte before the block counts too: a pair may be split, with its carriage return ending
      // the previous block and its line feed opening this one.
      if (_mm_movemask_epi8(returns) == 0 && bytes[i - 1] != '\r') continue;
      // Loading one byte earlier lines each byte up with its predecessor, so the AND marks line
      // feeds that follow a carriage return.
      for (std::size_t k = 0; k < 64; k += 16)
        pairs = _mm_sub_epi8(pairs, _mm_and_si128(_mm_cmpeq_epi8(load(i + k), feed), _mm_cmpeq_epi8(load(i + k - 1), ret)));
    }
    lf += total(feeds);
    crlf += total(pairs);
  }
#endif
  // Finishes the last bytes, fewer than 64 after the vector loop, or handles the whole text where
  // SSE2 is not available.
  for (; i < text.size(); ++i) {
    if (bytes[i] != '\n') continue;
    ++lf;
    if (bytes[i - 1] == '\r') ++crlf;
  }
  // Each pair is also counted as a line feed, so `lf` exceeds `crlf` exactly when some line feed
  // stands alone.
  if (crlf > 0 && lf > crlf) return "mixed";
  if (crlf > 0) return "crlf";
  if (lf > 0) return "lf";
  return "none";
}

}  // namespace manuscripts
