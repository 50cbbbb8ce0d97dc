// The canonical envelope registry document and its check against the codec's constants.
#include <span>

#include <nlohmann/json.hpp>

#include "db/formal_switch/codec/canonical_registry.h"

namespace db::formal_switch {
namespace {

using nlohmann::json;

// The check below compares registryId, the version prefix under root, the tag bytes, the names
// under root/fields and four of the enums with the codec's constants. Field types, const values,
// the objects and arrays sections and the other three enums are not compared, so an edit there
// passes the check and has to be matched by hand with the encoder, the decoder and the validation
// of the envelope. The text is handed out as it stands, including its final newline.
constexpr std::string_view registry_document = R"({
  "registryId": "CanonicalEnvelopeEncodingV1",
  "registryVersion": 1,
  "byteOrder": "big-endian",
  "timestampUnit": "unix-epoch-milliseconds-utc",
  "stringEncoding": "utf-8-no-normalization",
  "mapKeyOrder": "unsigned-utf8-byte-ascending",
  "trailingBytes": "reject",
  "duplicateFields": "reject",
  "unknownTags": "reject",
  "unknownVersions": "reject",
  "tags": {
    "absent": 0, "null": 1, "false": 2, "true": 3, "string": 16, "i64": 17, "u64": 18, "bytes": 32,
    "array": 48, "object": 49, "map": 50
  },
  "root": {
    "versionPrefix": "CanonicalEnvelopeEncodingV1",
    "type": "FormalSwitchImmutableEnvelopeV1",
    "fields": [
      {"name": "operationId", "type": "string", "required": true},
      {"name": "payloadVersion", "type": "u64", "required": true, "const": 1},
      {"name": "canonicalEncodingVersion", "type": "string", "required": true, "const": "CanonicalEnvelopeEncodingV1"},
      {"name": "engineContractVersion", "type": "u64", "required": true, "const": 1},
      {"name": "descriptorIdentity", "type": "string", "required": true},
      {"name": "descriptorVersion", "type": "u64", "required": true},
      {"name": "descriptorHash", "type": "bytes32", "required": true},
      {"name": "candidateContractVersion", "type": "u64", "required": true, "const": 1},
      {"name": "settlementPlanVersion", "type": "u64", "required": true, "const": 1},
      {"name": "transactionPayloadVersion", "type": "u64", "required": true, "const": 1},
      {"name": "recoveryPayloadVersion", "type": "u64", "required": true, "const": 1},
      {"name": "ownerType", "type": "ownerType", "required": true},
      {"name": "ownerId", "type": "string", "required": true},
      {"name": "manuscriptChannel", "type": "manuscriptChannel", "required": true},
      {"name": "entryKind", "type": "entryKind", "required": true},
      {"name": "ownerSubtype", "type": "reviewType", "required": false, "absentAllowed": true, "nullAllowed": false},
      {"name": "oldCurrentFileRefIdentity", "type": "string", "required": true},
      {"name": "defaultFileRefIdentity", "type": "string", "required": true},
      {"name": "targetFileRefIdentity", "type": "string", "required": true},
      {"name": "oldCurrentLogicalSessionIdentity", "type": "string", "required": true},
      {"name": "targetLogicalSessionIdentity", "type": "string", "required": true},
      {"name": "candidate", "type": "CandidateIdentityV1", "required": true},
      {"name": "replacementDto", "type": "ReplacementDtoV1", "required": true},
      {"name": "ownerProtectedRowDigest", "type": "bytes32", "required": true},
      {"name": "bindingDigest", "type": "bytes32", "required": true},
      {"name": "lifecycleCoverageDigest", "type": "bytes32", "required": true},
      {"name": "oldCurrentExpectedPhysicalRevision", "type": "string", "required": true},
      {"name": "settlementPlan", "type": "SettlementPlanV1", "required": true},
      {"name": "transactionPayload", "type": "bytes", "required": true},
      {"name": "successOperationLogId", "type": "string", "required": true},
      {"name": "formalSwitchOperationId", "type": "string", "required": true},
      {"name": "activationLogicalIdentity", "type": "string", "required": true},
      {"name": "finalizationIdentity", "type": "string", "required": true},
      {"name": "operationCustodyIdentity", "type": "string", "required": true},
      {"name": "createdAtEpochMs", "type": "i64", "required": true}
    ]
  },
  "objects": {
    "CandidateIdentityV1": [
      {"name": "fileRefIdentity", "type": "string"},
      {"name": "physicalRevision", "type": "string"},
      {"name": "sha256", "type": "bytes32"},
      {"name": "byteLength", "type": "u64"},
      {"name": "encoding", "type": "string"}
    ],
    "ReplacementItemV1": [
      {"name": "stableKey", "type": "string"},
      {"name": "value", "type": "nullableString", "nullAllowed": true}
    ],
    "SettlementPlanV1": [
      {"name": "byteStart", "type": "u64"},
      {"name": "byteEnd", "type": "u64"},
      {"name": "expectedWholeFileHash", "type": "bytes32"},
      {"name": "expectedControlledRegionPreimageHash", "type": "bytes32"},
      {"name": "replacementBytes", "type": "bytes"},
      {"name": "expectedWholeFilePostHash", "type": "bytes32"},
      {"name": "bomState", "type": "bomState"},
      {"name": "lineEndingPolicy", "type": "lineEndingPolicy"},
      {"name": "boundaryNewlineOwnership", "type": "boundaryNewlineOwnership"},
      {"name": "writeOnceOperationId", "type": "string"}
    ]
  },
  "arrays": {
    "ReplacementDtoV1": {"elementType": "ReplacementItemV1", "order": "business-order"}
  },
  "enums": {
    "ownerType": ["experiment", "experimentRun", "literature", "review", "resultItem", "finding", "outputCandidate",
                  "outputGap", "researchOutput"],
    "manuscriptChannel": ["primary", "literature_outline", "dedicated_notes"],
    "entryKind": ["USER_CONFIRMED_SWITCH", "REPAIR_CONFIRMED_SWITCH"],
    "reviewType": ["stage", "periodic", "experiment_comparison", "literature_comparison", "custom"],
    "bomState": ["ABSENT", "UTF8_BOM"],
    "lineEndingPolicy": ["PRESERVE_SNAPSHOT_EXACT"],
    "boundaryNewlineOwnership": ["NONE", "LEADING", "TRAILING", "BOTH"]
  }
}
)";

// Looks up a path without throwing: at() on a const document throws when the path does not
// resolve, so contains() is asked first and a missing path becomes null. The pointer refers into
// doc and is valid only while doc lives unchanged.
const json* at(const json& doc, const json::json_pointer& pointer) {
  return doc.contains(pointer) ? &doc.at(pointer) : nullptr;
}

// The order of the tests matters: null is ruled out before the value is touched, and the type
// before get_ref, which throws on a value that is not a string.
bool is_text(const json* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

}  // namespace

// Runs from the general to the particular: syntax, identity, tags, root fields, enumerations. The
// first disagreement ends the check, so a document with several differences reports just one.
std::expected<void, std::string> verify_canonical_envelope_registry_document(std::string_view document) {
  // The last argument turns exceptions off; a syntax error then yields a discarded value, which
  // the next line turns into an error text.
  json doc = json::parse(document.begin(), document.end(), nullptr, false);
  if (doc.is_discarded()) return std::unexpected("CANONICAL_REGISTRY_INVALID_JSON");
  // The encoding version has to appear in two places, and both must equal the constant that
  // encode_canonical_record_bytes writes at the front of a document.
  if (!doc.is_object() || !is_text(at(doc, json::json_pointer("/registryId")), canonical_encoding_version) ||
      !is_text(at(doc, json::json_pointer("/root/versionPrefix")), canonical_encoding_version))
    return std::unexpected("CANONICAL_REGISTRY_IDENTITY_MISMATCH");
  // The loop runs over the codec's table, so each tag the codec knows must be present, while
  // additional names in the document are not looked at. The names contain neither "/" nor "~" and
  // can go into a JSON pointer without escaping.
  for (const auto& [name, byte] : canonical_tags) {
    const json* tag = at(doc, json::json_pointer("/tags/" + std::string(name)));
    // Accepts a non-negative integer whether the library holds it as signed or unsigned; a string
    // "16" or a fraction 16.0 fails. The comparison is made at 64 bits: 272 is refused for
    // "string", though cut to one byte it would equal 16.
    bool ok = tag != nullptr && (tag->is_number_unsigned() || (tag->is_number_integer() && tag->get<std::int64_t>() >= 0)) &&
              tag->get<std::uint64_t>() == byte;
    if (!ok) return std::unexpected("CANONICAL_REGISTRY_TAG_MISMATCH:" + std::string(name));
  }
  const json* fields = at(doc, json::json_pointer("/root/fields"));
  if (fields == nullptr || !fields->is_array()) return std::unexpected("CANONICAL_REGISTRY_ROOT_MISSING");
  std::vector<std::string> names;
  for (const auto& field : *fields) {
    // The object and key tests come before field["name"], because indexing a const object requires
    // the key to exist.
    if (!field.is_object() || !field.contains("name") || !field["name"].is_string())
      return std::unexpected("CANONICAL_REGISTRY_FIELD_NAME_MISSING");
    names.push_back(field["name"].get<std::string>());
  }
  // Compares length and order as well as content, since the position of a name in this list is its
  // place on the wire. Swapping ownerType and ownerId fails just as a missing field does.
  if (!std::ranges::equal(names, envelope_root_fields)) return std::unexpected("CANONICAL_REGISTRY_ROOT_FIELD_MISMATCH");
  // The spans let tables of different sizes, from 2 to 9 texts, go through one loop. The first
  // member is both the key under "enums" and the suffix of the error text.
  const std::pair<std::string_view, std::span<const std::string_view>> enums[] = {
      {"ownerType", owner_types}, {"manuscriptChannel", manuscript_channels}, {"entryKind", entry_kinds},
      {"reviewType", review_types}};
  for (const auto& [name, expected] : enums) {
    const json* list = at(doc, json::json_pointer("/enums/" + std::string(name)));
    if (list == nullptr || !list->is_array()) return std::unexpected("CANONICAL_REGISTRY_ENUM_MISSING:" + std::string(name));
    std::vector<std::string> texts;
    for (const auto& item : *list) {
      // An element of another type gets its own error, before get<std::string>() could throw on
      // it.
      if (!item.is_string()) return std::unexpected("CANONICAL_REGISTRY_ENUM_INVALID:" + std::string(name));
      texts.push_back(item.get<std::string>());
    }
    // Order counts here too: parse_enum turns a table position into an enumerator, so a list with
    // the same texts in another order is a mismatch.
    if (!std::ranges::equal(texts, expected)) return std::unexpected("CANONICAL_REGISTRY_ENUM_MISMATCH:" + std::string(name));
  }
  return {};
}

// The view refers to static storage, so callers may keep it.
std::string_view canonical_envelope_registry_document() { return registry_document; }

// Parses and compares the whole document on each call; no result is kept.
std::expected<void, std::string> verify_canonical_envelope_registry() {
  return verify_canonical_envelope_registry_document(registry_document);
}

}  // namespace db::formal_switch
