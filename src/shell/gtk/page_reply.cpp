/*
 * Gives a page message its single answer, a JavaScript string or undefined: both send methods
 * share sent_, so whichever runs first wins, and the destructor's fallback does nothing after an
 * earlier answer.
 */
#include "shell/gtk/page_reply.h"

#include <webkit2/webkit2.h>

#include "shell/gtk/bridge_log.h"

namespace gtk_shell {

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  // Must come before the references are released, since the value is made in context_ and returned
  // through reply_.
  send_undefined();
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PageReply::send_text(std::string_view text) {
  if (sent_) return;
  sent_ = true;
  if (log_) log_->answer(logged_, text);
  // The string is made from the bytes at once, so they need not be copied first.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

void PageReply::send_undefined() {
  if (sent_) return;
  sent_ = true;
  if (log_) log_->unanswered(logged_);
  JSCValue* value = jsc_value_new_undefined(context_);
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

}  // namespace gtk_shell
