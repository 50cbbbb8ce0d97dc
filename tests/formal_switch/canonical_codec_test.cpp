// The canonical writer and readers, the envelope codec and the attempt metadata.
#include <random>

#include <gtest/gtest.h>

#include "db/formal_switch/codec/attempt_metadata.h"
#include "db/formal_switch/codec/canonical_value.h"
#include "envelope_fixture.h"

namespace {

using namespace db::formal_switch;
using formal_switch_test::valid_envelope;
using V = CanonicalValue;

// Writes the number in eight bytes, highest first: 27 becomes seven zero bytes and 0x1B. The
// expected bytes are built here by hand so that they do not depend on the writer under test.
std::string be64(std::uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}
// A canonical string is the tag 0x10, its length in bytes as eight bytes, then the text, so it
// takes nine bytes more than its text: `a` takes 10.
std::string str(std::string_view text) { return std::string("\x10").append(be64(text.size())).append(text); }
// A failed write is recorded as a test failure but does not stop the test; whatever was appended
// by then is returned.
std::string written(const V& v) {
  std::string out;
  EXPECT_TRUE(write_canonical_value(v, out).has_value());
  return out;
}
// Success becomes the empty string, so an empty expected error in the tables below means that the
// call must succeed.
std::string error_of(const auto& r) { return r ? std::string() : r.error(); }

// Together the cases fix the tags: 0 absent, 1 null, 2 false, 3 true, 0x10 string, 0x11 signed,
// 0x12 unsigned, 0x30 array, 0x31 object and 0x32 map. Changing one breaks every stored encoding
// that uses it.
TEST(CanonicalWriter, WritesTheFixedWidthForms) {
  struct Case {
    const char* name;
    V value;
    std::string bytes;
  };
  // Numbers and lengths take eight bytes whatever their value, and -1 is eight 0xFF bytes. A map
  // is sorted by the bytes of its keys: `b`, `ab`, `a` come out as `a`, `ab`, `b`, and `Z` (0x5A)
  // goes before `a` (0x61). The zero tag is built with a count, since a plain literal would end at
  // it.
  const Case cases[] = {
      {"empty string", V::string(""), std::string("\x10", 1) + be64(0)},
      {"empty object", V::object({}), "\x31" + be64(0)},
      {"empty array", V::array({}), "\x30" + be64(0)},
      {"signed -1", V::i64(-1), "\x11" + std::string(8, '\xFF')},
      {"unsigned 27", V::u64(27), "\x12" + be64(27)},
      {"unsigned 1", V::u64(1), "\x12" + be64(1)},
      {"map in byte order", V::map({{"b", V::null()}, {"ab", V::null()}, {"a", V::null()}}),
       "\x32" + be64(3) + str("a") + "\x01" + str("ab") + "\x01" + str("b") + "\x01"},
      {"capitals first", V::map({{"a", V::boolean(true)}, {"Z", V::boolean(false)}}),
       "\x32" + be64(2) + str("Z") + "\x02" + str("a") + "\x03"},
      {"nested object may reuse a name", V::object({{"x", V::object({{"x", V::absent()}})}}),
       "\x31" + be64(1) + str("x") + "\x31" + be64(1) + str("x") + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.value), c.bytes);
  }
}

// The writer appends and does not roll back. The object's count still says 3 although only two
// fields follow, so a caller has to throw the output away on an error. Objects keep the order they
// are given; only maps are sorted.
TEST(CanonicalWriter, RefusesARepeatedFieldAfterWritingWhatCameBefore) {
  std::string out = "keep";
  auto r = write_canonical_value(V::object({{"a", V::null()}, {"b", V::null()}, {"a", V::null()}}), out);
  EXPECT_EQ(error_of(r), "CANONICAL_DUPLICATE_FIELD");
  EXPECT_EQ(out, "keep\x31" + be64(3) + str("a") + "\x01" + str("b") + "\x01");
}

// Both builders append, so the second call adds its two values after the first two. A missing text
// becomes null, while an empty text stays a string of length zero.
TEST(CanonicalWriter, ListBuildersKeepEmptyTextApartFromNone) {
  std::vector<V> values;
  const KeyedText items[] = {{"k", std::nullopt}, {"k", ""}};
  build_replacement_item_values(items, values);
  const ParentChainEntry chain[] = {{"experiment", "e1", std::nullopt}, {"experiment", "e2", "2026"}};
  build_parent_chain_values(chain, values);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(written(values[0]), "\x31" + be64(2) + str("stableKey") + str("k") + str("value") + "\x01");
  EXPECT_EQ(written(values[1]), "\x31" + be64(2) + str("stableKey") + str("k") + str("value") + str(""));
  EXPECT_EQ(values[2].fields[2].value.kind, V::Kind::null);
  EXPECT_EQ(values[3].fields[2].value.text, "2026");
}

// Each case hands one reading function a small input and expects its exact error text, or none.
TEST(CanonicalReader, ReadsWithinBoundsAndNamesEachFault) {
  struct Case {
    const char* name;
    std::string input;
    std::function<std::string(CanonicalReader&)> read;
    std::string error;
  };
  auto as_string = [](CanonicalReader& r) { return error_of(read_canonical_string(r)); };
  // Tag mismatches give the expected tag and the found one in decimal: 16:18 is a string wanted
  // and an unsigned number found, 49:0 an object wanted and absent found. A length of 5 with three
  // bytes left is truncated, but the largest 64-bit length is refused as out of range. The bytes
  // C3 28 fail because 28 cannot continue the sequence that C3 opens; C3 A9 is valid.
  const Case cases[] = {
      {"empty input, tag", "", [](CanonicalReader& r) { return error_of(read_canonical_tag(r)); }, "CANONICAL_TRUNCATED"},
      {"empty input, end", "", [](CanonicalReader& r) { return error_of(expect_canonical_end(r)); }, ""},
      {"empty input, take 0", "", [](CanonicalReader& r) { return error_of(take_canonical_bytes(r, 0)); }, ""},
      {"empty string", std::string("\x10", 1) + be64(0), as_string, ""},
      {"short body", "\x10" + be64(5) + "abc", as_string, "CANONICAL_TRUNCATED"},
      {"length overflow", "\x10" + be64(UINT64_MAX), as_string, "CANONICAL_LENGTH_RANGE"},
      {"bad UTF-8", "\x10" + be64(2) + "\xC3\x28", as_string, "CANONICAL_UTF8_INVALID"},
      {"good UTF-8", "\x10" + be64(2) + "\xC3\xA9", as_string, ""},
      {"u64 for a string", "\x12" + be64(1), as_string, "CANONICAL_TAG_MISMATCH:16:18"},
      {"absent for an object", std::string(1, '\0'),
       [](CanonicalReader& r) { return error_of(expect_canonical_object(r, 1)); }, "CANONICAL_TAG_MISMATCH:49:0"},
      {"31-byte digest", "\x20" + be64(31) + std::string(31, 'x'),
       [](CanonicalReader& r) { return error_of(read_canonical_bytes32(r)); }, "CANONICAL_BYTES32_REQUIRED"},
      {"33-byte digest", "\x20" + be64(33) + std::string(33, 'x'),
       [](CanonicalReader& r) { return error_of(read_canonical_bytes32(r)); }, "CANONICAL_BYTES32_REQUIRED"},
      {"34 fields for 35", "\x31" + be64(34),
       [](CanonicalReader& r) { return error_of(expect_canonical_object(r, 35)); }, "CANONICAL_OBJECT_FIELD_COUNT"},
      {"field out of order", str("ownerId"),
       [](CanonicalReader& r) { return error_of(expect_canonical_field(r, "ownerType")); },
       "CANONICAL_OBJECT_FIELD_ORDER:ownerType:ownerId"},
      {"prefix V2", str("CanonicalEnvelopeEncodingV2"),
       [](CanonicalReader& r) { return error_of(read_canonical_version_prefix(r)); }, "CANONICAL_ENCODING_VERSION_UNKNOWN"},
      {"prefix as bytes", "\x20" + be64(27) + "CanonicalEnvelopeEncodingV1",
       [](CanonicalReader& r) { return error_of(read_canonical_version_prefix(r)); }, "CANONICAL_TAG_MISMATCH:16:32"},
      {"trailing byte", std::string(1, '\0'), [](CanonicalReader& r) { return error_of(expect_canonical_end(r)); },
       "CANONICAL_TRAILING_BYTES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CanonicalReader r{c.input};
    EXPECT_EQ(c.read(r), c.error);
    // The position must stay inside the input after a failure as well as after a success.
    EXPECT_LE(r.position, c.input.size());
  }
  // Names are matched exactly: a capital letter or a trailing space makes an owner type unknown.
  EXPECT_EQ(error_of(parse_canonical_owner_type("Experiment")), "CANONICAL_OWNER_TYPE_UNKNOWN");
  EXPECT_EQ(error_of(parse_canonical_owner_type("experiment ")), "CANONICAL_OWNER_TYPE_UNKNOWN");
  EXPECT_EQ(*parse_canonical_review_type("custom"), ReviewType::custom);
}

// Besides the round trip, this looks for the exact bytes of the fields where absent, null and
// empty could be confused.
TEST(EnvelopeCodec, EncodesTheOneFormAndDecodesItBack) {
  auto e = valid_envelope();
  auto bytes = encode_formal_switch_immutable_envelope(e);
  ASSERT_TRUE(bytes.has_value());
  // The encoding is the version text followed by one object of 35 fields, the first being
  // `operationId`.
  EXPECT_TRUE(bytes->starts_with(str("CanonicalEnvelopeEncodingV1") + "\x31" + be64(35) + str("operationId")));
  auto back = strict_decode_formal_switch_immutable_envelope(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, e);
  // Encoding the decoded envelope must give the same bytes, so that one envelope has one encoding.
  EXPECT_EQ(encode_formal_switch_immutable_envelope(*back), bytes);
  // No subtype is one absent byte; "" is a value, missing is null.
  EXPECT_NE(bytes->find(str("ownerSubtype") + std::string(1, '\0') + str("oldCurrentFileRefIdentity")), std::string::npos);
  EXPECT_NE(bytes->find(str("notes") + str("value") + "\x01"), std::string::npos);
  auto m = materialize_formal_switch_envelope_identity(e);
  ASSERT_TRUE(m.has_value());
  // The materialized identity turns an absent subtype into an empty text, although the encoding
  // keeps the two apart.
  EXPECT_EQ(m->owner_subtype, "");
  EXPECT_EQ(m->owner_type, "experiment");

  auto review = valid_envelope();
  review.owner_type = ManuscriptOwnerType::review;
  review.owner_subtype = ReviewType::periodic;
  review.replacement_dto = {{"k", ""}};
  auto review_bytes = encode_formal_switch_immutable_envelope(review);
  ASSERT_TRUE(review_bytes.has_value());
  EXPECT_NE(review_bytes->find(str("ownerSubtype") + str("periodic")), std::string::npos);
  EXPECT_EQ(*strict_decode_formal_switch_immutable_envelope(*review_bytes), review);
  EXPECT_EQ(materialize_formal_switch_envelope_identity(review)->owner_subtype, "periodic");

  // An empty payload, an empty replacement list and a settlement range whose end equals its start
  // are all valid.
  auto empty = valid_envelope();
  empty.transaction_payload.clear();
  empty.replacement_dto.clear();
  empty.settlement_plan.byte_end = empty.settlement_plan.byte_start;
  EXPECT_TRUE(strict_decode_formal_switch_immutable_envelope(*encode_formal_switch_immutable_envelope(empty)));
}

// Several cases break two rules at once to show which is checked first. Literature on the primary
// channel with a subtype reports the channel, so that check comes before the subtype's. Clearing
// the owner id together with the finalization identity reports the operation mismatch, while
// clearing the finalization identity alone reports it as missing.
TEST(EnvelopeCodec, ValidationRefusesInOrder) {
  using E = FormalSwitchImmutableEnvelopeV1;
  struct Case {
    const char* name;
    std::function<void(E&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"literature on primary", [](E& e) { e.owner_type = ManuscriptOwnerType::literature; },
       "CANONICAL_OWNER_CHANNEL_MISMATCH"},
      {"literature with subtype on primary",
       [](E& e) { e.owner_type = ManuscriptOwnerType::literature; e.owner_subtype = ReviewType::stage; },
       "CANONICAL_OWNER_CHANNEL_MISMATCH"},
      {"literature on dedicated notes",
       [](E& e) { e.owner_type = ManuscriptOwnerType::literature; e.manuscript_channel = ManuscriptChannel::dedicated_notes; },
       ""},
      {"experiment on the outline", [](E& e) { e.manuscript_channel = ManuscriptChannel::literature_outline; },
       "CANONICAL_OWNER_CHANNEL_MISMATCH"},
      {"review without subtype", [](E& e) { e.owner_type = ManuscriptOwnerType::review; }, "CANONICAL_REVIEW_TYPE_REQUIRED"},
      {"finding with subtype",
       [](E& e) { e.owner_type = ManuscriptOwnerType::finding; e.owner_subtype = ReviewType::stage; },
       "CANONICAL_REVIEW_TYPE_FORBIDDEN"},
      {"empty owner id", [](E& e) { e.owner_id.clear(); e.finalization_identity.clear(); },
       "CANONICAL_OPERATION_IDENTITY_MISMATCH"},
      {"write-once id differs", [](E& e) { e.settlement_plan.write_once_operation_id = std::string("x"); },
       "CANONICAL_OPERATION_IDENTITY_MISMATCH"},
      {"empty finalization identity", [](E& e) { e.finalization_identity.clear(); },
       "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"empty stable key", [](E& e) { e.replacement_dto[1].stable_key.clear(); }, "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"descriptor version 0", [](E& e) { e.descriptor_version = 0; }, "CANONICAL_REQUIRED_IDENTITY_MISSING"},
      {"payload version 2", [](E& e) { e.payload_version = 2; }, "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"encoding text V2", [](E& e) { e.canonical_encoding_version = "CanonicalEnvelopeEncodingV2"; },
       "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"start one above end", [](E& e) { e.settlement_plan.byte_start = 5; }, "CANONICAL_SETTLEMENT_RANGE_INVALID"},
      {"bom state in lower case", [](E& e) { e.settlement_plan.bom_state = "absent"; },
       "CANONICAL_SETTLEMENT_CONTRACT_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every edit starts from a fresh valid envelope, so one case cannot affect the next.
    auto e = valid_envelope();
    c.edit(e);
    EXPECT_EQ(error_of(validate_formal_switch_immutable_envelope(e)), c.error);
    // Encoding applies the same validation and gives the same code, so an invalid envelope never
    // becomes bytes.
    EXPECT_EQ(error_of(encode_formal_switch_immutable_envelope(e)), c.error);
  }
}

// Rewrites one part of a valid encoding, for the decode-only faults.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` should be long enough to pick out one place. If it
  // is not found the failure is recorded, and `replace` then throws because the position is past
  // the end.
  auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture piece missing";
  return bytes.replace(at, from.size(), to);
}

// The encoder refuses invalid envelopes, so the bad inputs are made by editing good bytes.
TEST(EnvelopeCodec, DecodingRefusesForgedBytes) {
  const std::string good = *encode_formal_switch_immutable_envelope(valid_envelope());
  // This piece ends with the eight-byte item count, which the second case cuts off and replaces.
  const std::string items = str("replacementDto") + "\x30" + be64(2);
  const std::string subtype = str("ownerSubtype") + std::string(1, '\0');
  const std::string notes = str("notes") + str("value") + "\x01";
  const std::string u64_1 = "\x12" + be64(1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // With three items announced the reader wants another object (tag 49) after the second, but
  // meets the string tag 16 of the next field's name. The huge count at the end of the input has
  // to fail as truncated, not try to make room for that many items first. The swapped fields are
  // both well formed, so only the order check can refuse them.
  const Case cases[] = {
      {"three items announced, two present", replaced(good, items, str("replacementDto") + "\x30" + be64(3)),
       "CANONICAL_TAG_MISMATCH:49:16"},
      {"absurd count at the end", good.substr(0, good.find(items) + items.size() - 8) + be64(UINT64_MAX - 1),
       "CANONICAL_TRUNCATED"},
      {"payload version 2", replaced(good, str("payloadVersion") + u64_1, str("payloadVersion") + "\x12" + be64(2)),
       "CANONICAL_CONTRACT_VERSION_UNKNOWN"},
      {"prefix V2", replaced(good, str("CanonicalEnvelopeEncodingV1"), str("CanonicalEnvelopeEncodingV2")),
       "CANONICAL_ENCODING_VERSION_UNKNOWN"},
      {"two fields swapped",
       replaced(good, str("payloadVersion") + u64_1 + str("canonicalEncodingVersion") + str("CanonicalEnvelopeEncodingV1"),
                str("canonicalEncodingVersion") + str("CanonicalEnvelopeEncodingV1") + str("payloadVersion") + u64_1),
       "CANONICAL_OBJECT_FIELD_ORDER:payloadVersion:canonicalEncodingVersion"},
      {"one trailing byte", good + std::string(1, '\0'), "CANONICAL_TRAILING_BYTES"},
      {"subtype written as null", replaced(good, subtype, str("ownerSubtype") + "\x01"), "CANONICAL_OWNER_SUBTYPE_TAG"},
      {"replacement value written as absent", replaced(good, notes, str("notes") + str("value") + std::string(1, '\0')),
       "CANONICAL_REPLACEMENT_VALUE_TAG"},
      {"unknown owner type", replaced(good, str("experiment"), str("Experiment")), "CANONICAL_OWNER_TYPE_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(strict_decode_formal_switch_immutable_envelope(c.bytes)), c.error);
  }
  // A trailing byte wins over a validation failure.
  auto bad = valid_envelope();
  bad.payload_version = 2;
  // The table above shows that either fault is refused by itself. With both present the error
  // tells the order: the end of the input is checked before the contents are validated.
  std::string forged = replaced(good, str("payloadVersion") + u64_1, str("payloadVersion") + "\x12" + be64(2));
  EXPECT_EQ(error_of(decode_formal_switch_immutable_envelope(forged + "x")), "CANONICAL_TRAILING_BYTES");
}

// The number is 2^63, one more than a signed 64-bit integer can hold. It fits the unsigned field
// of the encoding, so the limit shows only when the identity is materialized.
TEST(EnvelopeCodec, DescriptorVersionAboveTheSignedRangeStopsOnlyMaterialization) {
  auto e = valid_envelope();
  e.descriptor_version = 9223372036854775808ull;
  auto bytes = encode_formal_switch_immutable_envelope(e);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(strict_decode_formal_switch_immutable_envelope(*bytes).has_value());
  EXPECT_EQ(error_of(materialize_formal_switch_envelope_identity(e)), "CANONICAL_VERSION_RANGE");
}

// Random edits of a valid envelope: each either decodes or gives one CANONICAL_ text, never a crash.
TEST(EnvelopeCodec, RandomEditsNeverCrash) {
  const std::string good = *encode_formal_switch_immutable_envelope(valid_envelope());
  // The fixed seed makes `mt19937` give the same sequence on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      // Taking the remainder needs a non-empty string, which is why each edit ends by refilling
      // one that it emptied. A cut at position 0 does that, for example.
      std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.erase(at, 1 + rng() % 16); break;
        case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
        case 3: bytes.resize(at); break;
      }
      if (bytes.empty()) bytes = std::string("x");
    }
    auto r = strict_decode_formal_switch_immutable_envelope(bytes);
    // An edit may land inside free text and leave a valid envelope, so success is accepted without
    // a further check.
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("CANONICAL_")) << r.error();
    }
  }
}

// Checks the exact sizes as well as the fields, because the whole encoding may not exceed 512
// bytes.
TEST(AttemptMetadata, EncodesWithinItsLimits) {
  FormalSwitchAttemptMetadata m{1, 1767261600000, "g", "c", 0, std::nullopt};
  auto bytes = encode_formal_switch_attempt_metadata(m);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 307u);
  EXPECT_TRUE(bytes->starts_with(str("CanonicalEnvelopeEncodingV1") + "\x31" + be64(7) + str("attemptMetadataVersion") +
                                 "\x12" + be64(1)));
  EXPECT_TRUE(bytes->ends_with(str("lastTypedFailure") + std::string(1, '\0')));
  EXPECT_EQ(*decode_formal_switch_attempt_metadata(*bytes), m);

  // An empty failure is a value of its own: it is written as a string of length zero and read back
  // as such, not as absent.
  m.last_typed_failure = "";
  auto empty_failure = encode_formal_switch_attempt_metadata(m);
  EXPECT_TRUE(empty_failure->ends_with(str("lastTypedFailure") + "\x10" + be64(0)));
  EXPECT_EQ(decode_formal_switch_attempt_metadata(*empty_failure)->last_typed_failure, std::optional<std::string>(""));

  // The generation grows from 1 to 128 bytes and the classification from 1 to 64, which adds 127
  // and 63 to the 307 above and gives 497. The larger numbers add nothing, since they are of fixed
  // width. A negative time is allowed.
  FormalSwitchAttemptMetadata big{1000000, -5, std::string(128, 'g'), std::string(64, 'c'), UINT64_MAX, std::nullopt};
  EXPECT_EQ(encode_formal_switch_attempt_metadata(big)->size(), 497u);
  EXPECT_EQ(*decode_formal_switch_attempt_metadata(*encode_formal_switch_attempt_metadata(big)), big);
  // The one absent byte gives way to nine bytes of tag and length plus the text. Seven letters add
  // 15 and reach exactly 512; an eighth makes 513, which is refused.
  big.last_typed_failure = std::string(7, 'f');
  EXPECT_EQ(encode_formal_switch_attempt_metadata(big)->size(), 512u);
  big.last_typed_failure = std::string(8, 'f');
  EXPECT_EQ(error_of(encode_formal_switch_attempt_metadata(big)), "FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE");

  struct Case {
    const char* name;
    FormalSwitchAttemptMetadata m;
  };
  // Each case breaks one field's own limit while the whole stays under 512 bytes, so the error is
  // about the field and not the size. A failure of 129 bytes, for instance, would give 444 in all.
  const Case invalid[] = {
      {"count 1000001", {1000001, 0, "g", "c", 0, std::nullopt}},
      {"empty generation", {1, 0, "", "c", 0, std::nullopt}},
      {"classification of 65 bytes", {1, 0, "g", std::string(65, 'c'), 0, std::nullopt}},
      {"failure of 129 bytes", {1, 0, "g", "c", 0, std::string(129, 'f')}},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(encode_formal_switch_attempt_metadata(c.m)), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID");
  }
}

// Decoding enforces the limits of the encoder again, as stored bytes need not have come from it.
TEST(AttemptMetadata, DecodingIsStrict) {
  const std::string good = *encode_formal_switch_attempt_metadata({1, 7, "g", "c", 0, std::nullopt});
  // These two fields stand next to each other in the encoding, which lets the swap below replace
  // them as one piece.
  const std::string count = str("attemptCount") + "\x12" + be64(1);
  const std::string at = str("lastAttemptAtEpochMs") + "\x11" + be64(7);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The 513 zero bytes must be refused for their size before any parsing, or the first byte would
  // give a tag error. For the time, 17:18 means that the signed tag was wanted and the unsigned
  // one found. The last byte of the good encoding is the absent failure, and null is not accepted
  // in its place.
  const Case cases[] = {
      {"513 bytes", std::string(513, '\0'), "FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE"},
      {"version 2", replaced(good, str("attemptMetadataVersion") + "\x12" + be64(1),
                             str("attemptMetadataVersion") + "\x12" + be64(2)),
       "FORMAL_SWITCH_ATTEMPT_METADATA_VERSION_UNKNOWN"},
      {"six fields", replaced(good, "\x31" + be64(7), "\x31" + be64(6)), "CANONICAL_OBJECT_FIELD_COUNT"},
      {"fields swapped", replaced(good, count + at, at + count),
       "CANONICAL_OBJECT_FIELD_ORDER:attemptCount:lastAttemptAtEpochMs"},
      {"time with the u64 tag", replaced(good, at, str("lastAttemptAtEpochMs") + "\x12" + be64(7)),
       "CANONICAL_TAG_MISMATCH:17:18"},
      {"failure written as null", good.substr(0, good.size() - 1) + "\x01", "FORMAL_SWITCH_ATTEMPT_METADATA_FIELD_INVALID"},
      {"empty classification", replaced(good, str("lastConsumerClassification") + str("c"), str("lastConsumerClassification") + str("")), "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID"},
      {"trailing byte", good + "x", "CANONICAL_TRAILING_BYTES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(decode_formal_switch_attempt_metadata(c.bytes)), c.error);
  }
}

}  // namespace
