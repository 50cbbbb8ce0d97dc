/*
 * Ties a file reference to the state of its file on disk through a token that can be compared
 * later. The token hashes the receipt version, the trimmed reference id and a text of statx
 * fields, so the file's contents are not read for it. Both functions that take a path open it,
 * accept only a regular file and pass the open descriptor on; one of them also returns a prompt
 * reservation. Receipts are written as JSON in two ways and read back by a strict decoder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include "ai_material/material.h"
#include "core/json.h"
#include "core/record_frame.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/linux/fs.h"

namespace ai::material {
namespace {

// Pads with zeros to the given width in lower case: 255 at width 16 gives 00000000000000ff. The
// width is a minimum, and the longest value, 16 digits and the terminator, fits the buffer.
std::string hex_field(std::uint64_t v, int width) {
  char buffer[20];
  std::snprintf(buffer, sizeof buffer, "%0*llx", width, static_cast<unsigned long long>(v));
  return buffer;
}

std::uint64_t nanoseconds(std::int64_t seconds, std::uint32_t nanos) {
  return static_cast<std::uint64_t>(seconds) * 1000000000ull + nanos;
}

}  // namespace

// The ordered type keeps the keys in this order, which append_json has to match.
nlohmann::ordered_json MaterialFreshnessReceipt::to_json() const {
  return {{"fileRefId", file_ref_id},
          {"receiptVersion", receipt_version},
          {"sourceToken", source_token}};
}

// Writes the same object straight into the caller's string without building a JSON tree. A field
// added here must be added to to_json and to the decoder as well.
void MaterialFreshnessReceipt::append_json(std::string& out) const {
  out += R"({"fileRefId":)";
  core::append_json_text(file_ref_id, out);
  out += R"(,"receiptVersion":)";
  core::append_json_text(receipt_version, out);
  out += R"(,"sourceToken":)";
  core::append_json_text(source_token, out);
  out.push_back('}');
}

// All three fields must be present as text, and an unknown field is refused.
std::expected<MaterialFreshnessReceipt, std::string> material_freshness_receipt_from_json(const nlohmann::json& value) {
  namespace field = core::field;
  constexpr auto R = core::Presence::required;
  return core::decode_record_as<MaterialFreshnessReceipt>(
      value, "MaterialFreshnessReceipt", core::RecordFamily::declared_order,
      [](MaterialFreshnessReceipt& receipt) {
        return std::vector<core::RecordField>{{"fileRefId", R, field::text(receipt.file_ref_id)},
                                              {"receiptVersion", R, field::text(receipt.receipt_version)},
                                              {"sourceToken", R, field::text(receipt.source_token)}};
      },
      {.refuse_unknown = true});
}

std::optional<std::string> file_identity_text(int fd) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a file put at the same
  // path in the meantime is not the one described.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  // A link count of 0 means that the file was deleted while still open, so it no longer has a name
  // to refer to.
  if (sx.stx_nlink == 0) return std::nullopt;
  std::uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);  // the st_dev value
  // Not every file system records a birth time. The mask tells whether it did; otherwise 0 is
  // used, which keeps the number of fields the same.
  std::uint64_t birth = (sx.stx_mask & STATX_BTIME) ? nanoseconds(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : 0;
  // The order and widths of the fields go into the hash, so changing either changes the token of
  // every file.
  return "linux-v1:" + hex_field(device, 16) + ":" + hex_field(sx.stx_ino, 16) + ":" + hex_field(sx.stx_size, 16) +
         ":" + hex_field(birth, 16) + ":" + hex_field(nanoseconds(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec), 16) +
         ":" + hex_field(nanoseconds(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec), 16) + ":" + hex_field(sx.stx_mode, 8) +
         ":" + hex_field(sx.stx_nlink, 16);
}

std::optional<MaterialFreshnessReceipt> compute_material_freshness_receipt(int fd, std::string_view file_ref_id) {
  // The trimmed id is both hashed and returned, so an id with spaces around it gives the same
  // receipt as one without. A blank id gives none.
  std::string id = core::trim_white_space(file_ref_id);
  if (id.empty()) return std::nullopt;
  auto identity = file_identity_text(fd);
  if (!identity) return std::nullopt;
  // The zero bytes mark where one part ends, so that characters moving from one part to the next
  // cannot produce the same input.
  std::string input(receipt_version);
  input.push_back('\0');
  input += id;
  input.push_back('\0');
  input += *identity;
  return MaterialFreshnessReceipt{id, std::string(receipt_version), core::sha256_hex_lower(input)};
}

std::optional<MaterialFreshnessReceipt> read_material_freshness_receipt(const std::string& path,
                                                                        std::string_view file_ref_id) {
  // O_NONBLOCK keeps a FIFO from stalling the open; Linux opens directories and FIFOs for
  // reading, so only a regular file is accepted afterwards.
  auto fd = platform::fs().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::nullopt;
  // Checked on the descriptor that is then measured, so the type check and the token concern the
  // same file.
  auto st = platform::fs().fstat(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return compute_material_freshness_receipt(fd->get(), file_ref_id);
}

}  // namespace ai::material

namespace ai::material {

// There are three outcomes. If the open fails, the reservation is estimated from the path and
// there is no receipt; anything but a regular file gives a default observation; otherwise the
// reservation uses the size from fstat. Even then the receipt can be missing, for example when the
// id is blank.
MaterialObservation observe_material(const std::string& path, std::string_view file_ref_id) {
  auto fd = platform::fs().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return {estimate_material_prompt_reservation(path), std::nullopt};
  auto st = platform::fs().fstat(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return {};
  return {material_prompt_reservation_for(path, static_cast<std::uint64_t>(st->st_size)),
          compute_material_freshness_receipt(fd->get(), file_ref_id)};
}

}  // namespace ai::material
