// The researcher profile panel of the Projects page and its form.
import { useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { feedbackStore } from "../../data/feedbackStore";
import {
  AI_VISIBILITIES, RESEARCHER_ROLES, RESEARCHER_STAGES, splitProfileList, updateResearcherProfile, type ResearcherProfile,
} from "../../services/planningResearcherProfile";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { reportRefusal, reportWrite } from "../planning-kit/writeReport";

const camel = (value: string) => value.replace(/(^|_)([a-z])/g, (_, __, c: string) => c.toUpperCase());
const roleKey = (role: string) => `researcherRole${camel(role)}` as TextKey;
const stageKey = (stage: string) => `researcherStage${camel(stage)}` as TextKey;
const visibilityKey = (v: string) => `aiVisibility${camel(v)}` as TextKey;
const TEXTS = ["nickname", "discipline", "researchSummary", "currentFocus", "methodPreferences", "outputPreferences", "aiCommunicationPreference", "aiGlobalConstraints"] as const;
type Form = Record<(typeof TEXTS)[number] | "role" | "currentStage" | "aiVisibility" | "researchDirections" | "researchKeywords", string>;

const formOf = (p: ResearcherProfile | undefined): Form => ({
  nickname: p?.nickname ?? "", discipline: p?.discipline ?? "", researchSummary: p?.researchSummary ?? "", currentFocus: p?.currentFocus ?? "",
  methodPreferences: p?.methodPreferences ?? "", outputPreferences: p?.outputPreferences ?? "", aiCommunicationPreference: p?.aiCommunicationPreference ?? "",
  aiGlobalConstraints: p?.aiGlobalConstraints ?? "", role: p?.role ?? "", currentStage: p?.currentStage ?? "", aiVisibility: p?.aiVisibility ?? "summary_only",
  researchDirections: (p?.researchDirections ?? []).join("\n"), researchKeywords: (p?.researchKeywords ?? []).join("\n"),
});

export function ResearcherProfilePanel({ profile, onSaved }: { profile?: ResearcherProfile; onSaved: (profile: ResearcherProfile) => void }) {
  const { t, language } = useI18n();
  const [form, setForm] = useState<Form>();
  // Why the last save was refused, said inside the form, which keeps what was typed.
  const [refused, setRefused] = useState<string>();
  const [saving, setSaving] = useState(false);
  const join = (items: string[]) => items.join(language === "zh-CN" ? "、" : ", ");
  const open = (next: Form | undefined) => {
    setRefused(undefined);
    setForm(next);
  };

  const save = async () => {
    if (!form || saving) return;
    setSaving(true);
    setRefused(undefined);
    try {
      const patch: Record<string, unknown> = { ...form, role: form.role || undefined, currentStage: form.currentStage || undefined,
        researchDirections: splitProfileList(form.researchDirections), researchKeywords: splitProfileList(form.researchKeywords) };
      const { profile: saved, feedback } = await updateResearcherProfile(patch);
      reportWrite(feedback, "projects");
      for (const entry of feedbackStore.all()) if (entry.operation === "researcherProfile.update") feedbackStore.dismiss(entry.id);
      setForm(undefined);
      onSaved(saved);
    } catch (error) {
      setRefused(reportRefusal(error, "researcherProfile.update", "projects", undefined, t));
    } finally {
      setSaving(false);
    }
  };

  const text = (key: keyof Form, label: TextKey, area = false) => (
    <label className="planning-field">
      <span>{t(label)}</span>
      {area ? <textarea value={form?.[key] ?? ""} onChange={(e) => setForm((f) => f && { ...f, [key]: e.target.value })} />
        : <input value={form?.[key] ?? ""} onChange={(e) => setForm((f) => f && { ...f, [key]: e.target.value })} />}
    </label>
  );

  return (
    <section className="project-panel researcher-profile" data-testid="researcher-profile">
      <header className="project-panel__header">
        <h2>{t("researcherProfileTitle")}</h2>
        <button type="button" className="secondary-button" onClick={() => open(formOf(profile))}>{t(profile ? "editResearcherProfile" : "completeResearcherProfile")}</button>
      </header>
      {profile ? (
        <dl className="project-detail__intro">
          <dt>{t("nickname")}</dt><dd>{profile.nickname ?? t("notProvided")}</dd>
          <dt>{t("role")}:</dt><dd>{profile.role ? t(roleKey(profile.role)) : t("notProvided")}</dd>
          <dt>{t("discipline")}</dt><dd>{profile.discipline ?? t("notProvided")}</dd>
          <dt>{t("researchDirections")}</dt><dd>{profile.researchDirections.length ? join(profile.researchDirections) : t("notProvided")}</dd>
          <dt>{t("researchKeywords")}</dt><dd title={join(profile.researchKeywords)}>{profile.researchKeywords.length ? join(profile.researchKeywords.slice(0, 4)) : t("notProvided")}</dd>
          <dt>{t("researchSummary")}</dt><dd>{profile.researchSummary ?? t("notProvided")}</dd>
          <dt>{t("currentFocus")}</dt><dd>{profile.currentFocus ?? t("notProvided")}</dd>
        </dl>
      ) : (
        <div className="empty-state">
          <h3>{t("researcherProfileEmptyTitle")}</h3>
          <p>{t("researcherProfileEmptyDescription")}</p>
          <button type="button" className="primary-button" data-testid="researcher-profile-complete" onClick={() => open(formOf(undefined))}>{t("completeResearcherProfile")}</button>
        </div>
      )}
      {form && (
        <PlanningDialog title={t("researcherProfileTitle")} className="researcher-profile-editor" testId="researcher-profile-editor" onClose={() => open(undefined)} busy={saving}>
          <form className="project-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
            {text("nickname", "nickname")}
            <label className="planning-field"><span>{t("role")}</span>
              <select value={form.role} onChange={(e) => setForm({ ...form, role: e.target.value })}>
                <option value="" />
                {RESEARCHER_ROLES.map((r) => <option key={r} value={r}>{t(roleKey(r))}</option>)}
              </select>
            </label>
            {text("discipline", "discipline")}
            {text("researchDirections", "researchDirections", true)}
            {text("researchKeywords", "researchKeywords", true)}
            {text("researchSummary", "researchSummary", true)}
            {text("currentFocus", "currentFocus", true)}
            {text("methodPreferences", "methodPreferences", true)}
            {text("outputPreferences", "outputPreferences", true)}
            <label className="planning-field"><span>{t("currentStage")}</span>
              <select value={form.currentStage} onChange={(e) => setForm({ ...form, currentStage: e.target.value })}>
                <option value="" />
                {RESEARCHER_STAGES.map((s) => <option key={s} value={s}>{t(stageKey(s))}</option>)}
              </select>
            </label>
            {text("aiCommunicationPreference", "aiCommunicationPreference", true)}
            {text("aiGlobalConstraints", "aiGlobalConstraints", true)}
            <label className="planning-field"><span>{t("aiVisibility")}</span>
              <select value={form.aiVisibility} onChange={(e) => setForm({ ...form, aiVisibility: e.target.value })}>
                {AI_VISIBILITIES.map((v) => <option key={v} value={v}>{t(visibilityKey(v))}</option>)}
              </select>
            </label>
            <p>{t("oneItemPerLine")}</p>
            <DialogFailure text={refused} testId="researcher-profile-error" />
            <div className="button-row">
              <button type="submit" className="primary-button" data-testid="researcher-profile-save" disabled={saving}>{t("saveResearcherProfile")}</button>
              <button type="button" className="secondary-button" disabled={saving} onClick={() => open(undefined)}>{t("cancel")}</button>
            </div>
          </form>
        </PlanningDialog>
      )}
    </section>
  );
}
