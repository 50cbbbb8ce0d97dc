// Decoding of the structured-state command arguments and of stored outline texts.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record_reader.h"
#include "db/reviews/structured_state.h"
#include "db/reviews/structured_state_internal.h"

namespace db::reviews {
namespace {

using core::RecordReader;
constexpr auto fewer = core::ArrayLengthWording::fewer_elements;

}  // namespace

std::expected<std::vector<ReviewOutlineSectionRecord>, std::string> decode_sections(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
  std::vector<ReviewOutlineSectionRecord> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = RecordReader::open(item, "ReviewOutlineSectionRecord", {"key", "content"}, fewer);
    if (!r) return std::unexpected(r.error());
    ReviewOutlineSectionRecord section;
    if (auto t = r->texts({&section.key, &section.content}); !t) return std::unexpected(t.error());
    out.push_back(std::move(section));
  }
  return out;
}

std::expected<ReplaceReviewStructuredStateInput, std::string> decode_replace_input(const nlohmann::json& value) {
  auto r = RecordReader::open(value, "ReplaceReviewStructuredStateInput",
                              {"reviewId", "expectedStructuredRevision", "expectedDescriptorIdentity",
                               "expectedLifecycleEvidence", "reviewType", "outlineSections"},
                              fewer);
  if (!r) return std::unexpected(r.error());
  ReplaceReviewStructuredStateInput in;
  auto id = r->text(0);
  if (!id) return std::unexpected(id.error());
  auto revision = r->i64(1);
  if (!revision) return std::unexpected(revision.error());
  auto descriptor = r->text(2);
  if (!descriptor) return std::unexpected(descriptor.error());
  auto evidence = r->text(3);
  if (!evidence) return std::unexpected(evidence.error());
  auto type = r->text(4);
  if (!type) return std::unexpected(type.error());
  const nlohmann::json* sections = r->field(5);
  if (!sections) return std::unexpected(r->missing(5));
  auto decoded = decode_sections(*sections);
  if (!decoded) return std::unexpected(decoded.error());
  in.review_id = std::move(*id);
  in.expected_structured_revision = *revision;
  in.expected_descriptor_identity = std::move(*descriptor);
  in.expected_lifecycle_evidence = std::move(*evidence);
  in.review_type = std::move(*type);
  in.outline_sections = std::move(*decoded);
  return in;
}

std::expected<ProvisionReviewStructuredStateInput, std::string> decode_provision_input(const nlohmann::json& value) {
  auto r = RecordReader::open(value, "ProvisionReviewStructuredStateInput", {"reviewId", "reviewType", "outlineSections"},
                              fewer);
  if (!r) return std::unexpected(r.error());
  ProvisionReviewStructuredStateInput in;
  if (auto t = r->texts({&in.review_id, &in.review_type}); !t) return std::unexpected(t.error());
  const nlohmann::json* sections = r->field(2);
  if (!sections) return std::unexpected(r->missing(2));
  auto decoded = decode_sections(*sections);
  if (!decoded) return std::unexpected(decoded.error());
  in.outline_sections = std::move(*decoded);
  return in;
}

std::expected<std::vector<ProvisionReviewStructuredStateInput>, std::string> decode_provision_inputs(
    const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
  std::vector<ProvisionReviewStructuredStateInput> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto in = decode_provision_input(item);
    if (!in) return std::unexpected(in.error());
    out.push_back(std::move(*in));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> decode_review_ids(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(core::invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace db::reviews
