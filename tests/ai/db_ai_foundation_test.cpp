// The durable AI store's kit: text checks, the JSON column codec and equality, constraint
// provenance, attachment id rules and names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/ai/attachments.h"
#include "db/ai/constraint_provenance.h"
#include "db/ai/foundation.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using namespace db::ai;

std::string wire(const AiError& e) { return e.wire(); }

// The limit counts Unicode scalars, not bytes, and nothing is trimmed before counting: a space
// plus 199 letters makes 200 and passes. A value of white space alone is refused however short it
// is; U+3000 counts as white space there, U+FEFF does not.
TEST(AiTextField, CountsScalarsUntrimmedAndRefusesBlank) {
  struct Case {
    std::string label, value;
    bool ok;
  };
  // 课 takes three bytes in UTF-8, so the buffer gets its final 135,000 bytes first and each
  // replace swaps three bytes for three without moving the rest. The text sits exactly on the
  // 45,000 limit, which a check by byte length would refuse.
  std::string han(45000 * 3, '\0');
  for (std::size_t i = 0; i < 45000; ++i) han.replace(i * 3, 3, "课");
  const Case cases[] = {
      {"200 characters", std::string(200, 'a'), true},
      {"201 characters", std::string(201, 'a'), false},
      {"199 plus a leading space", " " + std::string(199, 'a'), true},
      {"only spaces", "   ", false},
      {"empty", "", false},
      {"ideographic space only", "\u3000", false},
      {"zero-width no-break space is not white space", "\ufeff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = validate_ai_text_field(c.value, "conversationId", 200);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(wire(r.error()), "code=AI_DURABLE_INPUT_INVALID message=conversationId must contain 1..=200 characters");
    }
  }
  EXPECT_TRUE(validate_ai_text_field(han, "message.content", 45000).has_value()) << "135,000 bytes, 45,000 characters";
}

TEST(AiJsonColumn, WritesCompactSortedRawUtf8WithinTheLimit) {
  auto text = encode_ai_json_field(json::parse(R"({"b":1,"a":{"d":"课题","c":[1.5,true,null]}})"), "warnings");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"a":{"c":[1.5,true,null],"d":"课题"},"b":1})");

  // ["xxx…"] is 4 bytes of punctuation around the string.
  auto exact = encode_ai_json_field(json::array({std::string(json_column_limit_bytes - 4, 'x')}), "contextSourceRefs");
  // The limit is inclusive: limit - 4 letters plus the 4 bytes make exactly the limit. The next
  // case is one letter longer and is refused rather than cut.
  EXPECT_TRUE(exact.has_value());
  auto over = encode_ai_json_field(json::array({std::string(json_column_limit_bytes - 3, 'x')}), "contextSourceRefs");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(wire(over.error()), "code=AI_DURABLE_INPUT_INVALID message=contextSourceRefs exceeds the safe trace limit");
  // A lone 0xff byte is never valid UTF-8, and nlohmann's dump throws on it by default. The
  // encoder has to return this as an error value.
  auto bad = encode_ai_json_field(json(std::string("\xff")), "warnings");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(wire(bad.error()), "code=AI_DURABLE_INPUT_INVALID message=warnings is not serializable");

  auto decoded = decode_ai_json_column("not json", "warnings");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(wire(decoded.error()), "code=AI_DURABLE_READ_FAILED message=invalid warnings JSON");
  // There are two layers: the outer result succeeded, and the arrow reaches the inner optional,
  // which is empty. An absent budget gives no column text, not the text null.
  EXPECT_FALSE(encode_budget_summary(std::nullopt)->has_value());
}

// The library's own == would not do: it converts numbers first, so 1 equals 1.0, and
// 18446744073709551615 cast to a signed 64-bit value equals -1. Both pairs must differ here. Key
// order in objects is ignored, array order counts, and a null member differs from a missing one.
TEST(AiJsonEquality, ComparesValuesNotSpellings) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  for (const Case& c : {Case{R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true}, Case{"1", "1.0", false},
                        Case{"[1]", "[1.0]", false}, Case{"1.5", "1.5", true}, Case{"[1,2]", "[2,1]", false},
                        Case{R"({"a":null})", "{}", false}, Case{"18446744073709551615", "-1", false},
                        Case{"7", "7", true}, Case{"\"1\"", "1", false}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_values_equal(json::parse(c.a), json::parse(c.b)), c.equal);
  }
  // Parsed 7 is unsigned, a built 7 is signed: still one value.
  EXPECT_TRUE(json_values_equal(json::parse("7"), json(std::int64_t{7})));
}

TEST(AiBoundedArray, RefusesNonArraysAndCountsOutsideTheBounds) {
  EXPECT_TRUE(require_bounded_json_array(json::array({1, 2, 3, 4, 5, 6, 7, 8}), "contextRequest.reviewedCandidates", 8));
  for (const json& v : {json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}), json::array()}) {
    auto r = require_bounded_json_array(v, "contextRequest.reviewedCandidates", 8);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(wire(r.error()), "code=AI_CONTEXT_REQUEST_INVALID message=contextRequest.reviewedCandidates must contain "
                               "1..=8 entries without truncation");
  }
  EXPECT_EQ(wire(require_bounded_json_array(json::object(), "x", 8).error()),
            "code=AI_CONTEXT_REQUEST_INVALID message=x must be a JSON array");
}

// ---- constraint provenance ----

json with(json d, const std::string& key, const json& value) {
  // d is taken by value, so each case edits its own copy of a descriptor. The key must not be
  // empty, because front() is read when the value is null.
  if (value.is_null() && key.front() == '-') d.erase(key.substr(1));
  else d[key] = value;
  return d;
}

// The version is a parameter because the verdict depends on it: in the table 5 is refused, 4 needs
// an outline run beside it, and 3 passes without one. Empty boundedPolicyRefs pass here but not on
// the normal QA descriptor.
json quick_analysis(int version) {
  return {{"field", "constraintDescriptor"},
          {"constraintCategory", "QUICK_ANALYSIS"},
          {"constraintLifecycle", "ACTIVE"},
          {"constraintRef", "vorlix.ai.constraint.quick_analysis"},
          {"constraintVersion", version},
          {"sharedInvariantRef", "vorlix.ai.constraint.shared_invariant"},
          {"sharedInvariantVersion", 2},
          {"boundedPolicyRefs", json::array()}};
}

json run_entry(const std::string& owner, const std::string& channel) {
  return {{"field", "quickAnalysisRunAuthorization"}, {"quickAnalysisOwnerType", owner}, {"quickAnalysisChannel", channel}};
}

// The expected texts show the order of the checks. The array type comes first, since null refs for
// an action draft give the array message. The number of descriptors comes before their content,
// since two entries with a null constraintRef are reported as two, not as invalid.
TEST(ConstraintProvenance, AcceptsOnlyDescriptorsThatFitThePurpose) {
  using ai_test::normal_qa_descriptor;
  using ai_test::parse_draft_descriptor;
  const std::string ok;
  const std::string invalid =
      "code=AI_CONSTRAINT_PROVENANCE_INVALID message=covered CallAttempt constraint provenance is incomplete or incompatible";
  const std::string not_array =
      "code=AI_CONSTRAINT_PROVENANCE_INVALID message=contextSourceRefs must be an array for constraint correlation";
  // The presence of a key makes an entry a descriptor, whatever its value: an object holding just
  // a null legacySourceMarker still brings the count to two.
  const std::string two =
      "code=AI_CONSTRAINT_PROVENANCE_INVALID message=covered calls must carry exactly one constraint descriptor";
  const std::string missing =
      "code=AI_CONSTRAINT_DESCRIPTOR_MISSING message=covered calls require one frozen ACTIVE constraint descriptor";
  // Action drafts turn the rule round: having no descriptor is accepted, and a valid one is
  // refused with this text.
  const std::string incompatible =
      "code=AI_CONSTRAINT_PURPOSE_INCOMPATIBLE message=action_draft_generation is outside A3 descriptor coverage";
  // Quick analysis 4 passes with this run and fails without it. Version 3 fails with one such run
  // but passes with none, with two, or with a run on another channel, so a test for "at least one"
  // in place of the exact count would break the two-run case.
  json outline = run_entry("literature", "literature_outline");
  // Acceptance depends on the document's version and on the descriptor that carries it. Context
  // request 3 passes on parse draft and quick analysis 2, while 6 is refused on normal QA. The
  // outline policy passes on quick analysis 4 with an outline run, but fails on normal QA even
  // with that run. The same document given twice is refused.
  json context_policy = json::array({{{"documentId", "vorlix.ai.policy.context_request"}, {"semanticVersion", 3}}});
  json outline_policy =
      json::array({{{"documentId", "vorlix.ai.policy.literature_objective_outline"}, {"semanticVersion", 1}}});
  struct Case {
    std::string label;
    json refs;
    std::string purpose, expected;
  };
  const Case cases[] = {
      {"normal chat", json::array({normal_qa_descriptor()}), "chat_response", ok},
      {"object refs", json::object(), "chat_response", not_array},
      {"null refs for an action draft", json(), "action_draft_generation", not_array},
      {"null-valued member counts as a descriptor", json::array({{{"constraintRef", nullptr}}, {{"constraintRef", nullptr}}}),
       "chat_response", two},
      {"descriptor beside a bare member", json::array({normal_qa_descriptor(), {{"legacySourceMarker", nullptr}}}),
       "chat_response", two},
      {"action draft without descriptor", json::array(), "action_draft_generation", ok},
      {"action draft with a valid descriptor", json::array({normal_qa_descriptor()}), "action_draft_generation",
       incompatible},
      {"chat without descriptor", json::array({{{"field", "other"}}}), "chat_response", missing},
      {"parse draft under NORMAL_QA", json::array({normal_qa_descriptor()}), "parse_draft", invalid},
      {"parse draft with empty policy refs", json::array({parse_draft_descriptor()}), "parse_draft", ok},
      {"normal QA with empty policy refs", json::array({with(normal_qa_descriptor(), "boundedPolicyRefs", json::array())}),
       "chat_response", invalid},
      {"blank policy ref", json::array({with(parse_draft_descriptor(), "boundedPolicyRefs", {" "})}), "parse_draft", invalid},
      {"numeric policy ref", json::array({with(normal_qa_descriptor(), "boundedPolicyRefs", {1})}), "chat_response", invalid},
      {"version 2.0", json::array({with(normal_qa_descriptor(), "constraintVersion", 2.0)}), "chat_response", invalid},
      {"version 0", json::array({with(normal_qa_descriptor(), "constraintVersion", 0)}), "chat_response", invalid},
      {"lifecycle in lower case", json::array({with(normal_qa_descriptor(), "constraintLifecycle", "active")}),
       "chat_response", invalid},
      {"legacy marker", json::array({with(normal_qa_descriptor(), "legacySourceMarker", "PRE_A3_ORDINARY_CHAT_SOURCE")}),
       "chat_response", ok},
      {"legacy marker lower case",
       json::array({with(normal_qa_descriptor(), "legacySourceMarker", "pre_a3_ordinary_chat_source")}), "chat_response",
       invalid},
      {"unknown purpose", json::array({normal_qa_descriptor()}), "summary", invalid},
      {"quick analysis 4 with outline run", json::array({quick_analysis(4), outline}), "chat_response", ok},
      {"quick analysis 4 without run", json::array({quick_analysis(4)}), "chat_response", invalid},
      {"quick analysis 3 with outline run", json::array({quick_analysis(3), outline}), "chat_response", invalid},
      {"quick analysis 3 with another channel", json::array({quick_analysis(3), run_entry("literature", "dedicated_notes")}),
       "chat_response", ok},
      {"quick analysis 3 with two outline runs", json::array({quick_analysis(3), outline, outline}), "chat_response", ok},
      {"quick analysis 3 without run", json::array({quick_analysis(3)}), "chat_response", ok},
      {"quick analysis 5", json::array({quick_analysis(5)}), "chat_response", invalid},
      {"context policy 3 on parse draft",
       json::array({with(parse_draft_descriptor(), "boundedPolicyDocuments", context_policy)}), "parse_draft", ok},
      {"context policy 3 on quick analysis", json::array({with(quick_analysis(2), "boundedPolicyDocuments", context_policy)}),
       "chat_response", ok},
      {"context policy 6",
       json::array({with(normal_qa_descriptor(), "boundedPolicyDocuments",
                         json::array({{{"documentId", "vorlix.ai.policy.context_request"}, {"semanticVersion", 6}}}))}),
       "chat_response", invalid},
      {"outline policy on normal QA with outline run",
       json::array({with(normal_qa_descriptor(), "boundedPolicyDocuments", outline_policy), outline}), "chat_response",
       invalid},
      {"outline policy on quick analysis 4 with outline run",
       json::array({with(quick_analysis(4), "boundedPolicyDocuments", outline_policy), outline}), "chat_response", ok},
      {"two policy documents",
       json::array({with(normal_qa_descriptor(), "boundedPolicyDocuments", {context_policy[0], context_policy[0]})}),
       "chat_response", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = check_constraint_provenance(c.refs, c.purpose);
    // An accepted case yields the same empty string as ok, so one comparison checks both the
    // verdict and the reason.
    EXPECT_EQ(r ? std::string() : wire(r.error()), c.expected);
  }
}

// ---- attachments ----

TEST(AttachmentIds, NormalizeSortsDeduplicatesAndChecksBeforeCounting) {
  EXPECT_EQ(*normalize_attachment_file_ref_ids({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalize_attachment_file_ref_ids({}).value().empty());
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(std::string("f").append(std::to_string(i)));
  // Twenty ids go in and ten distinct ones come out: the limit of ten applies after repeats are
  // removed.
  auto repeated = ten;
  repeated.insert(repeated.end(), ten.begin(), ten.end());
  EXPECT_EQ(normalize_attachment_file_ref_ids(repeated)->size(), 10u);
  auto eleven = ten;
  eleven.push_back("f10");
  EXPECT_EQ(wire(normalize_attachment_file_ref_ids(eleven).error()),
            "code=AI_ATTACHMENT_COUNT_EXCEEDED message=At most 10 FileRefs may be authorized for one AI call.");
  // There are still eleven distinct ids, but this one now starts with a space, and the identity
  // error wins over the count error.
  eleven[2] = " f2";
  const std::string identity =
      "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment no longer has a valid canonical FileRef identity.";
  EXPECT_EQ(wire(normalize_attachment_file_ref_ids(eleven).error()), identity);
  // Bad ids are refused, not repaired: the trailing space is not trimmed, and U+0085, a control
  // character outside ASCII, is caught like the tab. 201 letters is one too many; 200 passes
  // below.
  for (const std::string& bad : {std::string(), std::string("a\tb"), std::string("x\u0085"), std::string(201, 'f'),
                                 std::string("f ")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(wire(normalize_attachment_file_ref_ids({bad}).error()), identity);
  }
  EXPECT_TRUE(normalize_attachment_file_ref_ids({std::string(200, 'f')}).has_value());
}

TEST(AttachmentNames, LeafAndTypeLabels) {
  struct Case {
    std::string title, path, display;
  };
  // The title's last segment wins, then the path's if the title is blank, then the word
  // Attachment. Both kinds of slash separate, and a trailing one is skipped. The literal "a\x01"
  // "b/" is split because "\x01b" would be read as the single escape 0x1b; the control character
  // is dropped, which leaves ab.
  for (const Case& c : {Case{"notes/2024/report.md ", "", "report.md"}, Case{"   ", "C:\\data\\x.txt", "x.txt"},
                        Case{"", "///\\", "Attachment"}, Case{"a\x01" "b/", "", "ab"}, Case{"课题 / 笔记.md", "", "笔记.md"}}) {
    SCOPED_TRACE(c.title + "|" + c.path);
    EXPECT_EQ(attachment_display_name(c.title, c.path), c.display);
  }
  EXPECT_EQ(path_leaf_name(std::string(170, 'x'))->size(), 160u);
  // Separators are removed here instead of marking off a last segment. When nothing is left, as in
  // the next case, the result is unknown.
  EXPECT_EQ(bounded_display_name("text/plain"), "textplain");
  EXPECT_EQ(bounded_display_name("\x01/\\\x7f"), "unknown");
  // The cut comes before the trim: 91 characters are cut to 80, a space and 79 letters, and
  // dropping the space leaves 79. Trimming first would give 80.
  EXPECT_EQ(bounded_display_name(" " + std::string(90, 'm')), std::string(79, 'm'));
}

}  // namespace
