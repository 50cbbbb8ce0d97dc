// A strict one-pass JSON reader that hands out one token at a time, for decoders that must see
// what a DOM hides: repeated keys, 12 versus 12.0, text after the value. Values a decoder does not
// want are checked for well-formedness and skipped without being built.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class JsonPull {
 public:
  enum class Kind { object, array, string, number, boolean, null, end, invalid };

  // A number token as written: `integral` is false when it has a fraction or an exponent.
  struct Number {
    std::string_view text;
    bool negative = false;
    bool integral = true;
  };

  // The text is not copied and must outlive the reader.
  explicit JsonPull(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space; consumes nothing.
  Kind peek();

  // Consumes "{"; then next_key() gives each member's key (the caller reads or skips the value)
  // and nullopt once "}" is consumed.
  std::expected<void, std::string> begin_object();
  std::expected<std::optional<std::string>, std::string> next_key();
  // Consumes "["; then next_element() is true before each element and false once "]" is consumed.
  std::expected<void, std::string> begin_array();
  std::expected<bool, std::string> next_element();

  std::expected<std::string, std::string> string();
  // The same into `out` (cleared first): one buffer can serve value after value.
  std::expected<void, std::string> string(std::string& out);
  std::expected<Number, std::string> number();
  std::expected<bool, std::string> boolean();
  std::expected<void, std::string> null();
  // Checks one whole value, at any depth, and builds nothing.
  std::expected<void, std::string> skip_value();
  // Succeeds when only white space is left.
  std::expected<void, std::string> finish();

  // "invalid type: <what was found>, expected <expected>" for the next value (consumes nothing).
  std::string invalid_type(std::string_view expected);
  // How many bytes of the text have been consumed.
  std::size_t offset() const { return pos_; }

 private:
  void skip_space();
  std::string error(std::string_view what) const;
  // Before the next member of the innermost object or array: false once `close` is consumed (its
  // frame is left), else true with any separating comma and the space after it consumed.
  std::expected<bool, std::string> enter_member(char close, std::string_view eof_text, std::string_view separator_text);
  std::expected<void, std::string> scan_string(std::string* out);
  std::expected<Number, std::string> scan_number();
  std::expected<void, std::string> literal(std::string_view word);
  // Reads a scalar, or opens a container (pushing its frame), for skip_value.
  std::expected<void, std::string> skip_scalar_or_open();

  std::string_view text_;
  std::size_t pos_ = 0;
  struct Frame {
    bool object;
    bool first;  // no member or element read yet
  };
  // The open containers: the usual depth inline, so a small record costs no allocation; deeper
  // (hostile) nesting goes to the heap.
  class FrameStack {
   public:
    void push_back(Frame frame) {
      if (size_ < inline_count) inline_[size_] = frame;
      else spill_.push_back(frame);
      ++size_;
    }
    Frame& back() { return size_ <= inline_count ? inline_[size_ - 1] : spill_.back(); }
    void pop_back() {
      if (size_ > inline_count) spill_.pop_back();
      --size_;
    }
    std::size_t size() const { return size_; }

   private:
    static constexpr std::size_t inline_count = 16;
    Frame inline_[inline_count]{};
    std::vector<Frame> spill_;
    std::size_t size_ = 0;
  };
  FrameStack open_;
};

// The integer of a number token when it lies in [0, max]; otherwise the reader's text
// ("invalid type: floating point `12.0`, expected u64", "invalid value: integer `-1`, expected u16").
std::expected<std::uint64_t, std::string> json_unsigned(const JsonPull::Number& number, std::uint64_t max,
                                                        std::string_view type_name);

}  // namespace core
