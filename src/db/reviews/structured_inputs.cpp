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
// Selects the review family's wording for the errors of every record decoded here.
constexpr auto family = core::RecordFamily::reviews;

// Reads a whole argument with the binder `bind(out)` makes, in the plain wording.
template <class T, class Bind>
std::expected<T, std::string> read_whole(const nlohmann::json& value, Bind bind) {
  // `bind(out)` makes a reader that fills `out` by reference, so `out` must outlive the call on
  // the next line. It serves arguments that are a bare list and so have no record name to decode
  // under.
  T out;
  if (auto r = bind(out)(value, core::TypeWording::plain); !r) return std::unexpected(r.error());
  return out;
}

// Decodes one outline section. field::list takes this function as its element decoder, so a list
// of sections applies the same rules to each element.
std::expected<ReviewOutlineSectionRecord, std::string> decode_section(const nlohmann::json& value) {
  return core::decode_record_as<ReviewOutlineSectionRecord>(
      value, "ReviewOutlineSectionRecord", family, [](ReviewOutlineSectionRecord& s) {
        // The order of the fields matters as well as their keys: a section may also arrive as an
        // array of values, so ["other","text"] gives key "other" and content "text".
        return core::RecordFields{{"key", R, field::text(s.key)}, {"content", R, field::text(s.content)}};
      });
}

}  // namespace

// Checks only that the value is a list of well-formed sections. Whether the keys fit a review type
// is decided later by validate_review_outline_sections, so an unknown key passes here.
std::expected<std::vector<ReviewOutlineSectionRecord>, std::string> decode_sections(const nlohmann::json& value) {
  return read_whole<std::vector<ReviewOutlineSectionRecord>>(
      value, [](auto& out) { return field::list(out, decode_section); });
}

std::expected<ReplaceReviewStructuredStateInput, std::string> decode_replace_input(const nlohmann::json& value) {
  return core::decode_record_as<ReplaceReviewStructuredStateInput>(
      value, "ReplaceReviewStructuredStateInput", family, [](ReplaceReviewStructuredStateInput& in) {
        // The expected revision, descriptor identity and lifecycle evidence are only decoded here,
        // not compared with anything stored. The outline goes through decode_sections, which makes
        // a malformed section an error of the whole input. Reordering these entries would change
        // the meaning of the array form.
        return core::RecordFields{{"reviewId", R, field::text(in.review_id)},
                      {"expectedStructuredRevision", R, field::i64(in.expected_structured_revision)},
                      {"expectedDescriptorIdentity", R, field::text(in.expected_descriptor_identity)},
                      {"expectedLifecycleEvidence", R, field::text(in.expected_lifecycle_evidence)},
                      {"reviewType", R, field::text(in.review_type)},
                      {"outlineSections", R, field::with(in.outline_sections, decode_sections)}};
      });
}

std::expected<ProvisionReviewStructuredStateInput, std::string> decode_provision_input(const nlohmann::json& value) {
  return core::decode_record_as<ProvisionReviewStructuredStateInput>(
      value, "ProvisionReviewStructuredStateInput", family, [](ProvisionReviewStructuredStateInput& in) {
        // The same subject fields as a replacement, without the three expected values.
        return core::RecordFields{{"reviewId", R, field::text(in.review_id)},
                      {"reviewType", R, field::text(in.review_type)},
                      {"outlineSections", R, field::with(in.outline_sections, decode_sections)}};
      });
}

std::expected<std::vector<ProvisionReviewStructuredStateInput>, std::string> decode_provision_inputs(
    const nlohmann::json& value) {
  // The answer is either the complete vector or one error, so a caller never receives part of a
  // batch.
  return read_whole<std::vector<ProvisionReviewStructuredStateInput>>(
      value, [](auto& out) { return field::list(out, decode_provision_input); });
}

std::expected<std::vector<std::string>, std::string> decode_review_ids(const nlohmann::json& value) {
  return read_whole<std::vector<std::string>>(value, [](auto& out) { return field::texts(out); });
}

}  // namespace db::reviews
