// The one-shot local attachment in the real window: files chosen through the driver, as a person
// picks them; a refused file shows why, leaves no chip and sends nothing.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { panelDriver, startWithProvider } from "../lib/aiPanel.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const TOO_LARGE = "当前附件大小超过本次调用支持范围";
const UNSUPPORTED = "当前附件类型暂不支持";

// Neighbours differ in their message, so each refusal shows as a change of the error box.
const REFUSED = [
  { name: "big.md", bytes: Buffer.alloc(65_537, "a"), message: TOO_LARGE },
  { name: "notes.markdown", bytes: Buffer.from("# 笔记\n"), message: UNSUPPORTED },
  { name: "long.txt", bytes: Buffer.alloc(33_000, "b"), message: TOO_LARGE },
  { name: "broken.md", bytes: Buffer.from([0x23, 0x20, 0xc3, 0x28, 0x0a]), message: UNSUPPORTED },
];
const ACCEPTED = { name: "summary.md", bytes: Buffer.from("# 小结\n\n实验按计划进行。\n") };

test("AI attachments: refused files show why without a chip and send nothing, a text file shows its chip, in both languages", async () => {
  const folder = mkdtempSync(join(tmpdir(), "marlune-e2e-attachments-"));
  const pathOf = (file) => {
    const path = join(folder, file.name);
    writeFileSync(path, file.bytes);
    return path;
  };
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  const input = sel("ai-one-shot-input");
  const chip = sel("ai-one-shot-chip");
  const errorBox = sel("ai-panel-error");
  const choose = async (file) => app.session.sendKeys(await app.session.findElement(input), pathOf(file));
  const errorText = () => app.executeScript(`return document.querySelector(${q(errorBox)})?.textContent ?? "";`);
  try {
    await panel.open();
    await panel.chooseFirstProject();
    await panel.newConversation();
    await panel.waitComposer();

    for (const language of ["zh-CN", "en-US"]) {
      // An accepted file first, so each refusal also shows it takes the chosen file away.
      await choose(ACCEPTED);
      await panel.waitText(chip, ACCEPTED.name);
      for (const file of REFUSED) {
        const before = await errorText();
        await choose(file);
        await app.waitFor(
          `const box = document.querySelector(${q(errorBox)});
           return !!box && box.textContent !== ${q(before)} && box.textContent.includes(${q(file.message)}) && !document.querySelector(${q(chip)});`,
        );
        assertEqual(
          await app.executeScript(`const box = document.querySelector(${q(errorBox)}); return [box.querySelector("strong").textContent, box.querySelector("p").textContent];`),
          ["无法添加本次附件", file.message],
          `${language}: ${file.name} refused`,
        );
        assertEqual(await app.executeScript(`return document.querySelector(${q(input)}).value;`), "", `${language}: ${file.name} cleared from the input`);
      }
      if (language === "zh-CN") {
        await panel.fill(sel("sidebar-language-select"), "en-US");
        await app.waitFor(`return document.querySelector(${q(sel("sidebar-ai-button"))}).textContent === "AI Chat";`);
      }
    }
    await choose(ACCEPTED);
    await panel.waitText(chip, ACCEPTED.name);
    const title = await app.executeScript(`return document.querySelector(${q(chip)}).title;`);
    assertEqual(title, `${ACCEPTED.name}，${ACCEPTED.bytes.length} 字节，仅本次调用`, "chip title");
    assert(mock.requests.length === 0, `no provider call while choosing attachments (saw ${mock.requests.length})`);
  } finally {
    await app.stop();
    await mock.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
