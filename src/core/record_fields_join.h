// Field lists built from parts: a record that carries a shared group of fields lists the group's
// own fragment in place, so the group is spelt once however many records carry it.
#pragma once
#include <concepts>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/record_frame.h"

namespace core {

// The parts' fields in order, as one list. A part after the first is a RecordFields value (a
// fragment's result, or `RecordFields{...}`).
template <class... Parts>
  requires(std::same_as<std::remove_cvref_t<Parts>, RecordFields> && ...)
RecordFields joined_fields(RecordFields first, Parts&&... rest) {
  (first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end())), ...);
  return first;
}

}  // namespace core
