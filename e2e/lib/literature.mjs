// Literature page actions in the real window, on whichever application `current()` answers.
import { sqlite } from "./app.mjs";
import { pageDriver, q, sel } from "./pages.mjs";

export function literatureDriver(current) {
  const app = () => current();
  const { click, fill, waitText, createProject, go } = pageDriver(current);

  /** The rows of a table of the application's database. */
  const rows = async (tableName) => (await app().executeScript(`return window.__MARLUNE__.invoke("db_list_records", ${JSON.stringify({ tableName })});`)) ?? [];
  const card = (title) => `//button[@data-testid="literature-card"][.//strong[text()=${q(title)}]]`;

  async function createEntry(title, projectId) {
    await click(sel("literature-new"));
    await fill(sel("literature-title"), title);
    await fill(sel("literature-project"), projectId);
    await click(sel("literature-save"));
    await app().waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
    await waitText(sel("literature-detail-title"), title);
  }

  /** A new project with `titles` as its entries, the Literature page open on the last; answers the project's id. */
  async function projectWithEntries(projectTitle, ...titles) {
    await createProject(projectTitle);
    const projectId = await app().executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await go("literature");
    for (const title of titles) await createEntry(title, projectId);
    return projectId;
  }

  /** The title of the entry a path record of `path` was stored on. */
  async function entryOfPath(path) {
    const owner = (await rows("file_refs")).find((ref) => ref.path === path)?.owner_id;
    return (await rows("literatures")).find((row) => row.id === owner)?.title;
  }

  /** A real pointer click on the card of `title`. */
  async function clickCard(title) {
    const found = await app().session.command("POST", "/element", { using: "xpath", value: card(title) });
    await app().session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
  }

  /**
   * Opens the editor of the entry `title`, types `typed` as its title, lets another process (the
   * sqlite3 command line) delete the entry meanwhile, and presses "保存".
   */
  async function saveOverDeletedEntry(title, typed) {
    await clickCard(title);
    await app().waitFor(`return document.querySelector(${q(sel("literature-detail-title"))})?.textContent === ${q(title)};`);
    await click(sel("literature-edit"));
    await app().waitFor(`return !!document.querySelector(${q(sel("literature-title"))});`);
    await fill(sel("literature-title"), typed);
    sqlite(app().dataHome, `UPDATE literatures SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE title = '${title.replaceAll("'", "''")}';`);
    await click(sel("literature-save"));
  }

  /**
   * Opens the path panel and its editor on the entry shown. The detail is still growing while its
   * manuscripts report in, so a pointer click can land beside a button that moved; such a miss is
   * printed and the click made again.
   */
  async function openPathEditor() {
    for (let attempt = 1; ; attempt++) {
      if ((await app().executeScript(`return document.querySelector(${q(sel("literature-paths-toggle"))})?.getAttribute("aria-expanded");`)) !== "true") {
        await click(sel("literature-paths-toggle"));
      }
      await app().waitFor(`return document.querySelector(${q(sel("literature-path-add"))})?.disabled === false;`);
      await click(sel("literature-path-add"));
      try {
        await app().waitFor(`return !!document.querySelector(${q(sel("literature-path-input"))});`, { timeoutMs: 3000 });
        return;
      } catch (error) {
        const seen = await app().executeScript(`return {
          title: document.querySelector(${q(sel("literature-detail-title"))})?.textContent,
          panel: !!document.querySelector(${q(sel("literature-paths"))}),
          focused: document.activeElement?.outerHTML.slice(0, 120),
          scrollY: window.scrollY,
        };`);
        console.log(`path editor not open after click ${attempt}: ${JSON.stringify(seen)}`);
        if (attempt === 3) throw error;
      }
    }
  }

  return { rows, createEntry, projectWithEntries, entryOfPath, clickCard, saveOverDeletedEntry, openPathEditor };
}
