/*
 * Turns 16 bytes into version-4 UUID text and checks such text. Both generators fill a byte array
 * and finish in uuid_text, which forces the version and variant bits, so the output of either
 * passes is_uuid_v4. The one piece of shared state is the atomic counter used when the kernel's
 * random source fails.
 */
#include "core/uuid.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/hex.h"

namespace core {

namespace {

using UuidBytes = std::array<std::uint8_t, 16>;

std::string uuid_text(UuidBytes bytes) {
  // Keeps the low four bits and makes the high four 4, so 0xab becomes 0x4b. The next line leaves
  // a byte from 0x80 to 0xbf, whose first digit is 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

void put_big_endian(std::uint8_t* out, std::uint64_t value, int size) {
  // Fills from the last byte back: 0x0102 with size 4 gives 00 00 01 02.
  for (int i = size - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value & 0xff);
}

}  // namespace

std::expected<std::string, std::string> new_uuid_v4() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      // An interrupted call delivered nothing, so filled is unchanged and the retry asks for the
      // same bytes.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return uuid_text(bytes);
}

std::string new_distinct_uuid_v4() {
  if (auto random = new_uuid_v4()) return *random;
  static std::atomic<std::uint32_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds in bytes 0-7 (the version takes four bits of byte 6), the process id in bytes
  // 8-11 (the variant takes the top two bits, above any process id), the counter in 12-15.
  const std::uint64_t ns =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  UuidBytes bytes{};
  put_big_endian(bytes.data(), ns, 8);
  put_big_endian(bytes.data() + 8, static_cast<std::uint32_t>(::getpid()), 4);
  put_big_endian(bytes.data() + 12, counter.fetch_add(1), 4);
  return uuid_text(bytes);
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace core
