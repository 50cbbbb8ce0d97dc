/*
 * Appends one entry per visited member to the caller's list, in visit order, pairing its key with
 * a reader bound to that member.
 */
#include "core/field_list.h"

namespace core {

void FieldBind::operator()(std::string_view key, std::string& m) {
  out.push_back({key, Presence::required, field::text(m)});
}
void FieldBind::operator()(std::string_view key, std::int64_t& m) {
  out.push_back({key, Presence::required, field::i64(m)});
}
void FieldBind::operator()(std::string_view key, bool& m) {
  out.push_back({key, Presence::required, field::boolean(m)});
}
// Overload resolution on the member's type alone decides presence, so wrapping a std::string in
// std::optional makes its key optional.
void FieldBind::operator()(std::string_view key, std::optional<std::string>& m) {
  out.push_back({key, Presence::optional, field::opt_text(m)});
}
void FieldBind::operator()(std::string_view key, std::optional<std::int64_t>& m) {
  out.push_back({key, Presence::optional, field::opt_i64(m)});
}

}  // namespace core
