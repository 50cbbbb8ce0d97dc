#include "provisioning/mainline_input.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/record_reader.h"

namespace provisioning {
namespace {

using core::RecordReader;
using Error = std::unexpected<std::string>;

// Reads field `i` of the record into its place; an error ends the reading.
using FieldReader = std::function<std::expected<void, std::string>(const RecordReader&, std::size_t)>;

// Visits the present members in key order, then reports the first absent required field.
std::expected<void, std::string> read_record(const nlohmann::json& value, std::string_view record,
                                             std::initializer_list<std::string_view> fields,
                                             std::initializer_list<std::size_t> optional_fields,
                                             const FieldReader& read_field) {
  auto reader = RecordReader::open(value, record, fields, core::ArrayLengthWording::fewer_elements,
                                           core::TypeWording::serde);
  if (!reader) return Error(reader.error());
  for (const auto& visit : reader->visits_in_key_order()) {
    if (!visit.field) continue;
    if (auto r = read_field(*reader, *visit.field); !r) return r;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool optional = std::find(optional_fields.begin(), optional_fields.end(), i) != optional_fields.end();
    if (!optional && reader->field(i) == nullptr) return Error(reader->missing(i));
  }
  return {};
}

template <class T>
std::expected<void, std::string> assign(std::expected<T, std::string> read, T& place) {
  if (!read) return Error(read.error());
  place = std::move(*read);
  return {};
}

template <class T, class ReadOne>
std::expected<void, std::string> read_sequence(const RecordReader& reader, std::size_t i, std::vector<T>& out,
                                               ReadOne read_one) {
  const nlohmann::json& array = *reader.field(i);
  if (!array.is_array()) return Error(core::invalid_type(array, "a sequence", core::TypeWording::serde));
  out.clear();
  for (const auto& element : array) {
    auto item = read_one(element);
    if (!item) return Error(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

std::expected<MainlineExpectedManuscriptPath, std::string> read_expected_path(const nlohmann::json& value) {
  MainlineExpectedManuscriptPath out;
  auto r = read_record(value, "MainlineExpectedManuscriptPath", {"manuscriptChannel", "path"}, {},
                       [&](const RecordReader& reader, std::size_t i) {
                         return assign(reader.text(i), i == 0 ? out.manuscript_channel : out.path);
                       });
  if (!r) return Error(r.error());
  return out;
}

std::expected<MainlineObservedStepInput, std::string> read_step(const nlohmann::json& value) {
  MainlineObservedStepInput out;
  auto r = read_record(value, "MainlineObservedStepInput",
                       {"stepKind", "stepScope", "effectOutcome", "observedIdentityHash", "resourceRecordId",
                        "readbackPath"},
                       {4, 5}, [&](const RecordReader& reader, std::size_t i) -> std::expected<void, std::string> {
                         switch (i) {
                           case 0: return assign(reader.text(i), out.step_kind);
                           case 1: return assign(reader.text(i), out.step_scope);
                           case 2: return assign(reader.text(i), out.effect_outcome);
                           case 3: return assign(reader.text(i), out.observed_identity_hash);
                           case 4: return assign(reader.opt_text(i), out.resource_record_id);
                           default: return assign(reader.opt_text(i), out.readback_path);
                         }
                       });
  if (!r) return Error(r.error());
  return out;
}

std::expected<MainlineAuthorityInput, std::string> read_authority(const nlohmann::json& value) {
  MainlineAuthorityInput out;
  auto r = read_record(value, "MainlineAuthorityInput", {"token", "requests"}, {},
                       [&](const RecordReader& reader, std::size_t i) -> std::expected<void, std::string> {
                         if (i == 0) return assign(reader.text(i), out.token);
                         const nlohmann::json& requests = *reader.field(i);
                         if (!requests.is_array()) return Error(core::invalid_type(requests, "a sequence", core::TypeWording::serde));
                         return assign(authorities::deserialize_authority_lease_requests(requests), out.requests);
                       });
  if (!r) return Error(r.error());
  return out;
}

std::expected<void, std::string> read_authority_field(const RecordReader& reader, std::size_t i,
                                                      MainlineAuthorityInput& place) {
  return assign(read_authority(*reader.field(i)), place);
}

}  // namespace

std::expected<MainlineBeginInput, std::string> read_mainline_begin_input(const nlohmann::json& value) {
  MainlineBeginInput out;
  auto r = read_record(
      value, "MainlineBeginInput",
      {"ownerType", "ownerId", "scopeKind", "manuscriptChannel", "canonicalResourceIdentityHash",
       "canonicalPlacementIdentityHash", "parentSharedIdentityHash", "expectedDirectoryPath", "expectedManuscriptPaths",
       "authority"},
      {3, 6}, [&](const RecordReader& reader, std::size_t i) -> std::expected<void, std::string> {
        switch (i) {
          case 0: return assign(reader.text(i), out.owner_type);
          case 1: return assign(reader.text(i), out.owner_id);
          case 2: return assign(reader.text(i), out.scope_kind);
          case 3: return assign(reader.opt_text(i), out.manuscript_channel);
          case 4: return assign(reader.text(i), out.canonical_resource_identity_hash);
          case 5: return assign(reader.text(i), out.canonical_placement_identity_hash);
          case 6: return assign(reader.opt_text(i), out.parent_shared_identity_hash);
          case 7: return assign(reader.text(i), out.expected_directory_path);
          case 8: return read_sequence(reader, i, out.expected_manuscript_paths, read_expected_path);
          default: return read_authority_field(reader, i, out.authority);
        }
      });
  if (!r) return Error(r.error());
  return out;
}

std::expected<MainlineFinishInput, std::string> read_mainline_finish_input(const nlohmann::json& value) {
  // Positionally, effectOutcomeUnknown is false when the array ends before it; so a short array
  // is measured up to the first value without a default (two values and three both give 3).
  if (value.is_array() && value.size() == 2) {
    nlohmann::json padded = value;
    padded.push_back(false);
    return read_mainline_finish_input(padded);
  }
  MainlineFinishInput out;
  auto r = read_record(
      value, "MainlineFinishInput",
      {"operationId", "ready", "effectOutcomeUnknown", "causeCode", "steps", "expectedDirectoryPath",
       "expectedManuscriptPaths", "authority"},
      {2, 3}, [&](const RecordReader& reader, std::size_t i) -> std::expected<void, std::string> {
        switch (i) {
          case 0: return assign(reader.text(i), out.operation_id);
          case 1: return assign(reader.boolean(i), out.ready);
          case 2: return assign(reader.boolean(i), out.effect_outcome_unknown);
          case 3: return assign(reader.opt_text(i), out.cause_code);
          case 4: return read_sequence(reader, i, out.steps, read_step);
          case 5: return assign(reader.text(i), out.expected_directory_path);
          case 6: return read_sequence(reader, i, out.expected_manuscript_paths, read_expected_path);
          default: return read_authority_field(reader, i, out.authority);
        }
      });
  if (!r) return Error(r.error());
  return out;
}

}  // namespace provisioning
