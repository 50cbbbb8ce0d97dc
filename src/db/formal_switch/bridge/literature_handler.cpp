// Literature: the outline's summary is the `abstract` column; every other owned value is one entry
// of the `custom_fields` array, which the channel shares with entries it does not own.
#include <array>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/handler_kinds.h"
#include "db/formal_switch/bridge/owner_kit.h"

namespace db::formal_switch {
namespace {

using nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

// Order is significant. The first six entries belong to the outline and the last six to the other
// channel, and stable keys are paired with them by position. Moving an entry would make a key read
// and write a different custom field.
constexpr std::array<std::string_view, 12> known_identities = {
    "outlineResearchProblem",    "outlineApplicationObject",  "outlineMethodOverview",
    "outlineMainConclusion",     "outlineLimitations",        "outlineOther",
    "knowledgeProjectSummary",   "knowledgeProjectRelevance", "knowledgeRelatedObjectNotes",
    "knowledgeReusableMethods",  "knowledgeComparableConclusions", "knowledgeOther"};

// The view members do not own their text: owned points into known_identities and group at a string
// literal, both of which live as long as the program.
struct LiteratureChannel {
  bool outline = true;
  std::vector<std::string_view> keys;
  std::span<const std::string_view> owned;  // the six custom-field identities
  std::string_view group;
};

// The primary channel is refused here even when the shared admission accepts it, because the
// mapping below exists only for the two literature channels.
Result<LiteratureChannel> admit_channel(const FormalSwitchImmutableEnvelopeV1& e) {
  auto owner = parse_formal_switch_owner_type(owner_type_text(e.owner_type));
  if (!owner) return std::unexpected(owner.error());
  auto channel = admit_formal_switch_owner_channel(*owner, manuscript_channel_text(e.manuscript_channel));
  if (!channel) return std::unexpected(channel.error());
  if (*channel == ManuscriptChannel::primary) return owner_failure("FORMAL_SWITCH_LITERATURE_CHANNEL_INVALID");
  LiteratureChannel c;
  c.outline = *channel == ManuscriptChannel::literature_outline;
  c.keys = formal_switch_owner_descriptor(ManuscriptOwnerType::literature, *channel, std::nullopt).stable_keys;
  // For the outline this is entries 0 to 5, outlineResearchProblem to outlineOther; for the other
  // channel it is entries 6 to 11.
  c.owned = std::span(known_identities).subspan(c.outline ? 0 : 6, 6);
  c.group = c.outline ? "literatureStructuredOutline" : "literatureKnowledgeDeposit";
  return c;
}

// The custom-field identity of a stable key; nothing for the outline's summary.
std::optional<std::string_view> map_literature_outline_key(const LiteratureChannel& c, std::string_view key) {
  // An unknown key also gives nothing, so a caller that gets nothing must already know whether the
  // key was the summary.
  auto at = std::ranges::find(c.keys, key);
  if (at == c.keys.end()) return std::nullopt;
  auto index = static_cast<std::size_t>(at - c.keys.begin());
  // The outline has one more key than it has custom fields, since its first key is stored in the
  // abstract column. Its key 1 therefore maps to owned[0], while in the other channel key 0 does.
  // The outline may have at most seven keys and the other channel six, or the index would leave
  // the span.
  if (c.outline) {
    if (index == 0) return std::nullopt;
    --index;
  }
  return c.owned[index];
}

// Either member is enough to match. An element whose id names one identity and whose name gives
// another matches both, which the parser refuses.
bool matches(const json& element, std::string_view identity) {
  if (!element.is_object() || element.empty()) return false;
  // The string test has to come before get_ref, which throws on a value of another type.
  auto is = [&](const char* member) {
    auto it = element.find(member);
    return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == identity;
  };
  return is("id") || is("name");
}

// Absent and blank text count as an empty list. Once this succeeds, an element stands for at most
// one known identity and an identity has at most one element, and the readers and the rebuild rely
// on that. The checks cover both channels, so a conflict among the other channel's entries stops
// this one as well.
Result<json> parse_literature_custom_fields(const std::optional<std::string>& text) {
  if (!text) return json::array();
  auto trimmed = core::trim_white_space_view(*text);
  if (trimmed.empty()) return json::array();
  json parsed = json::parse(trimmed, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return owner_failure("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID");
  // An element with id outlineOther and name knowledgeOther counts two identities and is refused,
  // as it could not be assigned to one channel.
  for (const auto& element : parsed)
    if (std::ranges::count_if(known_identities, [&](auto id) { return matches(element, id); }) >= 2)
      return owner_failure("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_IDENTITY_AMBIGUOUS");
  // Two elements for one identity would leave it open which value is the stored one.
  for (auto id : known_identities)
    if (std::ranges::count_if(parsed, [&](const json& element) { return matches(element, id); }) >= 2)
      return owner_failure("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELD_DUPLICATE");
  return parsed;
}

// Entries of the other literature channel count as unowned here, so switching the outline carries
// the knowledge entries over unchanged and in their order.
json unowned_elements(const json& elements, const LiteratureChannel& c) {
  json out = json::array();
  for (const auto& element : elements)
    if (std::ranges::none_of(c.owned, [&](auto id) { return matches(element, id); })) out.push_back(element);
  return out;
}

// The same canonical text form serves both the digest of the unowned entries and the column that
// is written.
Result<std::string> json_text(const json& value) {
  auto text = core::canonical_json(value);
  if (!text) return owner_failure("FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_INVALID");
  return std::move(*text);
}

// A missing element, a missing value member and a null value all read as none; a number or other
// type is an error. Stopping at the first match is enough because the parser has ruled out
// duplicates.
Result<std::optional<std::string>> owned_value(const json& elements, std::string_view identity) {
  for (const auto& element : elements) {
    if (!matches(element, identity)) continue;
    auto value = element.find("value");
    if (value == element.end() || value->is_null()) return std::nullopt;
    if (!value->is_string()) return owner_failure("FORMAL_SWITCH_LITERATURE_CONTROLLED_VALUE_INVALID");
    return std::optional<std::string>(value->get<std::string>());
  }
  return std::nullopt;
}

// Leaves out what an outline switch itself writes: abstract, custom_fields and updated_at. The
// entries of custom_fields that it does not own are added to the digest separately. Column order
// is part of the digest.
constexpr std::string_view outline_unowned_read =
    "SELECT id,title,authors,year,venue,publication_type,keywords,doi,url,pdf_path,local_file_path,bibtex_key,"
    "citation_key,external_ids,reading_status,importance,primary_project_id,tags,is_archived,archived_at,"
    "schema_version,source,ai_metadata,created_at,deleted_at FROM literatures WHERE id=?1";
// Here abstract is included, because this channel does not write it; that makes 26 columns against
// 25 for the outline.
constexpr std::string_view notes_unowned_read =
    "SELECT id,title,authors,year,venue,publication_type,abstract,keywords,doi,url,pdf_path,local_file_path,"
    "bibtex_key,citation_key,external_ids,reading_status,importance,primary_project_id,tags,is_archived,archived_at,"
    "schema_version,source,ai_metadata,created_at,deleted_at FROM literatures WHERE id=?1";

// Reading and applying use the same admission, parser and key mapping, so the entry a key is read
// from is the one it is written to. The class has no fields, so one instance can serve all
// callers.
class LiteratureHandler : public ReferenceOwnerHandler {
 public:
  // Returns the protected values in stable-key order with two digests: one over the context
  // columns and protected values, the other over what the switch must leave alone.
  Result<ReferenceOwnerState> read_owner_state(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto c = admit_channel(e);
    if (!c) return std::unexpected(c.error());
    auto row = read_owner_texts(conn, "SELECT primary_project_id,abstract,custom_fields FROM literatures WHERE id=?1",
                                e.owner_id,
                                {OwnerColumn::nullable_text, OwnerColumn::nullable_text, OwnerColumn::nullable_text},
                                "FORMAL_SWITCH_LITERATURE_OWNER_READ_FAILED");
    if (!row) return std::unexpected(row.error());
    const auto& project = (*row)[0];
    const auto& abstract = (*row)[1];
    const auto& custom = (*row)[2];
    auto elements = parse_literature_custom_fields(custom);
    if (!elements) return std::unexpected(elements.error());
    ReferenceOwnerState s;
    s.project_id = project;
    for (auto key : c->keys) {
      // The summary has no custom-field identity, so it is handled before the mapping; otherwise
      // it would end in the mapping error below.
      if (c->outline && key == "summary") {
        s.protected_fields.push_back({std::string(key), abstract});
        continue;
      }
      auto identity = map_literature_outline_key(*c, key);
      if (!identity) return owner_failure("FORMAL_SWITCH_LITERATURE_MAPPING_INVALID");
      auto value = owned_value(*elements, *identity);
      if (!value) return std::unexpected(value.error());
      s.protected_fields.push_back({std::string(key), *value});
    }
    auto context = read_owner_row_values(
        conn, "SELECT title,authors,year,publication_type,venue,doi,url,importance,keywords FROM literatures WHERE id=?1",
        e.owner_id, 9, "FORMAL_SWITCH_LITERATURE_CONTEXT_READ_FAILED");
    if (!context) return std::unexpected(context.error());
    std::string buffer;
    for (const auto& v : *context) append_canonical_sql_value(buffer, v);
    // A missing value is appended as SQL NULL rather than skipped, so each field keeps its place
    // in the digest input.
    for (const auto& f : s.protected_fields) append_canonical_sql_value(buffer, f.value ? Value(*f.value) : Value(nullptr));
    s.context_summary_input_digest = core::sha256(buffer);
    // The count has to equal the number of columns in the chosen SELECT, so the two change
    // together.
    auto unowned = read_owner_row_values(conn, c->outline ? outline_unowned_read : notes_unowned_read, e.owner_id,
                                         c->outline ? 25 : 26, "FORMAL_SWITCH_LITERATURE_UNOWNED_READ_FAILED");
    if (!unowned) return std::unexpected(unowned.error());
    auto unowned_json = json_text(unowned_elements(*elements, *c));
    if (!unowned_json) return std::unexpected(unowned_json.error());
    buffer.clear();
    for (const auto& v : *unowned) append_canonical_sql_value(buffer, v);
    // The byte length marks where the JSON ends; with no unowned entries this appends J2:[].
    buffer += "J" + std::to_string(unowned_json->size()) + ":" + *unowned_json;
    s.unowned_state_digest = core::sha256(buffer);
    return s;
  }

  Result<ReferenceOwnerLifecycle> read_owner_lifecycle(Connection& conn,
                                                       const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto deleted =
        read_owner_deleted_at(conn, "literatures", e.owner_id, "FORMAL_SWITCH_LITERATURE_LIFECYCLE_READ_FAILED");
    if (!deleted) return std::unexpected(deleted.error());
    return ReferenceOwnerLifecycle{{}, *deleted};
  }

  // Rewrites the channel's entries and keeps the rest. Unowned entries come first in their old
  // order, then the new ones in key order. Owned entries are built afresh, so extra members on an
  // old one are not kept.
  Result<void> apply_owner_replacements(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto c = admit_channel(e);
    if (!c) return std::unexpected(c.error());
    // The at() calls below throw on a missing key, so the admitted set must hold an entry for each
    // key of the channel, with an empty optional for no value.
    auto admitted = admit_owner_replacement_set(e.replacement_dto, c->keys);
    if (!admitted) return std::unexpected(admitted.error());
    constexpr std::string_view read_code = "FORMAL_SWITCH_LITERATURE_CUSTOM_FIELDS_READ_FAILED";
    auto row = read_owner_row_values(conn, "SELECT custom_fields FROM literatures WHERE id=?1", e.owner_id, 1, read_code);
    if (!row) return std::unexpected(row.error());
    auto custom = value_opt_text((*row)[0], 0);
    if (!custom) return owner_failure(read_code, custom.error());
    auto elements = parse_literature_custom_fields(*custom);
    if (!elements) return std::unexpected(elements.error());
    json rebuilt = unowned_elements(*elements, *c);
    for (auto key : c->keys) {
      auto identity = map_literature_outline_key(*c, key);
      const auto& value = admitted->at(std::string(key));
      // A key without a value gets no entry, which owned_value later reads as none. The summary
      // has no identity and is written to its column instead.
      if (!identity || !value) continue;
      rebuilt.push_back(json{{"id", *identity}, {"name", *identity}, {"value", *value}, {"valueType", "text"},
                             {"group", c->group}});
    }
    auto text = json_text(rebuilt);
    if (!text) return std::unexpected(text.error());
    // The timestamp comes from the envelope and not from the clock, so applying the same envelope
    // again writes the same updated_at.
    auto updated_at = format_formal_switch_timestamp(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    std::expected<std::int64_t, DbError> changed;
    if (c->outline) {
      // A missing summary is stored as NULL, not as empty text, so it reads back as none.
      const auto& summary = admitted->at("summary");
      changed = conn.execute("UPDATE literatures SET abstract=?1,custom_fields=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL",
                             {summary ? Value(*summary) : Value(nullptr), *text, *updated_at, e.owner_id});
    } else {
      // Does not touch abstract, which is part of this channel's unowned digest.
      changed = conn.execute("UPDATE literatures SET custom_fields=?1,updated_at=?2 WHERE id=?3 AND deleted_at IS NULL",
                             {*text, *updated_at, e.owner_id});
    }
    if (!changed) return owner_failure("FORMAL_SWITCH_LITERATURE_APPLIER_FAILED", changed.error().message);
    // The id and deleted_at conditions leave zero rows when the literature is missing or deleted,
    // and that must not pass as an applied switch.
    if (*changed != 1) return owner_failure("FORMAL_SWITCH_LITERATURE_APPLIER_CAS_FAILED");
    return {};
  }
};

}  // namespace

// The local static is built on the first call, with thread-safe initialization, and the reference
// stays valid until the program ends.
const ReferenceOwnerHandler& literature_formal_switch_handler() {
  static const LiteratureHandler handler;
  return handler;
}

}  // namespace db::formal_switch
