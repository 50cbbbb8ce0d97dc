// A small WebDriver client over fetch: the commands the end-to-end tests use, nothing more.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path} → ${status}: ${value?.error ?? "error"}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    throw new WebDriverError(method, path, response.status, { message: text });
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed?.value);
  return parsed?.value;
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(base, capabilities) {
    const value = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId, value.capabilities);
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `script` as a function body in the page; a returned promise is awaited.
  executeScript(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  // Calls `cmd` through the page bridge: {ok: value} or {err: rejection}.
  invoke(cmd, payload) {
    return this.executeScript(
      `return window.__MARLUNE__.invoke(arguments[0], arguments[1]).then((ok) => ({ ok }), (err) => ({ err }));`,
      [cmd, payload ?? {}],
    );
  }

  title() {
    return this.command("GET", "/title");
  }

  url() {
    return this.command("GET", "/url");
  }

  navigate(url) {
    return this.command("POST", "/url", { url });
  }

  async findElement(selector) {
    const value = await this.command("POST", "/element", { using: "css selector", value: selector });
    return value[ELEMENT];
  }

  async findElements(selector) {
    const value = await this.command("POST", "/elements", { using: "css selector", value: selector });
    return value.map((v) => v[ELEMENT]);
  }

  click(element) {
    return this.command("POST", `/element/${element}/click`, {});
  }

  sendKeys(element, text) {
    return this.command("POST", `/element/${element}/value`, { text });
  }

  elementText(element) {
    return this.command("GET", `/element/${element}/text`);
  }

  windowRect() {
    return this.command("GET", "/window/rect");
  }

  // The page as a PNG (Buffer).
  async screenshot() {
    return Buffer.from(await this.command("GET", "/screenshot"), "base64");
  }

  // Polls `condition` (a function body returning a truthy value when done) until it holds.
  async waitFor(condition, { timeoutMs = 15000, intervalMs = 100, args = [] } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.executeScript(condition, args);
        if (last) return last;
      } catch (error) {
        last = error;
      }
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${condition} (last: ${last})`);
      await new Promise((r) => setTimeout(r, intervalMs));
    }
  }

  delete() {
    return request(this.base, "DELETE", `/session/${this.id}`);
  }
}

export async function driverStatus(base) {
  return request(base, "GET", "/status");
}
