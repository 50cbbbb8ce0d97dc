// Decoding of the structured-state command arguments and of stored outline texts.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record_frame.h"
#include "db/reviews/structured_state.h"
#include "db/reviews/structured_state_internal.h"

namespace db::reviews {
namespace {

namespace field = core::field;
constexpr auto R = core::Presence::required;

template <class T, class FieldsOf>
std::expected<T, std::string> decode(const nlohmann::json& value, std::string_view record, FieldsOf fields_of) {
  return core::decode_record_as<T>(value, record, core::RecordFamily::reviews, fields_of);
}

std::expected<ReviewOutlineSectionRecord, std::string> decode_section(const nlohmann::json& value) {
  return decode<ReviewOutlineSectionRecord>(value, "ReviewOutlineSectionRecord", [](ReviewOutlineSectionRecord& s) {
    return core::RecordFields{{"key", R, field::text(s.key)}, {"content", R, field::text(s.content)}};
  });
}

}  // namespace

std::expected<std::vector<ReviewOutlineSectionRecord>, std::string> decode_sections(const nlohmann::json& value) {
  std::vector<ReviewOutlineSectionRecord> out;
  if (auto r = field::list(out, decode_section)(value, core::TypeWording::plain); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ReplaceReviewStructuredStateInput, std::string> decode_replace_input(const nlohmann::json& value) {
  return decode<ReplaceReviewStructuredStateInput>(
      value, "ReplaceReviewStructuredStateInput", [](ReplaceReviewStructuredStateInput& in) {
        return core::RecordFields{{"reviewId", R, field::text(in.review_id)},
                      {"expectedStructuredRevision", R, field::i64(in.expected_structured_revision)},
                      {"expectedDescriptorIdentity", R, field::text(in.expected_descriptor_identity)},
                      {"expectedLifecycleEvidence", R, field::text(in.expected_lifecycle_evidence)},
                      {"reviewType", R, field::text(in.review_type)},
                      {"outlineSections", R, field::with(in.outline_sections, decode_sections)}};
      });
}

std::expected<ProvisionReviewStructuredStateInput, std::string> decode_provision_input(const nlohmann::json& value) {
  return decode<ProvisionReviewStructuredStateInput>(
      value, "ProvisionReviewStructuredStateInput", [](ProvisionReviewStructuredStateInput& in) {
        return core::RecordFields{{"reviewId", R, field::text(in.review_id)},
                      {"reviewType", R, field::text(in.review_type)},
                      {"outlineSections", R, field::with(in.outline_sections, decode_sections)}};
      });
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
