// Context requests end to end against the mock provider: the model asks for an object of the
// project, the request shows under its answer, approving it streams the follow-up, rejecting the
// next one records the decision and calls nothing; the card's labels in English.
import { panelDriver, startWithProvider, withPanelText } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { pageDriver, q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const ROUTE = "温控路线";

// The prompt's requestable index, as the model sees it.
function offeredRefs(body) {
  const prompt = body?.messages?.map((message) => message.content).join("\n") ?? "";
  const section = /## Typed Response Contract\n(\{.*\})/.exec(prompt);
  return section ? JSON.parse(section[1]).requestableRefs : [];
}

// A request for the offered ref whose label names `label`; a plain answer saying so when none is offered.
const requestFor = (label) =>
  reply.from((body) => {
    const ref = offeredRefs(body).find((row) => row.label.includes(label));
    if (!ref) return reply.stream(["没有可请求的对象。"]);
    const payload = { assistantText: `需要查看「${label}」。`, reason: `问题涉及${label}。`, requestedRefs: [{ refKind: ref.refKind, refId: ref.refId, contributionKind: "IDENTITY_METADATA" }], version: 1 };
    const text = `<vorlix_context_request>${JSON.stringify(payload)}</vorlix_context_request>`;
    return reply.stream([text.slice(0, 40), text.slice(40)]);
  });

const cardState = (app, index) =>
  app.executeScript(`const card = document.querySelectorAll(".ai-context-request")[${index}]; return card ? card.dataset.state : null;`);

test("AI context request: approve streams the follow-up, reject records the decision; English labels", async () => {
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  try {
    await pageDriver(() => app).createRoute(ROUTE);
    await withPanelText(app, async () => {
      await panel.open();
      await panel.chooseFirstProject();
      await panel.newConversation();
      await panel.waitComposer();

      // The model asks for the route; its note and the request with the route's label show.
      mock.enqueue(requestFor(ROUTE));
      await panel.ask("这条路线进展如何？");
      const first = await mock.request(0);
      assert(offeredRefs(first.body).some((row) => row.label.includes(ROUTE)), "the route is offered to the model");
      await panel.waitThread(`需要查看「${ROUTE}」。`);
      await app.waitFor(`return (document.querySelector(".ai-context-request")?.textContent ?? "").includes(${q(ROUTE)});`);
      assert(!(await panel.threadText()).includes("vorlix_context_request"), "the wrapper is not shown");
      assertEqual(await cardState(app, 0), "PENDING", "the new request");

      // Approve: the follow-up streams with the route's identity and without a contract, and its answer shows.
      mock.enqueue(reply.stream(["路线按计划推进，", "下一步是验证。"]));
      await panel.clickButton(".ai-context-request", "批准并继续");
      const followup = await mock.request(1);
      const followupPrompt = followup.body.messages.map((message) => message.content).join("\n");
      assert(followupPrompt.includes(ROUTE) && followupPrompt.includes("Same-Conversation approved follow-up limit: 1"), "the follow-up carries the approved route and the exhausted round");
      assert(!followupPrompt.includes("## Typed Response Contract"), "the follow-up offers no further request");
      await panel.waitThread("路线按计划推进，下一步是验证。");
      await app.waitFor(`return document.querySelector(".ai-context-request")?.dataset.state === "APPROVED";`);
      assert((await panel.threadText()).includes("已批准"), "the request reads approved");

      // A second question asks again; rejecting it records the decision and calls nothing.
      mock.enqueue(requestFor(ROUTE));
      await panel.ask("路线还缺什么？");
      await mock.request(2);
      await app.waitFor(`return document.querySelectorAll(".ai-context-request").length === 2;`);
      assertEqual(await cardState(app, 1), "PENDING", "the second request");
      await panel.clickButton(`.ai-context-request[data-state="PENDING"]`, "拒绝");
      await app.waitFor(`return document.querySelectorAll(".ai-context-request")[1]?.dataset.state === "REJECTED";`);
      assert((await panel.threadText()).includes("已拒绝"), "the request reads rejected");
      assert(!(await app.executeScript(`return !!document.querySelector(".ai-thread-live");`)), "nothing streams after a rejection");
      assertEqual(mock.requests.length, 3, "provider calls");

      await panel.fill(sel("sidebar-language-select"), "en-US");
      await app.waitFor(`return (document.querySelectorAll(".ai-context-request")[1]?.textContent ?? "").includes("Rejected");`);
      const english = await app.executeScript(`return [...document.querySelectorAll(".ai-context-request")].map((card) => card.querySelector("strong").textContent + " | " + card.querySelector(".ai-context-request-state").textContent);`);
      assertEqual(english, ["The assistant asks for more context | Approved", "The assistant asks for more context | Rejected"], "English card labels");
    });
  } finally {
    await app.stop();
    await mock.close();
  }
});
