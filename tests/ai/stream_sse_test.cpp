// Decoding a streamed chat-completions body into items.
#include <gtest/gtest.h>

#include "commands/ai/chat_records.h"
#include "commands/ai/streaming/plain_chunk.h"
#include "commands/ai/streaming/sse_decoder.h"

namespace {

using ai::streaming::SseDecoder;

// Feeds the body in pieces split at `cut` (0: whole), then finishes; a text summary of the items
// ("c:<content>", "f:<finish>", "u:<total>", "D"), or "ERR".
std::string decode(const std::string& body, std::size_t cut = 0) {
  // One decoder takes all the pieces, as it has to carry an unfinished line from one feed to the
  // next.
  SseDecoder decoder;
  std::vector<ai::streaming::StreamItem> all;
  std::vector<std::string> pieces;
  // A cut at or past the end would leave an empty second piece, so it means "whole" just as 0
  // does.
  if (cut == 0 || cut >= body.size()) {
    pieces = {body};
  } else {
    // The cut counts bytes and not characters, so it may fall inside a multi-byte character.
    pieces = {body.substr(0, cut), body.substr(cut)};
  }
  for (const auto& piece : pieces) {
    auto items = decoder.feed(piece);
    // An error discards the items gathered so far; the summary is then "ERR" alone.
    if (!items) return "ERR";
    all.insert(all.end(), items->begin(), items->end());
  }
  // Has to follow the last feed: a body that stops without a line feed still has its last line
  // waiting, as in "data: [DONE]".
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
    // Marks a chunk even if it holds nothing of interest, so an empty object shows as "i" and can
    // be told from no item at all.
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
  // The two data lines "{" and "}" join to an empty object, hence "i": choices may be absent, yet
  // null choices fail. A byte-order mark makes the first field name something other than "data",
  // so that line is ignored rather than refused. Usage of the chunk itself, 5, goes before usage
  // inside the first choice, 4.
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
  // Mixes both kinds of line end, a comment, multi-byte text and the marker, so the cuts also fall
  // between CR and LF and inside a character.
  const std::string body = "data: " R"({"choices":[{"delta":{"content":"第一段 one"}}]})" "\r\n\r\n: ping\n\n"
                           "data: " R"({"choices":[{"delta":{"content":"two"},"finish_reason":"stop"}]})" "\n\n"
                           "data: [DONE]\n\n";
  const std::string whole = decode(body);
  // Pins the uncut result first; otherwise equal but wrong summaries would pass the loop.
  ASSERT_EQ(whole, "i c:第一段 one|i c:two f:stop|D");
  // Starts at 1 and stops before the size, because decode() treats both of those ends as no cut.
  for (std::size_t cut = 1; cut < body.size(); ++cut) EXPECT_EQ(decode(body, cut), whole) << "cut at " << cut;
  // Three pieces: the middle one holds no line feed at all.
  SseDecoder decoder;
  std::vector<ai::streaming::StreamItem> items;
  ASSERT_TRUE(decoder.feed("data: {\"choi", items));
  EXPECT_TRUE(items.empty());
  // Still lacks the closing brace and a line end, so no item may come out yet.
  ASSERT_TRUE(decoder.feed("ces\":[{\"delta\":{\"content\":\"x\"}}]", items));
  EXPECT_TRUE(items.empty());
  // Closes the first event with a blank line, which releases it. The marker line gets a line feed
  // but no blank line, so it is held back until finish().
  ASSERT_TRUE(decoder.feed("}\n\ndata: [DONE]\n", items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "x");
  auto rest = decoder.finish();
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_TRUE((*rest)[0].done);
}

// The plain delta is read apart from the general chunk reader: whatever it takes must read as the
// general reader reads it, and whatever it leaves (other shapes, broken text) goes on to that reader.
TEST(SseDecoder, PlainDeltaReadsAsTheGeneralReader) {
  struct Case {
    const char* label;
    std::string data;
    bool plain;       // taken by the plain reader
    bool readable;    // accepted by the general reader
  };
  // The common beginning, up to where the text value goes; a row adds the value and its own
  // ending. Raw strings keep the backslashes, so the escapes reach the readers undecoded.
  const std::string head = R"({"choices":[{"delta":{"content":)";
  // No row is plain without being readable. The plain reader may turn down valid chunks over one
  // blank, another member or a different order, since the general reader then takes them; it must
  // not accept a chunk that the general reader refuses.
  const Case cases[] = {
      {"plain text", head + R"("hello"}}]})", true, true},
      {"empty text", head + R"(""}}]})", true, true},
      {"short escapes", head + R"("a\"b\\c\/d\b\f\n\r\t")" "}}]}", true, true},
      {"\\u escapes", head + R"("\u00e9\u4F60\u0000")" "}}]}", true, true},
      {"surrogate pair", head + R"("\ud83d\ude00")" "}}]}", true, true},
      {"raw UTF-8", head + "\"你好 😀\"}}]}", true, true},
      {"finish reason", head + R"("x"},"finish_reason":"stop"}]})", true, true},
      {"null finish reason", head + R"("x"},"finish_reason":null}]})", true, true},
      {"white space inside", R"({"choices": [{"delta":{"content":"x"}}]})", false, true},
      {"white space after", head + R"("x"}}]} )", false, true},
      {"another member first", R"({"id":"1","choices":[{"delta":{"content":"x"}}]})", false, true},
      {"another delta member", head + R"("x","role":"assistant"}}]})", false, true},
      {"usage after the finish reason", head + R"("x"},"finish_reason":"stop","usage":{"total_tokens":3}}]})", false, true},
      {"null text", head + "null}}]}", false, true},
      {"two choices", head + R"("a"}},{"delta":{"content":"b"}}]})", false, true},
      {"lone high surrogate", head + R"("\ud83d")" "}}]}", false, false},
      {"lone low surrogate", head + R"("\ude00\ud83d")" "}}]}", false, false},
      {"bad escape", head + R"("\x")" "}}]}", false, false},
      {"short \\u escape", head + R"("\u12")" "}}]}", false, false},
      {"invalid UTF-8", head + "\"\xC3(\"}}]}", false, false},
      {"control character", head + "\"a\x01\"}}]}", false, false},
      {"numeric finish reason", head + R"("x"},"finish_reason":1}]})", false, false},
      {"repeated finish reason", head + R"("x"},"finish_reason":"stop","finish_reason":"length"}]})", false, false},
      {"text after the value", head + R"("x"}}]}x)", false, false},
      {"cut short", head + R"("x"}})", false, false},
      {"unterminated text", head + R"("x)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The text starts with leftovers of an earlier chunk, as it does when its room is reused.
    std::string content = "left over";
    // A taken chunk without a finish reason has to clear this; the comparison with the general
    // reader's result shows if it did not.
    std::optional<std::string> finish_reason = "stale";
    EXPECT_EQ(ai::streaming::read_plain_delta_chunk(c.data, content, finish_reason), c.plain);
    auto general = ai::read_chat_completions_stream_chunk(c.data);
    // Stops the test on a mismatch, because the lines below look into the general reader's result.
    ASSERT_EQ(general.has_value(), c.readable);
    if (c.plain) {
      ASSERT_EQ(general->choices.size(), 1u);
      const auto& choice = general->choices[0];
      ASSERT_TRUE(choice.delta);
      EXPECT_EQ(content, choice.delta->content);
      EXPECT_EQ(finish_reason, choice.finish_reason);
      // The plain reader hands back just text and finish reason, so a chunk with a model or usage
      // would lose them if it were taken.
      EXPECT_FALSE(general->model || general->usage || choice.usage);
    }
    // Through the decoder: a chunk neither reader takes still fails the stream.
    EXPECT_EQ(decode("data: " + c.data + "\n\n") == "ERR", !c.readable);
  }
}

// One item buffer for a whole stream: the texts of one piece's items are reused for the next
// piece's, and nothing of an earlier text shows through.
TEST(SseDecoder, ReusedItemBufferKeepsNoEarlierText) {
  SseDecoder decoder;
  std::vector<ai::streaming::StreamItem> items;
  // Fills two places of the buffer; the first text is longer than the one that will replace it.
  ASSERT_TRUE(decoder.feed("data: " R"({"choices":[{"delta":{"content":"a longer first text"}}]})" "\n\n"
                           "data: " R"({"choices":[{"delta":{"content":"second"}}]})" "\n\n", items));
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(decoder.feed("data: " R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})" "\n\n"
                           "data: " R"({"choices":[{"delta":{"content":null}}]})" "\n\n"
                           "data: " R"({"choices":[{"delta":{"content":"y"}}]})" "\n\n", items));
  // Three and not five: each feed replaces the items of the previous one instead of adding to
  // them.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].content, "x");
  EXPECT_EQ(items[0].finish_reason, "stop");
  // This place held "second" before; null content must leave it without a value, not with the old
  // text or an empty one.
  EXPECT_EQ(items[1].content, std::nullopt);
  EXPECT_EQ(items[2].content, "y");
  // The "stop" belongs to the first item of this piece and must not carry over to a later one.
  EXPECT_EQ(items[2].finish_reason, std::nullopt);
}

}  // namespace
