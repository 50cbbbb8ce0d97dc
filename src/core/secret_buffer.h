// Owned bytes that are overwritten with zeros before their memory is released (API keys, the
// raw bytes of stored credentials, headers that carry a key).
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace core {

// Overwrites the string's whole capacity with zeros (the compiler cannot drop it), then clears it.
void wipe_string(std::string& text);

// Move-only; a moved-from buffer is empty. The size is fixed at construction, so the bytes are
// never reallocated behind the owner's back.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);  // zero-filled
  static SecretBuffer copy_of(std::string_view bytes);
  // Takes the text's bytes and wipes the text.
  static SecretBuffer take(std::string& text);
  // prefix + secret in one allocation (the "Bearer " header value).
  static SecretBuffer concat(std::string_view prefix, std::string_view secret);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::string_view view() const { return {data_.get(), size_}; }
  char* data() { return data_.get(); }
  // NUL-terminated for C interfaces (the terminator is not counted in size()).
  const char* c_str() const { return data_ ? data_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace core
