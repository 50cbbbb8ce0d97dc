// Decoding a streamed chat-completions body into items.
#include <gtest/gtest.h>

#include "commands/ai/streaming/sse_decoder.h"

namespace {

using ai::streaming::SseDecoder;

// Feeds the body in pieces split at `cut` (0: whole), then finishes; a text summary of the items
// ("c:<content>", "f:<finish>", "u:<total>", "D"), or "ERR".
std::string decode(const std::string& body, std::size_t cut = 0) {
  SseDecoder decoder;
  std::vector<ai::streaming::StreamItem> all;
  std::vector<std::string> pieces;
  if (cut == 0 || cut >= body.size()) {
    pieces = {body};
  } else {
    pieces = {body.substr(0, cut), body.substr(cut)};
  }
  for (const auto& piece : pieces) {
    auto items = decoder.feed(piece);
    if (!items) return "ERR";
    all.insert(all.end(), items->begin(), items->end());
  }
  auto rest = decoder.finish();
  if (!rest) return "ERR";
  all.insert(all.end(), rest->begin(), rest->end());
  std::string out;
  for (const auto& item : all) {
    if (!out.empty()) out += "|";
    if (item.done) {
      out += "D";
      continue;
    }
    out += "i";
    if (item.content) out += " c:" + *item.content;
    if (item.finish_reason) out += " f:" + *item.finish_reason;
    if (item.usage && item.usage->total_tokens) out += " u:" + std::to_string(*item.usage->total_tokens);
  }
  return out;
}

TEST(SseDecoder, Table) {
  struct Case {
    const char* label;
    std::string body;
    std::size_t cut;
    std::string expected;
  };
  const std::string chunk = R"({"choices":[{"delta":{"content":"你好"}}]})";
  const Case cases[] = {
      {"space or not after the colon", "data: " + chunk + "\n\ndata:" + chunk + "\n\n", 0, "i c:你好|i c:你好"},
      {"CR LF line ends", "data: " + chunk + "\r\n\r\ndata: [DONE]\r\n\r\n", 0, "i c:你好|D"},
      {"UTF-8 split across pieces", "data: " + chunk + "\n\n", 42, "i c:你好"},
      {"two data lines joined by a line feed", "data: {\ndata: }\n\n", 0, "i"},
      {"comments, event names and upper-case fields ignored",
       ": ping\nevent: message\nDATA: garbage\ndata: " + chunk + "\n\n", 0, "i c:你好"},
      {"marker with blanks", "data:  [DONE]  \n\n", 0, "D"},
      {"marker without a line feed", "data: [DONE]", 0, "D"},
      {"byte-order mark hides the first line", "\xEF\xBB\xBF" "data: " + chunk + "\n\n", 0, ""},
      {"blank line without data", "\n\n\n", 0, ""},
      {"first choice only, finish reason", R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"stop"},{"delta":{"content":"b"}}]})" "\n\n", 0, "i c:a f:stop"},
      {"usage inside the first choice", R"(data: {"choices":[{"usage":{"total_tokens":4}}]})" "\n\n", 0, "i u:4"},
      {"chunk usage wins", R"(data: {"usage":{"total_tokens":5},"choices":[{"usage":{"total_tokens":4}}]})" "\n\n", 0, "i u:5"},
      {"ends inside a chunk", "data: {\"choices\":[", 0, "ERR"},
      {"null choices", R"(data: {"choices":null})" "\n\n", 0, "ERR"},
      {"duplicate member", R"(data: {"model":"a","model":"b"})" "\n\n", 0, "ERR"},
      {"fractional count", R"(data: {"usage":{"total_tokens":4.0}})" "\n\n", 0, "ERR"},
      {"invalid UTF-8", "data: {\"model\":\"\xC3\"}\n\n", 0, "ERR"},
      {"text after the value", "data: {} {}\n\n", 0, "ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.body, c.cut), c.expected) << c.label;
}

TEST(SseDecoder, AnyCutBetweenPiecesGivesTheSameItems) {
  const std::string body = "data: " R"({"choices":[{"delta":{"content":"第一段 one"}}]})" "\r\n\r\n: ping\n\n"
                           "data: " R"({"choices":[{"delta":{"content":"two"},"finish_reason":"stop"}]})" "\n\n"
                           "data: [DONE]\n\n";
  const std::string whole = decode(body);
  ASSERT_EQ(whole, "i c:第一段 one|i c:two f:stop|D");
  for (std::size_t cut = 1; cut < body.size(); ++cut) EXPECT_EQ(decode(body, cut), whole) << "cut at " << cut;
  // Three pieces: the middle one holds no line feed at all.
  SseDecoder decoder;
  std::vector<ai::streaming::StreamItem> items;
  ASSERT_TRUE(decoder.feed("data: {\"choi", items));
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(decoder.feed("ces\":[{\"delta\":{\"content\":\"x\"}}]", items));
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(decoder.feed("}\n\ndata: [DONE]\n", items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "x");
  auto rest = decoder.finish();
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_TRUE((*rest)[0].done);
}

}  // namespace
