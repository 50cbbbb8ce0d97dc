// The texts of the shell's own box for a question a page still raises with alert, confirm, prompt
// or a leave warning: the application's name as title and buttons in the interface language,
// never the page's address. Pure, so it can be checked without a display.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class InterfaceLanguage { zh_cn, en_us };

// The interface language the shell assumes. The page keeps the user's choice in its own storage,
// out of the shell's reach while a page script waits on the box, so the shell follows the locale:
// `locale_names` as g_get_language_names() gives them (from LANGUAGE, LC_ALL, LC_MESSAGES, LANG),
// most wanted first. Chinese for a "zh" locale and for one that names no language ("C", "POSIX",
// none), since the interface itself starts in Chinese; English for any other.
InterfaceLanguage interface_language(const std::vector<std::string_view>& locale_names);

enum class ScriptDialogKind { alert, confirm, prompt, leave };

struct ScriptDialogTexts {
  std::string title;    // the application's name
  std::string message;  // the page's text; the leave warning has the shell's own
  std::string accept;   // "确定"/"OK", or "离开"/"Leave" for the leave warning
  std::string cancel;   // empty for an alert, which has one button
};

ScriptDialogTexts script_dialog_texts(ScriptDialogKind kind, InterfaceLanguage language, std::string_view message);

}  // namespace shell
