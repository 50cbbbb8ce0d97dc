// The canonical registry check against the codec's constants.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/formal_switch/codec/canonical_registry.h"

namespace {

namespace fsw = db::formal_switch;
using nlohmann::json;

// Each case edits a copy of the embedded registry, serialises it and gives the text to the
// verifier. Most edits must be refused with one exact error, while two show which parts of the
// registry may change freely.
TEST(CanonicalRegistry, RefusesARegistryThatDriftsFromTheCodec) {
  const json base = json::parse(fsw::canonical_envelope_registry_document());
  struct Case {
    const char* name;
    // The document comes in by value, so an edit never reaches the shared base and the cases stay
    // independent of their order.
    std::function<std::string(json)> edit;
    // Empty means the document is accepted; otherwise the whole error has to match, including the
    // part after the colon that names the tag or enum.
    const char* error;
  };
  // The float case depends on dump writing 16.0 with its fraction, so the verifier parses a float
  // and refuses it by number type. The two passing edits touch a root field's type and the
  // bomState list.
  const Case cases[] = {
      {"the embedded document", [](json d) { return d.dump(); }, ""},
      {"not JSON", [](json) { return std::string("{"); }, "CANONICAL_REGISTRY_INVALID_JSON"},
      {"version prefix with a trailing blank",
       [](json d) { d["root"]["versionPrefix"] = "CanonicalEnvelopeEncodingV1 "; return d.dump(); },
       "CANONICAL_REGISTRY_IDENTITY_MISMATCH"},
      {"bytes tag 33", [](json d) { d["tags"]["bytes"] = 33; return d.dump(); }, "CANONICAL_REGISTRY_TAG_MISMATCH:bytes"},
      {"string tag as a float", [](json d) { d["tags"]["string"] = 16.0; return d.dump(); },
       "CANONICAL_REGISTRY_TAG_MISMATCH:string"},
      {"no map tag", [](json d) { d["tags"].erase("map"); return d.dump(); }, "CANONICAL_REGISTRY_TAG_MISMATCH:map"},
      {"two root fields swapped",
       [](json d) { std::swap(d["root"]["fields"][0], d["root"]["fields"][1]); return d.dump(); },
       "CANONICAL_REGISTRY_ROOT_FIELD_MISMATCH"},
      {"a field without name", [](json d) { d["root"]["fields"][3].erase("name"); return d.dump(); },
       "CANONICAL_REGISTRY_FIELD_NAME_MISSING"},
      {"a changed field type passes", [](json d) { d["root"]["fields"][0]["type"] = "u64"; return d.dump(); }, ""},
      {"a third entry kind", [](json d) { d["enums"]["entryKind"].push_back("OTHER"); return d.dump(); },
       "CANONICAL_REGISTRY_ENUM_MISMATCH:entryKind"},
      {"a number among the review types", [](json d) { d["enums"]["reviewType"][1] = 3; return d.dump(); },
       "CANONICAL_REGISTRY_ENUM_INVALID:reviewType"},
      {"no manuscript channels", [](json d) { d["enums"].erase("manuscriptChannel"); return d.dump(); },
       "CANONICAL_REGISTRY_ENUM_MISSING:manuscriptChannel"},
      {"a changed bom state passes", [](json d) { d["enums"]["bomState"].push_back("X"); return d.dump(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fsw::verify_canonical_envelope_registry_document(c.edit(base));
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

}  // namespace
