// The floating AI panel in the real window: it opens over the viewport less its margins, is dragged
// and resized with the pointer without leaving them, creates a conversation, and lists it again
// after a restart.
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, waitText, createProject, screenshot } = pageDriver(() => app);

const panelRect = () =>
  app.executeScript(`const r = document.getElementById("global-ai-chat-panel").getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height), vw: window.innerWidth, vh: window.innerHeight };`);

// A main-button press on the element's centre, moves to (x, y) of the viewport and a release,
// through the driver (the pointer must stay inside the window).
async function dragTo(selector, x, y) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  const origin = { "element-6066-11e4-a52e-4f735466cecf": Object.values(found)[0] };
  const from = await app.executeScript(`const r = document.querySelector(${q(selector)}).getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`);
  await app.session.command("POST", "/actions", {
    actions: [{
      type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", origin, x: 0, y: 0 },
        { type: "pointerDown", button: 0 },
        { type: "pointerMove", origin: "viewport", x: Math.round((from[0] + x) / 2), y: Math.round((from[1] + y) / 2), duration: 50 },
        { type: "pointerMove", origin: "viewport", x, y, duration: 50 },
        { type: "pointerUp", button: 0 },
      ],
    }],
  });
  await app.session.command("DELETE", "/actions");
}

test("ai panel: opens within the margins, drags and resizes inside them, and creates a conversation", async () => {
  app = await startWithRoot();
  await app.session.command("POST", "/window/rect", { width: 1100, height: 760 });
  await createProject("AI面板课题");
  await click(sel("sidebar-ai-button"));
  await app.waitFor(`return !!document.getElementById("global-ai-chat-panel");`);

  const opened = await panelRect();
  assertEqual([opened.x, opened.y, opened.width, opened.height], [12, 12, opened.vw - 24, opened.vh - 24], "opening rectangle");

  await dragTo(sel("global-ai-chat-panel-resize"), 100, 100);
  const smallest = await panelRect();
  assertEqual([smallest.width, smallest.height], [Math.min(680, smallest.vw - 24), Math.min(520, smallest.vh - 24)], "smallest size");

  await dragTo("#global-ai-chat-panel-title", opened.vw - 4, opened.vh - 4);
  const corner = await panelRect();
  assertEqual([corner.x + corner.width, corner.y + corner.height], [corner.vw - 12, corner.vh - 12], "dragged to the far corner");
  await dragTo("#global-ai-chat-panel-title", 4, 4);
  const back = await panelRect();
  assertEqual([back.x, back.y], [12, 12], "dragged back to the near corner");

  await app.waitFor(`return document.querySelector(${q(sel("global-ai-project-scope"))}).selectedOptions[0]?.textContent === "AI面板课题";`);
  await click(sel("ai-panel-no-conversation") + " button");
  await app.waitFor(`return !!document.querySelector(${q(sel("ai-panel-thread-placeholder"))}) || !!document.querySelector(".ai-thread, [data-testid^='ai-thread']");`);
  await waitText(sel("ai-panel-history"), "新对话");
  await waitText(sel("ai-panel-history"), "今天");
  await screenshot("ai-panel-frame");
});

test("ai panel: the conversation is listed again after a restart", async () => {
  app = await app.restart({ dialogResponses: [] });
  try {
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await click(sel("sidebar-ai-button"));
    await waitText(sel("ai-panel-history"), "对话历史 1");
    await waitText(sel("ai-panel-history"), "新对话");
  } finally {
    await app.stop();
  }
});
