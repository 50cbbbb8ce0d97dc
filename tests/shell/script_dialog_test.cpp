// The shell's own box for a page's alert, confirm, prompt or leave warning: its language and texts.
#include <gtest/gtest.h>

#include "shell/script_dialog.h"

namespace {

using shell::InterfaceLanguage;
using shell::ScriptDialogKind;

// The names are a locale's fallback list. C and POSIX name no language, with or without an
// encoding suffix, so they are passed over: C.UTF-8, en_GB, C gives English, while C.UTF-8, C is
// left with the default, Chinese. Any Chinese variant maps to zh_cn and the other languages tried
// map to en_us.
TEST(ScriptDialog, FollowsTheLocaleLanguage) {
  struct Case {
    const char* label;
    std::vector<std::string_view> names;
    InterfaceLanguage language;
  };
  for (const Case& c : {
           Case{"Chinese locale", {"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}, InterfaceLanguage::zh_cn},
           Case{"Taiwanese Chinese", {"zh_TW", "zh", "C"}, InterfaceLanguage::zh_cn},
           Case{"English locale", {"en_US.UTF-8", "en_US", "en", "C"}, InterfaceLanguage::en_us},
           Case{"another language: the interface's other one", {"de_DE.UTF-8", "de_DE", "de", "C"}, InterfaceLanguage::en_us},
           Case{"LANGUAGE list beyond C", {"C.UTF-8", "en_GB", "C"}, InterfaceLanguage::en_us},
           Case{"no language named: the interface's default", {"C.UTF-8", "C"}, InterfaceLanguage::zh_cn},
           Case{"POSIX", {"POSIX"}, InterfaceLanguage::zh_cn},
           Case{"nothing at all", {}, InterfaceLanguage::zh_cn},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shell::interface_language(c.names), c.language);
  }
}

TEST(ScriptDialog, NamesTheApplicationAndSpeaksTheInterfaceLanguage) {
  struct Case {
    ScriptDialogKind kind;
    InterfaceLanguage language;
    const char* message;
    const char* accept;
    const char* cancel;
  };
  // An alert has an empty cancel text because it offers nothing to decline. The two leave rows
  // expect the shell's own sentence although page text is passed in as for the others, so a page
  // cannot word its own leave warning.
  for (const Case& c : {
           Case{ScriptDialogKind::alert, InterfaceLanguage::zh_cn, "page text", "确定", ""},
           Case{ScriptDialogKind::alert, InterfaceLanguage::en_us, "page text", "OK", ""},
           Case{ScriptDialogKind::confirm, InterfaceLanguage::zh_cn, "page text", "确定", "取消"},
           Case{ScriptDialogKind::prompt, InterfaceLanguage::en_us, "page text", "OK", "Cancel"},
           Case{ScriptDialogKind::leave, InterfaceLanguage::zh_cn, "离开此页面吗？尚未保存的更改可能会丢失。", "离开", "留下"},
           Case{ScriptDialogKind::leave, InterfaceLanguage::en_us, "Leave this page? Changes you have not saved may be lost.", "Leave", "Stay"},
       }) {
    // Kind and language are folded into one number so that a failure names the row, as the rows
    // carry no label.
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.language));
    auto texts = shell::script_dialog_texts(c.kind, c.language, "page text");
    // The title is the same for every kind and language, which shows the user that the box belongs
    // to the application.
    EXPECT_EQ(texts.title, "Marlune");
    EXPECT_EQ(texts.message, c.message);
    EXPECT_EQ(texts.accept, c.accept);
    EXPECT_EQ(texts.cancel, c.cancel);
  }
}

}  // namespace
