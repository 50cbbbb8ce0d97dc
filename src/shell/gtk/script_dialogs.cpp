// The shell's own box for a question a page still raises through the engine (alert, confirm,
// prompt, leave warning): the engine's box would name the page's address as its title and answer
// in English whatever the interface language.
#include <gtk/gtk.h>

#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

#include "shell/gtk/ports.h"
#include "shell/script_dialog.h"

namespace gtk_shell {
namespace {

// Confirm is handled after the switch, so a type the switch does not list also becomes a question
// that can be refused, and the function still returns a value.
shell::ScriptDialogKind script_dialog_kind(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return shell::ScriptDialogKind::alert;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return shell::ScriptDialogKind::prompt;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      return shell::ScriptDialogKind::leave;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      break;
  }
  return shell::ScriptDialogKind::confirm;
}

shell::InterfaceLanguage locale_interface_language() {
  std::vector<std::string_view> names;
  // GLib's list ends with a null pointer and runs from the most to the least preferred name. The
  // views borrow GLib's strings and are used only within this call.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
  return shell::interface_language(names);
}

// Carries the state of one open box from show_script_dialog to answer_script_dialog, which
// releases the dialog reference and deletes this object.
struct OpenScriptDialog {
  WebKitScriptDialog* dialog;
  GtkWidget* entry;  // the prompt's text field, else null
  shell::ScriptDialogKind kind;
};

// Escape and the window's close button answer like Cancel.
void answer_script_dialog(GtkDialog* box, int response, gpointer data) {
  auto* pending = static_cast<OpenScriptDialog*>(data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (pending->kind) {
    case shell::ScriptDialogKind::confirm:
    case shell::ScriptDialogKind::leave:
      webkit_script_dialog_confirm_set_confirmed(pending->dialog, accepted ? TRUE : FALSE);
      break;
    case shell::ScriptDialogKind::prompt:
      // No text is the page's null: the prompt was cancelled.
      webkit_script_dialog_prompt_set_text(pending->dialog, accepted ? gtk_entry_get_text(GTK_ENTRY(pending->entry)) : nullptr);
      break;
    case shell::ScriptDialogKind::alert:
      break;
  }
  // Closing comes after the answer is set, because it lets the waiting page go on. The box is
  // destroyed last: the prompt's text is read from its entry, which goes with it.
  webkit_script_dialog_close(pending->dialog);
  webkit_script_dialog_unref(pending->dialog);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(box));
}

}  // namespace

// Builds and shows the box, then returns without a nested event loop; the user's answer arrives
// later through the response signal.
void show_script_dialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
  const auto kind = script_dialog_kind(webkit_script_dialog_get_dialog_type(dialog));
  const char* message = webkit_script_dialog_get_message(dialog);
  const auto texts = shell::script_dialog_texts(kind, locale_interface_language(), message ? message : "");
  // The message is passed through "%s" because GTK expects a printf format here: a page text such
  // as "100% sure" would otherwise be read as one.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL,
                                          kind == shell::ScriptDialogKind::alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", texts.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), texts.title.c_str());
  if (!texts.cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(box), texts.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), texts.accept.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (kind == shell::ScriptDialogKind::prompt) {
    entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
    // Enter in the field triggers the box's default response, set to OK above, so it submits the
    // prompt.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
  }
  // The added reference keeps the dialog usable after the caller returns.
  auto* pending = new OpenScriptDialog{webkit_script_dialog_ref(dialog), entry, kind};
  g_signal_connect(box, "response", G_CALLBACK(answer_script_dialog), pending);
  gtk_widget_show_all(box);
}

}  // namespace gtk_shell
