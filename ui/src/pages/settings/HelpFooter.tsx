// The help footer at the end of Settings.
import { useI18n } from "../../i18n/I18nProvider";

export function HelpFooter() {
  const { pick } = useI18n();
  return (
    <footer className="settings-help-footer" aria-label="帮助与支持" data-testid="settings-help-footer">
      <p>欢迎认同 Marlune 理念、愿意一起开发和维护的伙伴加入共创</p>
      <p>{pick("问题反馈与版本动态，请关注 Marlune 的公开发布渠道。", "For feedback and news, follow Marlune's public release channel.")}</p>
    </footer>
  );
}
