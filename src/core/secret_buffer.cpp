/*
 * Keeps bytes in a single heap allocation and zeroes them before it is freed. The factories fill a
 * buffer, moves hand over the allocation without copying, and both destruction and move assignment
 * go through release.
 */
#include "core/secret_buffer.h"

#include <string.h>

#include <utility>

namespace core {

void wipe_string(std::string& text) {
  // The whole capacity is covered because a longer earlier value may linger past the current
  // length.
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// The extra zeroed byte is the terminator that c_str needs.
SecretBuffer::SecretBuffer(std::size_t size) : data_(new char[size + 1]()), size_(size) {}

SecretBuffer SecretBuffer::copy_of(std::string_view bytes) {
  SecretBuffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data_.get(), bytes.data(), bytes.size());
  return buffer;
}

SecretBuffer SecretBuffer::take(std::string& text) {
  SecretBuffer buffer = copy_of(text);
  wipe_string(text);
  return buffer;
}

SecretBuffer SecretBuffer::concat(std::string_view prefix, std::string_view secret) {
  SecretBuffer buffer(prefix.size() + secret.size());
  if (!prefix.empty()) std::memcpy(buffer.data_.get(), prefix.data(), prefix.size());
  if (!secret.empty()) std::memcpy(buffer.data_.get() + prefix.size(), secret.data(), secret.size());
  return buffer;
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old bytes must be zeroed first, since assigning the pointer alone would free them as
    // they are.
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBuffer::release() {
  // A default or moved-from buffer holds no allocation.
  if (data_) explicit_bzero(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

}  // namespace core
