// The researcher profile form on a disk with no room for it: refused inside the form with what was
// typed kept and nothing stored, then stored by the same form once there is room.
import { act, useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { getResearcherProfile, updateResearcherProfile, type ResearcherProfile } from "../../services/planningResearcherProfile";
import { pageMountPoint, type } from "../pageTestKit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The backend's answer to the room check; every other command has no backend here.
const disk = vi.hoisted(() => ({ room: true }));
vi.mock("../../bridge/bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../bridge/bridge")>()),
  invoke: async (cmd: string) => (cmd === "web_storage_has_room" ? { kind: "ok", value: disk.room } : { kind: "no-bridge" }),
}));

const { ResearcherProfilePanel } = await import("./ResearcherProfilePanel");

const KEY = "vorlix.researcherProfile.v1";
const page = pageMountPoint();
const $ = <T extends HTMLElement>(selector: string) => document.querySelector<T>(selector);
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));

// As the Projects page holds it: the stored profile, replaced by what a save answers.
function Host() {
  const [profile, setProfile] = useState<ResearcherProfile | undefined>(() => getResearcherProfile());
  return <ResearcherProfilePanel profile={profile} onSaved={setProfile} />;
}

beforeEach(() => {
  disk.room = true;
});

describe("researcher profile form", () => {
  it.each([
    ["zh-CN", "磁盘已满，数据库无法写入，未保存任何内容。"],
    ["en-US", "The disk is full and the database cannot be written; nothing was saved."],
  ])("(%s) refuses a save the disk has no room for inside the form, keeping the text and the stored profile, and saves it with room", async (language, said) => {
    localStorage.setItem("tessary.language", language);
    await updateResearcherProfile({ nickname: "Before" });
    const before = localStorage.getItem(KEY);
    await page.mount(<I18nProvider><Host /></I18nProvider>);
    await act(async () => $<HTMLButtonElement>(".researcher-profile .project-panel__header button")!.click());
    await type($<HTMLInputElement>(".researcher-profile-editor input"), "After full");

    disk.room = false;
    await act(async () => $<HTMLButtonElement>('[data-testid="researcher-profile-save"]')!.click());
    await settle();
    expect($('[data-testid="researcher-profile-error"]')?.textContent).toBe(said);
    expect($<HTMLInputElement>(".researcher-profile-editor input")?.value).toBe("After full");
    expect(localStorage.getItem(KEY)).toBe(before);
    expect($(".researcher-profile .project-detail__intro dd")?.textContent).toBe("Before");

    disk.room = true;
    await act(async () => $<HTMLButtonElement>('[data-testid="researcher-profile-save"]')!.click());
    await settle();
    expect($('[data-testid="researcher-profile-editor"]')).toBeNull();
    expect($(".researcher-profile .project-detail__intro dd")?.textContent).toBe("After full");
    expect(getResearcherProfile()?.nickname).toBe("After full");
  });
});
