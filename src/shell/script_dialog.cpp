// The shell's question box texts and the interface language it assumes.
#include "shell/script_dialog.h"

#include "shell/allow_list.h"

namespace shell {

InterfaceLanguage interface_language(const std::vector<std::string_view>& locale_names) {
  for (std::string_view name : locale_names) {
    // Names that stand for no language are passed over, so {"C.UTF-8", "en_US"} still gives
    // English.
    if (name.empty() || name == "C" || name.starts_with("C.") || name == "POSIX") continue;
    // The first name left decides alone: {"de_DE", "zh_CN"} gives English, although a Chinese
    // locale follows.
    return name.starts_with("zh") ? InterfaceLanguage::zh_cn : InterfaceLanguage::en_us;
  }
  // Reached when the list is empty or every name in it was passed over.
  return InterfaceLanguage::zh_cn;
}

ScriptDialogTexts script_dialog_texts(ScriptDialogKind kind, InterfaceLanguage language, std::string_view message) {
  const bool zh = language == InterfaceLanguage::zh_cn;
  ScriptDialogTexts texts{std::string(app_name), std::string(message), zh ? "确定" : "OK", zh ? "取消" : "Cancel"};
  switch (kind) {
    case ScriptDialogKind::alert:
      texts.cancel.clear();
      break;
    case ScriptDialogKind::confirm:
    case ScriptDialogKind::prompt:
      break;
    // Overwrites the message passed in and both button texts; only the title set above is kept.
    case ScriptDialogKind::leave:
      // The engine hands no page text for this warning.
      texts.message = zh ? "离开此页面吗？尚未保存的更改可能会丢失。" : "Leave this page? Changes you have not saved may be lost.";
      texts.accept = zh ? "离开" : "Leave";
      texts.cancel = zh ? "留下" : "Stay";
      break;
  }
  return texts;
}

}  // namespace shell
