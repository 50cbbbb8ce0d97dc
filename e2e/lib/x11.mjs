// Asks a window to close the way a window manager's close button does (WM_DELETE_WINDOW),
// speaking the X11 protocol to the test display directly: Xvfb has no window manager.
import { spawnSync } from "node:child_process";
import { connect } from "node:net";

function windowId(name) {
  const out = spawnSync("xwininfo", ["-name", name], { encoding: "utf8" });
  const match = /Window id: (0x[0-9a-f]+)/.exec(out.stdout ?? "");
  return match ? Number.parseInt(match[1], 16) : null;
}

// Every window of that name on the display, from the X server's tree. Windows an earlier test
// left open share the display and the title, so a test that must reach its own window tells it
// apart by its id.
export function windowIds(name) {
  const out = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
  return [...out.matchAll(/(0x[0-9a-f]+) "([^"]*)"/g)].filter((m) => m[2] === name).map((m) => Number.parseInt(m[1], 16));
}

// The window an application started after this call opens: found by the id that was not on the
// display before, since a window an earlier test left open has the same title.
export function newWindowOf(name) {
  const earlier = windowIds(name);
  return () => windowIds(name).find((id) => !earlier.includes(id));
}

// True while the window exists on the display: a window id, or a name (any window of it).
export function windowExists(target) {
  if (typeof target === "number") return spawnSync("xwininfo", ["-id", String(target)], { encoding: "utf8" }).status === 0;
  return windowId(target) !== null;
}

const pad4 = (n) => (4 - (n % 4)) % 4;

function internAtomRequest(name) {
  const bytes = Buffer.from(name, "latin1");
  const request = Buffer.alloc(8 + bytes.length + pad4(bytes.length));
  request.writeUInt8(16, 0); // InternAtom
  request.writeUInt8(0, 1); // only-if-exists: no
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(bytes.length, 4);
  bytes.copy(request, 8);
  return request;
}

// `target`: a window id, or a name (its first window).
export async function requestClose(target) {
  const window = typeof target === "number" ? target : windowId(target);
  if (window === null) throw new Error(`no window named ${target}`);
  const display = /^:(\d+)/.exec(process.env.DISPLAY ?? "")?.[1];
  if (display === undefined) throw new Error(`DISPLAY ${process.env.DISPLAY} is not a local display`);
  const socket = connect(`/tmp/.X11-unix/X${display}`);
  const chunks = [];
  let waiting = null;
  socket.on("data", (d) => {
    chunks.push(d);
    waiting?.();
  });
  const read = async (size) => {
    for (;;) {
      const all = Buffer.concat(chunks);
      if (all.length >= size) {
        chunks.length = 0;
        if (all.length > size) chunks.push(all.subarray(size));
        return all.subarray(0, size);
      }
      await new Promise((r) => (waiting = r));
    }
  };
  await new Promise((resolve, reject) => socket.once("connect", resolve).once("error", reject));
  try {
    // Connection set-up, little-endian, no authorisation (the test display has none).
    const setup = Buffer.alloc(12);
    setup.write("l", 0, "latin1");
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
    const head = await read(8);
    if (head[0] !== 1) throw new Error("the X server refused the connection");
    await read(head.readUInt16LE(6) * 4);

    const atoms = [];
    for (const atomName of ["WM_PROTOCOLS", "WM_DELETE_WINDOW"]) {
      socket.write(internAtomRequest(atomName));
      const reply = await read(32);
      if (reply[0] !== 1) throw new Error(`InternAtom ${atomName} failed`);
      atoms.push(reply.readUInt32LE(8));
    }

    const send = Buffer.alloc(44);
    send.writeUInt8(25, 0); // SendEvent
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(window, 4);
    send.writeUInt32LE(0, 8); // no event mask: delivered to the window's owner
    send.writeUInt8(33, 12); // ClientMessage
    send.writeUInt8(32, 13); // format
    send.writeUInt32LE(window, 16);
    send.writeUInt32LE(atoms[0], 20);
    send.writeUInt32LE(atoms[1], 24);
    send.writeUInt32LE(0, 28); // CurrentTime
    socket.write(send);
    // A round trip (InternAtom again) makes sure the server has handled the event.
    socket.write(internAtomRequest("WM_PROTOCOLS"));
    await read(32);
  } finally {
    socket.destroy();
  }
}
