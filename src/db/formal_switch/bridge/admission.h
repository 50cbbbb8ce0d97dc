// The owner vocabularies of the bridge: which owner, channel and review type may be switched, the
// descriptor of each admitted combination and the admission of a replacement set.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/formal_switch/codec/envelope.h"

namespace db::formal_switch {

// "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED"
std::expected<ManuscriptOwnerType, std::string> parse_formal_switch_owner_type(std::string_view text);
// "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"
std::expected<ManuscriptChannel, std::string> admit_formal_switch_owner_channel(ManuscriptOwnerType owner,
                                                                               std::string_view channel);
// nullopt for no subtype. "…_SUBTYPE_FORBIDDEN", "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED", "…_INVALID".
std::expected<std::optional<ReviewType>, std::string> admit_formal_switch_owner_subtype(
    ManuscriptOwnerType owner, const std::optional<std::string>& subtype);
std::string_view formal_switch_review_type_text(ReviewType type);

struct FormalSwitchOwnerDescriptor {
  std::string identity;
  std::uint64_t version = 1;
  std::string text;
  std::vector<std::string_view> stable_keys;
};
// The stable keys of an admitted owner other than a review, in descriptor order; they live as long
// as the program.
std::span<const std::string_view> formal_switch_stable_keys(ManuscriptOwnerType owner, ManuscriptChannel channel);
// Only for admitted combinations.
FormalSwitchOwnerDescriptor formal_switch_owner_descriptor(ManuscriptOwnerType owner, ManuscriptChannel channel,
                                                           std::optional<ReviewType> subtype);

// The set in descriptor order. Refusals as the owner admission's, or "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID".
std::expected<std::vector<KeyedText>, std::string> admit_formal_switch_replacement_set(
    ManuscriptOwnerType owner, ManuscriptChannel channel, std::optional<ReviewType> subtype,
    std::span<const KeyedText> replacements);

}  // namespace db::formal_switch
